"""The manifest and the state file as dataclasses: read and written back they are the same JSON, key
for key (other tools read them); what gen never writes is refused with the file's name."""

import json

import pytest

from weftlab import gen, manifest, model, runstate, topo
from weftlab.errors import LabError

LAB = """\
[lab]
name = "rt"
base_port = 21000
seed = 3
[routers.r1]
lans = ["10.1.0.0/24", "10.11.0.0/24"]
[routers.r2]
routing = "static"
routes = { "10.1.0.0/16" = "10.0.0.1" }
[routers.r3]
[[links]]
ends = ["r1", "r2"]
loss = 5
[[links]]
ends = ["r3", "r1"]
[[expect]]
from = "r1"
to = "r2"
reachable = false
"""


@pytest.mark.parametrize("lab", [model.loads(LAB), topo.build("grid:3x3")], ids=["proxied", "grid"])
def test_manifest_round_trip(lab):
    data = gen.generate(lab)[1]
    m = manifest.Manifest.from_json(json.loads(json.dumps(data)))
    assert json.dumps(m.to_json(), indent=2) == json.dumps(data, indent=2)
    assert list(m.by_name) == [r["name"] for r in data["routers"]]


def test_manifest_reads_as_dataclasses(tmp_path):
    path = gen.write(model.loads(LAB), tmp_path)
    m = manifest.read(path)
    r1 = m.by_name["r1"]
    assert [i.name for i in r1.lans] == ["lan0", "lan1"] and r1.target_address() == "10.1.0.1"
    assert m.by_name["r3"].target_address() == m.links[1].ends[0].address
    assert m.links[0].proxy.set == "both loss 5%" and m.links[1].proxy is None
    assert m.links[1].routers == ("r3", "r1") and m.links[1].joins("r1", "r3") and m.links[1].title.startswith("r3-r1 (")
    assert m.expect == (manifest.Expect("r1", "r2", False),)
    path.write_text(json.dumps({"version": 1, "name": "x"}))
    with pytest.raises(LabError, match="not a manifest that weftlab gen writes"):
        manifest.read(path)
    with pytest.raises(LabError, match="no manifest"):
        manifest.read(tmp_path / "none.json")


STATE = {
    "version": 1, "name": "rt", "session": "weftlab-rt", "tmux": ["tmux", "-L", "weftlab-rt"], "bin": "/b/router",
    "python": "/usr/bin/python3", "manifest": "/run/rt/manifest.json", "sock_dir": "/run/rt/sock", "log_level": "",
    "started": 1700000000.5,
    "routers": {"r1": {"socket": "/run/rt/sock/r1.sock", "log": "/run/rt/logs/r1.log", "relay_pid": 11, "pid": 12,
                       "window": "@1"},
                "r2": {"socket": "/run/rt/sock/r2.sock", "log": "/run/rt/logs/r2.log", "relay_pid": None,
                       "pid": None, "window": None}},
    "weftlink": "/b/weftlink",
    "proxies": {"0": {"pid": 13, "control": "/run/rt/sock/link0.ctl", "log": "/run/rt/logs/link0.proxy.log",
                      "ends": ["r1", "r2"]}},
}


@pytest.mark.parametrize("extra", [{}, {"links_down": [0]}])
def test_state_round_trip(tmp_path, extra):
    data = STATE | extra
    (tmp_path / runstate.STATE).write_text(json.dumps(data, indent=2) + "\n")
    st = runstate.read(tmp_path)
    assert st.proxies[0].control == "/run/rt/sock/link0.ctl" and st.routers["r1"].relay_pid == 11
    assert st.links_down == extra.get("links_down")
    runstate.write(tmp_path, st)
    assert (tmp_path / runstate.STATE).read_text() == json.dumps(data, indent=2) + "\n"
