"""The pure parts of check: expected reachability, what convergence requires, route gaps, the
listings' parsers, the matrix, the report and the JSON shape."""

import pytest

from weftlab import check, gen, listings, model
from weftlab.manifest import Expect, Manifest


def manifest(text: str) -> Manifest:
    return gen.manifest_of(model.loads(text, default_name="t"))


def line_lab(n: int, extra: str = "") -> str:
    text = "[lab]\nname = \"t\"\nbase_port = 20000\n" + extra
    for i in range(1, n + 1):
        text += f"[routers.r{i}]\nlans = [\"10.{100 + i // 100}.{i % 100}.0/24\"]\n"
    for i in range(1, n):
        text += f"[[links]]\nends = [\"r{i}\", \"r{i + 1}\"]\n"
    return text


RING4 = """
[lab]
name = "ring4"
base_port = 20100
[routers.a]
lans = ["10.1.0.0/24"]
[routers.b]
lans = ["10.2.0.0/24"]
[routers.c]
lans = ["10.3.0.0/24"]
[routers.d]
lans = ["10.4.0.0/24"]
[[links]]
ends = ["a", "b"]
[[links]]
ends = ["b", "c"]
[[links]]
ends = ["c", "d"]
[[links]]
ends = ["d", "a"]
"""

TWO_ISLANDS = """
[lab]
name = "islands"
base_port = 20200
[routers.a]
lans = ["10.1.0.0/24"]
[routers.b]
lans = ["10.2.0.0/24"]
[routers.c]
lans = ["10.3.0.0/24"]
[[links]]
ends = ["a", "b"]
[[expect]]
from = "a"
to = "b"
reachable = false
"""


@pytest.mark.parametrize("text, pair, want", [
    (line_lab(3), ("r1", "r3"), "reachable"),
    (line_lab(3), ("r3", "r1"), "reachable"),
    (line_lab(16), ("r1", "r16"), "reachable"),       # 15 hops: the last one within reach
    (line_lab(17), ("r1", "r17"), "beyond"),          # 16 hops
    (line_lab(17), ("r2", "r17"), "reachable"),
    (TWO_ISLANDS, ("a", "c"), "unreachable"),          # no path at all
    (TWO_ISLANDS, ("a", "b"), "unreachable"),          # [[expect]], one way only
    (TWO_ISLANDS, ("b", "a"), "reachable"),
])
def test_expected_pairs(text, pair, want):
    assert check.expected_pairs(manifest(text))[pair] == want


def test_expected_pairs_take_given_expectations_over_the_manifests():
    m = manifest(TWO_ISLANDS)
    got = check.expected_pairs(m, (Expect("b", "a", False),))
    assert got[("a", "b")] == "reachable" and got[("b", "a")] == "unreachable"


def all_up(m: Manifest) -> dict:
    return {r.name: {i.name: "up" for i in r.interfaces} for r in m.routers}


def test_required_routes_follow_the_lab_as_it_is_now():
    m = manifest(RING4)
    names = {"a", "b", "c", "d"}
    req, beyond = check.required_routes(m, names, all_up(m))
    assert req["a"] == {"10.2.0.0/24": 1, "10.3.0.0/24": 2, "10.4.0.0/24": 1} and beyond == 0

    # One end of a-b down: the link is cut, a reaches b the long way round.
    ifaces = all_up(m)
    ifaces["b"]["eth0"] = "down"
    req, _ = check.required_routes(m, names, ifaces)
    assert req["a"] == {"10.2.0.0/24": 3, "10.3.0.0/24": 2, "10.4.0.0/24": 1}

    # d not running: its LAN is not required and the ring is a line a-b-c.
    req, _ = check.required_routes(m, names - {"d"}, all_up(m))
    assert set(req) == {"a", "b", "c"} and req["a"] == {"10.2.0.0/24": 1, "10.3.0.0/24": 2}

    # A LAN whose interface is down is not required.
    ifaces = all_up(m)
    ifaces["c"]["lan0"] = "down"
    req, _ = check.required_routes(m, names, ifaces)
    assert "10.3.0.0/24" not in req["a"]


def test_required_routes_leave_out_static_routers_and_count_lans_beyond_reach():
    m = manifest(line_lab(3, 'routing = "rip"\n').replace('[routers.r2]\n', '[routers.r2]\nrouting = "static"\n'))
    req, _ = check.required_routes(m, {"r1", "r2", "r3"}, all_up(m))
    # RIP does not cross the static r2.
    assert req == {"r1": {}, "r3": {}}
    m = manifest(line_lab(18))
    names = {f"r{i}" for i in range(1, 19)}
    req, beyond = check.required_routes(m, names, all_up(m))
    assert max(req["r1"].values()) == 15 and len(req["r1"]) == 15
    # r1 and r18 (17 hops), r1-r17, r2-r18 (16): each way.
    assert beyond == 6


