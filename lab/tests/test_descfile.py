"""The description-file reader against the router itself: every file of the config fuzz corpus and
a table of broken and odd files is read by `router -config FILE` and by descfile; the first error
(line and text, byte for byte) must be the same, and a file the router starts with must parse.

The router is WEFT_ROUTER, else build/router of this checkout; without it the differential test is
skipped. Each router runs with standard input at end of file, so one that accepts its file starts
and then ends by itself (a timeout ends it otherwise, by its PID). Where the system allows it, each
runs in a network namespace of its own: its interfaces bind and send only there, so it never meets
another router on this host's loopback."""

import os
import re
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from weftlab import descfile

ROOT = Path(__file__).resolve().parents[2]
CORPUS = ROOT / "fuzz" / "corpus" / "config"
ROUTER = Path(os.environ.get("WEFT_ROUTER") or ROOT / "build" / "router")
TIMEOUT = 10.0  # seconds for one router to start or refuse its file

# The worked example of the corpus; the table below changes it a line at a time.
WORKED = (CORPUS / "example").read_text().splitlines()


def text(lines: list[str], end: str = "\n") -> bytes:
    return "".join(line + end for line in lines).encode("utf-8", errors="surrogateescape")


def edit(num: int, line: str) -> bytes:
    """The worked example with line num (from 1) replaced."""
    lines = list(WORKED)
    lines[num - 1] = line
    return text(lines)


# Odd words for each kind of value. A word never holds a space: the scan would end it there.
ADDRESSES = ["10.1.0", "10.1.0.1.1", "10..0.1", "10.1.0.", ".10.1.0", "10.1.0.256", "10.1.0.01", "00.1.0.1",
             "10.1.0.a", "10.1.0.\u00e9", "10.1.0.\uff11", "10.1.0.-1", "::1", "::ffff:10.1.0.1", "0x0a.1.0.1",
             "10.1.0.99999999999", "10.1.0.1\x00", "10.1.0.\udcff", "4294967295", "255.255.255.255"]
PREFIXES = ["10.1.0.1", "10.1.0.1/", "10.1.0.1/33", "10.1.0.1/-1", "10.1.0.1/+", "10.1.0.1/+24", "10.1.0.1/++24",
            "10.1.0.1/024", "10.1.0.1/4294967320", "10.1.0.1/24/8", "/24", "10.1.0/24", "::1/64", "10.1.0.1/2x",
            "10.1.0.1/\u0662", "10.1.0.01/24", "10.1.0.1/0", "10.1.0.1/32"]
ENDPOINTS = ["127.0.0.1", "127.0.0.1:", "127.0.0.1:65535", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:+1",
             "127.0.0.1:05000", "[::1]:5000", "[127.0.0.1]:5000", "::1:5000", ":5000", "localhost:5000",
             "127.0.0.1:5000:1", "127.0.0.1:99999999999999999999", "127.1:5000", "127.0.0.1:5000x",
             "127.0.0.256:5000", "127.0.0.1:\u0665"]
# White space of the scan, then characters that look like it and are not (U+200B, U+180E, U+FEFF,
# and invalid UTF-8: a lone 0x85, an overlong space, a cut-off sequence, an encoded surrogate).
SPACES = ["\t", "\v", "\f", "\r", "\x85", "\xa0", "\u1680", *map(chr, range(0x2000, 0x200B)), "\u2028", "\u2029",
          "\u202f", "\u205f", "\u3000"]
NOT_SPACES = ["\u200b", "\u180e", "\ufeff", "\udc85", "\udcc0\udca0", "\udce2\udc80", "\udced\udca0\udc80"]

LONG = descfile.MAX_LINE


