"""A lab that is up: its manifest and state file read in, its routers' consoles and its link
proxies asked, and which lab a command means.

`LiveLab` is what check and the live view need of a running lab; `RunningLab` is the one that
`up` started (tests give fakes of their own). Nothing here starts or ends a process: that is
lifecycle.py and faults.py.
"""

from __future__ import annotations

import contextlib
import dataclasses
import fcntl
import os
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import BinaryIO, Iterator, Protocol

from . import console, gen, linksettings, manifest, model, paths, procs, proxyclient, runstate, slurm
from .errors import LabError, RunError

PROXY_ASKS = 8      # link proxies asked at once
EXEC_TIMEOUT = 10.0


class LiveLab(Protocol):
    """A running lab as check and the live view use it."""
    name: str
    manifest: manifest.Manifest

    @property
    def routers(self) -> dict[str, manifest.Router]: ...

    def status(self, router: str) -> dict | None: ...

    def statuses(self, routers: list[str] | None = None) -> dict[str, dict | None]: ...

    def exec(self, router: str, commands: list[str], timeout: float = EXEC_TIMEOUT,
             budget: float | None = None) -> dict: ...

    def exec_all(self, jobs: dict[str, list[str]], timeout: float = EXEC_TIMEOUT,
                 budget: float | None = None) -> dict[str, dict]: ...

    def received(self, router: str, prefix: str) -> list[dict]: ...

    def proxy_alive(self, link_id: int) -> bool: ...

    def proxy_commands(self, link_id: int, lines: list[str], show: bool = False,
                       timeout: float = proxyclient.DEFAULT_TIMEOUT) -> tuple[list[str], dict | None]: ...

    def proxy_shows(self, link_ids: list[int], timeout: float = 2.0) -> dict[int, dict | None]: ...

    def proxy_capture(self, link_id: int, out: BinaryIO, direction: str = "both", packets: int | None = None,
                      seconds: float | None = None) -> int: ...

    def proxy_cut_links(self) -> set[int]: ...


