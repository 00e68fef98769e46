"""The manifest: what `gen` planned for a lab, as RUN/manifest.json holds it and as the rest of
weftlab reads it (dataclasses; the JSON stays exactly what gen writes, for other tools).

    {"version": 1, "name", "lab_file": path | null, "base_port", "seed": int | null,
     "routers": [{"name", "routing", "config",
                  "interfaces": [{"name", "kind": "lan" | "link", "address", "prefix", "endpoint",
                                  "port", "link": link id | null,
                                  "host": {"address", "endpoint", "port"} (a LAN's host, only in a lab
                                  with hosts)}],
                  "neighbors": [{"interface", "router", "address", "endpoint", "link"}],
                  "routes": [{"prefix", "via"}],
                  "rip": {"update", "sweep", "max_age", "poison_from_next_hop", "withdraw_on_down"}
                         (a RIP router's settings in effect, only when the lab file sets rip)}],
     "links": [{"id", "prefix", "ends": [{"router", "interface", "address", "endpoint"}] * 2,
                "proxy": null | {"listen_a", "listen_b", "control", "set", "seed"}}],
     "expect": [{"from", "to", "reachable"}]}
"""

from __future__ import annotations

import json
from dataclasses import asdict, dataclass, field
from functools import cached_property
from pathlib import Path
from typing import Any

from . import paths
from .errors import LabError

MANIFEST = "manifest.json"
VERSION = 1


@dataclass(frozen=True)
class Host:
    """The host on a LAN: its address, and the UDP endpoint its socket binds."""
    address: str
    endpoint: str
    port: int


@dataclass(frozen=True)
class Interface:
    name: str
    kind: str                # "lan" or "link"
    address: str
    prefix: str
    endpoint: str            # the UDP address it binds, "127.0.0.1:PORT"
    port: int
    link: int | None         # the link's id; None for a LAN
    host: Host | None = None  # the LAN's host, in a lab with hosts

    @classmethod
    def from_json(cls, data: dict[str, Any]) -> Interface:
        host = data.get("host")
        return cls(**{**data, "host": Host(**host) if host else None})

    def to_json(self) -> dict[str, Any]:
        out = asdict(self)
        if self.host is None:
            del out["host"]
        return out


@dataclass(frozen=True)
class Neighbor:
    interface: str
    router: str
    address: str
    endpoint: str            # where the router sends: the neighbor's socket, or its link proxy's
    link: int


@dataclass(frozen=True)
class Route:
    prefix: str
    via: str


@dataclass(frozen=True)
class Router:
    name: str
    routing: str             # "rip" or "static"
    config: str              # its description file, relative to the run folder
    interfaces: tuple[Interface, ...]
    neighbors: tuple[Neighbor, ...]
    routes: tuple[Route, ...]
    rip: dict[str, Any] | None = None   # RIP settings in effect, when the lab file sets any

    @property
    def lans(self) -> list[Interface]:
        return [i for i in self.interfaces if i.kind == "lan"]

    def interface(self, name: str) -> Interface | None:
        return next((i for i in self.interfaces if i.name == name), None)

    def target_address(self) -> str | None:
        """The address test messages go to: the first LAN's, else the router's first one."""
        lans = self.lans
        return lans[0].address if lans else self.interfaces[0].address if self.interfaces else None


@dataclass(frozen=True)
class End:
    router: str
    interface: str
    address: str
    endpoint: str


@dataclass(frozen=True)
class Proxy:
    listen_a: str            # the proxy's socket facing end a
    listen_b: str
    control: str             # its control socket, relative to the run folder
    set: str                 # its start settings (weftlink -set), "" for none
    seed: int


@dataclass(frozen=True)
class Link:
    id: int
    prefix: str
    ends: tuple[End, End]    # a, then b
    proxy: Proxy | None

    @property
    def routers(self) -> tuple[str, str]:
        return self.ends[0].router, self.ends[1].router

    def joins(self, a: str, b: str) -> bool:
        return set(self.routers) == {a, b}

    @property
    def title(self) -> str:
        """"r1-r2 (10.0.0.0/24)", for messages."""
        return f"{self.ends[0].router}-{self.ends[1].router} ({self.prefix})"


@dataclass(frozen=True)
class Expect:
    src: str
    dst: str
    reachable: bool


