"""The lab file: one TOML file that describes a whole network of routers, and its loader.

    [lab]
    name = "square"            # optional: default is the file name without .toml
    routing = "rip"            # optional: "rip" (default) or "static", for every router
    base_port = 21000          # optional: first UDP port; default depends on the name only
    proxy = true               # optional: every link through a link proxy (weftlink)
    seed = 7                   # optional: seed of the proxies' random decisions (default 1)
    hosts = true               # optional: a host on every LAN, for probes (see gen.py)
    rip = { update = 1 }       # optional: RIP timers and rules of every RIP router (ripopts.py)

    [routers.r1]
    lans = ["10.1.0.0/24"]     # stub networks, each an interface with no neighbor
    [routers.r2]
    routing = "static"         # overrides the lab's routing
    routes = { "10.9.0.0/16" = "10.0.12.1" }   # prefix = next hop
    # rip = { max_age = 6 }    # a RIP router's own settings, key by key over [lab] rip
    host = "node7"             # optional: the node it runs on when the lab is spread (up --slurm)

    [[links]]
    ends = ["r1", "r2"]
    prefix = "10.0.12.0/24"    # optional: allocated by the generator when left out
    loss = 5                   # optional link settings, both ways (linksettings.py has them all):
    delay_ms = 20              #   loss, delay_ms, jitter_ms, jitter_order, duplicate, reorder,
                               #   reorder_depth, rate, burst, queue, down
    b_to_a = { loss = 0 }      # one way only: a_to_b / b_to_a (a is the first of ends)
    # proxy = true             # a proxy without impairments (to change them live); a link with
                               # any impairment has one anyway

    [[expect]]                 # optional: what `check` should find, one way
    from = "r1"
    to = "r2"
    reachable = false

Everything is checked here that can be checked without allocating addresses: keys and types,
names, prefixes (well formed, network form, room for the hosts they need, no two overlapping),
links (known routers, no router linked to itself, settings in range), routes and expectations.
Each error names the file, the line when it can be found, the key, and what to do. Addresses and
ports are given out by gen.py. This module neither reads nor writes anything but the lab file.
"""

from __future__ import annotations

import bisect
import hashlib
import os
import re
import stat
import tomllib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from . import linksettings, ripopts
from .errors import LabError

ROUTING_MODES = ("rip", "static")
NAME_RE = re.compile(r"[A-Za-z0-9][A-Za-z0-9_-]{0,63}")
NAME_RULE = "1 to 64 letters, digits, '-' or '_', starting with a letter or digit"
HOST_RE = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,62}")   # a node's name as the scheduler knows it
HOST_RULE = "1 to 63 letters, digits, '.', '_' or '-', starting with a letter or digit"

# The default base port: 64 slots of 256 ports from 16384 up, chosen by a hash of the lab's name,
# so that labs of different names rarely share ports; every port stays below the system's
# ephemeral range (32768 and up). A lab with more ports than fit above its slot starts lower.
DEFAULT_PORT_FIRST = 16384
DEFAULT_PORT_SLOT = 256
DEFAULT_PORT_SLOTS = 64
PORT_LIMIT = 32768  # default ports stay below this
MIN_PORT = 1024
SEED_LIMIT = 1 << 64
MAX_FILE_BYTES = 16 << 20  # a lab file of 4096 routers takes well under 1 MiB

LAB_KEYS = ("name", "routing", "base_port", "proxy", "seed", "hosts", "rip")
ROUTER_KEYS = ("routing", "lans", "routes", "rip", "host")
# A link's settings (linksettings.LAB_KEYS), applied by its link proxy: at the link's level for
# both directions, in a_to_b / b_to_a for one (a is the first of ends; a direction's key wins).
DIRECTIONS = ("a_to_b", "b_to_a")
LINK_KEYS = ("ends", "prefix", "proxy") + linksettings.LAB_KEYS + DIRECTIONS
EXPECT_KEYS = ("from", "to", "reachable")
TOP_KEYS = ("lab", "routers", "links", "expect")


