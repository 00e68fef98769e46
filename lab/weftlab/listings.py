"""Readers of the router's listings: `li`, `lr` and `ln` as the shell prints them.

Every part of the project that reads a router's tables (check, the live view, the lab commands, the
benchmarks and the end-to-end tests) reads them through here, so that the text forms are known in one
place. Each listing is a header line and one row per item, fields right-aligned and separated by single
spaces (a field wider than its column pushes the rest of the row to the right, so rows are split on
white space, never cut by column). Lines that are not rows (an interleaved log line, a blank line) are
passed over.
"""

from __future__ import annotations

from typing import NamedTuple

ROUTE_TYPES = {"L": "local", "S": "static", "R": "rip"}


class Route(NamedTuple):
    """One row of `lr`: type letter (L, S, R), prefix, next hop ("LOCAL:IFACE" for a local one), cost.
    A tuple, so `for kind, prefix, via, cost in parse_lr(text)` reads it too."""
    type: str
    prefix: str
    next_hop: str
    cost: int

    @property
    def local(self) -> bool:
        return self.next_hop.startswith("LOCAL:")


class Neighbor(NamedTuple):
    """One row of `ln`: the interface, the neighbor's virtual address, its UDP endpoint."""
    interface: str
    address: str
    endpoint: str


def _rows(text: str, header: str, width: int):
    lines = text.splitlines()
    start = 0
    for i, line in enumerate(lines):
        if line.split()[:1] == [header]:
            start = i + 1
            break
    for line in lines[start:]:
        f = line.split()
        if len(f) == width:
            yield f


def parse_li(text: str) -> dict[str, str]:
    """Interface name -> "up" or "down", from the output of `li`."""
    return {f[0]: f[2] for f in _rows(text, "Name", 3) if f[2] in ("up", "down")}


def parse_li_addresses(text: str) -> dict[str, str]:
    """Interface name -> its address with the link's prefix length ("10.0.0.1/24"), from `li`."""
    return {f[0]: f[1] for f in _rows(text, "Name", 3) if f[2] in ("up", "down")}


def parse_lr(text: str) -> list[Route]:
    """The rows of `lr`, in the order printed."""
    return [Route(f[0], f[1], f[2], int(f[3])) for f in _rows(text, "T", 4)
            if f[0] in ROUTE_TYPES and f[3].isdigit()]


def parse_ln(text: str) -> list[Neighbor]:
    """The rows of `ln`, in the order printed."""
    return [Neighbor(f[0], f[1], f[2]) for f in _rows(text, "Iface", 3) if ":" in f[2]]


def routes_by_prefix(text: str) -> dict[str, Route]:
    """The rows of `lr` keyed by prefix."""
    return {r.prefix: r for r in parse_lr(text)}
