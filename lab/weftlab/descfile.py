"""Reads a network description file exactly as the router does, for tools that must see a file
the way a router will: the same line reader, the same words and patterns, the same address,
prefix and endpoint parsers, and the router's messages byte for byte. The few checks the router
makes once the last line is read (the RIP variant lines against the routing mode and each other)
are made here at the same point, named after the line the router names.

The result is the parsed record, or the first error with the router's whole text ("Parse error on
line N:  MESSAGE", or "Unable to open file"). The grammar is one table of directives (keyword to
parser) and one of rip sub-commands, as in the router, so a directive added there is one row here.
lab/tests/test_descfile.py reads a corpus of files with both and keeps the two in step.

Everything works on bytes, as the router does: white space is decided on UTF-8 code points
decoded the router's way (an invalid byte is one non-space character), and a message names the
bytes it quotes. Texts in the record and the messages are str decoded with "surrogateescape", so
encoding them the same way gives the router's bytes back. What the files mean together (both ends
of a link, ports, next hops) is left to lint.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Callable

MAX_LINE = 65535  # longest line read, in bytes, counting a carriage return but not the line feed


class ParseError(Exception):
    """A directive's own message (without the line prefix), kept as the router's bytes."""

    def __init__(self, raw: bytes) -> None:
        super().__init__(raw)
        self.raw = raw

    def __str__(self) -> str:
        return _text(self.raw)


def _text(raw: bytes) -> str:
    return raw.decode("utf-8", errors="surrogateescape")


def _raw(text: str | bytes) -> bytes:
    """Bytes of a word given as str or bytes; TypeError for anything else."""
    if isinstance(text, bytes):
        return text
    if isinstance(text, str):
        return text.encode("utf-8", errors="surrogateescape")
    raise TypeError(f"text expected, not {type(text).__name__}")


# ---- white space on UTF-8 code points ----------------------------------------------------------

_SPACES = frozenset((0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F,
                     0x3000, *range(0x2000, 0x200B)))

# (mask, value) of a lead byte, then its sequence length, the mask of its value bits and the
# smallest code point that length may carry (anything less is an overlong form).
_LEADS = ((0xE0, 0xC0, 2, 0x1F, 0x80), (0xF0, 0xE0, 3, 0x0F, 0x800), (0xF8, 0xF0, 4, 0x07, 0x10000))


def decode_at(s: bytes, i: int) -> tuple[int, int]:
    """(code point, length in bytes) at s[i]; (0xFFFD, 1) for a byte that starts no valid sequence
    (overlong forms, surrogates and values above U+10FFFF included)."""
    b = s[i]
    if b < 0x80:
        return b, 1
    for mask_, lead, n, bits, least in _LEADS:
        if b & mask_ == lead:
            break
    else:
        return 0xFFFD, 1
    if i + n > len(s):
        return 0xFFFD, 1
    cp = b & bits
    for k in range(1, n):
        c = s[i + k]
        if c & 0xC0 != 0x80:
            return 0xFFFD, 1
        cp = (cp << 6) | (c & 0x3F)
    if cp < least or cp > 0x10FFFF or 0xD800 <= cp <= 0xDFFF:
        return 0xFFFD, 1
    return cp, n


def _space_len(s: bytes, i: int) -> int:
    """Length of the white-space character at s[i], 0 when there is none."""
    if i >= len(s):
        return 0
    cp, n = decode_at(s, i)
    return n if cp in _SPACES else 0


# ---- the pattern scan --------------------------------------------------------------------------

def scan(line: bytes, pattern: bytes) -> list[bytes]:
    """Matches line against a pattern such as b"route %s via %s" and returns the words of its
    placeholders, or raises ParseError with the scan's message. A space of the pattern matches a
    run of white space or the end of the line; "%s" skips white space and takes the following
    non-white-space run; any other character must match the line's next character; whatever
    follows the pattern's end is ignored."""
    pos, i, words = 0, 0, []

    def skip_space() -> int:
        nonlocal pos
        skipped = 0
        while n := _space_len(line, pos):
            pos += n
            skipped += 1
        return skipped

    while i < len(pattern):
        if pattern[i] == 0x20:
            while i < len(pattern) and pattern[i] == 0x20:
                i += 1
            if skip_space() == 0 and pos < len(line):
                raise ParseError(b"expected space in input to match format")
            continue
        if pattern[i:i + 2] == b"%s":
            i += 2
            skip_space()
            if pos >= len(line):
                raise ParseError(b"EOF")
            start = pos
            while pos < len(line) and not _space_len(line, pos):
                pos += decode_at(line, pos)[1]
            words.append(line[start:pos])
            continue
        n = decode_at(pattern, i)[1]
        want = pattern[i:i + n]
        i += 2 if pattern[i:i + 2] == b"%%" else n
        if pos >= len(line):
            raise ParseError(b"unexpected EOF")
        got = line[pos:pos + decode_at(line, pos)[1]]
        if got != want:
            raise ParseError(b"input does not match format")
        pos += len(got)
    return words