@dataclass
class Router:
    name: str
    routing: str                                              # "rip" or "static"
    lans: list[str] = field(default_factory=list)             # network form, e.g. "10.1.0.0/24"
    routes: dict[str, str] = field(default_factory=dict)      # prefix -> next hop
    rip: dict = field(default_factory=dict)                   # RIP settings given ([lab] rip, then its own)
    host: str | None = None                                   # the node it runs on (up --slurm); None: any


@dataclass
class Link:
    ends: tuple[str, str]
    prefix: str | None = None  # network form; None: allocated by gen
    proxy: bool = False        # through a link proxy: asked for, or the link has impairments
    a_to_b: linksettings.Settings = field(default_factory=linksettings.Settings)
    b_to_a: linksettings.Settings = field(default_factory=linksettings.Settings)

    def proxy_settings(self) -> str:
        """The proxy's start settings (its -set): "both WORDS", or "a>b WORDS; b>a WORDS", or ""."""
        if self.a_to_b == self.b_to_a:
            return f"both {self.a_to_b.words()}" if self.a_to_b.any() else ""
        return "; ".join(f"{d} {imp.words()}" for d, imp in (("a>b", self.a_to_b), ("b>a", self.b_to_a))
                         if imp.any())


@dataclass
class Expect:
    src: str
    dst: str
    reachable: bool = True


@dataclass
class Lab:
    name: str
    routing: str
    base_port: int
    routers: dict[str, Router]   # in file order
    links: list[Link]
    expects: list[Expect]
    path: Path | None = None     # the lab file, absolute; None for a lab built in code
    base_port_set: bool = False  # True when the file chose base_port
    seed: int | None = None      # [lab] seed of the link proxies; None: not set (1)
    hosts: bool = False          # a host on every LAN (its second address), with a port of its own

    def port_count(self) -> int:
        """How many UDP ports the lab takes: one per LAN, two per link, two more per link proxy,
        and one more per LAN for its host when the lab has hosts."""
        lans = sum(len(r.lans) for r in self.routers.values())
        return (lans + 2 * len(self.links) + 2 * sum(1 for link in self.links if link.proxy)
                + (lans if self.hosts else 0))

    def link_seed(self, link_id: int) -> int:
        """The seed of the proxy of link link_id: the lab's seed (default 1) plus the link's id."""
        return ((1 if self.seed is None else self.seed) + link_id) % SEED_LIMIT


# ---- IPv4 text forms --------------------------------------------------------------------------

_ADDR_RE = re.compile(r"(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})")


def parse_addr(text: str) -> int | None:
    """The address as a 32-bit number, or None unless text is a dotted quad without leading zeros."""
    m = _ADDR_RE.fullmatch(text)
    if not m:
        return None
    parts = [int(p) for p in m.groups()]
    if any(p > 255 for p in parts):
        return None
    return (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]


def addr_text(value: int) -> str:
    return ".".join(str((value >> s) & 0xFF) for s in (24, 16, 8, 0))


def mask(length: int) -> int:
    return (0xFFFFFFFF << (32 - length)) & 0xFFFFFFFF if length else 0


def parse_prefix(text: str) -> tuple[int, int] | None:
    """(address, length) of "a.b.c.d/len" (len 0 to 32, decimal without sign or leading zero)."""
    addr, sep, length = text.partition("/")
    if not sep or not re.fullmatch(r"0|[1-9][0-9]?", length) or int(length) > 32:
        return None
    a = parse_addr(addr)
    return None if a is None else (a, int(length))


def prefix_range(p: tuple[int, int]) -> tuple[int, int]:
    """The first and last address of a prefix."""
    a, n = p
    first = a & mask(n)
    return first, first | (~mask(n) & 0xFFFFFFFF)


def prefix_text(p: tuple[int, int]) -> str:
    return f"{addr_text(p[0])}/{p[1]}"


def host(prefix: str, k: int) -> str:
    """The k-th host address of a prefix in network form (k = 1: the first)."""
    p = parse_prefix(prefix)
    assert p is not None
    return addr_text(p[0] + k)


# ---- finding lines ----------------------------------------------------------------------------

_HEADER_RE = re.compile(r"\s*(\[\[?)\s*(.*?)\s*\]\]?\s*(#.*)?$")
_KEY_RE = re.compile(r"\s*((?:[A-Za-z0-9_-]+|\"(?:[^\"\\]|\\.)*\"|'[^']*')(?:\s*\.\s*(?:[A-Za-z0-9_-]+|\"(?:[^\"\\]|\\.)*\"|'[^']*'))*)\s*=")
_PART_RE = re.compile(r"[A-Za-z0-9_-]+|\"(?:[^\"\\]|\\.)*\"|'[^']*'")


