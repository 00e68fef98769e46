"""Benchmark section "cluster": what spreading a lab over a Slurm job costs, on one machine.

The same random lab of 300 routers (`weftlab new random:300`) runs twice: on this machine as
`weftlab up` runs it, and over 3 nodes of the namespace cluster of scripts/cluster.sh (its own
name and /24, in a folder of its own in /tmp) as `weftlab up --slurm --nodes 3` runs it. Every node
of that cluster is this machine, so the two runs share the same 2 cores and differ only by the
scheduler: its daemons, its steps, the node runners and every command to a router going through
a step. Measured for each run:

- start-up: weftlab's up, from the call until every router shows its prompt (with the Slurm job's
  allocation, the placement and the steps);
- convergence: from the end of up until every router lists every LAN within 15 hops at its
  shortest cost (weftlab check's test, each pass asking every router through its console);
- idle CPU over 20 s, a while after convergence, as a share of one core: the routers (every
  thread, /proc/PID/task/*/schedstat), their consoles and tmux servers, and, over the cluster, the
  scheduler's own processes (slurmctld, the slurmds, munged, the steps' srun and slurmstepd and
  weftlab's node runners).

It needs root (the cluster makes network namespaces) and the Slurm daemons and munge; without
them it records why it was skipped. The smoke run skips it: a smoke run must not need a cluster.
The cluster is always taken down at the end, the lab first.

Usage inside the benchmark: `bench.py --only cluster`.
"""

import os
import shutil
import subprocess
import time

import labrun
from harness import REPO, log, procfs
from weftlab import slurm, tmux

NAME = "cluster"

FULL = {"kind": "random:300:1", "lab": "bmcl300", "nodes": 3, "settle_s": 5.0, "idle_s": 20.0,
        "converge_timeout_s": 300.0, "cluster_name": "weftbm", "cluster_net": "10.251.9",
        "cluster_dir": "/tmp/weftbm-cluster"}
SMOKE = None   # not in a smoke run

SCRIPT = os.path.join(REPO, "scripts", "cluster.sh")
NEEDS = ("slurmctld", "slurmd", "munged", "mungekey", "sbatch", "srun", "squeue", "scancel", "scontrol", "sinfo",
         "tmux", "nsenter", "unshare", "ip")
CLUSTER_TIMEOUT = 120.0   # seconds for cluster.sh up or down
GROUPS = ("routers", "consoles", "tmux", "scheduler")


def _why_not():
    """Why the section cannot run here, or None."""
    if os.geteuid() != 0:
        return "not root: the cluster on one machine makes network namespaces"
    missing = [t for t in NEEDS if shutil.which(t) is None]
    if missing:
        return f"missing: {', '.join(missing)} (Debian packages slurm-wlm and munge)"
    return None


def _cluster(p, command):
    argv = ["bash", SCRIPT, "--dir", p["cluster_dir"], "--name", p["cluster_name"], "--net", p["cluster_net"],
            "--nodes", str(p["nodes"]), command]
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=CLUSTER_TIMEOUT, check=False)
    except subprocess.TimeoutExpired as e:
        raise RuntimeError(f"cluster.sh {command} did not end within {CLUSTER_TIMEOUT:.0f} s") from e
    if out.returncode != 0:
        raise RuntimeError(f"cluster.sh {command} failed ({out.returncode}): {(out.stderr or out.stdout).strip()[-800:]}")
    return out.stdout


def _cluster_down(p):
    if os.path.isfile(os.path.join(p["cluster_dir"], "cluster.state")):
        try:
            _cluster(p, "down")
        except RuntimeError as e:
            log(f"  {e}")


def _scheduler_pids(p, state):
    """The scheduler's processes on this machine: the cluster's daemons (their command lines name
    its folder), the lab's steps (srun and slurmstepd of its job) and weftlab's node runners."""
    out = []
    job = state.job
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        args = procfs.cmdline(int(name))
        if not args:
            continue
        line = " ".join(args)
        if (p["cluster_dir"] + "/" in line
                or (os.path.basename(args[0]) == "srun" and f"--jobid={job}" in args)
                or line.startswith(f"slurmstepd: [{job}.")
                or ("weftlab.slurmnode" in line and "node-run" in args)):
            out.append(int(name))
    return out


def _tmux_pids(lab, slurm_state=None):
    if slurm_state is None:
        server = tmux.server_process(lab.tmux)
        return [server[0]] if server else []
    # A tmux server per node, in the node's private folder.
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            args = procfs.cmdline(int(name)) or []
            if args and os.path.basename(args[0]) == "tmux" and any(
                    nd.dir in a for a in args for nd in slurm_state.nodes.values()):
                out.append(int(name))
    return out


def _one_run(b, p, lab_file, where):
    """One run of the lab, on this machine (where "local") or over the cluster ("slurm")."""
    spread = slurm.Options(nodes=p["nodes"]) if where == "slurm" else None
    res = {"where": where}
    log(f"  {where}: up")
    try:
        lab, res["up_s"] = labrun.up(b, lab_file, spread)
        res["routers"] = len(lab.routers)
        res["converge_s"] = labrun.converge(lab, p["converge_timeout_s"])
        if res["converge_s"] is None:
            raise RuntimeError(f"cluster: the lab ({where}) did not converge within {p['converge_timeout_s']:.0f} s")
        log(f"  {where}: up {res['up_s']:.1f} s, converged {res['converge_s']:.1f} s after up")
        time.sleep(p["settle_s"])
        pids = labrun.router_pids(lab)
        state = lab.state if where == "slurm" else None
        groups = {"routers": [r for r, _ in pids.values() if r], "consoles": [c for _, c in pids.values() if c],
                  "tmux": _tmux_pids(lab, state)}
        groups["scheduler"] = _scheduler_pids(p, state) if state else []
        res["processes"] = {g: len(v) for g, v in groups.items()}
        res["idle_core"] = labrun.idle_cpu(groups, p["idle_s"])
        log(f"  {where}: idle CPU over {p['idle_s']:.0f} s: " +
            ", ".join(f"{g} {res['idle_core'][g]:.1%}" for g in GROUPS) + " of one core")
    finally:
        labrun.down(p["lab"])
    return res