class RunningLab:
    """A lab that `up` started: its manifest, its state file, its consoles and link proxies.

    status, exec and received are the console's requests (console.py lists their replies):
    status gives {"running", "ready", "pid", "relay_pid", "exit", ...} or None when the console is
    not there; exec gives {"ok", "outputs", "error", "ended"}."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.run_dir = paths.run_dir(name)
        try:
            self.state = runstate.read(self.run_dir)
        except (OSError, ValueError, KeyError, TypeError) as e:
            raise RunError(f"lab {name} is not up (no readable {self.run_dir / runstate.STATE}: {e})") from None
        # The manifest the lab was started from: manifest.json may have been written again since.
        if self.state.plan is not None:
            try:
                self.manifest = manifest.Manifest.from_json(self.state.plan)
            except (KeyError, TypeError, IndexError) as e:
                raise RunError(f"{self.run_dir / runstate.STATE}: its plan is not one that up writes "
                               f"({type(e).__name__}: {e})") from None
        else:
            self.manifest = manifest.read(Path(self.state.manifest))

    @property
    def routers(self) -> dict[str, manifest.Router]:
        return self.manifest.by_name

    @property
    def tmux(self) -> list[str]:
        return self.state.tmux

    def save(self) -> None:
        runstate.write(self.run_dir, self.state)

    def config(self, router: str) -> str:
        return str(self.run_dir / self.routers[router].config)

    def check_router(self, router: str) -> None:
        if router not in self.routers:
            names = ", ".join(self.routers)
            raise LabError(f"lab {self.name} has no router {router!r} (its routers: {names})")

    # ---- the routers' consoles ---------------------------------------------------------------

    def call(self, router: str, req: dict, timeout: float = 5.0) -> dict:
        return console.call(self.state.routers[router].socket, req, timeout)

    def status(self, router: str) -> dict | None:
        try:
            st = self.call(router, {"op": "status"})
        except console.ConsoleError:
            return None
        return st if st.get("ok") else None

    def statuses(self, routers: list[str] | None = None) -> dict[str, dict | None]:
        names = list(self.routers) if routers is None else routers
        with ThreadPoolExecutor(max_workers=min(64, max(1, len(names)))) as ex:
            return dict(zip(names, ex.map(self.status, names)))

    def exec(self, router: str, commands: list[str], timeout: float = EXEC_TIMEOUT,
             budget: float | None = None) -> dict:
        """Runs commands on router's shell one after the other; the console's reply. timeout bounds
        each command, budget (default: enough for all of them) the whole call: past it the
        console drops the commands not yet begun."""
        if budget is None:
            budget = timeout * len(commands) + 5
        try:
            return self.call(router, {"op": "exec", "commands": commands, "timeout": timeout}, budget)
        except console.ConsoleError as e:
            return {"ok": False, "error": f"{router}'s relay: {e}", "outputs": []}

    def exec_all(self, jobs: dict[str, list[str]], timeout: float = EXEC_TIMEOUT,
                 budget: float | None = None) -> dict[str, dict]:
        """exec on several routers at once."""
        names = list(jobs)
        if not names:
            return {}
        with ThreadPoolExecutor(max_workers=len(names)) as ex:
            return dict(zip(names, ex.map(lambda r: self.exec(r, jobs[r], timeout, budget), names)))

    def received(self, router: str, prefix: str) -> list[dict]:
        """The test messages router received whose data begin with prefix (each handed over once):
        {"src", "dst", "ttl", "data", "time"}; none when its console does not answer."""
        try:
            rep = self.call(router, {"op": "received", "prefix": prefix})
        except console.ConsoleError:
            return []
        return rep.get("messages", []) if rep.get("ok") else []

    def console_alive(self, router: str) -> bool:
        info = self.state.routers[router]
        return procs.is_console(info.relay_pid, info.socket)

    def router_alive(self, router: str) -> bool:
        info = self.state.routers[router]
        return procs.is_router(info.pid, self.state.bin, self.config(router))

    def tmux_alive(self) -> bool:
        """Whether the lab's tmux server that up recorded still runs."""
        pid = self.state.tmux_pid
        return bool(pid) and self.tmux[-1] in (procs.cmdline(pid) or [])

    def any_alive(self) -> bool:
        """Whether any process the lab recorded still runs: a console, a router, a link proxy or its
        tmux server (a start cut short may have left any of them)."""
        return any(self.console_alive(r) or self.router_alive(r) for r in self.state.routers) or \
            any(self.proxy_alive(k) for k in self.state.proxies) or self.tmux_alive()

    @property
    def complete(self) -> bool:
        """Whether up started every process (false while it starts, or when its start was cut short)."""
        return self.state.complete is not False

    # ---- link proxies ----------------------------------------------------------------------------

    def proxy_alive(self, link_id: int) -> bool:
        info = self.state.proxies.get(link_id)
        return info is not None and procs.is_proxy(info.pid, self.state.weftlink, info.control)

    def proxy_control(self, link_id: int) -> str | None:
        """The control socket of the link's proxy while it runs; None when the link has none or it
        has ended."""
        info = self.state.proxies.get(link_id)
        return info.control if info is not None and self.proxy_alive(link_id) else None

    def proxy_commands(self, link_id: int, lines: list[str], show: bool = False,
                       timeout: float = proxyclient.DEFAULT_TIMEOUT) -> tuple[list[str], dict | None]:
        """Commands to the link's proxy on one connection (and its show after them, when asked):
        RunError when it does not run, LabError with its message for a command it refuses."""
        control = self.proxy_control(link_id)
        if control is None:
            raise RunError(f"the link proxy of link {link_id} is not running")
        return proxyclient.session(control, lines, show, timeout)

    def proxy_shows(self, link_ids: list[int], timeout: float = 2.0) -> dict[int, dict | None]:
        """What each link's proxy shows: None when it does not run, {"error": text} when it could
        not be asked."""
        def one(k: int) -> dict | None:
            control = self.proxy_control(k)
            if control is None:
                return None
            try:
                return proxyclient.show(control, timeout=timeout)
            except LabError as e:
                return {"error": e.message}
        if not link_ids:
            return {}
        with ThreadPoolExecutor(max_workers=min(PROXY_ASKS, len(link_ids))) as ex:
            return dict(zip(link_ids, ex.map(one, link_ids)))

    def proxy_capture(self, link_id: int, out: BinaryIO, direction: str = "both", packets: int | None = None,
                      seconds: float | None = None) -> int:
        control = self.proxy_control(link_id)
        if control is None:
            raise RunError(f"the link proxy of link {link_id} is not running")
        return proxyclient.capture(control, out, direction, packets=packets, seconds=seconds)

    def proxy_cut_links(self) -> set[int]:
        return linksettings.cut_links(self.proxy_shows([lk.id for lk in self.manifest.links if lk.proxy]))