@pytest.mark.parametrize("rows, want", [
    ([("R", "10.2.0.0/24", "10.0.0.2", 1), ("R", "10.3.0.0/24", "10.0.0.2", 2)], []),
    ([("R", "10.2.0.0/24", "10.0.0.2", 1)], [("10.3.0.0/24", 2, None)]),
    ([("R", "10.2.0.0/24", "10.0.0.2", 1), ("R", "10.3.0.0/24", "10.0.0.2", 4)], [("10.3.0.0/24", 2, 4)]),
    # A static route counts whatever its cost; routes nobody asked for are fine.
    ([("R", "10.2.0.0/24", "10.0.0.2", 1), ("S", "10.3.0.0/24", "10.0.0.9", 0), ("R", "10.9.0.0/24", "x", 7)], []),
])
def test_route_gaps(rows, want):
    gaps = check.route_gaps({"a": {"10.2.0.0/24": 1, "10.3.0.0/24": 2}}, {"a": rows})
    assert [(g["prefix"], g["want_cost"], g["cost"]) for g in gaps] == want


def test_listing_parsers_read_the_routers_own_tables():
    li = "Name  Addr/Prefix State\nlan0  10.1.0.1/24   up\neth0 10.0.0.1/24 down\n"
    assert listings.parse_li(li) == {"lan0": "up", "eth0": "down"}
    lr = ("T       Prefix   Next hop Cost\nL  10.1.0.0/24 LOCAL:lan0    0\nR  10.2.0.0/24   10.0.0.2    1\n"
          "R 10.200.0.0/16 10.0.0.2 10000\n")
    assert listings.parse_lr(lr) == [("L", "10.1.0.0/24", "LOCAL:lan0", 0), ("R", "10.2.0.0/24", "10.0.0.2", 1),
                                   ("R", "10.200.0.0/16", "10.0.0.2", 10000)]
    assert listings.parse_lr("T       Prefix   Next hop Cost\n") == []


@pytest.mark.parametrize("output, want", [
    ("Sent 38 bytes\n", None),
    ("Sent 0 bytes\nError during send:   No match found in forwarding table\n", "No match found in forwarding table"),
    ("Sent 0 bytes\n", "not sent (its interface is down)"),
])
def test_send_error(output, want):
    assert check.send_error(output) == want


@pytest.mark.parametrize("expected, reachable, hops, mark, ok", [
    ("reachable", True, 3, "3", True),
    ("reachable", False, None, "x", False),
    ("unreachable", False, None, "-", True),
    ("unreachable", True, 2, "!2", False),
    ("beyond", False, None, "~", True),
    ("beyond", True, 16, "16", True),
])
def test_pair_marks(expected, reachable, hops, mark, ok):
    p = check.Pair("a", "b", "10.2.0.1", expected, reachable, hops)
    assert (check.cell(p), p.ok) == (mark, ok)


def result(pairs, names=("a", "b", "c")) -> check.Result:
    return check.Result(lab="t", routers=list(names), running=list(names), converged=True, converged_seconds=1.25,
                        pairs=pairs, seconds=3.0)


def test_matrix_and_report():
    pairs = [check.Pair("a", "b", "10.2.0.1", "reachable", True, 1),
             check.Pair("a", "c", "10.3.0.1", "reachable", False, None, "No match found in forwarding table"),
             check.Pair("b", "a", "10.1.0.1", "reachable", True, 1),
             check.Pair("b", "c", "10.3.0.1", "unreachable", False),
             check.Pair("c", "a", "10.1.0.1", "reachable", True, 2),
             check.Pair("c", "b", "10.2.0.1", "reachable", True, 1)]
    res = result(pairs)
    assert check.format_matrix(res).splitlines() == ["    a b c", "  a . 1 x", "  b 1 . -", "  c 2 1 ."]
    text = check.format_report(res)
    assert "4 of 5 pairs reachable, 1 to 2 hops" in text
    assert "a -> c (10.3.0.1): No match found in forwarding table" in text
    assert "1 of 1 pairs expected unreachable were not reached" in text
    assert text.splitlines()[-1] == "check FAILED in 3.0 s"
    assert not res.all_reachable and not res.passed


def test_report_of_a_large_lab_is_a_summary():
    names = [f"r{i}" for i in range(1, 21)]
    pairs = [check.Pair(s, d, "10.0.0.1", "reachable", True, 1) for s in names for d in names if s != d]
    res = result(pairs, names)
    text = check.format_report(res)
    assert "reachability" not in text
    assert "380 of 380 pairs reachable, 1 hop (pairs per hop count: 1:380)" in text
    assert text.splitlines()[-1] == "check passed in 3.0 s"
    assert "reachability" in check.format_report(res, matrix=True)


def test_json_shape():
    res = result([check.Pair("a", "b", "10.2.0.1", "reachable", True, 1),
                  check.Pair("b", "a", "10.1.0.1", "beyond", False, None)], ("a", "b"))
    j = check.result_json(res)
    assert set(j) == {"lab", "routers", "running", "converged", "converged_seconds", "missing_routes",
                      "beyond_reach", "all_reachable", "passed", "seconds", "pairs"}
    assert j["all_reachable"] and j["passed"] and j["converged_seconds"] == 1.25
    assert j["pairs"][0] == {"from": "a", "to": "b", "address": "10.2.0.1", "expected": "reachable",
                             "reachable": True, "hops": 1, "ok": True, "error": None}