def _key_parts(text: str) -> list[str]:
    parts = []
    for m in _PART_RE.finditer(text):
        p = m.group(0)
        if p[0] in "\"'":
            p = p[1:-1]
        parts.append(p)
    return parts


class _Locator:
    """Finds the line of a key in the lab file's text, for messages; best effort (a key inside a
    multi-line inline table is found at the line of the table's own key)."""

    def __init__(self, text: str | None) -> None:
        self.entries: list[tuple[tuple, int]] = []  # (key path, line number)
        if text is None:
            return
        header: tuple = ()
        arrays: dict[tuple, int] = {}
        for num, line in enumerate(text.splitlines(), 1):
            stripped = line.strip()
            if not stripped or stripped.startswith("#"):
                continue
            if stripped.startswith("["):
                m = _HEADER_RE.match(line)
                if not m:
                    continue
                parts = tuple(_key_parts(m.group(2)))
                # A table inside the latest element of an array of tables: [links.a_to_b].
                at = next((k for k in range(len(parts) - 1, 0, -1) if parts[:k] in arrays), 0)
                if at:
                    parts = parts[:at] + (arrays[parts[:at]],) + parts[at:]
                if m.group(1) == "[[":
                    arrays[parts] = arrays.get(parts, -1) + 1
                    header = parts + (arrays[parts],)
                else:
                    header = parts
                self.entries.append((header, num))
                continue
            m = _KEY_RE.match(line)
            if m:
                self.entries.append((header + tuple(_key_parts(m.group(1))), num))

    def line(self, path: tuple) -> int | None:
        """The line of the key path (or of its nearest enclosing table that appears)."""
        path = tuple(path)
        while path:
            for key, num in self.entries:
                if key == path:
                    return num
            # A key given in a dotted form (routers.r1.lans = ...) or inside an inline table.
            for key, num in self.entries:
                if len(key) >= len(path) and key[:len(path)] == path:
                    return num
            path = path[:-1]
        return None


_CONTROL = re.compile(r"[\x00-\x1f\x7f]")


def _key_text(path: tuple) -> str:
    out = ""
    for p in path:
        if isinstance(p, int):
            out += f"[{p + 1}]"
        else:
            text = p if re.fullmatch(r"[A-Za-z0-9_-]+", p) else '"' + p.replace('"', '\\"') + '"'
            out += ("." if out else "") + text
    return out


