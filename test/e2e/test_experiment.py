"""weftlab run with real routers and link proxies: how exactly an outage is measured (a line of three,
its first link at 100% loss for three seconds), a short ring of five with a router killed,
producing every output file and leaving nothing running, and `weftlab web` on a run's lab showing
its events as they happen."""

import csv
import http.client
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import ROUTER
from test_lab import WEFTLAB
from topology import wait_until

sys.path.insert(0, str(WEFTLAB.parent / "lab"))
from weftlab import expevents, paths  # noqa: E402

WEFTLINK = os.path.join(os.path.dirname(os.path.abspath(ROUTER)), "weftlink")

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")


def lab_text(n: int, ring: bool = False) -> str:
    lines = ["[lab]", "proxy = true"]
    for k in range(1, n + 1):
        lines += [f"[routers.r{k}]", f'lans = ["10.100.{k}.0/24"]']
    ends = [(k, k + 1) for k in range(1, n)] + ([(n, 1)] if ring else [])
    for a, b in ends:
        lines += ["[[links]]", f'ends = ["r{a}", "r{b}"]']
    return "\n".join(lines) + "\n"


@pytest.fixture
def experiment(tmp_path):
    """experiment(lab_text, experiment_body, tag) -> (completed weftlab run, output folder, run lab name);
    experiment.start(...) -> (the weftlab run process, output folder, run lab name) while it runs."""
    names = []

    def command(lab: str, body: str, tag: str):
        if not os.access(WEFTLINK, os.X_OK):
            pytest.fail(f"weftlink not found beside the router: {WEFTLINK}")
        name = f"e2e{os.getpid()}{tag}"
        names.append(f"{name}-exp-default")
        (tmp_path / "lab.toml").write_text(lab)
        (tmp_path / "exp.toml").write_text(f'[experiment]\nname = "{name}"\nlab = "lab.toml"\n' + body)
        out = tmp_path / "out"
        argv = [sys.executable, str(WEFTLAB), "run", str(tmp_path / "exp.toml"), "-o", str(out), "--bin", ROUTER]
        return argv, out / "default-seed1", names[-1]

    def run(lab: str, body: str, tag: str):
        argv, out, name = command(lab, body, tag)
        return subprocess.run(argv, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL), out, name

    def start(lab: str, body: str, tag: str):
        argv, out, name = command(lab, body, tag)
        return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                stdin=subprocess.DEVNULL), out, name

    run.start = start
    yield run
    for name in names:
        if (paths.run_dir(name) / "state.json").exists():
            subprocess.run([sys.executable, str(WEFTLAB), "down", "--lab", name], capture_output=True, timeout=60)
        shutil.rmtree(paths.run_dir(name), ignore_errors=True)


def test_outage_of_a_lost_link_is_measured_to_a_probe_interval(experiment):
    rate = 20
    res, run, name = experiment(lab_text(3), f"""\
duration = 11
[probes]
pairs = [["r1", "r3"], ["r3", "r2"]]
rate = {rate}
[[at]]
t = 5
do = "link r1 r2 loss 100%"
[[at]]
t = 8
do = "link r1 r2 loss 0"
""", "acc")
    assert res.returncode == 0, res.stdout + res.stderr
    result = json.loads((run / "results.json").read_text())
    pairs = {(p["from"], p["to"]): p for p in result["pairs"]}
    cut, clear = pairs[("r1", "r3")], pairs[("r3", "r2")]
    assert len(cut["outages"]) == 1, cut["outages"]
    o = cut["outages"][0]
    assert abs((o["end"] - o["start"]) - 3.0) <= 1 / rate + 0.1, o
    assert abs(o["start"] - 5.0) <= 1 / rate + 0.1 and abs(o["end"] - 8.0) <= 1 / rate + 0.1, o
    assert cut["lost"] == pytest.approx(3.0 * rate, abs=3)
    assert (clear["lost"], clear["outages"]) == (0, [])
    # Hops as check counts them on a line of three: r1 to r3 is 2, r3 to r2 is 1.
    assert [h for _, h in cut["hops"]] == [2] and [h for _, h in clear["hops"]] == [1]
    ev = result["events"][0]
    assert ev["pairs_affected"] == 1 and ev["outage_seconds"]["max"] == pytest.approx(3.0, abs=1 / rate + 0.1)
    # Routes age out only after 12 s: no route changed after the first poll.
    with open(run / "routes.csv") as f:
        rows = list(csv.DictReader(f))
    first = min(float(r["t"]) for r in rows)
    assert [r for r in rows if float(r["t"]) > first] == []
    assert not (paths.run_dir(name) / "state.json").exists()


