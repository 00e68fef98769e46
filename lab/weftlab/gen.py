"""From a lab to the routers' description files and a JSON manifest of what they say.

The plan, the same for the same lab file every time:
- Link prefixes left out of the file come from the pool 10.0.0.0/8 in /24 steps (10.0.0.0/24,
  10.0.1.0/24, ...), given out in the order of the links list, skipping every /24 that overlaps a
  LAN or a link prefix the file sets.
- Addresses: a LAN's interface has the LAN's first host address; on a link, the first router of
  `ends` has the first host address and the second router the second.
- Interface names: lan0, lan1, ... for a router's LANs in the order written, then eth0, eth1, ...
  for its links in the order of the links list.
- UDP ports on 127.0.0.1: base_port, base_port + 1, ... over the routers in file order, each
  router's interfaces in the order above; then two for each link that goes through a link proxy
  (in the order of the links list): the proxy's socket facing the first of `ends` (a), then the
  one facing the second (b).
- A proxied link's neighbor lines name the proxy's sockets: a's names the socket facing a, b's the
  one facing b, so that each router still gets its neighbor's datagrams from the endpoint its
  neighbor line names. The proxy (weftlink) relays between them; its control socket is
  sock/linkID.ctl in the run folder, its start settings the link's impairments.
- A RIP router announces every network it is on (rip originate) and sends its updates to every
  neighbor that is a RIP router too (rip advertise-to). A static neighbor gets no updates: it has
  no use for them (it would drop each one with a warning); traffic to the static router's own LANs
  needs routes of their own, on the RIP side too. Static routes of a RIP router are installed but
  not announced.
- A static router gets `routing static` and its route lines; a RIP router's routes are written
  too. A RIP router's settings from the lab file's `rip` tables (ripopts.py) follow its rip lines,
  only those given; the manifest then records every router's settings in effect ("rip").
- Hosts (`[lab] hosts = true`): each LAN has a host at its second address, with a UDP port of its
  own after the proxies' (routers in file order, LANs in order). The router declares it as a
  neighbor on the LAN's interface, so that it forwards packets for the host to that port and takes
  the host's datagrams from it; a host is never a RIP neighbor. The manifest's LAN interface gets
  "host" (address, endpoint, port); the socket belongs to whoever sends as the host (experiment.py).
"""

from __future__ import annotations

import json
import os
import re
import tempfile
from pathlib import Path
from typing import Any

from . import manifest as manifest_file, model, ripopts
from .errors import LabError

LINK_POOL = "10.0.0.0/8"
LINK_POOL_LEN = 24
MANIFEST = manifest_file.MANIFEST
LOCALHOST = "127.0.0.1"
PROXY_CONTROL = "sock/link{id}.ctl"  # relative to the run folder


def allocate_link_prefixes(lab: model.Lab) -> list[str]:
    """Every link's prefix: the file's, or the next free /24 of the pool."""
    taken = []
    for r in lab.routers.values():
        for lan in r.lans:
            taken.append(model.prefix_range(model.parse_prefix(lan)))
    for link in lab.links:
        if link.prefix:
            taken.append(model.prefix_range(model.parse_prefix(link.prefix)))
    used = model.PrefixSet(taken)
    pool_first, pool_last = model.prefix_range(model.parse_prefix(LINK_POOL))
    step = 1 << (32 - LINK_POOL_LEN)
    nxt = pool_first
    out = []
    for i, link in enumerate(lab.links):
        if link.prefix:
            out.append(link.prefix)
            continue
        while nxt <= pool_last and used.overlaps(nxt, nxt + step - 1):
            nxt += step
        if nxt > pool_last:
            where = f"{lab.path}: " if lab.path else ""
            raise LabError(f"{where}links[{i + 1}]: the link prefix pool {LINK_POOL} has no free "
                           f"/{LINK_POOL_LEN} left: give this link a prefix of its own")
        out.append(model.prefix_text((nxt, LINK_POOL_LEN)))
        nxt += step
    return out


def _safe_comment(text: str) -> str:
    """Text for a comment line: control characters (a line feed in a path, say) become '?'."""
    return re.sub(r"[\x00-\x1f\x7f]", "?", text)


