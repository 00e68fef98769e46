"""The picture (DOT text, status marks, rendering) and the file commands' exit statuses."""

import shutil

import pytest

from weftlab import cli, gen, graph, model, topo
from weftlab.errors import LabError

SQUARE = """\
[lab]
name = "square"
base_port = 20000
[routers.r1]
lans = ["10.1.0.0/24"]
[routers.r2]
routing = "static"
[[links]]
ends = ["r1", "r2"]
prefix = "10.0.12.0/24"
[[links]]
ends = ["r2", "r1"]
"""


def test_dot_shows_routers_lans_and_links():
    lab = model.loads(SQUARE)
    dot = graph.to_dot(lab)
    assert dot.startswith('graph "square" {') and dot.rstrip().endswith("}")
    assert '"r1" [label="r1\\nrip\\n10.1.0.0/24 (lan0)"];' in dot
    assert '"r2" [label="r2\\nstatic", fillcolor="#fbe7c6"];' in dot
    assert '"r1" -- "r2" [label="10.0.12.0/24", taillabel="eth0 .1", headlabel="eth0 .2"];' in dot
    assert '"r2" -- "r1" [label="10.0.0.0/24", taillabel="eth1 .1", headlabel="eth1 .2"];' in dot
    assert "down" not in dot and "not running" not in dot
    assert graph.to_dot(gen.manifest_of(lab)) == dot


def test_dot_marks_what_is_down():
    manifest = gen.manifest_of(model.loads(SQUARE))
    dot = graph.to_dot(manifest, {"routers": {"r1": {"running": True}, "r2": {"running": False}},
                                  "links": {"0": {"up": True}, 1: {"up": False}}})
    lines = dot.splitlines()
    r2 = next(l for l in lines if l.startswith('  "r2" ['))
    assert "(not running)" in r2 and "dashed" in r2
    assert "not running" not in next(l for l in lines if l.startswith('  "r1" ['))
    link0, link1 = [l for l in lines if " -- " in l]
    assert "down" not in link0 and "10.0.0.0/24 (down)" in link1 and "style=dashed" in link1


def test_render(tmp_path, monkeypatch):
    dot = graph.to_dot(model.loads(SQUARE))
    graph.render(dot, tmp_path / "a.dot")
    assert (tmp_path / "a.dot").read_text() == dot
    with pytest.raises(LabError) as e:
        graph.render(dot, tmp_path / "a.jpg")
    assert e.value.code == 2 and ".svg, .png or .dot" in e.value.message
    if shutil.which("dot"):
        graph.render(dot, tmp_path / "a.svg")
        assert "<svg" in (tmp_path / "a.svg").read_text()
    monkeypatch.setattr(shutil, "which", lambda name: None)
    with pytest.raises(LabError) as e:
        graph.render(dot, tmp_path / "b.png")
    assert e.value.code == 1 and "Debian package graphviz" in e.value.message
    assert not (tmp_path / "b.png").exists()


def test_file_commands(tmp_path, capsys):
    lab = tmp_path / "ring4.toml"
    assert cli.main(["new", "ring:4", "-o", str(lab)]) == 0
    assert lab.read_text() == topo.lab_text("ring:4", "ring4")
    assert cli.main(["new", "ring:4", "-o", str(lab)]) == 2  # no overwriting without --force
    assert "already exists" in capsys.readouterr().err
    assert cli.main(["new", "ring:4", "-o", str(lab), "--force"]) == 0
    assert cli.main(["new", "cube:4"]) == 2
    capsys.readouterr()
    assert cli.main(["new", "line:3"]) == 0
    assert capsys.readouterr().out.startswith("# weftlab new line:3")
    out = tmp_path / "run"
    assert cli.main(["gen", str(lab), "-o", str(out)]) == 0
    assert sorted(p.name for p in out.iterdir()) == ["manifest.json", "r1.cfg", "r2.cfg", "r3.cfg", "r4.cfg"]
    assert cli.main(["lint", str(out)]) == 0
    assert cli.main(["graph", str(lab)]) == 0
    assert capsys.readouterr().out.count(" -- ") == 4
    assert cli.main(["graph", str(lab), "-o", str(tmp_path / "x.dot")]) == 0
    assert cli.main(["gen", str(tmp_path / "none.toml")]) == 2
    assert "no such lab file" in capsys.readouterr().err
    with pytest.raises(SystemExit) as e:
        cli.main(["gen"])
    assert e.value.code == 2
