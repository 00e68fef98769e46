"""Labs brought up by the lab tool itself, for the sections that measure whole labs as an operator
runs them (labmem, cluster): the lab file of a topology, up and down through weftlab's own
lifecycle, the processes of the running lab, their memory and their CPU time.

Every lab is ended through weftlab's own down, which ends its processes by the PIDs it recorded
(each checked first to still be that process); every wait has a deadline.
"""

import os
import time

from harness import log, procfs
from weftlab import check as lab_check, lifecycle, running, slurm, tmux, topo
from weftlab.errors import LabError

MIB = 1024.0   # KiB in a MiB: procfs gives KiB


def write_lab_file(b, kind, name):
    """The lab file of a weftlab topology (what `weftlab new KIND` writes), named name, in the
    work folder; its path."""
    path = os.path.join(b.work, f"{name}.toml")
    with open(path, "w") as f:
        f.write(topo.lab_text(kind, name))
    return path


def down(name, quiet=False):
    """Ends the lab called name, if it is up (weftlab down)."""
    try:
        lifecycle.down(name, out=(lambda _s: None) if quiet else (lambda s: log("  " + s)))
    except LabError as e:
        log(f"  down {name}: {e}")


def up(b, lab_file, spread=None):
    """Brings the lab up as `weftlab up` does (spread: over a Slurm job's nodes); (the running lab,
    the seconds up took)."""
    t0 = time.monotonic()
    lab = lifecycle.up(lab_file, bin_path=b.router, out=lambda s: log("  " + s.splitlines()[0]), spread=spread)
    took = time.monotonic() - t0
    return (lab if spread is not None else running.RunningLab(lab.name)), took


def converge(lab, timeout):
    """Seconds until every router lists every LAN within reach (weftlab check's test), or None."""
    return lab_check.wait_converged(lab, time.monotonic() + timeout)


def router_pids(lab):
    """Router name -> (router PID, console PID), as the consoles report them."""
    out = {}
    for r, st in lab.statuses().items():
        if st:
            out[r] = (st.get("pid"), st.get("relay_pid"))
    return out


def local_processes(lab):
    """The processes of a lab on this machine, by kind: {"routers", "consoles", "tmux", "proxies"},
    each a list of PIDs. The state file names the routers, consoles and proxies; the tmux server
    answers for itself."""
    lab = running.RunningLab(lab.name)   # the state as it is now
    pids = router_pids(lab)
    server = tmux.server_process(lab.tmux)
    return {"routers": [p for p, _ in pids.values() if p],
            "consoles": [c for _, c in pids.values() if c],
            "tmux": [server[0]] if server else ([lab.state.tmux_pid] if lab.state.tmux_pid else []),
            "proxies": [info.pid for info in lab.state.proxies.values() if info.pid]}


def pss_kib(pids):
    """Summed proportional set size of the processes in KiB, and how many of them were gone."""
    total, gone = 0, 0
    for p in pids:
        try:
            total += procfs.memory(p).pss_kib
        except OSError:
            gone += 1
    return total, gone


def run_time_s(pids):
    """CPU time of the processes' live threads, in seconds."""
    total = 0
    for p in pids:
        try:
            total += procfs.run_time_ns(p)
        except OSError:
            pass
    return total / 1e9


def idle_cpu(groups, seconds):
    """Share of one core (0..1) each group of processes used over seconds: {group: share}."""
    before = {g: run_time_s(p) for g, p in groups.items()}
    t0 = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    return {g: (run_time_s(p) - before[g]) / wall for g, p in groups.items()}


def slurm_lab(name):
    return slurm.SlurmLab(name)

