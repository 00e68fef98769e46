"""Checks a set of description files against each other: `weftlab lint FILE|DIR...`.

Each file is first read by descfile, the way the router reads it, so a line the router would
refuse is reported with the router's own message. Then the files are checked as one network:
- every neighbor line points at an interface of these files: the far interface has that address
  and binds that UDP endpoint, both interfaces are on the same network, and the far side has a
  neighbor line back (the router takes datagrams only from its configured neighbors);
- no two interfaces bind the same UDP endpoint, and no address is on two interfaces;
- rip advertise-to goes both ways, between routers that both run RIP;
- static next hops resolve through the router's own networks and routes (a warning only: the
  router resolves next hops when it forwards, and RIP may supply the route), and have a neighbor
  line to send to.
A neighbor whose endpoint no file binds (a host outside the set) is a warning. Files are found in
folders as *.cfg. Pure except for reading the files.

Links through a link proxy: when a folder (or the folder of a file) holds the manifest.json that
weftlab gen wrote for these files, its links' proxies are known. A neighbor line that names the
proxy socket facing its own interface then stands for the far end's interface, and everything above
is checked against that interface; a proxy socket used from the wrong end, or bound by an interface,
is a problem. Without a manifest, files are checked as they are.
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from pathlib import Path

from . import descfile
from .descfile import MAX_LINE, ParseError, addr_text, ep_text, mask, net_text, parse_endpoint
from .errors import LabError


@dataclass
class Config(descfile.Record):
    """One description file as the router takes it (an empty record when the router refuses it),
    with its path and the router's error."""
    path: str = ""
    error: tuple[int, str] | None = None  # (line, the router's message)


def parse_config(data: bytes, path: str) -> Config:
    """Reads description file bytes as the router does; a refused file has its error in cfg.error."""
    rec, err = descfile.parse(data)
    if err is not None:
        return Config(path=path, error=(err.line, err.message))
    return Config(**vars(rec), path=path)


# ---- the set ----------------------------------------------------------------------------------

@dataclass
class Problem:
    path: str
    line: int
    message: str
    warning: bool = False

    def __str__(self) -> str:
        kind = "warning: " if self.warning else ""
        return f"{self.path}:{self.line}: {kind}{self.message}"


def _printable(s: str) -> str:
    return s.encode("utf-8", errors="surrogateescape").decode("utf-8", errors="replace")


@dataclass
class Proxy:
    """One socket of a link proxy that a manifest names: what the interface bound at `user` sends
    to `listen` goes on to the interface bound at `far`, from the proxy's other socket `peer`."""
    source: str               # the manifest, for messages
    link: int
    listen: tuple[int, int]
    user: tuple[int, int]
    far: tuple[int, int]
    facing: str               # the router at `user`
    peer: tuple[int, int]     # the proxy's socket facing `far`


def manifest_proxies(manifest: object, source: str) -> tuple[list[Proxy], list[str]]:
    """The proxy sockets of a manifest (two per proxied link) and what was wrong with it."""
    out: list[Proxy] = []
    issues: list[str] = []
    links = manifest.get("links") if isinstance(manifest, dict) else None
    if not isinstance(links, list):
        return out, ["no list of links: link proxies, if any, are not known"] if manifest is not None else []
    for n, lk in enumerate(links):
        if not isinstance(lk, dict) or not lk.get("proxy"):
            continue
        try:
            px, ends = lk["proxy"], lk["ends"]
            a, b = parse_endpoint(ends[0]["endpoint"]), parse_endpoint(ends[1]["endpoint"])
            la, lb = parse_endpoint(px["listen_a"]), parse_endpoint(px["listen_b"])
            lid = int(lk.get("id", n))
            out.append(Proxy(source, lid, la, a, b, str(ends[0].get("router")), lb))
            out.append(Proxy(source, lid, lb, b, a, str(ends[1].get("router")), la))
        except (KeyError, IndexError, TypeError, ValueError, ParseError) as e:
            issues.append(f"link {n + 1}'s proxy is not as weftlab gen writes it ({e}): ignored")
    return out, issues


def manifest_hosts(manifest: object) -> set[tuple[int, int]]:
    """The UDP endpoints of the hosts a manifest puts on the LANs (a lab with hosts): sockets of
    the lab tool, which no description file binds."""
    out: set[tuple[int, int]] = set()
    routers = manifest.get("routers") if isinstance(manifest, dict) else None
    for r in routers if isinstance(routers, list) else []:
        for i in r.get("interfaces", []) if isinstance(r, dict) else []:
            host = i.get("host") if isinstance(i, dict) else None
            try:
                if isinstance(host, dict):
                    out.add(parse_endpoint(host["endpoint"]))
            except (KeyError, TypeError, ValueError, ParseError):
                continue
    return out