class _Loader:
    def __init__(self, where: str, text: str | None) -> None:
        self.where = where
        self.loc = _Locator(text)

    def fail(self, path: tuple, message: str) -> LabError:
        line = self.loc.line(path) if path else None
        at = f"{self.where}:{line}" if line else self.where
        key = f" {_key_text(path)}:" if path else ""
        # A key or value may hold control characters: the message stays one line, and a terminal
        # shows it as it is rather than acting on it.
        return LabError(_CONTROL.sub(lambda m: f"\\x{ord(m.group()):02x}", f"{at}:{key} {message}"))

    # ---- types --------------------------------------------------------------------------------

    def table(self, value: Any, path: tuple, what: str) -> dict:
        if not isinstance(value, dict):
            raise self.fail(path, f"must be a table ({what}), not {linksettings.type_name(value)}")
        return value

    def tables(self, value: Any, path: tuple, what: str, allowed: tuple) -> list[tuple[tuple, dict]]:
        """(key path, table) of each element of an array of tables [[what]], its keys checked."""
        if not isinstance(value, list):
            raise self.fail(path, f"must be an array of tables: write each one as [[{what}]]")
        out = []
        for i, t in enumerate(value):
            t = self.table(t, path + (i,), f"[[{what}]]")
            self.keys(t, allowed, path + (i,))
            out.append((path + (i,), t))
        return out

    def keys(self, value: dict, allowed: tuple, path: tuple) -> None:
        for k in value:
            if k not in allowed:
                raise self.fail(path + (k,), f"unknown key {k!r}; the keys here are: {', '.join(allowed)}")

    def string(self, value: Any, path: tuple) -> str:
        if not isinstance(value, str):
            raise self.fail(path, f"must be a string in quotes, not {linksettings.type_name(value)}")
        return value

    def name(self, value: Any, path: tuple, what: str) -> str:
        s = self.string(value, path)
        if not NAME_RE.fullmatch(s):
            raise self.fail(path, f"{what} {s!r} is not a valid name: use {NAME_RULE}")
        return s

    def routing(self, value: Any, path: tuple) -> str:
        s = self.string(value, path)
        if s not in ROUTING_MODES:
            raise self.fail(path, f"unknown routing mode {s!r}; use \"rip\" or \"static\"")
        return s

    def prefix(self, value: Any, path: tuple, min_hosts: int) -> tuple[int, int]:
        s = self.string(value, path)
        p = parse_prefix(s)
        if p is None:
            raise self.fail(path, f"{s!r} is not a prefix: write an IPv4 address, '/' and a length "
                                  f"from 0 to 32, like \"10.1.0.0/24\"")
        a, n = p
        if a & ~mask(n) & 0xFFFFFFFF:
            raise self.fail(path, f"{s!r} has host bits set: write its network, "
                                  f"{prefix_text((a & mask(n), n))!r}")
        if min_hosts and n > 30:
            raise self.fail(path, f"{s!r} is too small: it needs room for {min_hosts} host "
                                  f"address{'es' if min_hosts > 1 else ''}; use a length of 30 or less")
        return p

    def boolean(self, value: Any, path: tuple) -> bool:
        if not isinstance(value, bool):
            raise self.fail(path, f"must be true or false, not {linksettings.type_name(value)}")
        return value


def default_base_port(name: str, ports: int = 0) -> int:
    """The base port of a lab that sets none: depends on the name only (for labs of up to 256
    ports per slot boundary; a lab too big for its slot starts lower so that every port stays
    below 32768)."""
    h = int.from_bytes(hashlib.sha256(name.encode()).digest()[:4], "big")
    base = DEFAULT_PORT_FIRST + DEFAULT_PORT_SLOT * (h % DEFAULT_PORT_SLOTS)
    if base + ports > PORT_LIMIT:
        base = max(MIN_PORT, PORT_LIMIT - ports)
    return base


def read_file(path: str | Path, what: str = "lab file") -> bytes:
    """The bytes of a lab file (or what names another kind): a regular file of at most
    MAX_FILE_BYTES (a device or a pipe could give bytes without end, or none ever). LabError (exit
    status 2) otherwise."""
    try:
        # O_NONBLOCK: opening a pipe without a writer must not wait for one.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        raise LabError(f"{path}: no such {what}") from None
    except OSError as e:
        raise LabError(f"{path}: cannot read the {what}: {e.strerror}") from None
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise LabError(f"{path}: is a folder, not a {what}")
        if not stat.S_ISREG(mode):
            raise LabError(f"{path}: not a regular file (a {what} is read from a file, not from a device "
                           f"or a pipe)")
        raw = b""
        # Bounded: every pass reads something, and the whole is at most one byte past the limit.
        while len(raw) <= MAX_FILE_BYTES:
            chunk = os.read(fd, MAX_FILE_BYTES + 1 - len(raw))
            if not chunk:
                break
            raw += chunk
    except OSError as e:
        raise LabError(f"{path}: cannot read the {what}: {e.strerror}") from None
    finally:
        os.close(fd)
    if len(raw) > MAX_FILE_BYTES:
        raise LabError(f"{path}: larger than {MAX_FILE_BYTES >> 20} MiB, too large for a {what}")
    return raw


def load(path: str | Path) -> Lab:
    """Reads and checks a lab file. Raises LabError (exit status 2) naming the file, line and key."""
    p = Path(path)
    text = read_text(path, "lab file")
    default = p.stem if p.suffix == ".toml" else p.name
    return loads(text, path=p.resolve(), default_name=default, where=str(path))


def read_text(path: str | Path, what: str) -> str:
    """The text of a file (what: "lab file", ...); LabError saying why it cannot be read."""
    raw = read_file(path, what)
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise LabError(f"{path}: not UTF-8 text (byte {e.start}); save the {what} as UTF-8") from None
    # A byte-order mark, as some editors write one: not part of the TOML.
    return text.removeprefix("\ufeff")


