"""Free UDP ports on 127.0.0.1: single ones, and blocks of consecutive ones for labs whose ports count
up from a base. The lab commands, the benchmarks and the tests all take their ports from here.

Ports that packet analysers give to other protocols by default are never handed out, so that a capture
of our own traffic decodes as ours (the traceroute range, for one, is marked as "Possible traceroute").
"""

from __future__ import annotations

import errno
import os
import random
import socket

# Port ranges that capture tools decode as some other protocol by default.
CLAIMED = ((33434, 33534),)


def claimed(port: int) -> bool:
    return any(lo <= port <= hi for lo, hi in CLAIMED)


def port_free(port: int, host: str = "127.0.0.1") -> str | None:
    """None when the UDP port is free now, else why not ("already taken", or the system's reason)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind((host, port))
    except OSError as e:
        return "already taken" if e.errno == errno.EADDRINUSE else (e.strerror or str(e))
    finally:
        s.close()
    return None


def free_ports(n: int) -> list[int]:
    """n distinct UDP ports on 127.0.0.1 that were free a moment ago, none of them claimed."""
    socks: list[socket.socket] = []
    try:
        while len(socks) < n:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)   # a claimed one stays bound until the end, so it is not handed out again
        ports = [s.getsockname()[1] for s in socks]
        good = [p for p in ports if not claimed(p)]
        for _ in range(len(CLAIMED) * 101 + 1):
            if len(good) >= n:
                break
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
            p = s.getsockname()[1]
            if not claimed(p):
                good.append(p)
        return good[:n]
    finally:
        for s in socks:
            s.close()


def block_free(base: int, need: int) -> bool:
    """Whether the need ports from base on are all free now and none is claimed."""
    if any(claimed(p) for p in range(base, base + need)):
        return False
    socks = []
    try:
        for port in range(base, base + need):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            socks.append(s)
            s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        for s in socks:
            s.close()


def _env_range() -> tuple[int, int] | None:
    """WEFT_PORT_RANGE="LOW-HIGH": where free_block looks instead, so that processes that take their
    blocks at the same time (parallel tests) never race for the same one."""
    text = os.environ.get("WEFT_PORT_RANGE", "")
    lo, sep, hi = text.partition("-")
    if sep and lo.isdigit() and hi.isdigit() and 1024 <= int(lo) < int(hi) <= 65536:
        return int(lo), int(hi)
    return None


def free_block(need: int, low: int = 2048, high: int = 32768, rng: random.Random | None = None) -> int:
    """The first port of need consecutive free UDP ports between low and high (below the system's
    ephemeral ports; WEFT_PORT_RANGE overrides both), probed from a place that differs between runs."""
    low, high = _env_range() or (low, high)
    step = 256
    starts = list(range(low, high - need, step))
    if not starts:
        raise RuntimeError(f"no room for {need} consecutive ports between {low} and {high}")
    first = (rng or random).randrange(len(starts))
    for base in starts[first:] + starts[:first]:
        if block_free(base, need):
            return base
    raise RuntimeError(f"no {need} consecutive free ports between {low} and {high}")


def first_free_block(start: int, need: int, low: int, high: int, step: int = 1,
                     avoid: list[tuple[int, int]] | None = None) -> int | None:
    """The first base from start on (wrapping round from high to low) whose need ports are free and
    meet none of the ranges [first, end) of avoid (ports promised to others that may not be bound
    yet), or None when there is none."""
    span = high - low
    if need > span:
        return None
    offset = (start - low) % span
    for k in range(0, span, step):
        base = low + (offset + k) % span
        if base + need > high:
            continue
        if any(base < end and first < base + need for first, end in avoid or ()):
            continue
        if block_free(base, need):
            return base
    return None
