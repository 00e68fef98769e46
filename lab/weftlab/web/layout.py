"""Where the page draws each router and LAN: Graphviz neato when it is installed, else a circle.
Positions and sizes are in the page's units (points); the page places the links' labels itself,
once it can measure them."""

from __future__ import annotations

import contextlib
import json
import math
import shutil
import subprocess

# Sizes in the page's units (points), the same the graph layout is given.
ROUTER_W, ROUTER_H = 84, 40
LAN_W, LAN_H = 104, 22
MARGIN = 40
SIZES = {"router": [ROUTER_W, ROUTER_H], "lan": [LAN_W, LAN_H]}


def layout(manifest: dict) -> dict:
    """Positions of routers and LANs: Graphviz neato when it is installed, else a circle."""
    if shutil.which("neato"):
        with contextlib.suppress(OSError, ValueError, KeyError, subprocess.SubprocessError):
            return neato_layout(manifest)
    return circle_layout(manifest)


def lan_ids(manifest: dict) -> list[tuple[str, str]]:
    return [(r["name"], i["name"]) for r in manifest["routers"] for i in r["interfaces"] if i["kind"] == "lan"]


def neato_layout(manifest: dict) -> dict:
    def q(s: str) -> str:
        return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'
    lines = ["graph lab {", '  graph [overlap=false, sep="+14", splines=false, start=1, mode=major];',
             f"  node [shape=box, fixedsize=true, width={ROUTER_W / 72:.3f}, height={ROUTER_H / 72:.3f}];"]
    for r in manifest["routers"]:
        lines.append(f"  {q('r:' + r['name'])};")
    for r, i in lan_ids(manifest):
        lines.append(f"  {q(f'l:{r}/{i}')} [width={LAN_W / 72:.3f}, height={LAN_H / 72:.3f}];")
        lines.append(f"  {q('r:' + r)} -- {q(f'l:{r}/{i}')} [len=0.9];")
    for lk in manifest["links"]:
        a, b = (e["router"] for e in lk["ends"])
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
    if set(routers) != {r["name"] for r in manifest["routers"]}:
        raise ValueError("neato left out a router")
    return {"engine": "neato", "width": round(x1 - x0 + 2 * MARGIN), "height": round(y1 - y0 + 2 * MARGIN),
            "routers": routers, "lans": lans, "sizes": SIZES}


def circle_layout(manifest: dict) -> dict:
    """Routers evenly on a circle, each LAN outside its router."""
    names = [r["name"] for r in manifest["routers"]]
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
