"""The linter: description files read as the router reads them (its messages, its line numbers),
then each kind of disagreement between files found in hand-broken copies of a bundled example."""

import shutil
from pathlib import Path

import pytest

from weftlab import cli, lint

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

WORKED = """\
#router with two networks, RIP towards 10.10.1.2
interface if0 10.1.0.1/24 127.0.0.1:5000
interface if1 10.10.1.1/24 127.0.0.1:5001

neighbor 10.1.0.10 at 127.0.0.1:6001 via if0
neighbor 10.10.1.2 at 127.0.0.1:5100 via if1

routing rip
rip originate prefix 10.1.0.0/24
rip originate prefix 10.10.1.1/24
rip advertise-to 10.10.1.2
route 192.168.0.0/16 via 10.1.0.10
"""


def test_reads_the_worked_example():
    cfg = lint.parse_config(WORKED.encode(), "r.cfg")
    assert cfg.error is None
    assert [(i.name, lint.addr_text(i.addr), lint.net_text(*i.net), lint.ep_text(i.endpoint), i.line)
            for i in cfg.interfaces] == [("if0", "10.1.0.1", "10.1.0.0/24", "127.0.0.1:5000", 2),
                                         ("if1", "10.10.1.1", "10.10.1.0/24", "127.0.0.1:5001", 3)]
    assert [(lint.addr_text(n.addr), n.iface) for n in cfg.neighbors] == [("10.1.0.10", "if0"), ("10.10.1.2", "if1")]
    assert cfg.routing == "rip" and len(cfg.originate) == 2 and len(cfg.rip_neighbors) == 1


@pytest.mark.parametrize("line, text, message", [
    (3, "interface if1 10.10.1.1/24", "Parse error on line 3:  EOF"),
    (4, "gateway 10.1.0.254", "Parse error on line 4:  Unrecognized token gateway"),
    (5, "neighbor 10.1.0.10 at 127.0.0.1:6001", "Parse error on line 5:  unexpected EOF"),
    (5, "neighbor 10.1.0.10 to 127.0.0.1:6001 via if0", "Parse error on line 5:  input does not match format"),
    (8, "routing ospf", "Parse error on line 8:  Invalid routing type:  ospf"),
    (8, "routing  rip", "Parse error on line 8:  Invalid routing type:  "),
    (9, "rip originate prefix 10.2.0.0/24", "Parse error on line 9:  No matching prefix 10.2.0.0/24 in config"),
    (9, "rip originate 10.1.0.0/24", "Parse error on line 9:  Usage:  rip originate prefix <prefix>"),
    (11, "rip advertise-to 10.10.1.9", "Parse error on line 11:  RIP neighbor 10.10.1.9 is not a neighbor IP"),
    (11, "rip advertise-to", "Parse error on line 11:  Usage:  rip advertise-to <neighbor IP>"),
    (11, "rip advertise-to ", 'Parse error on line 11:  invalid IPv4 address "": empty text'),
    (11, "rip", "Parse error on line 11:  Usage:  rip [cmd] ..."),
    (11, "rip learn", "Parse error on line 11:  Unrecognized RIP command learn"),
    (2, "\tinterface if0 10.1.0.1/24 127.0.0.1:5000", "Parse error on line 2:  Unrecognized token \tinterface"),
    (2, "Interface if0 10.1.0.1/24 127.0.0.1:5000", "Parse error on line 2:  Unrecognized token Interface"),
    (2, "interface if0 10.1.0.01/24 127.0.0.1:5000",
     'Parse error on line 2:  invalid prefix "10.1.0.01/24": invalid IPv4 address "10.1.0.01": field with a leading zero'),
    (2, "interface if0 10.1.0.1/33 127.0.0.1:5000",
     'Parse error on line 2:  invalid prefix "10.1.0.1/33": invalid prefix length "33"'),
    (2, "interface if0 10.1.0.1/24 127.0.0.1:70000",
     'Parse error on line 2:  invalid UDP endpoint "127.0.0.1:70000": invalid port "70000"'),
    (2, "interface if0 10.1.0.1/24 [::1]:5000",
     'Parse error on line 2:  invalid UDP endpoint "[::1]:5000": IPv6 addresses are not supported'),
    (12, "route 192.168.0.0/16 via 10.1.0.1.0",
     'Parse error on line 12:  invalid IPv4 address "10.1.0.1.0": more than four fields'),
    (12, "route 192.168.0.0/16 via10.1.0.10", "Parse error on line 12:  expected space in input to match format"),
    (12, "route 192.168.0.0/16vi 10.1.0.10", "Parse error on line 12:  input does not match format"),
])
def test_refused_lines_carry_the_routers_message(line, text, message):
    lines = WORKED.splitlines()
    lines[line - 1] = text
    cfg = lint.parse_config("\n".join(lines).encode(), "r.cfg")
    assert cfg.error == (line, message)
    problems = lint.lint_configs([cfg])
    assert str(problems[0]) == f"r.cfg:{line}: the router refuses this line: {message}"