def generate(lab: model.Lab, binds: dict[tuple[str, int], str] | None = None,
             nodes: dict[str, str] | None = None) -> tuple[dict[str, str], dict[str, Any]]:
    """Returns ({router: description file text}, manifest) for the lab. Pure: writes nothing.

    A lab spread over machines (placement.py) gives binds, (router, link index) -> the address
    that end binds instead of 127.0.0.1 (its node's, on a link between nodes; a proxy's sockets
    bind its first end's), and nodes, router -> "NODE (ADDRESS)" for a comment in each
    description file."""
    prefixes = allocate_link_prefixes(lab)
    if lab.base_port < model.MIN_PORT or lab.base_port + lab.port_count() - 1 > 65535:
        raise LabError(f"base port {lab.base_port} does not fit the lab's {lab.port_count()} ports")
    routers: dict[str, dict[str, Any]] = {}
    port = lab.base_port
    # Interfaces and ports first, so that every neighbor line can point at the far end.
    link_ends: list[list[dict[str, Any]]] = [[{}, {}] for _ in lab.links]
    touching: dict[str, list[tuple[int, int]]] = {name: [] for name in lab.routers}  # (link, side)
    for lid, link in enumerate(lab.links):
        for side in (0, 1):  # a router on both ends is refused by the loader
            touching[link.ends[side]].append((lid, side))
    for r in lab.routers.values():
        ifaces = []
        for k, lan in enumerate(r.lans):
            ifaces.append({"name": f"lan{k}", "kind": "lan", "address": model.host(lan, 1), "prefix": lan,
                           "endpoint": f"{LOCALHOST}:{port}", "port": port, "link": None})
            port += 1
        for k, (lid, side) in enumerate(touching[r.name]):
            bind = (binds or {}).get((r.name, lid), LOCALHOST)   # a link between nodes: the node's address
            iface = {"name": f"eth{k}", "kind": "link", "address": model.host(prefixes[lid], side + 1),
                     "prefix": prefixes[lid], "endpoint": f"{bind}:{port}", "port": port, "link": lid}
            ifaces.append(iface)
            link_ends[lid][side] = {"router": r.name, "interface": iface["name"],
                                    "address": iface["address"], "endpoint": iface["endpoint"]}
            port += 1
        routers[r.name] = {"name": r.name, "routing": r.routing, "config": f"{r.name}.cfg",
                           "interfaces": ifaces, "neighbors": [], "routes": []}
    # The link proxies' sockets, after every router's.
    proxies: list[dict[str, Any] | None] = []
    for lid, link in enumerate(lab.links):
        if not link.proxy:
            proxies.append(None)
            continue
        # Its sockets are on the first end's host: the loopback, or that end's node on a link
        # between nodes (the proxy runs there, and the far end reaches it over the network).
        host = (binds or {}).get((link.ends[0], lid), LOCALHOST)
        proxies.append({"listen_a": f"{host}:{port}", "listen_b": f"{host}:{port + 1}",
                        "control": PROXY_CONTROL.format(id=lid), "set": link.proxy_settings(),
                        "seed": lab.link_seed(lid)})
        port += 2
    if lab.hosts:
        for info in routers.values():
            for i in info["interfaces"]:
                if i["kind"] == "lan":
                    i["host"] = {"address": model.host(i["prefix"], 2), "endpoint": f"{LOCALHOST}:{port}",
                                 "port": port}
                    port += 1
    for lid, ends in enumerate(link_ends):
        for side in (0, 1):
            me, far = ends[side], ends[1 - side]
            # Through a proxy, a router sends to the proxy's socket facing it.
            endpoint = proxies[lid]["listen_" + "ab"[side]] if proxies[lid] else far["endpoint"]
            routers[me["router"]]["neighbors"].append(
                {"interface": me["interface"], "router": far["router"], "address": far["address"],
                 "endpoint": endpoint, "link": lid})
    for r in lab.routers.values():
        own = {i["address"] for i in routers[r.name]["interfaces"]}
        for prefix, hop in r.routes.items():
            if hop in own:
                where = f"{lab.path}: " if lab.path else ""
                raise LabError(f"{where}routers.{r.name}.routes: next hop {hop} of {prefix} is {r.name}'s own "
                               f"address: name a neighbor's address")
            routers[r.name]["routes"].append({"prefix": prefix, "via": hop})
    for info in routers.values():
        # Neighbors in the order of the router's interfaces.
        order = {i["name"]: n for n, i in enumerate(info["interfaces"])}
        info["neighbors"].sort(key=lambda nb: order[nb["interface"]])

    if any(r.rip for r in lab.routers.values()):
        for r in lab.routers.values():
            if r.routing == "rip":
                routers[r.name]["rip"] = ripopts.effective(r.rip)
    configs = {name: _config_text(lab, info, routers, lab.routers[name].rip, (nodes or {}).get(name))
               for name, info in routers.items()}
    manifest = {
        "version": manifest_file.VERSION,
        "name": lab.name,
        "lab_file": str(lab.path) if lab.path else None,
        "base_port": lab.base_port,
        "seed": lab.seed,
        "routers": list(routers.values()),
        "links": [{"id": lid, "prefix": prefixes[lid], "ends": link_ends[lid], "proxy": proxies[lid]}
                  for lid in range(len(lab.links))],
        "expect": [{"from": e.src, "to": e.dst, "reachable": e.reachable} for e in lab.expects],
    }
    return configs, manifest


