"""What an experiment does to a running lab, in one place: bring it up and down, apply a fault,
read every router's state the way `check` reads it. Everything here calls the lab tool's own
commands and checks (lifecycle, faults, linkcmd, check); the experiment modules reach a lab only
through here.
"""

from __future__ import annotations

import shutil
import time
from dataclasses import dataclass
from typing import Callable

from . import check, faults, gen, lifecycle, linkcmd, model, paths, slurm
from .manifest import Link, Manifest
from .running import RunningLab, is_up as _is_up, lock
from .errors import LabError, RunError

Out = Callable[[str], None]

# The faults an experiment's timeline may hold, as the lab tool's commands take them.
FAULT_FORMS = ("link A B down|up", "link A B loss P|delay T [jitter T]|duplicate P|reorder P|rate R|clear",
               "link A B oneway A>B SETTINGS", "kill R", "start R")


@dataclass(frozen=True)
class Fault:
    """One checked fault: kind "link" (words after A B), "kill" or "start"."""
    kind: str
    routers: tuple[str, ...]
    words: tuple[str, ...] = ()
    through_proxy: bool = False   # a link fault the link's proxy carries out (not the interfaces)

    def text(self) -> str:
        return " ".join((self.kind, *self.routers, *self.words))


def parse_fault(text: str, lab: model.Lab) -> Fault:
    """The fault a timeline entry names, checked against the lab; LabError saying what is wrong."""
    words = text.split()
    if not words:
        raise LabError(f"is empty: write one of {'; '.join(FAULT_FORMS)}")
    kind = words[0]
    if kind in ("kill", "start"):
        if len(words) != 2:
            raise LabError(f"{kind} takes one router, like {kind} r3")
        if words[1] not in lab.routers:
            raise LabError(f"the lab has no router {words[1]!r}")
        return Fault(kind, (words[1],))
    if kind != "link":
        raise LabError(f"unknown fault {kind!r}: write one of {'; '.join(FAULT_FORMS)}")
    if len(words) < 4:
        raise LabError("link needs two routers and what to do, like link r1 r2 down")
    a, b, rest = words[1], words[2], words[3:]
    for r in (a, b):
        if r not in lab.routers:
            raise LabError(f"the lab has no router {r!r}")
    between = [lk for lk in lab.links if set(lk.ends) == {a, b}]
    if a == b or not between:
        raise LabError(f"the lab has no link between {a} and {b}")
    action = linkcmd.parse_words(a, b, rest)
    if action.kind == "show":
        raise LabError("show is not a fault: say what to do with the link")
    proxied = action.kind != "iface"
    if proxied and not all(lk.proxy for lk in between):
        raise LabError(f"link {a}-{b} has no link proxy, so only down and up apply to it: set proxy = true "
                       f"in the lab file's [lab] or for the link")
    return Fault("link", (a, b), tuple(rest), proxied)


def up(lab: model.Lab, bin_path: str | None = None, log_level: str = "", spread: slurm.Options | None = None,
       out: Out = print) -> RunningLab | slurm.SlurmLab:
    """Generates the lab into its run folder and starts it, as `weftlab up` does, for a lab built
    in code (spread: on the nodes of a Slurm job, as `up --slurm` does). A lab of that name that
    is up already is an error. On any failure, or a signal, nothing of it is left."""
    if spread is not None:
        spread = slurm.preflight(lab, spread)  # what the scheduler needs, before anything is made
    run_dir = paths.run_dir(lab.name)
    with lock(run_dir):
        if _is_up(lab.name):
            raise RunError(f"a lab named {lab.name} is up already: `weftlab down --lab {lab.name}` first")
        binary = lifecycle.find_bin(bin_path)
        if spread is not None:
            lifecycle.find_console(binary)
            with lifecycle.stop_on_signals():
                return slurm.up(lab, run_dir, binary, log_level, spread, out)
        if shutil.which("tmux") is None:
            raise RunError("tmux is not installed: install the package tmux (scripts/deps.sh does)")
        return lifecycle.start(run_dir, gen.write(lab, run_dir), binary, log_level)


def down(name: str, out: Out = print) -> tuple[int, int] | None:
    """Ends what `up` started for the lab called name, if anything; (routers, proxies) ended.
    A lab on a Slurm job goes with its job (out says how); RunError when some of it was left."""
    run_dir = paths.run_dir(name)
    if slurm.holds(run_dir):
        with lock(run_dir):
            if not slurm.holds(run_dir):   # taken down meanwhile
                return None
            lab = slurm.SlurmLab(name)
            slurm.down(lab, out)
            return len(lab.state.routers), len(lab.state.proxies)
    try:
        lab = RunningLab(name)
    except LabError:
        return None
    with lock(lab.run_dir):
        return lifecycle.teardown(lab)


def is_up(name: str) -> bool:
    return _is_up(name)


def apply(name: str, fault: Fault, out: Out) -> int:
    """Carries out a fault on the running lab; 0 when it was done, else 1 (out says why)."""
    try:
        if fault.kind == "kill":
            faults.kill(name, fault.routers[0], out)
            return 0
        if fault.kind == "start":
            faults.start_router(name, fault.routers[0], out)
            return 0
        return linkcmd.link_command(name, fault.routers[0], fault.routers[1], list(fault.words), out=out)
    except LabError as e:
        out(f"failed: {e.message}")
        return 1


@dataclass
class Snapshot:
    """One look at every router, as check sees the lab: which run, the state of their interfaces
    (a link whose proxy carries nothing either way counts as down at both ends), and the route
    table of every running RIP router; taken between start and end (time.monotonic())."""
    start: float
    end: float
    running: set[str]
    ifaces: dict[str, dict[str, str]]
    tables: dict[str, list]

    @property
    def time(self) -> float:
        return (self.start + self.end) / 2


def snapshot(lab: RunningLab) -> Snapshot:
    t = time.monotonic()
    running, ifaces, tables = check._poll(lab, list(lab.routers))
    return Snapshot(t, time.monotonic(), running, ifaces, tables)


def converged(manifest: Manifest, snap: Snapshot) -> bool:
    """Whether every running RIP router lists every LAN in reach at its shortest cost (check's test)."""
    required, _ = check.required_routes(manifest, snap.running, snap.ifaces)
    return not check.route_gaps(required, snap.tables)


def reachable(manifest: Manifest, snap: Snapshot) -> dict[str, set[str]]:
    """Router -> the routers it has a path to now, over running routers and links up at both ends."""
    def up_(lk: Link) -> bool:
        return all(snap.ifaces.get(e.router, {}).get(e.interface) == "up" for e in lk.ends)
    adj = check.adjacency(manifest, snap.running, up_)
    return {r: set(check.hops_from(adj, r)) for r in snap.running}


def wait_converged(lab: RunningLab, timeout: float | None = None) -> float | None:
    """Seconds until the lab converged (check's test), or None past the timeout (default: check's)."""
    if timeout is None:
        timeout = check.default_timeout(lab.manifest)
    return check.wait_converged(lab, time.monotonic() + timeout)


def default_timeout(manifest: Manifest) -> float:
    return check.default_timeout(manifest)