def lint_configs(cfgs: list[Config], proxies: list[Proxy] | None = None,
                 hosts: set[tuple[int, int]] | None = None) -> list[Problem]:
    """Every problem of the set, in file order and line order within a file. proxies: the link
    proxy sockets that the files' manifest names; hosts: the endpoints of its LANs' hosts."""
    out: list[Problem] = []

    def err(cfg: Config, line: int, msg: str, warning: bool = False) -> None:
        out.append(Problem(cfg.path, line, _printable(msg), warning))

    sockets = {px.listen: px for px in proxies or []}

    def arrival(user: tuple[int, int], endpoint: tuple[int, int]) -> tuple[tuple[int, int], tuple[int, int]]:
        """(where a datagram sent from user to endpoint arrives, the sender it arrives from): through
        a proxy, at the far end from the proxy's other socket."""
        px = sockets.get(endpoint)
        return (px.far, px.peer) if px is not None and px.user == user else (endpoint, user)

    def target(user: tuple[int, int], endpoint: tuple[int, int]) -> tuple[int, int]:
        return arrival(user, endpoint)[0]

    def proxy_text(px: Proxy) -> str:
        return f"the socket of link {px.link}'s proxy facing {px.facing} ({px.source})"

    good = []
    for cfg in cfgs:
        if cfg.error:
            err(cfg, cfg.error[0], f"the router refuses this line: {cfg.error[1]}")
            continue
        if cfg.truncated_at:
            err(cfg, cfg.truncated_at, f"line longer than {MAX_LINE} bytes: the router stops reading here "
                                      "and ignores the rest of the file")
        good.append(cfg)

    # Who binds which endpoint, and who has which address.
    bound: dict[tuple[int, int], tuple[Config, descfile.Interface]] = {}
    owner: dict[int, tuple[Config, descfile.Interface]] = {}
    for cfg in good:
        for i in cfg.interfaces:
            if i.endpoint in sockets:
                err(cfg, i.line, f"interface {i.name} binds {ep_text(i.endpoint)}, which is "
                                 f"{proxy_text(sockets[i.endpoint])}: give each a port of its own")
            if i.endpoint in bound:
                c2, i2 = bound[i.endpoint]
                err(cfg, i.line, f"interface {i.name} binds {ep_text(i.endpoint)}, which {c2.path}:{i2.line} "
                                 f"({i2.name}) binds already: give each interface a port of its own")
            else:
                bound[i.endpoint] = (cfg, i)
            if i.addr in owner and owner[i.addr][0] is not cfg:
                c2, i2 = owner[i.addr]
                err(cfg, i.line, f"interface {i.name} has address {addr_text(i.addr)}, which is "
                                 f"{c2.path}:{i2.line} ({i2.name})'s too: each address belongs to one router")
            owner.setdefault(i.addr, (cfg, i))

    for cfg in good:
        _lint_one(cfg, err)
        for nb in cfg.neighbors:
            mine = cfg.iface(nb.iface)
            if mine is None:
                continue
            at = f"neighbor {addr_text(nb.addr)} at {ep_text(nb.endpoint)}"
            px = sockets.get(nb.endpoint)
            if px is not None and px.user != mine.endpoint:
                err(cfg, nb.line, f"{at}: that is {proxy_text(px)}, which relays only what "
                                  f"{ep_text(px.user)} sends; {mine.name} binds {ep_text(mine.endpoint)}")
                continue
            dest = target(mine.endpoint, nb.endpoint)
            if px is not None:
                at += f" (link {px.link}'s proxy, on to {ep_text(dest)})"
            far = bound.get(dest)
            if far is None:
                # Also an endpoint bound on 0.0.0.0 takes datagrams for 127.0.0.1.
                for (a, port), v in bound.items():
                    if port == dest[1] and (a == 0 or dest[0] == 0):
                        far = v
                        break
            if far is None and dest in (hosts or ()):
                continue
            if far is None:
                if nb.addr in owner:
                    c2, i2 = owner[nb.addr]
                    err(cfg, nb.line, f"{at}: no interface binds that endpoint; {addr_text(nb.addr)} is "
                                      f"{c2.path}:{i2.line} ({i2.name}), which binds {ep_text(i2.endpoint)}")
                    continue
                err(cfg, nb.line, f"{at}: no interface of these files binds that endpoint "
                                  "(fine for a host outside them)", warning=True)
                continue
            fcfg, fi = far
            if fcfg is cfg:
                err(cfg, nb.line, f"{at}: that endpoint is this router's own interface {fi.name}")
                continue
            where = f"{fcfg.path}:{fi.line} ({fi.name})"
            if fi.addr != nb.addr:
                err(cfg, nb.line, f"{at}: the interface there, {where}, has address {addr_text(fi.addr)}, "
                                  f"not {addr_text(nb.addr)}")
                continue
            if fi.net != mine.net:
                err(cfg, nb.line, f"{at}: the two ends are on different networks: {mine.name} is on "
                                  f"{net_text(*mine.net)}, {where} on {net_text(*fi.net)}; "
                                  "put both ends of a link on one prefix")
            # The line back must reach this interface, and its datagrams must come from the
            # endpoint that this neighbor line names (the router drops any others).
            back = [b for b in fcfg.neighbors if b.iface == fi.name and b.addr == mine.addr
                    and arrival(fi.endpoint, b.endpoint) == (mine.endpoint, nb.endpoint)]
            if not back:
                # Through a proxy, the line back names the proxy's socket facing the far end.
                want = px.peer if px is not None else mine.endpoint
                err(cfg, nb.line, f"{at}: {fcfg.path} has no neighbor line back to {addr_text(mine.addr)} at "
                                  f"{ep_text(want)} via {fi.name}, so that router drops what "
                                  f"this one sends; add: neighbor {addr_text(mine.addr)} at "
                                  f"{ep_text(want)} via {fi.name}")
        # RIP both ways.
        if cfg.routing == "rip":
            for a, line in cfg.rip_neighbors:
                nb = next((n for n in cfg.neighbors if n.addr == a), None)
                mine = cfg.iface(nb.iface) if nb else None
                far = bound.get(target(mine.endpoint, nb.endpoint)) if mine else None
                if not far or far[1].addr != a:
                    continue  # reported above, or outside the set
                fcfg, fi = far
                if fcfg.routing != "rip":
                    err(cfg, line, f"rip advertise-to {addr_text(a)}: {fcfg.path} does not run RIP "
                                   f"(routing {fcfg.routing or 'not set'}) and drops the updates")
                elif mine is not None and not any(x == mine.addr for x, _ in fcfg.rip_neighbors):
                    err(cfg, line, f"rip advertise-to {addr_text(a)} is one way: {fcfg.path} has no "
                                   f"rip advertise-to {addr_text(mine.addr)}")
    order = {c.path: n for n, c in enumerate(cfgs)}
    out.sort(key=lambda p: (order[p.path], p.line))
    return out