def manifest_of(lab: model.Lab) -> manifest_file.Manifest:
    """The lab's manifest as the rest of weftlab reads it."""
    return manifest_file.Manifest.from_json(generate(lab)[1])


def _config_text(lab: model.Lab, info: dict[str, Any], routers: dict[str, dict[str, Any]],
                 rip: dict[str, Any], node: str | None = None) -> str:
    source = f"the lab file {lab.path}" if lab.path else f"the lab {lab.name!r}"
    lines = [_safe_comment(f"# {info['name']} of lab {lab.name}: generated by weftlab from {source}."),
             "# Do not edit: change the lab file and run weftlab gen again.", ""]
    if node:
        lines[2:2] = [f"# Runs on node {node}."]
    for i in info["interfaces"]:
        lines.append(f"interface {i['name']} {i['address']}/{i['prefix'].split('/')[1]} {i['endpoint']}")
    if info["neighbors"] or any("host" in i for i in info["interfaces"]):
        lines.append("")
    for nb in info["neighbors"]:
        through = ", through the link's proxy" if nb["endpoint"] != _far_endpoint(routers, nb) else ""
        lines.append(f"neighbor {nb['address']} at {nb['endpoint']} via {nb['interface']}  # {nb['router']}{through}")
    for i in info["interfaces"]:
        if "host" in i:
            lines.append(f"neighbor {i['host']['address']} at {i['host']['endpoint']} via {i['name']}  # host")
    lines.append("")
    lines.append(f"routing {info['routing']}")
    if info["routing"] == "rip":
        for i in info["interfaces"]:
            lines.append(f"rip originate prefix {i['prefix']}")
        for nb in info["neighbors"]:
            if routers[nb["router"]]["routing"] == "rip":
                lines.append(f"rip advertise-to {nb['address']}")
        lines += ripopts.directives(rip)
    for rt in info["routes"]:
        lines.append(f"route {rt['prefix']} via {rt['via']}")
    return "\n".join(lines) + "\n"


def _far_endpoint(routers: dict[str, dict[str, Any]], nb: dict[str, Any]) -> str:
    """The endpoint the neighbor's own interface binds."""
    for i in routers[nb["router"]]["interfaces"]:
        if i["link"] == nb["link"]:
            return i["endpoint"]
    return ""


def _write_atomic(path: Path, text: str) -> None:
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def write(lab: model.Lab, out_dir: Path, binds: dict[tuple[str, int], str] | None = None,
          nodes: dict[str, str] | None = None) -> Path:
    """Writes ROUTER.cfg for every router and manifest.json into out_dir (made when missing) and
    returns the manifest's path. Description files of routers that an earlier manifest in out_dir
    named and this lab no longer has are removed; nothing else is touched. binds and nodes: as
    generate takes them."""
    configs, manifest = generate(lab, binds, nodes)
    out_dir = Path(out_dir)
    try:
        out_dir.mkdir(parents=True, exist_ok=True)
        old = out_dir / MANIFEST
        if old.is_file():
            try:
                stale = {r.get("config") for r in json.loads(old.read_text()).get("routers", [])}
            except (ValueError, AttributeError, OSError):
                stale = set()
            for name in stale - {f"{n}.cfg" for n in configs}:
                if isinstance(name, str) and re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9_-]*\.cfg", name):
                    (out_dir / name).unlink(missing_ok=True)
        for name, text in configs.items():
            _write_atomic(out_dir / f"{name}.cfg", text)
        path = out_dir / MANIFEST
        _write_atomic(path, json.dumps(manifest, indent=2) + "\n")
    except OSError as e:
        raise LabError(f"{out_dir}: cannot write the lab's files: {e.strerror or e}", code=1) from None
    return path