def run(b):
    p = b.profile(FULL, SMOKE)
    if p is None:
        b.results[NAME] = {"skipped": "smoke run: the section needs a cluster"}
        log("  skipped in a smoke run")
        return
    why = _why_not()
    if why:
        b.results[NAME] = {"profile": p, "skipped": why}
        log(f"  skipped: {why}")
        return
    res = {"profile": p, "runs": []}
    b.results[NAME] = res
    labrun.down(p["lab"], quiet=True)   # one left by a run that was cut short
    lab_file = labrun.write_lab_file(b, p["kind"], p["lab"])
    res["runs"].append(_one_run(b, p, lab_file, "local"))
    _cluster_down(p)   # one left by a run that was cut short
    os.makedirs(p["cluster_dir"], mode=0o755, exist_ok=True)
    os.chmod(p["cluster_dir"], 0o755)   # munged wants every folder above its socket open to all
    saved = os.environ.get("SLURM_CONF")
    try:
        t0 = time.monotonic()
        _cluster(p, "up")
        res["cluster_up_s"] = time.monotonic() - t0
        os.environ["SLURM_CONF"] = os.path.join(p["cluster_dir"], "slurm.conf")
        res["runs"].append(_one_run(b, p, lab_file, "slurm"))
    finally:
        if saved is None:
            os.environ.pop("SLURM_CONF", None)
        else:
            os.environ["SLURM_CONF"] = saved
        _cluster_down(p)


# ---- reporting ------------------------------------------------------------------------------

def _runs(b):
    r = b.results.get(NAME) or {}
    return {x["where"]: x for x in r.get("runs", [])}


def target_rows(b):
    return []


def report(b):
    r = b.results.get(NAME)
    if not r:
        return []
    L = ["## A lab over a Slurm cluster on one machine\n"]
    if "skipped" in r:
        L += [f"Not measured in this run: {r['skipped']}.\n"]
        return L
    p = r["profile"]
    runs = _runs(b)
    L.append(f"The same random lab of {runs.get('local', {}).get('routers', 300)} routers (`weftlab new {p['kind']}`) "
             f"on this machine (`weftlab up`), and over {p['nodes']} nodes of the cluster of `scripts/cluster.sh` "
             f"(`weftlab up --slurm --nodes {p['nodes']}`), whose nodes are network namespaces of this same machine: "
             "the same 2 cores, so the difference is the scheduler's cost. Start-up: `up` until every router shows "
             "its prompt (over the cluster with the job's allocation, the placement and one step per node). "
             "Convergence: from the end of `up` until every router lists every LAN within 15 hops at its "
             "shortest cost (weftlab check's test; over the cluster every pass reaches the consoles through a "
             f"step per node). Idle CPU: over {p['idle_s']:.0f} s, {p['settle_s']:.0f} s after convergence, as a share "
             "of one core (every thread's run time). Scheduler: slurmctld, the slurmds and munged, the lab's "
             "`srun` and `slurmstepd` processes and weftlab's node runners.\n")
    if "cluster_up_s" in r:
        L.append(f"The cluster itself (`scripts/cluster.sh up`, {p['nodes']} nodes) came up in {r['cluster_up_s']:.1f} s.\n")
    L += ["| lab | start-up, s | convergence after up, s | converged after the start of up, s | idle CPU, % of a "
          "core: routers | consoles | tmux | scheduler | in all |",
          "|---|---|---|---|---|---|---|---|---|"]
    labels = {"local": "this machine", "slurm": f"{p['nodes']} Slurm nodes"}
    for where in ("local", "slurm"):
        x = runs.get(where)
        if not x:
            continue
        c = x["idle_core"]
        L.append(f"| {labels[where]} | {x['up_s']:.1f} | {x['converge_s']:.1f} | {x['up_s'] + x['converge_s']:.1f} | "
                 f"{c['routers'] * 100:.2f} | "
                 f"{c['consoles'] * 100:.2f} | {c['tmux'] * 100:.2f} | "
                 f"{c['scheduler'] * 100:.2f} ({x['processes']['scheduler']} processes) | "
                 f"{sum(c.values()) * 100:.2f} |")
    if "local" in runs and "slurm" in runs:
        lo, sl = runs["local"], runs["slurm"]
        L.append("")
        L.append(f"The scheduler's cost: start-up {sl['up_s'] - lo['up_s']:+.1f} s, convergence from the start of up "
                 f"{sl['up_s'] + sl['converge_s'] - lo['up_s'] - lo['converge_s']:+.1f} s (routers that start "
                 "over a longer up have converged further by its end, so the sum is the figure to compare), idle CPU "
                 f"{(sum(sl['idle_core'].values()) - sum(lo['idle_core'].values())) * 100:+.2f} percentage points of "
                 "a core.")
    L.append("")
    return L