@dataclass(frozen=True)
class Manifest:
    version: int
    name: str
    lab_file: str | None
    base_port: int
    seed: int | None
    routers: tuple[Router, ...]
    links: tuple[Link, ...]
    expect: tuple[Expect, ...] = field(default=())

    @cached_property
    def by_name(self) -> dict[str, Router]:
        """The routers by name, in file order."""
        return {r.name: r for r in self.routers}

    @classmethod
    def from_json(cls, data: dict[str, Any]) -> Manifest:
        """The manifest of its JSON form; KeyError or TypeError for what gen never writes."""
        return cls(
            version=data["version"], name=data["name"], lab_file=data["lab_file"], base_port=data["base_port"],
            seed=data["seed"],
            routers=tuple(Router(r["name"], r["routing"], r["config"],
                                 tuple(Interface.from_json(i) for i in r["interfaces"]),
                                 tuple(Neighbor(**n) for n in r["neighbors"]),
                                 tuple(Route(**rt) for rt in r["routes"]), r.get("rip")) for r in data["routers"]),
            links=tuple(Link(lk["id"], lk["prefix"], (End(**lk["ends"][0]), End(**lk["ends"][1])),
                             Proxy(**lk["proxy"]) if lk["proxy"] else None) for lk in data["links"]),
            expect=tuple(Expect(e["from"], e["to"], e["reachable"]) for e in data["expect"]))

    def to_json(self) -> dict[str, Any]:
        """The JSON form, key for key as gen writes it."""
        return {
            "version": self.version, "name": self.name, "lab_file": self.lab_file, "base_port": self.base_port,
            "seed": self.seed,
            "routers": [_router_json(r) for r in self.routers],
            "links": [{"id": lk.id, "prefix": lk.prefix, "ends": [asdict(e) for e in lk.ends],
                       "proxy": asdict(lk.proxy) if lk.proxy else None} for lk in self.links],
            "expect": [{"from": e.src, "to": e.dst, "reachable": e.reachable} for e in self.expect],
        }


def _router_json(r: Router) -> dict[str, Any]:
    out: dict[str, Any] = {"name": r.name, "routing": r.routing, "config": r.config,
                           "interfaces": [i.to_json() for i in r.interfaces],
                           "neighbors": [asdict(n) for n in r.neighbors],
                           "routes": [asdict(rt) for rt in r.routes]}
    if r.rip is not None:
        out["rip"] = r.rip
    return out


def read(path: Path) -> Manifest:
    """The manifest in path; LabError naming the file when it is missing or not one gen wrote."""
    try:
        return Manifest.from_json(json.loads(Path(path).read_text()))
    except FileNotFoundError:
        raise LabError(f"{path}: no manifest: run {paths.command('gen')} or up first") from None
    except OSError as e:
        raise LabError(f"{path}: cannot read the manifest: {e.strerror or e}") from None
    except (ValueError, KeyError, TypeError, IndexError) as e:
        raise LabError(f"{path}: not a manifest that weftlab gen writes ({type(e).__name__}: {e}): "
                       f"run {paths.command('gen')} again") from None


def _names(items: list[str], limit: int = 5) -> str:
    more = f" and {len(items) - limit} more" if len(items) > limit else ""
    return ", ".join(items[:limit]) + more


def differences(running: Manifest, other: Manifest, expectations: bool = True) -> list[str]:
    """What other (a lab file as it is now) has that the running lab, started from running, has not,
    in a few words each; empty when they are the same lab (the expectations left out unless
    expectations)."""
    out = []
    was, now = running.by_name, other.by_name
    for what, names in (("added", [n for n in now if n not in was]), ("removed", [n for n in was if n not in now]),
                        ("changed", [n for n in now if n in was and now[n] != was[n]])):
        if names:
            out.append(f"routers {what}: {_names(names)}")
    old_links = {(lk.routers, lk.prefix): lk for lk in running.links}
    new_links = {(lk.routers, lk.prefix): lk for lk in other.links}
    for what, keys in (("added", [k for k in new_links if k not in old_links]),
                       ("removed", [k for k in old_links if k not in new_links]),
                       ("changed", [k for k in new_links if k in old_links and new_links[k] != old_links[k]])):
        if keys:
            out.append(f"links {what}: {_names([(new_links.get(k) or old_links[k]).title for k in keys])}")
    if running.base_port != other.base_port:
        out.append(f"ports from {other.base_port}, not {running.base_port}")
    if running.seed != other.seed:
        out.append("another seed")
    if expectations and running.expect != other.expect:
        out.append("other expectations")
    return out