# ---- addresses, prefixes, endpoints ------------------------------------------------------------

def _decimal(s: bytes, top: int) -> int | None:
    """A run of decimal digits as a number no larger than top; None for anything else."""
    if not s:
        return None
    v = 0
    for c in s:
        if not 0x30 <= c <= 0x39:
            return None
        v = v * 10 + c - 0x30
        if v > top:
            return None
    return v


def parse_addr(text: str | bytes) -> int:
    """An IPv4 address in dotted decimal as the router reads it; raises ParseError with its message."""
    raw = _raw(text)

    def fail(why: bytes) -> ParseError:
        return ParseError(b'invalid IPv4 address "%s": %s' % (raw, why))

    if not raw:
        raise fail(b"empty text")
    if b":" in raw:
        raise fail(b"IPv6 addresses are not supported, an IPv4 address is needed")
    fields = raw.split(b".")
    bits = 0
    for n, f in enumerate(fields):
        if n == 4:
            raise fail(b"more than four fields")
        if not f:
            raise fail(b"empty field")
        for c in f:
            if not 0x30 <= c <= 0x39:
                raise fail(b"unexpected character '%c'" % c)  # one byte, as the router prints it
        if len(f) > 1 and f[0] == 0x30:
            raise fail(b"field with a leading zero")
        v = _decimal(f, 255)
        if v is None:
            raise fail(b"field value above 255")
        bits = (bits << 8) | v
    if len(fields) != 4:
        raise fail(b"fewer than four fields")
    return bits


def parse_prefix(text: str | bytes) -> tuple[int, int]:
    """(address as written, length) of "a.b.c.d/len"; raises ParseError with the router's message."""
    raw = _raw(text)
    slash = raw.rfind(b"/")
    if slash < 0:
        raise ParseError(b'invalid prefix "%s": missing "/length"' % raw)
    try:
        a = parse_addr(raw[:slash])
    except ParseError as e:
        raise ParseError(b'invalid prefix "%s": %s' % (raw, e.raw)) from None
    length = raw[slash + 1:]
    n = _decimal(length[1:] if length.startswith(b"+") else length, 32)
    if n is None:
        raise ParseError(b'invalid prefix "%s": invalid prefix length "%s"' % (raw, length))
    return a, n


def parse_endpoint(text: str | bytes) -> tuple[int, int]:
    """(address, port) of "a.b.c.d:port"; raises ParseError with the router's message."""
    raw = _raw(text)
    colon = raw.rfind(b":")
    if colon < 0:
        raise ParseError(b'invalid UDP endpoint "%s": missing ":port"' % raw)
    host, port_text = raw[:colon], raw[colon + 1:]
    if host.startswith(b"["):
        raise ParseError(b'invalid UDP endpoint "%s": IPv6 addresses are not supported' % raw)
    try:
        a = parse_addr(host)
    except ParseError as e:
        raise ParseError(b'invalid UDP endpoint "%s": %s' % (raw, e.raw)) from None
    port = _decimal(port_text, 65535)
    if port is None:
        raise ParseError(b'invalid UDP endpoint "%s": invalid port "%s"' % (raw, port_text))
    return a, port