def test_lines_the_router_accepts():
    ok = [" interface this line is skipped", "# a comment", "interface  a\t10.1.0.1/24 \u00a0127.0.0.1:1 # note",
          "routing rip # note", "route 10.0.0.1/+08 via 10.1.0.2", "rip originate prefix 10.1.0.9/24 extra"]
    cfg = lint.parse_config(("\r\n".join(ok) + "\r\n").encode(), "r.cfg")
    assert cfg.error is None and [i.name for i in cfg.interfaces] == ["a"] and cfg.routing == "rip"
    assert list(cfg.routes) == [(0x0A000001, 8)]
    # An overlong line ends the reading there, without an error from the router.
    cfg = lint.parse_config(b"routing rip\n" + b"#" * 65536 + b"\ngateway x\n", "r.cfg")
    assert cfg.error is None and cfg.truncated_at == 2
    assert "longer than 65535 bytes" in str(lint.lint_configs([cfg])[0])


def test_bundled_examples_pass():
    for name in ("rip-line", "static-line"):
        problems, files = lint.lint_paths([str(EXAMPLES / name)])
        assert (problems, files) == ([], 3)


# (name, [(file, old text, new text)] applied to a copy of examples/rip-line (static-line for a
# name starting with "static"), (file, line, words) of the expected problem, warning)
BROKEN = [
    ("neighbor at a port nobody binds",
     [("r1.cfg", "at 127.0.0.1:17021", "at 127.0.0.1:17029")],
     ("r1.cfg", 9, "no interface binds that endpoint; 10.0.12.2 is r2.cfg:2 (if0), which binds 127.0.0.1:17021"), False),
    ("neighbor address is not the far interface's",
     [("r1.cfg", "neighbor 10.0.12.2", "neighbor 10.0.12.9"), ("r1.cfg", "advertise-to 10.0.12.2", "advertise-to 10.0.12.9")],
     ("r1.cfg", 9, "the interface there, r2.cfg:2 (if0), has address 10.0.12.2, not 10.0.12.9"), False),
    ("port bound twice",
     [("r2.cfg", "10.0.23.2/24 127.0.0.1:17022", "10.0.23.2/24 127.0.0.1:17011")],
     ("r2.cfg", 3, "binds 127.0.0.1:17011, which r1.cfg:7 (if0) binds already"), False),
    ("ends on different networks",
     [("r2.cfg", "interface if0 10.0.12.2/24", "interface if0 10.0.12.2/25"),
      ("r2.cfg", "originate prefix 10.0.12.0/24", "originate prefix 10.0.12.0/25")],
     ("r1.cfg", 9, "different networks: if0 is on 10.0.12.0/24, r2.cfg:2 (if0) on 10.0.12.0/25"), False),
    ("no neighbor line back",
     [("r2.cfg", "neighbor 10.0.12.1 at 127.0.0.1:17011 via if0\n", ""), ("r2.cfg", "rip advertise-to 10.0.12.1\n", "")],
     ("r1.cfg", 9, "r2.cfg has no neighbor line back to 10.0.12.1 at 127.0.0.1:17011 via if0"), False),
    ("neighbor line back with the wrong endpoint",
     [("r2.cfg", "neighbor 10.0.12.1 at 127.0.0.1:17011", "neighbor 10.0.12.1 at 127.0.0.1:17012")],
     ("r1.cfg", 9, "no neighbor line back"), False),
    ("rip advertise-to one way",
     [("r2.cfg", "rip advertise-to 10.0.12.1\n", "")],
     ("r1.cfg", 14, "rip advertise-to 10.0.12.2 is one way: r2.cfg has no rip advertise-to 10.0.12.1"), False),
    ("rip advertise-to a static router",
     [("r3.cfg", "routing rip", "routing static"), ("r3.cfg", "rip originate prefix 10.0.23.0/24\n", ""),
      ("r3.cfg", "rip originate prefix 10.3.0.0/24\n", ""), ("r3.cfg", "rip advertise-to 10.0.23.2\n", "")],
     ("r2.cfg", 12, "rip advertise-to 10.0.23.3: r3.cfg does not run RIP (routing static)"), False),
    ("neighbor via an interface the file lacks",
     [("r3.cfg", "via if0", "via if9")],
     ("r3.cfg", 5, "this file has no interface if9, so the router ignores the neighbor"), False),
    ("neighbor outside the interface's network",
     [("r3.cfg", "interface if0 10.0.23.3/24", "interface if0 10.0.24.3/24"),
      ("r3.cfg", "originate prefix 10.0.23.0/24", "originate prefix 10.0.24.0/24")],
     ("r3.cfg", 5, "neighbor 10.0.23.2 is not on if0's network 10.0.24.0/24"), False),
    ("interface name used twice",
     [("r3.cfg", "interface lan0", "interface if0")],
     ("r3.cfg", 3, "interface name if0 is taken by line 2"), False),
    ("address on two routers",
     [("r3.cfg", "interface lan0 10.3.0.1/24", "interface lan0 10.1.0.1/24"),
      ("r3.cfg", "originate prefix 10.3.0.0/24", "originate prefix 10.1.0.0/24")],
     ("r3.cfg", 3, "has address 10.1.0.1, which is r1.cfg:6 (lan0)'s too"), False),
    ("static next hop that does not resolve",
     [("r3.cfg", "via 10.0.23.2", "via 10.7.0.1")],
     ("r3.cfg", 8, "route 0.0.0.0/0 via 10.7.0.1: the next hop is on none of this router's networks"), True),
    ("static next hop without a neighbor line",
     [("r3.cfg", "via 10.0.23.2", "via 10.0.23.7")],
     ("r3.cfg", 8, "no neighbor line for 10.0.23.7 on if0"), True),
    ("static rip lines in a static router",
     [("r3.cfg", "routing static", "routing static\nrip originate prefix 10.3.0.0/24")],
     ("r3.cfg", 8, "rip lines have no effect with routing static"), True),
    ("neighbor outside the files",
     [("r3.cfg", "neighbor 10.0.23.2", "neighbor 10.3.0.2 at 127.0.0.1:1 via lan0\nneighbor 10.0.23.2")],
     ("r3.cfg", 5, "no interface of these files binds that endpoint"), True),
]