@contextlib.contextmanager
def _flock(path: Path) -> Iterator[None]:
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def lock(run_dir: Path) -> contextlib.AbstractContextManager[None]:
    """Serialises up, down, start, kill, link and gen of one lab."""
    return _flock(Path(run_dir) / ".lock")


def open_lab(name: str) -> RunningLab | slurm.SlurmLab:
    """The lab called name as it runs: on this machine, or on the nodes of a Slurm job."""
    if slurm.holds(paths.run_dir(name)):  # spread over a Slurm job (slurm.py)
        return slurm.SlurmLab(name)
    return RunningLab(name)


def is_up(name: str) -> bool:
    if slurm.holds(paths.run_dir(name)):  # up on a Slurm job until `down`, even when the job has ended
        return True
    try:
        lab = RunningLab(name)
    except LabError:
        return False
    return lab.any_alive()


def running_labs() -> list[str]:
    """Names of the labs that are up, in name order."""
    base = paths.labs_dir()
    if not base.is_dir():
        return []
    return sorted(d.name for d in base.iterdir()
                  if ((d / runstate.STATE).is_file() or slurm.holds(d)) and is_up(d.name))


def resolve(lab: str | None) -> RunningLab | slurm.SlurmLab:
    """The running lab named by lab (a name or a lab file), or the only one that is up."""
    if lab is None:
        up = running_labs()
        if not up:
            raise RunError(f"no lab is up: start one with `{paths.command('up LAB.toml')}`")
        if len(up) > 1:
            raise LabError(f"several labs are up ({', '.join(up)}): name one with --lab NAME")
        name = up[0]
    else:
        name = lab_name(lab)
    if not is_up(name):
        raise RunError(f"lab {name} is not up: start it with `{paths.command('up LAB.toml')}`")
    return open_lab(name)


def lab_name(lab: str) -> str:
    """The name of the lab that a --lab argument means (a name, or a lab file's lab)."""
    return model.load(lab).name if is_lab_file(lab) else lab


def file_plan(lab: model.Lab, base_port: int) -> manifest.Manifest:
    """The manifest of a lab file as `up` would start it now: with the running lab's base port,
    unless the file sets one."""
    if not lab.base_port_set:
        lab = dataclasses.replace(lab, base_port=base_port)
    return manifest.Manifest.from_json(gen.generate(lab)[1])


def differences(lab: RunningLab, lab_file: model.Lab, expectations: bool = True) -> list[str]:
    """How the lab file as it is now differs from the running lab (see manifest.differences)."""
    return manifest.differences(lab.manifest, file_plan(lab_file, lab.manifest.base_port), expectations)


def reserved_ports(exclude: str) -> list[tuple[int, int]]:
    """The port ranges [first, end) of the other labs in this labs folder that run or are being
    started (their routers may not have bound their ports yet)."""
    base = paths.labs_dir()
    out = []
    if not base.is_dir():
        return out
    for d in base.iterdir():
        if d.name == exclude or not (d / runstate.STATE).is_file():
            continue
        try:
            lab = RunningLab(d.name)
        except LabError:
            continue
        recent = not lab.complete and time.time() - lab.state.started < 120
        if not (recent or lab.any_alive()):
            continue
        ports = [i.port for r in lab.manifest.routers for i in r.interfaces]
        for lk in lab.manifest.links:
            if lk.proxy is not None:
                ports += [int(lk.proxy.listen_a.rsplit(":", 1)[1]), int(lk.proxy.listen_b.rsplit(":", 1)[1])]
        if ports:
            out.append((min(ports), max(ports) + 1))
    return out


def ports_lock() -> contextlib.AbstractContextManager[None]:
    """Serialises the choice of ports of labs started at the same time from this labs folder."""
    return _flock(paths.labs_dir() / ".ports.lock")


def is_lab_file(lab: str) -> bool:
    """Whether a --lab argument names a lab file rather than a lab."""
    return lab.endswith(".toml") or os.sep in lab