def mask(n: int) -> int:
    """The netmask of a prefix length, as an integer."""
    return (0xFFFFFFFF << (32 - n)) & 0xFFFFFFFF if n else 0


def addr_text(a: int) -> str:
    return ".".join(str((a >> s) & 0xFF) for s in (24, 16, 8, 0))


def net_text(a: int, n: int) -> str:
    """A prefix in network form: host bits cleared."""
    return f"{addr_text(a & mask(n))}/{n}"


def ep_text(ep: tuple[int, int]) -> str:
    return f"{addr_text(ep[0])}:{ep[1]}"


# ---- the record --------------------------------------------------------------------------------

@dataclass
class Interface:
    name: str
    addr: int                 # the address part of the prefix word: the interface's own address
    net: tuple[int, int]      # (network, length): the prefix word with its host bits cleared
    endpoint: tuple[int, int]  # the local UDP endpoint it binds
    line: int


@dataclass
class Neighbor:
    addr: int
    endpoint: tuple[int, int]  # where datagrams for the neighbor are sent
    iface: str                 # as written; the file need not declare it
    line: int


@dataclass
class Record:
    """One file as the router takes it. Every list is in file order with the line of each entry."""
    interfaces: list[Interface] = field(default_factory=list)
    neighbors: list[Neighbor] = field(default_factory=list)
    routing: str | None = None   # "rip" or "static" from the last routing line; None without one
    routing_line: int = 0
    originate: list[tuple[tuple[int, int], int]] = field(default_factory=list)  # ((network, length), line)
    rip_neighbors: list[tuple[int, int]] = field(default_factory=list)          # (address, line)
    # Prefix as written (host bits kept) to (next hop, line); a later equal prefix replaces it.
    routes: dict[tuple[int, int], tuple[int, int]] = field(default_factory=dict)
    truncated_at: int = 0  # the line longer than MAX_LINE that ended the reading, 0 if none
    # RIP variant lines: sub-command ("update-period", ...) to nanoseconds, or to True for a switch;
    # the last line of each wins. rip_lines: sub-command to the line that last set it.
    rip_variants: dict[str, int | bool] = field(default_factory=dict)
    rip_lines: dict[str, int] = field(default_factory=dict)
    rip_first: tuple[int, str] = (0, "")  # the first RIP variant line and its sub-command

    def iface(self, name: str) -> Interface | None:
        """The first interface of that name."""
        return next((i for i in self.interfaces if i.name == name), None)


@dataclass(frozen=True)
class DescError:
    """Why the router refuses a file."""
    line: int      # 0 when the file could not be opened
    message: str   # the router's whole message, as it prints it


# ---- the directives ----------------------------------------------------------------------------
# A directive parser gets the line number, the whole line without its line ending and the record
# being built, which it changes in place; it raises ParseError with the directive's own message.

Directive = Callable[[int, bytes, Record], None]
RipCommand = Callable[[int, list[bytes], Record], None]  # gets the line's words (split at spaces)


def _interface(num: int, line: bytes, rec: Record) -> None:
    name, p, ep = scan(line, b"interface %s %s %s")
    a, n = parse_prefix(p)
    rec.interfaces.append(Interface(_text(name), a, (a & mask(n), n), parse_endpoint(ep), num))


def _neighbor(num: int, line: bytes, rec: Record) -> None:
    a, ep, name = scan(line, b"neighbor %s at %s via %s")
    addr = parse_addr(a)
    rec.neighbors.append(Neighbor(addr, parse_endpoint(ep), _text(name), num))


_ROUTING_TYPES = (b"rip", b"static")


def _routing(num: int, line: bytes, rec: Record) -> None:
    w = line.split(b" ")
    if len(w) < 2:
        raise ParseError(b"routing directive must have format:  routing <type>")
    if w[1] not in _ROUTING_TYPES:
        raise ParseError(b"Invalid routing type:  %s" % w[1])
    rec.routing, rec.routing_line = _text(w[1]), num


