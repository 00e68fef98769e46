"""`weftlab run --slurm` on a Slurm cluster of network namespaces (scripts/cluster.sh): an experiment
on a ring of six routers pinned two to a node over three nodes, whose probes cross the nodes; a link
between two nodes goes down, then a router on a third node is killed. The probes are sent and
received on each node (each host's socket can be bound only on its router's node), their times put
on this machine's clock; afterwards no job, step or process of the run's lab is left.

Runs only as root with slurm-wlm and munge, and with WEFT_CLUSTER_TESTS=1 (or CI=true), like
test_cluster.py; it brings up a cluster of its own (its own name, /24 and folder) and takes it down
at the end, also when the test fails. About a minute."""

import csv
import json
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from test_cluster import ROUTER, _why_not, cluster_of_its_own, processes_naming

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "lab"))
from weftlab import slurm  # noqa: E402

WEFTLAB = REPO / "weftlab"
NAME, NET, NODES = "weftrun", "10.251.9", 3
LAB_NAME = "wrunring"
RUN = REPO / "build" / "lab" / "wrun-exp-default"
PLACED = {"r1": "h1", "r2": "h1", "r3": "h2", "r4": "h2", "r5": "h3", "r6": "h3"}
# Each pair crosses nodes; r3 -> r2 goes round the ring once the link r2-r3 is down.
PAIRS = [("r1", "r4"), ("r4", "r1"), ("r3", "r6"), ("r5", "r2"), ("r3", "r2")]

pytestmark = pytest.mark.skipif(_why_not() is not None, reason=_why_not() or "")


def lab_file() -> str:
    routers = "".join(f'[routers.{r}]\nlans = ["10.100.{r[1]}.0/24"]\nhost = "{n}"\n' for r, n in PLACED.items())
    # r2-r3, between h1 and h2, through a link proxy (on r2's node).
    links = "".join(f'[[links]]\nends = ["r{k}", "r{k % 6 + 1}"]\n' + ("proxy = true\n" if k == 2 else "")
                    for k in range(1, 7))
    return (f'[lab]\nname = "{LAB_NAME}"\nrouting = "rip"\n'
            f'rip = {{ update = 1, sweep = 1, max_age = 3, poison_from_next_hop = true, withdraw_on_down = true }}\n{routers}{links}')


EXPERIMENT = textwrap.dedent(f"""\
    [experiment]
    name = "wrun"
    lab = "{LAB_NAME}.toml"
    duration = 12
    [probes]
    pairs = {json.dumps([list(p) for p in PAIRS])}
    rate = 20
    [[at]]
    t = 1
    do = "link r2 r3 delay 100ms"   # through its proxy on h1
    [[at]]
    t = 2
    do = "link r2 r3 down"      # between h1 and h2
    [[at]]
    t = 6
    do = "kill r5"              # on h3
    """)


@pytest.fixture(scope="module")
def cluster():
    def take_down_lab(folder: Path) -> None:
        if (RUN / "slurm.json").exists():
            subprocess.run([str(WEFTLAB), "down", "--lab", RUN.name], capture_output=True, timeout=120,
                           stdin=subprocess.DEVNULL, env={**os.environ, "SLURM_CONF": str(folder / "slurm.conf")})
    with cluster_of_its_own(NAME, NET, NODES, take_down_lab) as folder:
        yield folder


def test_run_probes_from_every_node_and_leaves_nothing(cluster):
    (cluster / f"{LAB_NAME}.toml").write_text(lab_file())
    (cluster / "wrun.toml").write_text(EXPERIMENT)
    out_dir = cluster / "out"
    env = {**os.environ, "SLURM_CONF": str(cluster / "slurm.conf")}
    started = time.monotonic()
    res = subprocess.run([str(WEFTLAB), "run", str(cluster / "wrun.toml"), "--slurm", "--nodes", str(NODES),
                          "--time", "10", "-o", str(out_dir), "--bin", ROUTER],
                         capture_output=True, text=True, timeout=180, stdin=subprocess.DEVNULL, env=env)
    print(f"weftlab run --slurm: exit {res.returncode} in {time.monotonic() - started:.1f} s\n{res.stdout}")
    assert res.returncode == 0, res.stdout + res.stderr
    results = json.loads((out_dir / "default-seed1" / "results.json").read_text())
    job = results["slurm"]["job"]
    assert f"ran on Slurm job {job}: h1 (r1 r2), h2 (r3 r4), h3 (r5 r6)" in res.stdout
    assert "no job, step or router process left" in res.stdout

    # Each node probed from its own hosts, its clock's offset measured (every node is this machine).
    nodes = results["slurm"]["nodes"]
    assert sorted(nodes) == ["h1", "h2", "h3"]
    for n, nd in nodes.items():
        assert nd["routers"] == [r for r, at in PLACED.items() if at == n] == nd["hosts"]
        assert abs(nd["clock_offset_seconds"]) < 0.05 and 0 <= nd["clock_uncertainty_seconds"] < 0.5, nd

    # Probes went both ways across the nodes, each arriving after it was sent and soon.
    pairs = {(p["from"], p["to"]): p for p in results["pairs"]}
    assert results["probes"]["send_errors"] == 0 and results["probes"]["strangers"] == 0
    for pair in PAIRS:
        assert pairs[pair]["sent"] >= 200 and pairs[pair]["received"] >= 30, pairs[pair]
    with open(out_dir / "default-seed1" / "probes.csv") as f:
        rows = [r for r in csv.DictReader(f) if r["received"]]
    assert len(rows) >= 30 * len(PAIRS)
    assert all(0 < float(r["received"]) - float(r["sent"]) < 0.5 for r in rows)
    # The delay set on the proxy of r2-r3 at t = 1 holds r3's probes to r2 back until the link goes down.
    direct = [(float(r["sent"]), float(r["received"]) - float(r["sent"])) for r in rows
              if (r["from"], r["to"]) == ("r3", "r2") and float(r["sent"]) < 2]
    assert all(d < 0.05 for t, d in direct if t < 0.9) and any(d >= 0.09 for t, d in direct if 1.2 <= t < 1.9), direct

    # The link between h1 and h2 going down sends r3's probes to r2 round the ring (5 links) ...
    hops = pairs[("r3", "r2")]["hops"]
    assert hops[0][1] == 1 and any(2 <= t < 6 and h == 5 for t, h in hops), hops
    # ... and r5 killed on h3 cuts the ring twice: every pair loses its probes from then on.
    kill = results["events"][2]
    assert kill["pairs_affected"] == len(PAIRS) and kill["outage_seconds"]["max"] >= 4, kill
    for pair in PAIRS:
        assert any(6 <= o["start"] < 7.5 and o["end"] is None for o in pairs[pair]["outages"]), pairs[pair]

    # Nothing of the run's lab is left: no job, no step, no process, no private folder.
    assert subprocess.run(["squeue", "-h", "-j", job], capture_output=True, text=True, env=env,
                          timeout=30).stdout.strip() == ""
    assert subprocess.run(["squeue", "-h", "-s"], capture_output=True, text=True, env=env,
                          timeout=30).stdout.strip() == ""
    dirs = [slurm.node_dir(RUN, job, n) for n in nodes]
    assert processes_naming([str(RUN), *(d + "/" for d in dirs)]) == []
    assert not any(Path(d).exists() for d in dirs) and not (RUN / "slurm.json").exists()
