"""Placing a lab's routers over nodes: deterministic, balanced, pins kept, few links between nodes;
and the description files of a lab spread over nodes (gen --slurm-nodes, graph --slurm-nodes)."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from weftlab import cli, gen, graph, lint, model, placement, topo
from weftlab.errors import LabError

LAB_DIR = Path(__file__).resolve().parents[1]


def place(spec: str, k: int, pins: dict[str, str] | None = None) -> tuple[placement.Placement, int]:
    lab = topo.build(spec)
    links = [link.ends for link in lab.links]
    placed = placement.place(list(lab.routers), links, [f"h{i + 1}" for i in range(k)], pins)
    return placed, placement.cut_links(links, placed.routers)


# Cuts of these are the fewest possible: a ring cut into k arcs, grids cut into blocks.
@pytest.mark.parametrize("spec, k, cut", [
    ("ring:6", 3, 3), ("ring:12", 4, 4), ("ring:100", 7, 7), ("line:10", 3, 2),
    ("grid:4x4", 2, 4), ("grid:4x4", 4, 8), ("grid:8x8", 4, 16), ("grid:10x10", 4, 20), ("grid:6x6", 1, 0),
])
def test_rings_and_grids_are_cut_at_the_fewest_links(spec, k, cut):
    placed, got = place(spec, k)
    assert got == cut
    sizes = sorted(placed.counts().values())
    assert sizes[-1] - sizes[0] <= 1


@pytest.mark.parametrize("spec, k", [("random:50:3", 4), ("random:200:9", 7), ("star:20", 3), ("grid:7x9", 5),
                                     ("line:5", 5), ("ring:5", 8)])
def test_parts_differ_by_one_router_at_most_and_the_refinement_never_loses(spec, k):
    placed, cut = place(spec, k)
    sizes = sorted(placed.counts().values())
    assert sum(sizes) == len(placed.routers) and sizes[-1] - sizes[0] <= 1
    lab = topo.build(spec)
    # Far fewer links between nodes than routers placed at random would give (1 - 1/k of them).
    if k < len(lab.routers) and spec.startswith("random"):
        assert cut < 0.75 * len(lab.links) * (1 - 1 / k)


def test_the_same_lab_and_nodes_give_the_same_placement_in_any_process():
    code = ("import json, sys; sys.path.insert(0, sys.argv[1]); from weftlab import placement, topo; "
            "lab = topo.build('random:300:5'); "
            "p = placement.place(list(lab.routers), [l.ends for l in lab.links], ['a', 'b', 'c', 'd', 'e'], "
            "{'r7': 'c', 'r8': 'c'}); print(json.dumps(p.routers))")
    seen = set()
    for seed in ("1", "2", "77"):
        out = subprocess.run([sys.executable, "-c", code, str(LAB_DIR)], capture_output=True, text=True, check=True,
                             env={**os.environ, "PYTHONHASHSEED": seed}).stdout
        seen.add(out)
    assert len(seen) == 1
    lab = topo.build("random:300:5")
    here = placement.place(list(lab.routers), [link.ends for link in lab.links], ["a", "b", "c", "d", "e"],
                           {"r7": "c", "r8": "c"})
    assert json.loads(seen.pop()) == here.routers


def test_pinned_routers_stay_where_the_file_puts_them_and_the_rest_balance():
    pins = {"r1": "h3", "r2": "h3", "r3": "h3", "r10": "h1"}
    placed, _ = place("ring:12", 3, pins)
    assert all(placed.routers[r] == n for r, n in pins.items())
    assert placed.counts() == {"h1": 4, "h2": 4, "h3": 4}
    # More pins on one node than its share: that node keeps them, the others share the rest.
    placed, _ = place("ring:12", 3, {f"r{i}": "h2" for i in range(1, 7)})
    assert placed.counts() == {"h1": 3, "h2": 6, "h3": 3}


@pytest.mark.parametrize("nodes, pins, message", [
    (["h1", "h2"], {"r1": "h9"}, "routers.r1.host: node 'h9' is not among the nodes h1, h2"),
    ([], {}, "no node to place"),
    (["h1", "h1"], {}, "names a node twice"),
])
def test_bad_node_lists_and_pins_are_refused(nodes, pins, message):
    lab = topo.build("ring:4")
    with pytest.raises(LabError) as e:
        placement.place(list(lab.routers), [link.ends for link in lab.links], nodes, pins)
    assert message in e.value.message


RING = """[lab]
name = "r6"
base_port = 21000
[routers.r1]
lans = ["10.1.0.0/24"]
host = "n2"
[routers.r2]
[routers.r3]
[routers.r4]
[routers.r5]
[routers.r6]
[[links]]
ends = ["r1", "r2"]
[[links]]
ends = ["r2", "r3"]
[[links]]
ends = ["r3", "r4"]
[[links]]
ends = ["r4", "r5"]
[[links]]
ends = ["r5", "r6"]
[[links]]
ends = ["r6", "r1"]
"""
ADDRS = {"n1": "10.9.0.11", "n2": "10.9.0.12", "n3": "10.9.0.13"}


def test_links_between_nodes_bind_the_nodes_addresses_and_the_rest_stay_on_the_loopback():
    lab = model.loads(RING, default_name="r6")
    placed, binds, notes = placement.spread(lab, ADDRS)
    assert placed.routers["r1"] == "n2" and placed.counts() == {"n1": 2, "n2": 2, "n3": 2}
    configs, m = gen.generate(lab, binds, notes)
    assert lint.lint_texts({f"{n}.cfg": t for n, t in configs.items()}) == []
    where = placed.routers
    routers = {r["name"]: r for r in m["routers"]}
    crossing = 0
    for link in m["links"]:
        a, b = link["ends"]
        across = where[a["router"]] != where[b["router"]]
        crossing += across
        for end in (a, b):
            host = end["endpoint"].rsplit(":", 1)[0]
            assert host == (ADDRS[where[end["router"]]] if across else "127.0.0.1"), link
    assert crossing == placement.cut_links([link.ends for link in lab.links], where) == 3
    for r in routers.values():
        assert [i["endpoint"].startswith("127.0.0.1:") for i in r["interfaces"] if i["kind"] == "lan"] == \
            [True] * len([i for i in r["interfaces"] if i["kind"] == "lan"])
        # Each neighbor line carries the far end's address: its node's, across nodes.
        for nb in r["neighbors"]:
            far = next(i for i in routers[nb["router"]]["interfaces"] if i["link"] == nb["link"])
            assert nb["endpoint"] == far["endpoint"]
            assert f"neighbor {nb['address']} at {far['endpoint']} via {nb['interface']}" in configs[r["name"]]
        assert f"# Runs on node {where[r['name']]} ({ADDRS[where[r['name']]]})." in configs[r["name"]]
    # Ports are those of the lab on one machine: only the addresses differ.
    plain_configs, plain = gen.generate(lab)
    assert [i["port"] for r in plain["routers"] for i in r["interfaces"]] == \
        [i["port"] for r in m["routers"] for i in r["interfaces"]]
    assert "Runs on node" not in "".join(plain_configs.values())
    assert all(i["endpoint"].startswith("127.0.0.1:") for r in plain["routers"] for i in r["interfaces"])


def test_gen_and_graph_with_slurm_nodes_from_the_command_line(tmp_path, capsys):
    f = tmp_path / "r6.toml"
    f.write_text(RING)
    nodes = ",".join(f"{n}={a}" for n, a in ADDRS.items())
    assert cli.main(["gen", str(f), "-o", str(tmp_path / "out"), "--slurm-nodes", nodes]) == 0
    out = capsys.readouterr().out
    assert "n2 (10.9.0.12): 2 routers: r1 " in out and "3 of 6 links between nodes" in out
    assert "10.9.0.1" in (tmp_path / "out" / "r1.cfg").read_text()
    assert cli.main(["graph", str(f), "--slurm-nodes", nodes]) == 0
    dot = capsys.readouterr().out
    assert 'subgraph "cluster_n2" { label="n2";' in dot and "on 3 nodes" in dot
    lab = model.loads(RING, default_name="r6")
    assert graph.to_dot(lab) == graph.to_dot(lab, None, None) and "cluster" not in graph.to_dot(lab)


@pytest.mark.parametrize("value, message", [
    ("n1", "'n1' is not NODE=ADDRESS"),
    ("n1=10.0.0.1,n1=10.0.0.2", "node n1 is named twice"),
    ("n1=10.0.0.1,n2=10.0.0.1", "address 10.0.0.1 is given to two nodes"),
    ("n1=10.0.0.300", "is not an IPv4 address"),
    ("-x=10.0.0.1", "is not a node name"),
])
def test_bad_slurm_nodes_are_refused(tmp_path, capsys, value, message):
    f = tmp_path / "r6.toml"
    f.write_text(RING)
    assert cli.main(["gen", str(f), "-o", str(tmp_path / "out"), f"--slurm-nodes={value}"]) == 2
    assert message in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


def test_a_links_proxy_sits_on_its_first_ends_node():
    # r1 is on n2, r2 and r3 on n1: r1-r2 crosses nodes, r2-r3 does not; both through proxies.
    lab = model.loads(RING.replace('ends = ["r1", "r2"]', 'ends = ["r1", "r2"]\nloss = 5')
                      .replace('ends = ["r2", "r3"]', 'ends = ["r2", "r3"]\nproxy = true'), default_name="r6")
    placed, binds, notes = placement.spread(lab, ADDRS)
    assert (placed.routers["r1"], placed.routers["r2"], placed.routers["r3"]) == ("n2", "n1", "n1")
    configs, m = gen.generate(lab, binds, notes)
    assert lint.lint_texts({f"{n}.cfg": t for n, t in configs.items()}, m) == []
    across, within = m["links"][0], m["links"][1]
    assert {across["proxy"]["listen_a"].rsplit(":", 1)[0], across["proxy"]["listen_b"].rsplit(":", 1)[0]} == \
        {ADDRS["n2"]}
    assert {within["proxy"]["listen_a"].rsplit(":", 1)[0], within["proxy"]["listen_b"].rsplit(":", 1)[0]} == \
        {"127.0.0.1"}
    # Each end sends to the proxy's socket facing it: r2, on another node, over the network.
    r2 = next(r for r in m["routers"] if r["name"] == "r2")
    assert next(nb for nb in r2["neighbors"] if nb["link"] == 0)["endpoint"] == across["proxy"]["listen_b"]
    assert f"at {across['proxy']['listen_b']} via" in configs["r2"]
    assert placement.summary(lab, placed).splitlines()[:3] == [
        "n1: 2 routers: r2 r3; 1 link proxy", "n2: 2 routers: r1 r6; 1 link proxy", "n3: 2 routers: r4 r5; 0 link proxies"]


@pytest.mark.parametrize("host, message", [
    ('"bad name"', "'bad name' is not a node name"),
    ("3", "must be a string"),
])
def test_a_bad_host_names_its_line(host, message):
    with pytest.raises(LabError) as e:
        model.loads(RING.replace('host = "n2"', f"host = {host}"), default_name="r6", where="r6.toml")
    assert e.value.message.startswith("r6.toml:6: routers.r1.host:") and message in e.value.message