def cases() -> list[tuple[str, bytes]]:
    c = [("worked example", text(WORKED)),
         ("empty", b""),
         ("only blank and comment lines", b"\n# a\n\n #b\n"),
         # Each directive's shapes.
         *[(f"interface line {t!r}", edit(2, t)) for t in [
             "interface", "interface ", "interface if0", "interface if0 10.1.0.1/24",
             "interface if0 10.1.0.1/24 127.0.0.1:5000 extra words", "interface\tif0 10.1.0.1/24 127.0.0.1:5000",
             "interfaces if0 10.1.0.1/24 127.0.0.1:5000", "Interface if0 10.1.0.1/24 127.0.0.1:5000",
             " interface garbage", "#interface if0", "interface  if0  10.1.0.1/24\t\t127.0.0.1:5000",
             "interface if0 10.1.0.1/24 127.0.0.1:5000\t# note", "interface if0 10.1.0.1/24 127.0.0.1:5000#",
             "interface if0 10.1.0.2/24 127.0.0.1:5000"]],
         *[(f"neighbor line {t!r}", edit(5, t)) for t in [
             "neighbor", "neighbor 10.1.0.10", "neighbor 10.1.0.10 at", "neighbor 10.1.0.10 at 127.0.0.1:6001",
             "neighbor 10.1.0.10 at 127.0.0.1:6001 vi", "neighbor 10.1.0.10 at 127.0.0.1:6001 via",
             "neighbor 10.1.0.10 at 127.0.0.1:6001 via ", "neighbor 10.1.0.10 to 127.0.0.1:6001 via if0",
             "neighbor 10.1.0.10 at127.0.0.1:6001 via if0", "neighbor 10.1.0.10at 127.0.0.1:6001 via if0",
             "neighbor 10.1.0.10 at 127.0.0.1:6001 via if9", "neighbor 10.1.0.10 AT 127.0.0.1:6001 via if0",
             "neighbor 10.1.0.10 at 127.0.0.1:6001 viaif0", "neighbor 10.1.0.10 at 127.0.0.1:6001 via if0 extra"]],
         *[(f"routing line {t!r}", edit(8, t)) for t in [
             "routing", "routing ", "routing ospf", "routing  rip", "routing RIP", "routing rip extra",
             "routing\trip", "routing rip\t", "routing static", "routing rip\x00", "routing rip # note"]],
         *[(f"route line {t!r}", edit(12, t)) for t in [
             "route", "route 192.168.0.0/16", "route 192.168.0.0/16 via", "route 192.168.0.0/16 via10.1.0.10",
             "route 192.168.0.0/16vi 10.1.0.10", "route 192.168.0.0/16 by 10.1.0.10", "route 192.168.0.0 via 10.1.0.10",
             "route 192.168.0.0/16 via 10.1.0.1.0", "route 10.0.0.1/+08 via 10.1.0.10", "route %s via 10.1.0.10",
             "route 0.0.0.0/0 via 10.1.0.10 # default"]],
         *[(f"rip line {t!r}", edit(11, t)) for t in [
             "rip", "rip ", "rip learn", "rip  advertise-to 10.10.1.2", "rip Advertise-to 10.10.1.2",
             "rip advertise-to", "rip advertise-to ", "rip advertise-to  10.10.1.2", "rip advertise-to 10.10.1.9",
             "rip advertise-to 10.10.1.2 extra", "rip advertise-to 10.10.1.2/24", "rip advertise-to 10.1.0.1",
             "rip advertise-to\t10.10.1.2", "rip advertise-to 10.10.1.2\t",
             "rip originate", "rip originate prefix", "rip originate prefixes 10.1.0.0/24",
             "rip originate  prefix 10.1.0.0/24", "rip originate prefix 10.1.0.0", "rip originate prefix 10.2.0.0/24",
             "rip originate prefix 10.1.0.0/16", "rip originate prefix 10.1.0.77/24 extra",
             "rip originate prefix 10.1.0.0/24\t", "rip originate\tprefix 10.1.0.0/24"]],
         *[(f"rip variant line {t!r}", text(WORKED + t.split("|"))) for t in [
             "rip update-period 1|rip sweep-period 0.5|rip max-age 2.25|rip poison-from-next-hop|rip withdraw-on-down",
             "rip update-period", "rip sweep-period 1 2", "rip max-age  3", "rip max-age\t3", "rip max-age 3\t",
             "rip poison-from-next-hop yes", "rip withdraw-on-down ", "rip max-age abc", "rip max-age 0.09",
             "rip max-age .5", "rip max-age 5.", "rip max-age 3600.0000000001", "rip max-age 0003600.000000000",
             "rip max-age 3", "rip max-age 2|rip update-period 2.5", "rip update-period 20",
             "rip update-period 0.1|rip max-age 0.1", "rip max-age 1.0000000001|rip update-period 1.000000001",
             "rip withdraw-on-down|rip sweep-period 1|routing static", "rip sweep-period x|routing static",
             "routing static|rip max-age 3|rip update-period 4"]],
         ("unknown token", edit(4, "gateway 10.1.0.254")),
         ("unknown token with a NUL byte", edit(4, "gate\x00way")),
         ("unknown token of invalid UTF-8", edit(4, "\udcff\udcfe")),
         # Lines that look back: the interface or neighbor must stand on an earlier line.
         ("rip originate before its interface", text([WORKED[8], *WORKED[:8]])),
         ("rip advertise-to before its neighbor", text([*WORKED[:4], WORKED[10], *WORKED[4:10]])),
         ("neighbor before its interface", text([WORKED[4], *WORKED[:4], *WORKED[5:]])),
         ("the same rip lines twice", text(WORKED + WORKED[8:11])),
         ("two routing lines and an equal route twice", text(WORKED + ["routing static", WORKED[11]])),
         # Line ends.
         ("CRLF", text(WORKED, "\r\n")),
         ("CRLF with an error", text(WORKED[:8] + ["routing ospf"] + WORKED[9:], "\r\n")),
         ("CR CR LF after a scanned line", edit(2, WORKED[1] + "\r")),
         ("CR CR LF after a routing line", edit(8, "routing rip\r")),
         ("CR CR LF after an address", edit(11, "rip advertise-to 10.10.1.2\r")),
         ("CR alone does not end a line", b"interface if0 10.1.0.1/24 127.0.0.1:5000\rrouting ospf\n"),
         ("CR alone ends a scanned word", b"route 10.0.0.0/8 via 10.1.0.1\rgateway\n"),
         ("last line without a line feed", text(WORKED)[:-1] + b"\ngateway"),
         ("last line without a line feed, with a CR", text(WORKED) + b"routing ospf\r"),
         ("LF CR", b"\n\r\n\r"),
         ("CR LF only", b"\r\n\r\n"),
         # Long lines: 65,535 bytes are read (a carriage return counts), one more ends the reading.
         ("comment of the longest line, then an error", b"#" * LONG + b"\ngateway\n"),
         ("comment one byte too long, then an error", b"#" * (LONG + 1) + b"\ngateway\n"),
         ("comment of the longest line with CR LF, then an error", b"#" * (LONG - 1) + b"\r\ngateway\r\n"),
         ("comment too long by its CR, then an error", b"#" * LONG + b"\r\ngateway\r\n"),
         ("too long last line without a line feed", b"routing rip\n" + b"#" * (LONG + 1)),
         ("longest unknown token", b"routing rip\n" + b"g" * LONG + b"\n"),
         ("unknown token one byte too long", b"routing rip\n" + b"g" * (LONG + 1) + b"\n"),
         ("longest route line", edit(12, "route 10.0.0.0/8 via" + " " * (LONG - 29) + "10.1.0.10")),
         ("route line one byte too long", edit(12, "route 10.0.0.0/8 via" + " " * (LONG - 28) + "10.1.0.10")),
         ("too long line after an error", edit(2, "interface") + b" " * (LONG + 1) + b"\n"),
         # Odd bytes.
         ("NUL bytes", b"\x00\n\x00\x00\nrouting rip\n"),
         ("binary", bytes(range(256)) * 4),
         ("byte order mark", "\ufeffrouting rip\n".encode()),
    ]
    for w in ADDRESSES:
        c += [(f"neighbor address {w!r}", edit(5, f"neighbor {w} at 127.0.0.1:6001 via if0")),
              (f"route next hop {w!r}", edit(12, f"route 192.168.0.0/16 via {w}")),
              (f"rip advertise-to {w!r}", edit(11, f"rip advertise-to {w}")),
              (f"interface address {w!r}", edit(2, f"interface if0 {w}/24 127.0.0.1:5000")),
              (f"endpoint address {w!r}", edit(5, f"neighbor 10.1.0.10 at {w}:6001 via if0"))]
    for w in PREFIXES:
        c += [(f"interface prefix {w!r}", edit(2, f"interface if0 {w} 127.0.0.1:5000")),
              (f"route prefix {w!r}", edit(12, f"route {w} via 10.1.0.10")),
              (f"rip originate prefix {w!r}", edit(9, f"rip originate prefix {w}"))]
    for w in ENDPOINTS:
        c += [(f"interface endpoint {w!r}", edit(2, f"interface if0 10.1.0.1/24 {w}")),
              (f"neighbor endpoint {w!r}", edit(5, f"neighbor 10.1.0.10 at {w} via if0"))]
    for s in SPACES + NOT_SPACES:
        c += [(f"{s!r} between scanned words", edit(5, f"neighbor 10.1.0.10{s}{s}at {s}127.0.0.1:6001{s}via{s}if0{s}")),
              (f"{s!r} after a keyword", edit(2, f"interface{s}if0 10.1.0.1/24 127.0.0.1:5000")),
              (f"{s!r} after a routing type", edit(8, f"routing rip{s}"))]
    return c


