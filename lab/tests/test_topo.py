"""weftlab new: the shapes, their limits, and the same file for the same seed."""

import pytest

from weftlab import model, topo
from weftlab.errors import LabError


def degrees(edges, n):
    d = {k: 0 for k in range(1, n + 1)}
    for a, b in edges:
        d[a] += 1
        d[b] += 1
    return d


def connected(edges, n):
    adj = {k: set() for k in range(1, n + 1)}
    for a, b in edges:
        adj[a].add(b)
        adj[b].add(a)
    seen, todo = {1}, [1]
    while todo:
        for v in adj[todo.pop()] - seen:
            seen.add(v)
            todo.append(v)
    return len(seen) == n


@pytest.mark.parametrize("spec, n, edges", [
    ("line:3", 3, [(1, 2), (2, 3)]),
    ("ring:3", 3, [(1, 2), (2, 3), (3, 1)]),
    ("star:4", 4, [(1, 2), (1, 3), (1, 4)]),
    ("grid:2x3", 6, [(1, 2), (1, 4), (2, 3), (2, 5), (3, 6), (4, 5), (5, 6)]),
])
def test_shapes(spec, n, edges):
    assert topo.parse_spec(spec)[1:3] == (n, edges)


def test_random_is_connected_bounded_and_repeatable():
    for n, seed in [(1, 1), (2, 1), (5, 2), (50, 3), (1000, 4)]:
        _, count, edges, s = topo.parse_spec(f"random:{n}:{seed}")
        assert (count, s) == (n, seed)
        assert connected(edges, n) and max(degrees(edges, n).values(), default=0) <= 4
        assert len(set(edges)) == len(edges) and all(a < b for a, b in edges)
    assert topo.lab_text("random:30:9") == topo.lab_text("random:30:9")
    assert topo.lab_text("random:30:9") != topo.lab_text("random:30:10")
    # Without a seed one is drawn and written into the file, which then says how to repeat it.
    text = topo.lab_text("random:30")
    first = text.splitlines()[0]
    seed = first.split(":")[2].split(":")[0]
    assert first.startswith("# weftlab new random:30:")
    assert topo.lab_text(f"random:30:{seed}") == text


def test_lans_scale_and_files_load():
    assert [topo.lan_of(k) for k in (1, 255, 256, 1000)] == [
        "10.100.1.0/24", "10.100.255.0/24", "10.101.0.0/24", "10.103.232.0/24"]
    lab = topo.build("grid:25x40")
    assert len(lab.routers) == 1000 and len(lab.links) == 25 * 39 + 24 * 40
    assert lab.base_port + lab.port_count() <= 32768
    assert topo.build("ring:5").name == "ring5" and topo.build("grid:3x4").name == "grid3x4"


@pytest.mark.parametrize("spec, words", [
    ("mesh:4", "unknown topology 'mesh'"),
    ("ring", "bad size ''"),
    ("ring:2", "a ring has 3 to 4096"),
    ("line:0", "a line has 1 to 4096"),
    ("star:1", "a star has 2 to"),
    ("line:x", "bad size 'x'"),
    ("line:-3", "bad size '-3'"),
    ("grid:4", "grid:RxC"),
    ("grid:0x3", "rows and columns from 1"),
    ("grid:100x100", "at most 4096"),
    ("random:5:x", "bad size '5:x'"),
    ("line:5000", "1 to 4096"),
])
def test_bad_specs(spec, words):
    with pytest.raises(LabError) as e:
        topo.parse_spec(spec)
    assert e.value.code == 2 and words in e.value.message


def test_file_name_names_the_lab(tmp_path):
    assert model.loads(topo.write("ring:3", tmp_path / "mine.toml")).name == "mine"
    assert model.loads(topo.write("ring:3", tmp_path / "not ok.toml")).name == "ring3"