def _lint_one(cfg: Config, err) -> None:
    """What a single file gets wrong without the others."""
    seen: dict[str, descfile.Interface] = {}
    for i in cfg.interfaces:
        if i.name in seen:
            err(cfg, i.line, f"interface name {i.name} is taken by line {seen[i.name].line}: "
                             "neighbor lines could not tell the two apart")
        seen.setdefault(i.name, i)
        for j in cfg.interfaces:
            if j is i or j.line > i.line:
                continue
            lo = min(i.net[1], j.net[1])
            if (i.net[0] & mask(lo)) == (j.net[0] & mask(lo)):
                err(cfg, i.line, f"interface {i.name}'s network {net_text(*i.net)} overlaps "
                                 f"{j.name}'s {net_text(*j.net)} (line {j.line})", warning=True)
                break
    for nb in cfg.neighbors:
        mine = cfg.iface(nb.iface)
        if mine is None:
            err(cfg, nb.line, f"neighbor {addr_text(nb.addr)} via {nb.iface}: this file has no interface "
                              f"{nb.iface}, so the router ignores the neighbor")
        elif (nb.addr & mask(mine.net[1])) != mine.net[0]:
            err(cfg, nb.line, f"neighbor {addr_text(nb.addr)} is not on {nb.iface}'s network "
                              f"{net_text(*mine.net)}")
    if cfg.routing is None and (cfg.interfaces or cfg.neighbors):
        err(cfg, 1, "no routing line: add routing rip or routing static", warning=True)
    if cfg.routing != "rip" and (cfg.originate or cfg.rip_neighbors):
        line = (cfg.originate or cfg.rip_neighbors)[0][1]
        err(cfg, line, f"rip lines have no effect with routing {cfg.routing or 'not set'}", warning=True)
    nbs = {nb.addr for nb in cfg.neighbors}
    own = {i.addr for i in cfg.interfaces}
    for prefix, (hop, line) in cfg.routes.items():
        if hop in own:
            err(cfg, line, f"route {net_text(*prefix)} via {addr_text(hop)}: that is this router's own "
                           "address, so packets loop here until their TTL runs out", warning=True)
            continue
        direct = next((i for i in cfg.interfaces if (hop & mask(i.net[1])) == i.net[0]), None)
        if direct is not None:
            if hop not in nbs:
                err(cfg, line, f"route {net_text(*prefix)} via {addr_text(hop)}: no neighbor line for "
                               f"{addr_text(hop)} on {direct.name}, so nothing can be sent there", warning=True)
            continue
        if cfg.routing == "rip":
            continue  # RIP may supply a route to the next hop
        covered = any(p != prefix and (hop & mask(p[1])) == (p[0] & mask(p[1])) for p in cfg.routes)
        if not covered:
            err(cfg, line, f"route {net_text(*prefix)} via {addr_text(hop)}: the next hop is on none of "
                           "this router's networks and no other route leads to it", warning=True)


