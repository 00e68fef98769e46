"""Lab files for common shapes: `weftlab new KIND:SIZE`.

    line:N          r1 - r2 - ... - rN
    ring:N          a line whose ends are linked too (N >= 3)
    star:N          a hub r1 and N-1 leaves r2..rN, each linked to the hub
    grid:RxC        R rows of C routers, each linked to its right and lower neighbors;
                    router r(row*C + col + 1), rows and columns counted from 0
    random:N[:SEED] a connected graph of N routers, no router with more than 4 links: a random tree
                    plus about N/2 more links; the same seed gives the same file (without SEED a
                    seed is drawn, and the file's first line records it)

Routers are r1..rN, each with one LAN: rK has 10.(100 + K // 256).(K % 256).0/24, so r1 has
10.100.1.0/24, r255 10.100.255.0/24, r256 10.101.0.0/24; room for 7167 routers (MAX_ROUTERS is
lower). Links are written without a prefix: the generator gives them out from its pool
(10.0.0.0/8, a /24 each). Everything here is pure: text and edges, no files.
"""

from __future__ import annotations

import random
import re
from pathlib import Path

from . import model
from .errors import LabError

KINDS = ("line", "ring", "star", "grid", "random")
MAX_ROUTERS = 4096
SPEC_HELP = "line:N, ring:N, star:N, grid:RxC or random:N[:SEED]"
MAX_DEGREE = 4


def lan_of(k: int) -> str:
    """The LAN of router rK."""
    return f"10.{100 + k // 256}.{k % 256}.0/24"


def parse_spec(spec: str) -> tuple[str, int, list[tuple[int, int]], int | None]:
    """(kind, router count, edges as (i, j) router numbers from 1, seed) of a KIND:SIZE text."""
    kind, _, size = spec.partition(":")
    if kind not in KINDS:
        raise LabError(f"unknown topology {kind!r} in {spec!r}: use {SPEC_HELP}")
    if kind == "grid":
        m = re.fullmatch(r"([0-9]{1,5})x([0-9]{1,5})", size)
        if not m:
            raise LabError(f"bad size {size!r} in {spec!r}: a grid is grid:RxC, like grid:3x4")
        rows, cols = int(m.group(1)), int(m.group(2))
        if rows < 1 or cols < 1 or rows * cols > MAX_ROUTERS:
            raise LabError(f"bad size in {spec!r}: rows and columns from 1 up, at most {MAX_ROUTERS} routers")
        n = rows * cols
        edges = []
        for r in range(rows):
            for c in range(cols):
                k = r * cols + c + 1
                if c + 1 < cols:
                    edges.append((k, k + 1))
                if r + 1 < rows:
                    edges.append((k, k + cols))
        return kind, n, edges, None
    seed = None
    if kind == "random":
        m = re.fullmatch(r"([0-9]{1,5})(?::([0-9]{1,18}))?", size)
    else:
        m = re.fullmatch(r"([0-9]{1,5})", size)
    if not m:
        form = "random:N or random:N:SEED" if kind == "random" else f"{kind}:N"
        raise LabError(f"bad size {size!r} in {spec!r}: write {form} with whole numbers, like {kind}:5")
    n = int(m.group(1))
    least = {"line": 1, "ring": 3, "star": 2, "random": 1}[kind]
    if not least <= n <= MAX_ROUTERS:
        raise LabError(f"bad size in {spec!r}: a {kind} has {least} to {MAX_ROUTERS} routers")
    if kind == "line":
        edges = [(i, i + 1) for i in range(1, n)]
    elif kind == "ring":
        edges = [(i, i % n + 1) for i in range(1, n + 1)]
    elif kind == "star":
        edges = [(1, i) for i in range(2, n + 1)]
    else:
        if m.group(2) is not None:
            seed = int(m.group(2))
        else:
            seed = random.SystemRandom().randrange(1 << 31)
        edges = random_edges(n, seed)
    return kind, n, edges, seed


def random_edges(n: int, seed: int) -> list[tuple[int, int]]:
    """A connected graph on 1..n with degrees of at most 4, the same for the same seed."""
    rng = random.Random(seed)
    order = list(range(1, n + 1))
    rng.shuffle(order)
    degree = {k: 0 for k in order}
    edges: set[tuple[int, int]] = set()
    open_ = [order[0]]  # routers already placed with room for another link
    for k in order[1:]:
        # A tree of placed routers always has one with fewer than 4 links (its leaves).
        i = rng.randrange(len(open_))
        other = open_[i]
        edges.add((min(k, other), max(k, other)))
        degree[k] += 1
        degree[other] += 1
        if degree[other] == MAX_DEGREE:
            open_[i] = open_[-1]
            open_.pop()
        open_.append(k)
    extra = n // 2
    for _ in range(20 * n):
        if extra == 0 or len(open_) < 2:
            break
        i, j = rng.sample(range(len(open_)), 2)
        a, b = open_[i], open_[j]
        e = (min(a, b), max(a, b))
        if e in edges:
            continue
        edges.add(e)
        extra -= 1
        degree[a] += 1
        degree[b] += 1
        for x in sorted((i, j), reverse=True):
            if degree[open_[x]] == MAX_DEGREE:
                open_[x] = open_[-1]
                open_.pop()
    return sorted(edges)


def default_name(spec: str) -> str:
    """A lab name made from the spec: ring:5 -> ring5, grid:3x4 -> grid3x4, random:9:7 -> random9-7."""
    kind, _, size = spec.partition(":")
    return kind + size.replace(":", "-")


def lab_text(spec: str, name: str | None = None, base_port: int | None = None) -> str:
    """The lab file for a spec. Raises LabError (exit status 2) for a bad spec or name."""
    kind, n, edges, seed = parse_spec(spec)
    shown = spec if kind != "random" or ":" in spec.partition(":")[2] else f"{spec}:{seed}"
    name = name or default_name(shown)
    if not model.NAME_RE.fullmatch(name):
        raise LabError(f"lab name {name!r} is not valid: use {model.NAME_RULE}")
    words = {"line": "in a line", "ring": "in a ring", "star": "in a star around r1",
             "grid": "in a grid", "random": f"linked at random (seed {seed})"}[kind]
    out = [f"# weftlab new {shown}: {n} router{'s' if n != 1 else ''} {words}, each with one LAN.",
           "# Link prefixes are left out: weftlab gen gives them out from 10.0.0.0/8, a /24 each.",
           "", "[lab]", f'name = "{name}"', 'routing = "rip"']
    if base_port is not None:
        out.append(f"base_port = {base_port}")
    out.append("")
    for k in range(1, n + 1):
        out += [f"[routers.r{k}]", f'lans = ["{lan_of(k)}"]']
    for i, j in edges:
        out += ["", "[[links]]", f'ends = ["r{i}", "r{j}"]']
    return "\n".join(out) + "\n"


def build(spec: str, name: str | None = None, base_port: int | None = None) -> model.Lab:
    """The lab of a spec, loaded and checked as a lab file would be."""
    text = lab_text(spec, name, base_port)
    return model.loads(text, where=f"<weftlab new {spec}>")


def write(spec: str, out: Path | None) -> str:
    """Writes the lab file for `weftlab new` to out (its name becomes the lab's name when it is a
    valid one) and returns the text."""
    name = None
    if out is not None:
        stem = out.stem if out.suffix == ".toml" else out.name
        if model.NAME_RE.fullmatch(stem):
            name = stem
    return lab_text(spec, name)
