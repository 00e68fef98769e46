"""What /proc tells about a process: its command line, its state and CPU time, its threads, its
context switches and its memory; and how busy the whole machine has been. The lab commands, the
benchmarks and the tests read processes through here only, so that the field positions and units of
/proc are known in one place.

Units: CPU time in seconds (float), memory in KiB, start times in seconds since boot.

A process that has ended (or was never there) raises ProcessLookupError from every reader except
cmdline(), which answers None for it, and for a zombie too, so that "is this PID still the process
we started?" is one call. ProcessLookupError is an OSError, so code that already guards its /proc
reads with `except OSError` keeps working.
"""

from __future__ import annotations

import os
from typing import NamedTuple

TICKS = os.sysconf("SC_CLK_TCK")


def _read(path: str) -> str:
    try:
        with open(path) as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError):
        raise ProcessLookupError(f"no process for {path}") from None


def _listdir(path: str) -> list[str]:
    try:
        return os.listdir(path)
    except (FileNotFoundError, ProcessLookupError):
        raise ProcessLookupError(f"no process for {path}") from None


class Stat(NamedTuple):
    """From /proc/PID/stat."""
    state: str            # R, S, D, Z, T ...: "Z" has ended and waits for its parent
    cpu_seconds: float    # user plus system time of every thread, ended ones included
    threads: int
    start_seconds: float  # when it started, in seconds since boot: with the PID, it names the process


def stat(pid: int) -> Stat:
    text = _read(f"/proc/{pid}/stat")
    # The command name may hold spaces and parentheses; the fields after its last ")" are fixed.
    f = text[text.rfind(")") + 2:].split()
    return Stat(f[0], (int(f[11]) + int(f[12])) / TICKS, int(f[17]), int(f[19]) / TICKS)


def cpu_seconds(pid: int) -> float:
    """User plus system CPU time the process has used, in seconds (clock ticks: 10 ms steps)."""
    return stat(pid).cpu_seconds


def cmdline(pid: int) -> list[str] | None:
    """The process's arguments, argv[0] first; None when it has ended, is a zombie, or is not
    ours to read."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            raw = f.read()
        if stat(pid).state == "Z":
            return None
    except OSError:
        return None
    return [a.decode(errors="replace") for a in raw.split(b"\0")[:-1]]


def status(pid: int) -> dict[str, int]:
    """The numeric fields of /proc/PID/status as integers ("VmRSS", "VmHWM" in KiB, "Threads",
    "voluntary_ctxt_switches", ...), the signal masks ("SigIgn", "SigCgt", ...) read as hex."""
    fields = {}
    for line in _read(f"/proc/{pid}/status").splitlines():
        name, _, value = line.partition(":")
        words = value.split()
        if not words:
            continue
        if name in ("SigPnd", "ShdPnd", "SigBlk", "SigIgn", "SigCgt"):
            fields[name] = int(words[0], 16)
        elif words[0].isdigit():
            fields[name] = int(words[0])
    return fields


class Memory(NamedTuple):
    rss_kib: int    # resident now
    pss_kib: int    # resident, pages shared with other processes divided among them
    peak_kib: int   # the highest resident size so far (VmHWM)


def memory(pid: int) -> Memory:
    """Resident and proportional size from /proc/PID/smaps_rollup, peak from /proc/PID/status."""
    rollup = {}
    for line in _read(f"/proc/{pid}/smaps_rollup").splitlines():
        name, _, value = line.partition(":")
        if name in ("Rss", "Pss"):
            rollup[name] = int(value.split()[0])
    return Memory(rollup.get("Rss", 0), rollup.get("Pss", 0), status(pid).get("VmHWM", 0))


def run_time_ns(pid: int) -> int:
    """Time on a CPU of the live threads, in nanoseconds (/proc/PID/task/*/schedstat): finer than
    cpu_seconds, but a thread that has ended no longer counts."""
    total = 0
    for tid in _listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # the thread ended meanwhile
    return total


class Switches(NamedTuple):
    voluntary: int     # the thread waited (for input, a lock, a timer)
    involuntary: int   # the scheduler took the CPU away


def context_switches(pid: int) -> Switches:
    """Context switches of the live threads, summed (/proc/PID/status alone counts the main
    thread's)."""
    vol = invol = 0
    for tid in _listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        vol += int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        invol += int(line.split()[1])
        except (OSError, ValueError, IndexError):
            pass
    return Switches(vol, invol)


def open_fds(pid: int) -> int:
    """How many file descriptors the process has open."""
    return len(_listdir(f"/proc/{pid}/fd"))


def busy_seconds() -> float:
    """CPU seconds all CPUs of the machine spent busy since boot (idle and I/O wait left out)."""
    fields = [int(x) for x in _read("/proc/stat").splitlines()[0].split()[1:]]
    user, nice, system, _idle, _iowait, irq, softirq, steal = (fields + [0] * 8)[:8]
    return (user + nice + system + irq + softirq + steal) / TICKS