def collect(paths: list[str]) -> list[Path]:
    """The description files that FILE|DIR arguments name: files as given, folders' *.cfg sorted.
    Raises LabError (exit status 2) for a missing path or a folder without .cfg files."""
    files: list[Path] = []
    for arg in paths:
        p = Path(arg)
        if p.is_dir():
            found = sorted(x for x in p.glob("*.cfg") if x.is_file())
            if not found:
                raise LabError(f"{arg}: no description files (*.cfg) in this folder")
            files += found
        elif p.exists():
            files.append(p)
        else:
            raise LabError(f"{arg}: no such file or folder")
    return files


def _manifest_for(path: Path, is_dir: bool) -> Path | None:
    """The manifest.json that describes a folder of description files, or a file in its folder
    that the manifest lists as a router's description file."""
    folder = path if is_dir else path.parent
    m = folder / "manifest.json"
    if not m.is_file():
        return None
    if is_dir:
        return m
    try:
        data = json.loads(m.read_text())
        names = {r.get("config") for r in data.get("routers", [])}
    except (OSError, ValueError, AttributeError, TypeError):
        return None
    return m if path.name in names else None


def lint_paths(paths: list[str]) -> tuple[list[Problem], int]:
    """(problems, number of files) for the command line's arguments."""
    cfgs = []
    seen = set()
    proxies: list[Proxy] = []
    hosts: set[tuple[int, int]] = set()
    notes: list[Problem] = []
    manifests = set()
    for arg in paths:
        p = Path(arg)
        m = _manifest_for(p, p.is_dir()) if p.exists() else None
        if m is None or m.resolve() in manifests:
            continue
        manifests.add(m.resolve())
        try:
            data = json.loads(m.read_text())
        except (OSError, ValueError) as e:
            notes.append(Problem(str(m), 1, f"cannot read the manifest ({e}): link proxies, if any, are not known",
                                 warning=True))
            continue
        found, issues = manifest_proxies(data, str(m))
        proxies += found
        hosts |= manifest_hosts(data)
        notes += [Problem(str(m), 1, msg, warning=True) for msg in issues]
    for f in collect(paths):
        key = f.resolve()
        if key in seen:
            continue
        seen.add(key)
        try:
            data = f.read_bytes()
        except OSError as e:
            raise LabError(f"{f}: cannot read: {e.strerror}") from None
        cfgs.append(parse_config(data, str(f)))
    return notes + lint_configs(cfgs, proxies, hosts), len(cfgs)


def lint_texts(texts: dict[str, str], manifest: dict | None = None) -> list[Problem]:
    """Problems of description files given as {name: text} (the generator's output, tests), with
    the link proxies of their manifest when given."""
    proxies, issues = manifest_proxies(manifest, "manifest") if manifest is not None else ([], [])
    notes = [Problem("manifest", 1, msg, warning=True) for msg in issues]
    hosts = manifest_hosts(manifest) if manifest is not None else set()
    return notes + lint_configs([parse_config(t.encode("utf-8"), n) for n, t in texts.items()], proxies, hosts)
