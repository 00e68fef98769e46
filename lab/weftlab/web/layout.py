"""Where the page draws each router and LAN: Graphviz neato when it is installed, else a circle.
Positions and sizes are in the page's units (points); the page places the links' labels itself,
once it can measure them."""

from __future__ import annotations

import contextlib
import json
import math
import shutil
import subprocess

from .backend import Manifest

# Sizes in the page's units (points), the same the graph layout is given.
ROUTER_W, ROUTER_H = 84, 40
LAN_W, LAN_H = 104, 22
MARGIN = 40
SIZES = {"router": [ROUTER_W, ROUTER_H], "lan": [LAN_W, LAN_H]}


SEEDS = (1, 2, 3, 4, 5, 6)   # neato's starting positions tried on a small lab
SMALL = 40                   # routers


def layout(manifest: Manifest) -> dict:
    """Positions of routers and LANs: Graphviz neato when it is installed, else a circle. A small
    lab is laid out from a few starting positions, and the picture whose links cross least wins."""
    if shutil.which("neato"):
        with contextlib.suppress(OSError, ValueError, KeyError, subprocess.SubprocessError):
            seeds = SEEDS if len(manifest.routers) <= SMALL else SEEDS[:1]
            best = None
            for seed in seeds:
                lay = neato_layout(manifest, seed)
                score = crossings(manifest, lay)
                if best is None or score < best[0]:
                    best = (score, lay)
                if score == 0:
                    break
            return best[1]
    return circle_layout(manifest)


def _cross(p: list, q: list, r: list, s: list) -> bool:
    """Whether segments p-q and r-s cross (touching at an end does not count)."""
    def side(a: list, b: list, c: list) -> float:
        return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
    return side(p, q, r) * side(p, q, s) < 0 and side(r, s, p) * side(r, s, q) < 0


def crossings(manifest: Manifest, lay: dict) -> int:
    """How many pairs of links (and router-to-LAN ties) cross in a layout."""
    pos = lay["routers"]
    segs = [(pos[a], pos[b]) for a, b in (lk.routers for lk in manifest.links)]
    segs += [(pos[r], lay["lans"][f"{r}/{i}"]) for r, i in lan_ids(manifest) if f"{r}/{i}" in lay["lans"]]
    return sum(_cross(*segs[i], *segs[j]) for i in range(len(segs)) for j in range(i + 1, len(segs)))


def lan_ids(manifest: Manifest) -> list[tuple[str, str]]:
    return [(r.name, i.name) for r in manifest.routers for i in r.lans]


def neato_layout(manifest: Manifest, seed: int = 1) -> dict:
    def q(s: str) -> str:
        return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'
    lines = ["graph lab {", f'  graph [overlap=false, sep="+14", splines=false, start={seed}, mode=major];',
             f"  node [shape=box, fixedsize=true, width={ROUTER_W / 72:.3f}, height={ROUTER_H / 72:.3f}];"]
    for r in manifest.routers:
        lines.append(f"  {q('r:' + r.name)};")
    for r, i in lan_ids(manifest):
        lines.append(f"  {q(f'l:{r}/{i}')} [width={LAN_W / 72:.3f}, height={LAN_H / 72:.3f}];")
        lines.append(f"  {q('r:' + r)} -- {q(f'l:{r}/{i}')} [len=0.9];")
    for lk in manifest.links:
        a, b = lk.routers
        lines.append(f"  {q('r:' + a)} -- {q('r:' + b)} [len=1.6];")
    lines.append("}")
    proc = subprocess.run(["neato", "-Tjson"], input="\n".join(lines).encode(), capture_output=True, timeout=60,
                          check=True)
    data = json.loads(proc.stdout)
    x0, y0, x1, y1 = (float(v) for v in data["bb"].split(","))
    routers, lans = {}, {}
    for obj in data.get("objects", []):
        name, pos = obj.get("name", ""), obj.get("pos")
        if not pos:
            continue
        x, y = (float(v) for v in pos.split(","))
        # Graphviz's y grows upwards, the page's downwards.
        pt = [round(x - x0 + MARGIN, 1), round(y1 - y + MARGIN, 1)]
        if name.startswith("r:"):
            routers[name[2:]] = pt
        elif name.startswith("l:"):
            lans[name[2:]] = pt
    if set(routers) != set(manifest.by_name):
        raise ValueError("neato left out a router")
    return {"engine": "neato", "width": round(x1 - x0 + 2 * MARGIN), "height": round(y1 - y0 + 2 * MARGIN),
            "routers": routers, "lans": lans, "sizes": SIZES}


def circle_layout(manifest: Manifest) -> dict:
    """Routers evenly on a circle, each LAN outside its router."""
    names = list(manifest.by_name)
    n = max(1, len(names))
    radius = max(120.0, n * (ROUTER_W + 40) / (2 * math.pi))
    outer = radius + 70
    c = outer + LAN_W / 2 + MARGIN
    routers, lans = {}, {}
    for k, name in enumerate(names):
        angle = 2 * math.pi * k / n - math.pi / 2
        routers[name] = [round(c + radius * math.cos(angle), 1), round(c + radius * math.sin(angle), 1)]
    for r, i in lan_ids(manifest):
        k = names.index(r)
        same = [x for x in lan_ids(manifest) if x[0] == r]
        angle = 2 * math.pi * k / n - math.pi / 2 + 0.25 * (same.index((r, i)) - (len(same) - 1) / 2)
        lans[f"{r}/{i}"] = [round(c + outer * math.cos(angle), 1), round(c + outer * math.sin(angle), 1)]
    return {"engine": "circle", "width": round(2 * c), "height": round(2 * c), "routers": routers, "lans": lans,
            "sizes": SIZES}