def _route(num: int, line: bytes, rec: Record) -> None:
    p, hop = scan(line, b"route %s via %s")
    prefix = parse_prefix(p)
    rec.routes[prefix] = (parse_addr(hop), num)


def _rip_originate(num: int, w: list[bytes], rec: Record) -> None:
    if len(w) < 4 or w[2] != b"prefix":
        raise ParseError(b"Usage:  rip originate prefix <prefix>")
    a, n = parse_prefix(w[3])
    net = (a & mask(n), n)
    # Only interfaces of earlier lines count.
    if not any(i.net == net for i in rec.interfaces):
        raise ParseError(b"No matching prefix %s in config" % net_text(*net).encode())
    rec.originate.append((net, num))


def _rip_advertise_to(num: int, w: list[bytes], rec: Record) -> None:
    # "rip advertise-to " has an empty third word, which the address parser then refuses.
    if len(w) == 2:
        raise ParseError(b"Usage:  rip advertise-to <neighbor IP>")
    a = parse_addr(w[2])
    if not any(nb.addr == a for nb in rec.neighbors):
        raise ParseError(b"RIP neighbor %s is not a neighbor IP" % addr_text(a).encode())
    rec.rip_neighbors.append((a, num))


RIP_MIN_NS, RIP_MAX_NS = 100_000_000, 3600 * 1_000_000_000
RIP_DEFAULT_NS = {"update-period": 5_000_000_000, "sweep-period": 12_000_000_000, "max-age": 12_000_000_000}


def parse_seconds(word: bytes) -> int | None:
    """Nanoseconds of "5", "0.5", "0002.250": digits, optionally a point and more digits, from 0.1
    to 3600; digits past the ninth after the point count only for the upper bound."""
    whole, point, frac = word.partition(b".")
    if not whole.isdigit() or not whole.isascii() or (point and not (frac.isdigit() and frac.isascii())):
        return None
    whole = whole.lstrip(b"0")
    if len(whole) > 4:
        return None
    ns = int(whole or b"0") * 1_000_000_000 + int((frac[:9] or b"0").ljust(9, b"0"))
    beyond = frac[9:].strip(b"0") != b""
    if ns < RIP_MIN_NS or ns > RIP_MAX_NS or (ns == RIP_MAX_NS and beyond):
        return None
    return ns


def seconds_text(ns: int) -> bytes:
    """Seconds the short way: 5, 0.5, 2.25."""
    whole, frac = divmod(ns, 1_000_000_000)
    return b"%d" % whole + (b".%09d" % frac).rstrip(b"0") if frac else b"%d" % whole


def _rip_variant(name: bytes, timer: bool) -> RipCommand:
    """A RIP variant line: a timer (`rip NAME SECONDS`) or a switch (`rip NAME`)."""
    def parse(num: int, w: list[bytes], rec: Record) -> None:
        key = _text(name)
        if timer:
            if len(w) != 3:
                raise ParseError(b"Usage:  rip %s <seconds>" % name)
            ns = parse_seconds(w[2])
            if ns is None:
                raise ParseError(b'rip %s: want seconds from 0.1 to 3600, got "%s"' % (name, w[2]))
            rec.rip_variants[key] = ns
            rec.rip_lines[key] = num
        else:
            if len(w) != 2:
                raise ParseError(b"Usage:  rip %s" % name)
            rec.rip_variants[key] = True
        if not rec.rip_first[0]:
            rec.rip_first = (num, key)
    return parse


def check_rip_variants(rec: Record) -> DescError | None:
    """What the router refuses about the RIP variant lines once the whole file is read."""
    line, first = rec.rip_first
    if not line:
        return None
    if rec.routing != "rip":
        return DescError(line, f"Parse error on line {line}:  rip {first} needs routing rip")
    update = rec.rip_variants.get("update-period", RIP_DEFAULT_NS["update-period"])
    max_age = rec.rip_variants.get("max-age", RIP_DEFAULT_NS["max-age"])
    if max_age < update:
        at = max(rec.rip_lines.get("update-period", 0), rec.rip_lines.get("max-age", 0))
        return DescError(at, _text(b"Parse error on line %d:  rip max-age %s is shorter than the update period %s"
                                   % (at, seconds_text(max_age), seconds_text(update))))
    return None