def loads(text: str, path: Path | None = None, default_name: str | None = None,
          where: str | None = None) -> Lab:
    """Checks a lab given as TOML text; where names it in messages (default: the path or "<lab>")."""
    where = where or (str(path) if path else "<lab>")
    return from_dict(toml_data(text, where), path=path, default_name=default_name, where=where, text=text)


def toml_data(text: str, where: str) -> dict:
    """The data of a TOML text; LabError naming where, the line and the column when it is not TOML."""
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        msg = str(e)
        m = re.search(r"\(at line (\d+), column (\d+)\)$", msg)
        if m:
            msg = msg[:m.start()].rstrip()
            raise LabError(f"{where}:{m.group(1)}:{m.group(2)}: not valid TOML: {msg}") from None
        raise LabError(f"{where}: not valid TOML: {msg}") from None


def from_dict(data: dict, path: Path | None = None, default_name: str | None = None,
              where: str = "<lab>", text: str | None = None) -> Lab:
    """Checks a lab given as the data of a TOML file."""
    ld = _Loader(where, text)
    ld.keys(data, TOP_KEYS, ())

    lab_t = ld.table(data.get("lab", {}), ("lab",), "[lab]")
    ld.keys(lab_t, LAB_KEYS, ("lab",))
    if "name" in lab_t:
        name = ld.name(lab_t["name"], ("lab", "name"), "lab name")
    elif default_name is not None:
        if not NAME_RE.fullmatch(default_name):
            raise ld.fail((), f"the file name {default_name!r} cannot name the lab ({NAME_RULE}): "
                              f"set [lab] name = \"...\"")
        name = default_name
    else:
        raise ld.fail(("lab",), "the lab has no name: set [lab] name = \"...\"")
    routing = ld.routing(lab_t["routing"], ("lab", "routing")) if "routing" in lab_t else "rip"
    lab_proxy = ld.boolean(lab_t["proxy"], ("lab", "proxy")) if "proxy" in lab_t else False
    seed = None
    if "seed" in lab_t:
        seed = lab_t["seed"]
        if not isinstance(seed, int) or isinstance(seed, bool):
            raise ld.fail(("lab", "seed"), f"must be an integer, not {linksettings.type_name(seed)}")
        if not 0 <= seed < SEED_LIMIT:
            raise ld.fail(("lab", "seed"), f"{seed} is out of range: use a seed from 0 to {SEED_LIMIT - 1}")

    hosts = ld.boolean(lab_t["hosts"], ("lab", "hosts")) if "hosts" in lab_t else False
    lab_rip = ripopts.check_table(ld, lab_t["rip"], ("lab", "rip")) if "rip" in lab_t else {}

    routers_t = ld.table(data.get("routers", {}), ("routers",), "[routers.NAME] for each router")
    if not routers_t:
        raise ld.fail(("routers",), "the lab has no routers: add one table [routers.NAME] per router")
    routers: dict[str, Router] = {}
    owners: list[tuple[int, int, tuple, str]] = []  # (first, last, key path, prefix) of every network
    for rname, rt in routers_t.items():
        rpath = ("routers", rname)
        ld.name(rname, rpath, "router name")
        rt = ld.table(rt, rpath, f"[routers.{rname}]")
        ld.keys(rt, ROUTER_KEYS, rpath)
        r = Router(rname, ld.routing(rt["routing"], rpath + ("routing",)) if "routing" in rt else routing)
        lans = rt.get("lans", [])
        if not isinstance(lans, list):
            raise ld.fail(rpath + ("lans",), f"must be an array of prefixes like [\"10.1.0.0/24\"], "
                                             f"not {linksettings.type_name(lans)}")
        for i, lan in enumerate(lans):
            p = ld.prefix(lan, rpath + ("lans",), 1)
            r.lans.append(prefix_text(p))
            owners.append((*prefix_range(p), rpath + ("lans",), f"LAN {prefix_text(p)} of {rname}"))
        routes = ld.table(rt.get("routes", {}), rpath + ("routes",), 'prefix = "next hop" pairs')
        for prefix, hop in routes.items():
            kpath = rpath + ("routes", prefix)
            p = ld.prefix(prefix, kpath, 0)
            h = ld.string(hop, kpath)
            if parse_addr(h) is None:
                raise ld.fail(kpath, f"next hop {h!r} is not an IPv4 address like \"10.0.12.1\"")
            r.routes[prefix_text(p)] = h
        _router_rip(ld, r, rt, rpath, lab_rip)
        if "host" in rt:
            h = ld.string(rt["host"], rpath + ("host",))
            if not HOST_RE.fullmatch(h):
                raise ld.fail(rpath + ("host",), f"{h!r} is not a node name: use {HOST_RULE}")
            r.host = h
        routers[rname] = r
    if lab_rip and not any(r.routing == "rip" for r in routers.values()):
        raise ld.fail(("lab", "rip"), "no router of the lab runs RIP: take out [lab] rip, or give a router "
                                      "routing = \"rip\"")

    links_v = data.get("links", [])
    if not isinstance(links_v, list):
        raise ld.fail(("links",), "must be an array of tables: write each link as [[links]]")
    links: list[Link] = []
    for i, lt in enumerate(links_v):
        lpath = ("links", i)
        lt = ld.table(lt, lpath, "[[links]]")
        ld.keys(lt, LINK_KEYS, lpath)
        if "ends" not in lt:
            raise ld.fail(lpath, 'has no ends: write ends = ["r1", "r2"]')
        ends = lt["ends"]
        epath = lpath + ("ends",)
        if not isinstance(ends, list) or len(ends) != 2 or not all(isinstance(e, str) for e in ends):
            raise ld.fail(epath, 'must name two routers, like ends = ["r1", "r2"]')
        for e in ends:
            if e not in routers:
                raise ld.fail(epath, f"no router named {e!r}: add [routers.{e}] or fix the name")
        if ends[0] == ends[1]:
            raise ld.fail(epath, f"links router {ends[0]!r} to itself: a link joins two different routers")
        prefix = None
        if "prefix" in lt:
            p = ld.prefix(lt["prefix"], lpath + ("prefix",), 2)
            prefix = prefix_text(p)
            owners.append((*prefix_range(p), lpath + ("prefix",), f"link prefix {prefix} ({ends[0]}-{ends[1]})"))
        links.append(_link_impairments(ld, lt, lpath, Link((ends[0], ends[1]), prefix), lab_proxy))

    _check_overlaps(ld, owners)

    expect_v = data.get("expect", [])
    if not isinstance(expect_v, list):
        raise ld.fail(("expect",), "must be an array of tables: write each one as [[expect]]")
    expects: list[Expect] = []
    seen: dict[tuple[str, str], int] = {}
    for i, et in enumerate(expect_v):
        xpath = ("expect", i)
        et = ld.table(et, xpath, "[[expect]]")
        ld.keys(et, EXPECT_KEYS, xpath)
        for k in ("from", "to"):
            if k not in et:
                raise ld.fail(xpath, f'has no {k!r}: write from = "r1" and to = "r2"')
            v = ld.string(et[k], xpath + (k,))
            if v not in routers:
                raise ld.fail(xpath + (k,), f"no router named {v!r}")
        src, dst = et["from"], et["to"]
        if src == dst:
            raise ld.fail(xpath + ("to",), f"from and to are both {src!r}: name two different routers")
        reachable = et.get("reachable", True)
        if not isinstance(reachable, bool):
            raise ld.fail(xpath + ("reachable",), f"must be true or false, not {linksettings.type_name(reachable)}")
        if (src, dst) in seen:
            raise ld.fail(xpath, f"expects {src} to {dst} a second time (first in expect[{seen[(src, dst)] + 1}])")
        seen[(src, dst)] = i
        expects.append(Expect(src, dst, reachable))

    lab = Lab(name, routing, 0, routers, links, expects, path, seed=seed, hosts=hosts)
    ports = lab.port_count()
    if "base_port" in lab_t:
        bp = lab_t["base_port"]
        if not isinstance(bp, int) or isinstance(bp, bool):
            raise ld.fail(("lab", "base_port"), f"must be an integer, not {linksettings.type_name(bp)}")
        if bp < MIN_PORT or bp + ports - 1 > 65535:
            raise ld.fail(("lab", "base_port"),
                          f"{bp} does not fit the lab's {ports} ports: use a port from {MIN_PORT} "
                          f"to {65536 - max(ports, 1)}")
        lab.base_port, lab.base_port_set = bp, True
    else:
        if ports > PORT_LIMIT - MIN_PORT:
            raise ld.fail(("lab",), f"the lab needs {ports} UDP ports, more than fit below {PORT_LIMIT}: "
                                    f"set [lab] base_port")
        lab.base_port = default_base_port(name, ports)
    return lab


