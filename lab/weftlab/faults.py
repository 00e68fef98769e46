"""Faults put into a running lab, and their repair: a link's interfaces taken down and up through
the routers' own commands, a router killed as a crash would end it, and a router started again."""

from __future__ import annotations

import os
import signal
import time
from typing import Callable

from . import console, paths, procs, slurm
from .errors import LabError, RunError
from .lifecycle import open_windows, taken_ports, wait_started
from .running import lock, open_lab, resolve

Out = Callable[[str], None]


def _print(text: str) -> None:
    print(text, flush=True)


def link_interfaces(lab_arg: str | None, a: str, b: str, state: str, prefix: str | None = None,
                    out: Out = _print) -> int:
    """Brings every link between a and b (or the one on prefix) down or up at both ends, with the
    routers' own `down IFACE` / `up IFACE`; 1 when an end could not be changed."""
    lab = resolve(lab_arg)
    lab.check_router(a)
    lab.check_router(b)
    links = [lk for lk in lab.manifest.links if lk.joins(a, b) and (prefix is None or lk.prefix == prefix)]
    if not links:
        which = f" on {prefix}" if prefix else ""
        raise LabError(f"lab {lab.name} has no link between {a} and {b}{which}")
    live = lab.statuses([a, b])
    status = 0
    changed: dict[int, bool] = {}  # link id -> down
    for lk in links:
        done, missed = [], []
        for e in lk.ends:
            st = live.get(e.router)
            if not (st and st.get("running")):
                missed.append(f"{e.router} is not running")
                continue
            rep = lab.exec(e.router, [f"{state} {e.interface}"])
            if rep.get("ok"):
                done.append(f"{e.router} {e.interface}")
            else:
                missed.append(f"{e.router}: {rep.get('error')}")
        changed[lk.id] = state == "down"
        line = f"link {a}-{b} ({lk.prefix}) {state}: {', '.join(done) or 'no interface changed'}"
        if missed:
            line += "; " + "; ".join(missed)
            status = 1
        out(line)
    with lock(lab.run_dir):
        fresh = open_lab(lab.name)
        down = set(fresh.state.links_down or [])
        down |= {k for k, d in changed.items() if d}
        down -= {k for k, d in changed.items() if not d}
        fresh.state.links_down = sorted(down)
        fresh.save()
    return status


def kill(lab_arg: str | None, router: str, out: Out = _print) -> None:
    """Ends a router at once with SIGKILL; its window stays, with a note."""
    lab = resolve(lab_arg)
    lab.check_router(router)
    here = not isinstance(lab, slurm.SlurmLab)  # else on a node of a Slurm job, whose helper checks the PID
    st = lab.status(router)
    pid = (st or {}).get("pid")
    if not (st and st.get("running")) or (here and not procs.is_router(pid, lab.state.bin, lab.config(router))):
        raise RunError(f"{router} is not running")
    if here:
        os.kill(pid, signal.SIGKILL)
    else:
        lab.kill(router, pid)
    # Bounded: the console sees the end at once.
    deadline = time.monotonic() + 5.0
    while time.monotonic() < deadline:
        st = lab.status(router)
        if st is None or not st.get("running"):
            break
        time.sleep(0.02)
    out(f"{router} killed (pid {pid})")


def start_router(lab_arg: str | None, router: str, out: Out = _print) -> None:
    """Starts a router that ended, in its window, with the same description file and ports."""
    lab = resolve(lab_arg)
    lab.check_router(router)
    with lock(lab.run_dir):
        lab = open_lab(lab.name)
        spread = isinstance(lab, slurm.SlurmLab)  # on a node of a Slurm job
        st = lab.status(router)
        if st and st.get("running"):
            raise RunError(f"{router} is running already (pid {st.get('pid')})")
        taken = lab.taken(router) if spread else taken_ports([lab.routers[router]], [])
        if taken:
            raise RunError(f"cannot start {router}: " + "; ".join(taken))
        info = lab.state.routers[router]
        if st is not None:
            try:
                rep = lab.call(router, {"op": "start", "timeout": 10}, 15)
            except console.ConsoleError as e:
                raise RunError(f"{router}'s relay did not answer: {e}") from None
            if not rep.get("ok"):
                raise RunError(f"{router} did not start: {rep.get('error')}; the end of its log:\n"
                               f"{paths.log_tail(info.log)}")
            info.pid = rep["pid"]
        else:
            # The window is gone with its console: a new one.
            if spread:
                lab.open_window(router)
            else:
                open_windows(lab, [router])
            wait_started(lab, [router], 15.0)
        lab.save()
    out(f"{router} started (pid {info.pid})")
