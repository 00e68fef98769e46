"""Processes a lab started: is this PID still the process we started (read from /proc), and ending
them by PID.

Every process is ended by a PID that was recorded when it was started, and only after its
/proc/PID/cmdline shows that it still is that process (a PID can be given to another process
once the first one ended).
"""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import time
from pathlib import Path
from typing import Callable

from .errors import RunError

# The routers' console: its binary's name, and the path of the script that a lab started by an
# earlier version runs, as they appear in a console's command line.
CONSOLE_BIN = "weftconsole"
CONSOLE_SCRIPT = Path(__file__).resolve().parent / "console.py"


def cmdline(pid: int) -> list[str] | None:
    """The command line of a running process; None when it has ended (a zombie has too)."""
    try:
        raw = Path(f"/proc/{pid}/cmdline").read_bytes()
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    # A zombie has ended already; only its parent's wait is missing.
    if stat[stat.rfind(")") + 2:].startswith("Z"):
        return None
    return [a.decode(errors="replace") for a in raw.split(b"\0")[:-1]]


def router_args(args: list[str], bin_path: str, config: str) -> bool:
    """Whether a command line is that of the router of bin_path on the description file config."""
    return bool(args) and args[0] == bin_path and "-config" in args and config in args


def console_args(args: list[str], sock: str) -> bool:
    """Whether a command line is that of the console that answers on sock (weftconsole, or the
    Python console that labs of earlier versions ran)."""
    return bool(args) and (Path(args[0]).name == CONSOLE_BIN or str(CONSOLE_SCRIPT) in args) and sock in args


def proxy_args(args: list[str], bin_path: str, control: str) -> bool:
    """Whether a command line is that of the link proxy of bin_path with the control socket control."""
    return bool(args) and args[0] == bin_path and "-control" in args and control in args


def is_router(pid: int | None, bin_path: str, config: str) -> bool:
    return bool(pid) and router_args(cmdline(pid) or [], bin_path, config)


def is_console(pid: int | None, sock: str) -> bool:
    return bool(pid) and console_args(cmdline(pid) or [], sock)


def is_proxy(pid: int | None, bin_path: str, control: str) -> bool:
    return bool(pid) and proxy_args(cmdline(pid) or [], bin_path, control)


def scan() -> dict[int, list[str]]:
    """The command lines of every process of this user that runs now, by PID."""
    out = {}
    uid = os.getuid()
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            if entry.stat().st_uid != uid:
                continue
        except OSError:
            continue
        args = cmdline(int(entry.name))
        if args:
            out[int(entry.name)] = args
    return out


def send(pid: int, sig: int) -> None:
    """Sends a signal to a process that may have ended meanwhile."""
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.kill(pid, sig)


def end_all(procs: list[tuple[int, Callable[[], bool]]], grace: float = 3.0) -> None:
    """Ends each (pid, alive) whose alive() still holds: SIGTERM, then SIGKILL for those that still
    run after grace seconds."""
    for pid, alive in procs:
        if alive():
            send(pid, signal.SIGTERM)
    left = list(procs)
    deadline = time.monotonic() + grace
    # Bounded by the deadline.
    while left and time.monotonic() < deadline:
        left = [(p, alive) for p, alive in left if alive()]
        if left:
            time.sleep(0.02)
    for pid, alive in left:
        if alive():
            send(pid, signal.SIGKILL)


# ---- the project's programs ------------------------------------------------------------------

def find_beside(router_bin: str, name: str) -> str | None:
    """A program of the project: beside the router binary, else on PATH."""
    beside = Path(router_bin).parent / name
    if beside.is_file() and os.access(beside, os.X_OK):
        return str(beside.resolve())
    found = shutil.which(name)
    return str(Path(found).resolve()) if found else None


def find_console(router_bin: str) -> str:
    """The routers' console binary: weftconsole beside the router binary, else on PATH."""
    found = find_beside(router_bin, CONSOLE_BIN)
    if found:
        return found
    raise RunError(f"{CONSOLE_BIN} (each router's console) is neither beside the router binary "
                   f"({Path(router_bin).parent / CONSOLE_BIN}) nor on PATH: build it (target "
                   f"{CONSOLE_BIN}, built with the router by scripts/build.sh)")


def find_weftlink(router_bin: str) -> str:
    """The link proxy binary: weftlink beside the router binary, else on PATH."""
    found = find_beside(router_bin, "weftlink")
    if found:
        return found
    beside = Path(router_bin).parent / "weftlink"
    raise RunError(f"the lab has links through a link proxy, but weftlink is neither beside the router "
                   f"binary ({beside}) nor on PATH: build it (target weftlink, built with the router by "
                   f"scripts/build.sh), or take out the lab file's impairments and proxy = true")