@pytest.mark.parametrize("name, edits, want, warning", BROKEN, ids=[b[0] for b in BROKEN])
def test_finds_each_kind_of_inconsistency(tmp_path, capsys, name, edits, want, warning):
    d = tmp_path / "net"
    shutil.copytree(EXAMPLES / ("static-line" if name.startswith("static") else "rip-line"), d)
    for f, old, new in edits:
        text = (d / f).read_text()
        assert old in text, (f, old)
        (d / f).write_text(text.replace(old, new, 1))
    problems, _ = lint.lint_paths([str(d)])
    f, line, words = want
    hits = [p for p in problems if p.path == str(d / f) and p.line == line
            and words in p.message.replace(f"{d}/", "")]
    assert hits, [str(p) for p in problems]
    assert hits[0].warning == warning
    if warning:
        assert all(p.warning for p in problems), [str(p) for p in problems]
    # The command: each problem as FILE:LINE: MESSAGE; exit 1 on a problem, 0 with warnings only.
    assert cli.main(["lint", str(d)]) == (0 if warning else 1)
    out = capsys.readouterr().out
    assert f"{d / f}:{line}: {'warning: ' if warning else ''}" in out


def test_command_exit_statuses(tmp_path, capsys):
    assert cli.main(["lint", str(EXAMPLES / "rip-line")]) == 0
    assert "3 files: 0 problems, 0 warnings" in capsys.readouterr().out
    assert cli.main(["lint", str(tmp_path / "nope.cfg")]) == 2
    assert "nope.cfg: no such file or folder" in capsys.readouterr().err
    assert cli.main(["lint", str(tmp_path)]) == 2
    assert "no description files" in capsys.readouterr().err