# The rip sub-commands: second word to parser.
RIP_COMMANDS: dict[bytes, RipCommand] = {
    b"originate": _rip_originate,
    b"advertise-to": _rip_advertise_to,
    b"update-period": _rip_variant(b"update-period", True),
    b"sweep-period": _rip_variant(b"sweep-period", True),
    b"max-age": _rip_variant(b"max-age", True),
    b"poison-from-next-hop": _rip_variant(b"poison-from-next-hop", False),
    b"withdraw-on-down": _rip_variant(b"withdraw-on-down", False),
}


def _rip(num: int, line: bytes, rec: Record) -> None:
    w = line.split(b" ")
    if len(w) < 2:
        raise ParseError(b"Usage:  rip [cmd] ...")
    command = RIP_COMMANDS.get(w[1])
    if command is None:
        raise ParseError(b"Unrecognized RIP command %s" % w[1])
    command(num, w, rec)


# The directives: first word of a line (compared byte for byte) to parser.
DIRECTIVES: dict[bytes, Directive] = {
    b"interface": _interface,
    b"neighbor": _neighbor,
    b"routing": _routing,
    b"route": _route,
    b"rip": _rip,
}


# ---- files -------------------------------------------------------------------------------------

def lines(data: bytes) -> tuple[list[bytes], int]:
    """The lines the router reads from data, without line endings (one carriage return before the
    line feed, or at the end of a last line without one, is removed), and the number of the line
    longer than MAX_LINE that ends the reading there (0 when none does)."""
    out: list[bytes] = []
    pos = 0
    while pos < len(data):
        lf = data.find(b"\n", pos)
        end = len(data) if lf < 0 else lf
        raw = data[pos:end]
        if len(raw) > MAX_LINE:
            return out, len(out) + 1
        out.append(raw[:-1] if raw.endswith(b"\r") else raw)
        pos = end + 1
    return out, 0


def parse(data: bytes) -> tuple[Record | None, DescError | None]:
    """The contents of a description file as the router reads them: (record, None), or
    (None, the first error)."""
    rec = Record()
    found, rec.truncated_at = lines(data)
    for num, line in enumerate(found, 1):
        # Words are split at single spaces: a leading space gives an empty first word, and a tab
        # stays part of the word it touches.
        first = line.split(b" ", 1)[0]
        if not first or first.startswith(b"#"):
            continue
        try:
            directive = DIRECTIVES.get(first)
            if directive is None:
                raise ParseError(b"Unrecognized token %s" % first)
            directive(num, line, rec)
        except ParseError as e:
            return None, DescError(num, _text(b"Parse error on line %d:  %s" % (num, e.raw)))
    late = check_rip_variants(rec)
    return (None, late) if late else (rec, None)


_READ_CHUNK = 1 << 16


def read(path: str | os.PathLike[str]) -> tuple[Record | None, DescError | None]:
    """The file at path as the router reads it. A file that cannot be opened gives "Unable to open
    file"; a read error ends the reading as the end of the file does, the unfinished line dropped,
    so a folder reads as an empty file."""
    if "\0" in os.fspath(path):
        return None, DescError(0, "Unable to open file")
    try:
        f = open(path, "rb")  # closed by the with below
    except IsADirectoryError:
        return parse(b"")  # opens for the router, and its first read fails
    except OSError:
        return None, DescError(0, "Unable to open file")
    chunks: list[bytes] = []
    with f:
        while True:
            try:
                chunk = f.read(_READ_CHUNK)
            except OSError:
                data = b"".join(chunks)
                return parse(data[:data.rfind(b"\n") + 1])
            if not chunk:
                break
            chunks.append(chunk)
    return parse(b"".join(chunks))