def test_ring_with_a_kill_writes_every_output(experiment):
    res, run, name = experiment(lab_text(5, ring=True), """\
duration = 20
[probes]
rate = 10
[[at]]
t = 4
do = "kill r3"
""", "ring")
    assert res.returncode == 0, res.stdout + res.stderr
    assert "kill r3: r3 killed" in res.stdout
    assert any(ln.startswith("default  t=4") and "converged" in ln and "ghost" in ln for ln in res.stdout.splitlines())
    for f in ("results.json", "probes.csv", "routes.csv"):
        assert (run / f).is_file(), f
    report = (run.parent / "report.html").read_text()
    assert report.count("data:image/png;base64,") >= 3 and "kill r3" in report
    result = json.loads((run / "results.json").read_text())
    assert {"experiment", "variant", "repeat", "seed", "events", "pairs", "ghost_seconds"} <= set(result)
    assert len(result["pairs"]) == 20
    ev = result["events"][0]
    assert ev["do"] == "kill r3" and ev["pairs_affected"] >= 8  # every pair to or from r3 loses from then on
    # r3's LAN is gone: the other routers route to it until their routes age out, 12 to 24 s later.
    assert ev["ghost_seconds"] > 5
    assert result["ghost_seconds"] >= ev["ghost_seconds"]
    to_r3 = [p for p in result["pairs"] if p["to"] == "r3"]
    assert all(p["outages"] and p["outages"][-1]["end"] is None for p in to_r3)
    with open(run / "probes.csv") as f:
        probes = list(csv.DictReader(f))
    assert len(probes) == sum(p["sent"] for p in result["pairs"])
    assert sum(1 for p in probes if p["received"] == "") == sum(p["lost"] for p in result["pairs"])
    with open(run / "routes.csv") as f:
        routes = list(csv.DictReader(f))
    assert any(r["router"] == "r3" and r["next_hop"] == "" and float(r["t"]) > 4 for r in routes)
    assert not (paths.run_dir(name) / "state.json").exists()


WAIT = 60.0


def first_line(stream, timeout):
    """The first line a process writes, within timeout seconds."""
    ready, _, _ = select.select([stream], [], [], timeout)
    return stream.readline() if ready else ""


def api_lab(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", "/api/lab")
        return json.loads(conn.getresponse().read())
    finally:
        conn.close()


def test_the_live_view_shows_a_runs_events_as_they_happen(experiment):
    proc, _, name = experiment.start(lab_text(2), """\
duration = 8
[probes]
rate = 5
[[at]]
t = 3
do = "link r1 r2 down"
""", "web")
    web = None
    try:
        record = paths.run_dir(name) / expevents.FILE
        wait_until(lambda: record.is_file() or proc.poll() is not None, WAIT, 0.2, "the run's lab to come up")
        assert proc.poll() is None, proc.communicate()
        web = subprocess.Popen([sys.executable, str(WEFTLAB), "web", "--lab", name, "--port", "0"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
        said = first_line(web.stdout, 30)
        found = re.search(r"http://127\.0\.0\.1:(\d+)/", said)
        assert found, said + (web.stderr.read() if web.poll() is not None else "")
        port = int(found.group(1))

        def seen(text):
            def look():
                snap = api_lab(port)
                hits = [e for e in snap["events"] if e["kind"] == "experiment" and text in e["text"]]
                return (hits[0], snap) if hits else None
            return look
        title = f"experiment {name.removesuffix('-exp-default')}, variant default"
        start, snap = wait_until(seen(f"{title} (repeat 1, seed 1) started"), WAIT, 0.2, "the run's start in the view")
        assert start["level"] == "experiment" and snap["experiment"]["lab"] == name
        event, snap = wait_until(seen("link r1 r2 down: ok"), WAIT, 0.2, "the fault in the view")
        assert event["text"].startswith("t = 3.") and event["level"] == "experiment"
        # Seen while the run still runs, at the time it was carried out.
        run = snap["experiment"]
        assert proc.poll() is None and run["state"] == "running" and run["applied"] == 1
        assert 3.0 <= run["t"] < 8 + 2 and abs(event["time"] - (run["t0"] + 3.0)) < 1.0
        out, err = proc.communicate(timeout=90)
        assert proc.returncode == 0, out + err
        assert f"weftlab web --lab {name}" in out
        end, snap = wait_until(seen(f"{title}: ended at t = "), WAIT, 0.2, "the run's end in the view")
        assert snap["experiment"]["state"] == "ended" and snap["experiment"]["how"] == "done"
        assert "1 fault carried out" in end["text"]
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            proc.communicate(timeout=60)
        if web is not None:
            web.send_signal(signal.SIGINT)
            try:
                web.communicate(timeout=20)
            except subprocess.TimeoutExpired:
                web.kill()
                web.communicate()