# A lab of two routers through a link proxy, as weftlab gen writes it: r1 lan0 127.0.0.1:20000,
# eth0 :20001; r2 eth0 :20002; the proxy faces r1 at :20003 and r2 at :20004.
PROXIED_LAB = """\
[lab]
name = "px"
base_port = 20000
[routers.r1]
lans = ["10.1.0.0/24"]
[routers.r2]
[[links]]
ends = ["r1", "r2"]
loss = 1
"""

# (name, [(file, old text, new text)], (file, line, words) of the expected problem)
PROXY_BROKEN = [
    ("end a names the socket facing b",
     [("r1.cfg", "at 127.0.0.1:20003", "at 127.0.0.1:20004")],
     ("r1.cfg", 7, "that is the socket of link 0's proxy facing r2 (MANIFEST), which relays only what "
                   "127.0.0.1:20002 sends; eth0 binds 127.0.0.1:20001")),
    ("end b goes round the proxy",
     [("r2.cfg", "at 127.0.0.1:20004", "at 127.0.0.1:20001")],
     ("r1.cfg", 7, "r2.cfg has no neighbor line back to 10.0.0.1 at 127.0.0.1:20004 via eth0")),
    ("end a goes round the proxy",
     [("r1.cfg", "at 127.0.0.1:20003", "at 127.0.0.1:20002")],
     ("r2.cfg", 6, "r1.cfg has no neighbor line back to 10.0.0.2 at 127.0.0.1:20003 via eth0")),
    ("an interface binds a proxy socket",
     [("r1.cfg", "10.1.0.1/24 127.0.0.1:20000", "10.1.0.1/24 127.0.0.1:20004")],
     ("r1.cfg", 4, "binds 127.0.0.1:20004, which is the socket of link 0's proxy facing r2 (MANIFEST)")),
    ("the proxy leads to the wrong address",
     [("r1.cfg", "neighbor 10.0.0.2", "neighbor 10.0.0.3"), ("r1.cfg", "advertise-to 10.0.0.2", "advertise-to 10.0.0.3")],
     ("r1.cfg", 7, "the interface there, r2.cfg:4 (eth0), has address 10.0.0.2, not 10.0.0.3")),
]


@pytest.mark.parametrize("name, edits, want", PROXY_BROKEN, ids=[b[0] for b in PROXY_BROKEN])
def test_proxied_links_are_checked_through_the_manifest(tmp_path, name, edits, want):
    from weftlab import gen, model
    d = tmp_path / "px"
    gen.write(model.loads(PROXIED_LAB), d)
    assert lint.lint_paths([str(d)])[0] == []
    for f, old, new in edits:
        text = (d / f).read_text()
        assert old in text, (f, old)
        (d / f).write_text(text.replace(old, new, 1))
    problems, _ = lint.lint_paths([str(d)])
    f, line, words = want
    words = words.replace("MANIFEST", "manifest.json")  # the folder is left out below
    hits = [p for p in problems if p.path == str(d / f) and p.line == line and words in p.message.replace(f"{d}/", "")]
    assert hits and not hits[0].warning, [str(p) for p in problems]


def test_without_a_manifest_proxied_files_do_not_pass_and_a_bad_manifest_is_a_warning(tmp_path):
    from weftlab import gen, model
    d = tmp_path / "px"
    gen.write(model.loads(PROXIED_LAB), d)
    (d / "manifest.json").rename(tmp_path / "saved.json")
    problems, _ = lint.lint_paths([str(d)])
    assert [(p.path, p.line) for p in problems if not p.warning] == [(str(d / "r1.cfg"), 7), (str(d / "r2.cfg"), 6)]
    (d / "manifest.json").write_text("{not json")
    problems, _ = lint.lint_paths([str(d)])
    assert problems[0].path == str(d / "manifest.json") and problems[0].warning
    assert "cannot read the manifest" in problems[0].message


@pytest.mark.parametrize("endpoint", [5000, None, ["127.0.0.1:1"], "127.0.0.1", "\ud800:1"])
def test_a_manifest_proxy_with_a_bad_endpoint_is_ignored_with_a_note(endpoint):
    link = {"id": 3, "proxy": {"listen_a": "127.0.0.1:2", "listen_b": "127.0.0.1:3"},
            "ends": [{"router": "r1", "endpoint": endpoint}, {"router": "r2", "endpoint": "127.0.0.1:4"}]}
    proxies, issues = lint.manifest_proxies({"links": [link]}, "manifest.json")
    assert proxies == [] and len(issues) == 1 and "link 1's proxy is not as weftlab gen writes it" in issues[0]