def _router_rip(ld: _Loader, r: Router, rt: dict, rpath: tuple, lab_rip: dict) -> None:
    """A router's RIP settings: [lab] rip, then its own key by key; only a RIP router takes them."""
    own = {}
    if "rip" in rt:
        own = ripopts.check_table(ld, rt["rip"], rpath + ("rip",))
        if r.routing != "rip":
            raise ld.fail(rpath + ("rip",), f"{r.name} is a static router and RIP settings apply only to RIP "
                                            f"routers: take out its rip, or set its routing = \"rip\"")
    if r.routing != "rip":
        return
    r.rip = {**lab_rip, **own}
    problem = ripopts.order_problem(r.rip)
    if problem:
        timers = ("update", "max_age")
        at = rpath + ("rip",) if any(k in own for k in timers) else ("lab", "rip")
        raise ld.fail(at, f"for {r.name}, {problem}")


def _link_impairments(ld: _Loader, lt: dict, lpath: tuple, link: Link, lab_proxy: bool) -> Link:
    """Fills in the link's impairments (both ways, then a_to_b / b_to_a) and whether it has a proxy."""
    both = {k: lt[k] for k in linksettings.LAB_KEYS if k in lt}
    for d in DIRECTIONS:
        dpath = lpath + (d,)
        way = "the first to the second" if d == "a_to_b" else "the second to the first"
        dt = ld.table(lt.get(d, {}), dpath, f"the impairments from {way} of ends, like {d} = {{ loss = 5 }}")
        ld.keys(dt, linksettings.LAB_KEYS, dpath)

        def fail(key: str, message: str, dt: dict = dt, dpath: tuple = dpath) -> LabError:
            return ld.fail((dpath if key in dt else lpath) + (key,), message)
        setattr(link, d, linksettings.from_lab(both | dt, fail))
    impaired = link.a_to_b.any() or link.b_to_a.any()
    if "proxy" in lt:
        link.proxy = ld.boolean(lt["proxy"], lpath + ("proxy",))
        if not link.proxy and impaired:
            raise ld.fail(lpath + ("proxy",), "is false, but the link has impairments, which only a link proxy "
                                              "applies: remove proxy = false or the impairments")
    else:
        link.proxy = lab_proxy or impaired
    return link


