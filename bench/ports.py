"""Free UDP ports on 127.0.0.1 for the benchmark's processes: single ones, or a block of
consecutive ones for a lab whose ports count up from a base."""

import random
import socket


def free_ports(n):
    """n distinct UDP ports on 127.0.0.1 that were free a moment ago."""
    socks = []
    try:
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def free_block(need, low=2048, high=32768):
    """The first port of need consecutive UDP ports on 127.0.0.1 that are all free now, below the
    ephemeral range; probed from a place that differs between runs."""
    step = 256
    starts = list(range(low, high - need, step))
    if not starts:
        raise RuntimeError(f"no room for {need} consecutive ports")
    first = random.randrange(len(starts))
    for base in starts[first:] + starts[:first]:
        socks = []
        try:
            for port in range(base, base + need):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(s)
                s.bind(("127.0.0.1", port))
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise RuntimeError(f"no {need} consecutive free ports between {low} and {high}")