CASES = cases()

# Endpoints that a router sends to: only on this host, even for a file that the table gets wrong.
_FOREIGN_ENDPOINT = re.compile(rb"(?<![\d.])(?!127\.|0\.)\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}:\d")


def _namespace_prefix() -> list[str] | None:
    """The command that runs a program in a network namespace of its own, or None where the
    system refuses one."""
    unshare = shutil.which("unshare")
    if unshare is None:
        return None
    try:
        ok = subprocess.run([unshare, "-n", "true"], stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=TIMEOUT).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return None
    return [unshare, "-n"] if ok else None


def router_reads(prefix: list[str], path: Path) -> bytes | None:
    """The router's error for the file (its message, without the line feed), or None when it
    accepts the file and starts."""
    proc = subprocess.Popen([*prefix, str(ROUTER), "-config", str(path)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()  # still running: it started
        proc.communicate()
        return None
    if proc.returncode == 2 and out == b"" and err.endswith(b"\n") and err.count(b"\n") == 1:
        return err[:-1]
    # Started, then ended by the end of its input (0), or unable to bind an interface (1).
    started = proc.returncode == 0 or (proc.returncode == 1 and b"Error initializing" in err)
    assert started, f"{path}: router status {proc.returncode}, output {out[:300]!r}, errors {err[:300]!r}"
    return None


@pytest.fixture(scope="module")
def router_verdicts(tmp_path_factory):
    """{name: (path, the router's error or None)} for the corpus and the table, read in parallel."""
    if not (ROUTER.is_file() and os.access(ROUTER, os.X_OK)):
        pytest.skip(f"router binary not found: {ROUTER} (set WEFT_ROUTER)")
    prefix = _namespace_prefix()
    d = tmp_path_factory.mktemp("descfiles")
    files = {f"corpus {p.name}": p for p in sorted(CORPUS.iterdir()) if p.is_file()}
    assert files, f"no config corpus in {CORPUS}"
    for n, (name, data) in enumerate(CASES):
        (d / f"case{n:03}.cfg").write_bytes(data)
        files[name] = d / f"case{n:03}.cfg"
    files["missing file"] = d / "missing.cfg"
    files["folder"] = d
    if prefix is None:  # sharing this host's network: keep what the files name on it
        files = {k: p for k, p in files.items() if not (p.is_file() and _FOREIGN_ENDPOINT.search(p.read_bytes()))}
    with ThreadPoolExecutor(max_workers=4) as pool:
        verdicts = dict(zip(files, pool.map(lambda p: router_reads(prefix or [], p), files.values())))
    return {k: (files[k], verdicts[k]) for k in files}


NAMES = [f"corpus {p.name}" for p in sorted(CORPUS.iterdir()) if p.is_file()] + [n for n, _ in CASES] + \
    ["missing file", "folder"]


def test_case_names_are_unique():
    assert len(set(NAMES)) == len(NAMES)


@pytest.mark.parametrize("name", NAMES, ids=[n.encode("ascii", "backslashreplace").decode() for n in NAMES])
def test_reads_as_the_router_does(router_verdicts, name):
    if name not in router_verdicts:
        pytest.skip("names an endpoint off this host, and no network namespace is at hand")
    path, want = router_verdicts[name]
    if name.startswith("rip variant line") and want and re.search(
            rb"Unrecognized RIP command (update-period|sweep-period|max-age|poison-from-next-hop|withdraw-on-down)$", want):
        pytest.skip("the router under test has no RIP variant lines yet")
    rec, err = descfile.read(path)
    got = err.message.encode("utf-8", errors="surrogateescape") if err else None
    assert got == want
    assert (rec is None) == (err is not None)
    if err and err.line:
        assert err.message.startswith(f"Parse error on line {err.line}:  ")


def test_read_edge_cases(tmp_path):
    assert descfile.read(tmp_path / "missing.cfg") == (None, descfile.DescError(0, "Unable to open file"))
    assert descfile.read(f"{tmp_path}/x\0y") == (None, descfile.DescError(0, "Unable to open file"))
    assert descfile.read(tmp_path) == (descfile.Record(), None)
    rec, err = descfile.read(CORPUS / "example")
    assert err is None and rec is not None
    assert [(i.name, descfile.addr_text(i.addr), descfile.net_text(*i.net), descfile.ep_text(i.endpoint), i.line)
            for i in rec.interfaces] == [("if0", "10.1.0.1", "10.1.0.0/24", "127.0.0.1:5000", 2),
                                         ("if1", "10.10.1.1", "10.10.1.0/24", "127.0.0.1:5001", 3)]
    assert [(descfile.addr_text(n.addr), descfile.ep_text(n.endpoint), n.iface, n.line) for n in rec.neighbors] == \
        [("10.1.0.10", "127.0.0.1:6001", "if0", 5), ("10.10.1.2", "127.0.0.1:5100", "if1", 6)]
    assert (rec.routing, rec.routing_line) == ("rip", 8)
    assert [(descfile.net_text(*p), line) for p, line in rec.originate] == [("10.1.0.0/24", 9), ("10.10.1.0/24", 10)]
    assert [(descfile.addr_text(a), line) for a, line in rec.rip_neighbors] == [("10.10.1.2", 11)]
    assert rec.routes == {(0xC0A80000, 16): (0x0A01000A, 12)}
    assert descfile.read(CORPUS / "example-crlf") == (rec, None)