def _check_overlaps(ld: _Loader, owners: list[tuple[int, int, tuple, str]]) -> None:
    """Refuses two networks (LANs and link prefixes) that share an address."""
    owners = sorted(owners, key=lambda o: (o[0], -o[1]))
    widest: tuple[int, int, tuple, str] | None = None  # of those seen, the one that reaches farthest
    for o in owners:
        if widest is not None and o[0] <= widest[1]:
            line = ld.loc.line(widest[2])
            at = f"line {line}, {_key_text(widest[2])}" if line else _key_text(widest[2])
            raise ld.fail(o[2], f"{o[3]} overlaps {widest[3]} ({at}): "
                                f"every LAN and link needs a network of its own")
        if widest is None or o[1] > widest[1]:
            widest = o


class PrefixSet:
    """Networks as sorted address ranges, for asking quickly whether a prefix overlaps any."""

    def __init__(self, ranges: list[tuple[int, int]]) -> None:
        self.ranges = sorted(ranges)
        self.starts = [r[0] for r in self.ranges]
        self.reach: list[int] = []  # the farthest last address among ranges[:i+1]
        far = -1
        for _, last in self.ranges:
            far = max(far, last)
            self.reach.append(far)

    def overlaps(self, first: int, last: int) -> bool:
        i = bisect.bisect_right(self.starts, last) - 1
        return i >= 0 and self.reach[i] >= first
