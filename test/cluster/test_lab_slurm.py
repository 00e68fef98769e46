"""weftlab on a Slurm cluster of network namespaces (scripts/cluster.sh): a ring of six routers over
three nodes, with links between nodes, brought up with `up --slurm`, checked, its links and routers
faulted and repaired, a router's shell reached through a terminal, and taken down leaving no job, no
step and no process; then a node whose slurmd stops while the lab runs, which status reports
within a bound.

Runs only as root with slurm-wlm and munge, and with WEFT_CLUSTER_TESTS=1 (or CI=true), like
test_cluster.py; it brings up a cluster of its own (its own name, /24 and folder) and takes it down
at the end. Every command has a deadline; the tests share the lab and run in file order."""

import json
import os
import pty
import select
import signal
import socket
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

from test_cluster import ROUTER, _why_not, cluster_of_its_own, processes_naming

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "lab"))
from weftlab import console, proxyclient  # noqa: E402

WEFTLAB = REPO / "weftlab"
NAME, NET, NODES = "weftls", "10.251.8", 3
LAB = "slurmring"
RUN = REPO / "build" / "lab" / LAB

pytestmark = pytest.mark.skipif(_why_not() is not None, reason=_why_not() or "")


class Env:
    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self.conf = str(folder / "slurm.conf")
        self.lab_file = folder / f"{LAB}.toml"

    def env(self) -> dict[str, str]:
        return {**os.environ, "SLURM_CONF": self.conf}

    def weftlab(self, *args: str, timeout: float = 60) -> subprocess.CompletedProcess:
        started = time.monotonic()
        res = subprocess.run([str(WEFTLAB), *args], capture_output=True, text=True, timeout=timeout,
                             stdin=subprocess.DEVNULL, env=self.env())
        print(f"weftlab {' '.join(args)}: exit {res.returncode} in {time.monotonic() - started:.1f} s")
        return res

    def slurm(self, *args: str) -> str:
        return subprocess.run(list(args), capture_output=True, text=True, timeout=30, env=self.env()).stdout

    def state(self) -> dict:
        return json.loads((RUN / "slurm.json").read_text())

    def node_dirs(self) -> list[str]:
        return [nd["dir"] + "/" for nd in self.state()["nodes"].values()]

    def leftovers(self, dirs: list[str], run: Path = RUN) -> list[str]:
        """Processes of the lab anywhere on this machine (every node of the cluster is this machine):
        its routers, and whatever names the nodes' private folders (consoles, tmux servers, link
        proxies)."""
        return processes_naming([str(run / f"r{k}.cfg") for k in range(1, 7)] + dirs)


@pytest.fixture(scope="module")
def cl():
    def take_down_labs(folder: Path) -> None:
        e = Env(folder)
        for run in (RUN, PROXIED_RUN):
            if (run / "slurm.json").exists():
                e.weftlab("down", "--lab", run.name, timeout=120)
    with cluster_of_its_own(NAME, NET, NODES, take_down_labs) as folder:
        e = Env(folder)
        subprocess.run([str(WEFTLAB), "new", "ring:6", "-o", str(e.lab_file), "--force"], check=True, timeout=30)
        yield e


def test_up_spreads_the_ring_over_three_nodes_and_check_passes(cl):
    res = cl.weftlab("up", str(cl.lab_file), "--slurm", "--nodes", str(NODES), "--wait", "--timeout", "90",
                     "--bin", ROUTER, timeout=150)
    assert res.returncode == 0, res.stdout + res.stderr
    assert f"6 routers on {NODES} nodes of Slurm job" in res.stdout and "3 of 6 links between nodes" in res.stdout
    st = cl.state()
    where = {r: info["node"] for r, info in st["routers"].items()}
    assert sorted(where.values()) == ["h1", "h1", "h2", "h2", "h3", "h3"]
    # Links between nodes bind the nodes' own addresses; the others stay on each node's loopback.
    m = json.loads((RUN / "manifest.json").read_text())
    for link in m["links"]:
        a, b = link["ends"]
        across = where[a["router"]] != where[b["router"]]
        for end in (a, b):
            node = where[end["router"]]
            want = f"{NET}.{10 + int(node[1:])}" if across else "127.0.0.1"
            assert end["endpoint"].startswith(want + ":"), link
    res = cl.weftlab("check", "--lab", LAB, "--timeout", "60", timeout=90)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "30 of 30 pairs reachable" in res.stdout
    res = cl.weftlab("status", "--lab", LAB)
    assert res.returncode == 0 and f"Slurm job {st['job']}: RUNNING" in res.stdout, res.stdout


def test_exec_gives_exactly_the_routers_lr(cl):
    st = cl.state()
    r = next(r for r, info in st["routers"].items() if info["node"] == "h2")
    res = cl.weftlab("exec", "--lab", LAB, r, "lr")
    assert res.returncode == 0, res.stderr
    # The same router asked on its console's socket directly (all nodes share this machine's /tmp).
    direct = console.call(st["routers"][r]["socket"], {"op": "exec", "commands": ["lr"]}, 10)
    assert res.stdout == direct["outputs"][0] and res.stdout.startswith("T ")


def test_a_link_between_nodes_goes_down_and_the_ring_reroutes(cl):
    where = {r: info["node"] for r, info in cl.state()["routers"].items()}
    m = json.loads((RUN / "manifest.json").read_text())
    link = next(lk for lk in m["links"] if where[lk["ends"][0]["router"]] != where[lk["ends"][1]["router"]])
    a, b = (e["router"] for e in link["ends"])
    res = cl.weftlab("link", "--lab", LAB, a, b, "down")
    assert res.returncode == 0 and f"link {a}-{b} ({link['prefix']}) down" in res.stdout, res.stdout + res.stderr
    started = time.monotonic()
    res = cl.weftlab("check", "--lab", LAB, "--timeout", "90", "--json", timeout=120)
    assert res.returncode == 0, res.stdout + res.stderr
    pairs = {(p["from"], p["to"]): p for p in json.loads(res.stdout)["pairs"]}
    assert pairs[(a, b)]["hops"] == 5, pairs[(a, b)]   # the long way round the ring of six
    print(f"rerouted round the ring in {time.monotonic() - started:.1f} s")
    assert cl.weftlab("link", "--lab", LAB, a, b, "up").returncode == 0


def test_kill_and_start_a_router_on_another_node(cl):
    r = next(r for r, info in cl.state()["routers"].items() if info["node"] == "h3")
    res = cl.weftlab("kill", "--lab", LAB, r)
    assert res.returncode == 0 and f"{r} killed (pid " in res.stdout, res.stdout + res.stderr
    res = cl.weftlab("status", "--lab", LAB)
    assert res.returncode == 1
    row = next(ln for ln in res.stdout.splitlines() if ln.startswith(r + " "))
    assert row.split()[1:3] == ["h3", "ended"] and "killed by signal 9" in row, res.stdout
    res = cl.weftlab("start", "--lab", LAB, r)
    assert res.returncode == 0 and f"{r} started" in res.stdout, res.stdout + res.stderr
    res = cl.weftlab("exec", "--lab", LAB, r, "li")
    assert res.returncode == 0 and "eth0" in res.stdout
    assert cl.weftlab("status", "--lab", LAB).returncode == 0


def test_connect_gives_the_routers_prompt_through_a_terminal(cl):
    r = next(r for r, info in cl.state()["routers"].items() if info["node"] == "h2")
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.environ.update(SLURM_CONF=cl.conf, TERM="xterm")
            os.environ.pop("TMUX", None)
            os.execv(str(WEFTLAB), [str(WEFTLAB), "connect", "--lab", LAB, r])
        finally:
            os._exit(127)
    out = b""
    status = None

    def read_until(pattern: bytes, limit: float) -> bool:
        nonlocal out
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if select.select([fd], [], [], 0.2)[0]:
                try:
                    data = os.read(fd, 65536)
                except OSError:
                    return False
                if not data:
                    return False
                out += data
                if pattern in out:
                    return True
        return False

    try:
        assert read_until(b"> ", 30), out[-500:]
        token = uuid.uuid4().hex[:10].encode()
        os.write(fd, b"echo " + token + b"\r")
        assert read_until(token + b"\r\n", 15), out[-500:]
        time.sleep(0.3)
        os.write(fd, b"\x02")   # the tmux prefix, then d: detach; the router stays
        time.sleep(0.3)
        os.write(fd, b"d")
        assert read_until(b"[detached", 15), out[-500:]
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and status is None:
            done, st = os.waitpid(pid, os.WNOHANG)
            status = os.waitstatus_to_exitcode(st) if done else None
            time.sleep(0.1)
        assert status == 0
    finally:
        if status is None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        os.close(fd)
    assert cl.weftlab("exec", "--lab", LAB, r, "echo", "still", "here").stdout == "still here\n"


def test_down_leaves_no_job_no_step_and_no_process(cl):
    job = cl.state()["job"]
    dirs = cl.node_dirs()
    res = cl.weftlab("down", "--lab", LAB, timeout=120)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "no job, step or router process left" in res.stdout
    assert cl.slurm("squeue", "-h", "-j", job).strip() == ""
    assert cl.slurm("squeue", "-h", "-s").strip() == ""
    assert cl.leftovers(dirs) == []
    assert not any(Path(d).exists() for d in dirs)
    assert not (RUN / "slurm.json").exists()
    for node in ("h1", "h2", "h3"):
        assert "down: 2 routers ended on " + node + "; nothing left" in (RUN / "logs" / f"node-{node}.log").read_text()


PROXIED = "slurmpx"
PROXIED_RUN = REPO / "build" / "lab" / PROXIED


def proxied_lab(folder: Path) -> Path:
    """A ring of six whose every link goes through a link proxy, two with impairments."""
    text = f'[lab]\nname = "{PROXIED}"\nproxy = true\n'
    for k in range(1, 7):
        text += f'[routers.r{k}]\nlans = ["192.168.{k}.0/24"]\n'
    for k in range(1, 7):
        text += f'[[links]]\nends = ["r{k}", "r{k % 6 + 1}"]\n' + ("loss = 5\n" if k == 1 else "") + \
            ("delay_ms = 3\n" if k == 3 else "")
    path = folder / f"{PROXIED}.toml"
    path.write_text(text)
    return path


def test_link_proxies_run_on_the_nodes_and_are_shaped_and_captured_from_here(cl):
    res = cl.weftlab("up", str(proxied_lab(cl.folder)), "--slurm", "--nodes", str(NODES), "--wait", "--timeout",
                     "90", "--bin", ROUTER, timeout=150)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "3 of 6 links between nodes, 6 through link proxies" in res.stdout, res.stdout
    st = json.loads((PROXIED_RUN / "slurm.json").read_text())
    where = {r: info["node"] for r, info in st["routers"].items()}
    m = json.loads((PROXIED_RUN / "manifest.json").read_text())
    across = []
    for link in m["links"]:
        a, b = (e["router"] for e in link["ends"])
        # Each proxy runs on its first end's node; its sockets bind that node's address when the
        # link crosses nodes, the loopback otherwise.
        assert st["proxies"][str(link["id"])]["node"] == where[a]
        host = f"{NET}.{10 + int(where[a][1:])}" if where[a] != where[b] else "127.0.0.1"
        assert link["proxy"]["listen_b"].startswith(host + ":"), link
        if where[a] != where[b]:
            across.append((a, b))
    res = cl.weftlab("check", "--lab", PROXIED, "--timeout", "60", timeout=90)
    assert res.returncode == 0 and "30 of 30 pairs reachable" in res.stdout, res.stdout + res.stderr
    a, b = across[0]
    res = cl.weftlab("link", "--lab", PROXIED, a, b, "oneway", f"{a}>{b}", "loss", "20%")
    assert res.returncode == 0 and f"{a}>{b} loss 20%" in res.stdout, res.stdout + res.stderr
    res = cl.weftlab("link", "--lab", PROXIED, a, b, "loss", "lots")
    assert res.returncode == 2 and "loss" in res.stderr, res.stderr
    res = cl.weftlab("status", "--lab", PROXIED, "--json")
    assert res.returncode == 0, res.stdout + res.stderr
    rows = {tuple(p["ends"]): p for p in json.loads(res.stdout)["proxies"]}
    assert len(rows) == 6 and all(p["running"] for p in rows.values())
    assert rows[(a, b)]["node"] == where[a] and rows[(a, b)]["a_to_b"]["text"] == "loss 20%"
    assert rows[(a, b)]["a_to_b"]["counters"]["received"] > 0
    # A capture on the proxy's node, carried here: whole records of the routers' datagrams.
    pcap = cl.folder / "across.pcap"
    res = cl.weftlab("capture", "--lab", PROXIED, a, b, "-c", "2", "--from", b, "-w", str(pcap), timeout=60)
    assert res.returncode == 0 and "captured 2 packets" in res.stderr, res.stderr
    linktype, records = proxyclient.read_pcap(pcap.read_bytes())
    b_addr = next(e["address"] for lk in m["links"] for e in lk["ends"]
                  if {x["router"] for x in lk["ends"]} == {a, b} and e["router"] == b)
    assert linktype == 228 and len(records) == 2
    assert all(data[9] == 200 and socket.inet_ntoa(data[12:16]) == b_addr for _, data in records)
    res = subprocess.run([str(WEFTLAB), "capture", "--lab", PROXIED, a, b, "-c", "1"], capture_output=True,
                         timeout=60, stdin=subprocess.DEVNULL, env=cl.env())
    assert res.returncode == 0 and len(proxyclient.read_pcap(res.stdout)[1]) == 1, res.stderr
    dirs = [nd["dir"] + "/" for nd in st["nodes"].values()]
    res = cl.weftlab("down", "--lab", PROXIED, timeout=120)
    assert res.returncode == 0 and "6 routers and 6 link proxies ended" in res.stdout, res.stdout + res.stderr
    assert cl.slurm("squeue", "-h", "-s").strip() == ""
    assert cl.leftovers(dirs, PROXIED_RUN) == []
    for node in ("h1", "h2", "h3"):
        said = (PROXIED_RUN / "logs" / f"node-{node}.log").read_text()
        assert "down: 2 routers and 2 link proxies ended on " + node + "; nothing left" in said, said


def test_a_node_lost_while_the_lab_runs_is_reported_not_waited_for(cl):
    res = cl.weftlab("up", str(cl.lab_file), "--slurm", "--nodes", str(NODES), "--bin", ROUTER, timeout=120)
    assert res.returncode == 0, res.stdout + res.stderr
    lost = [r for r, info in cl.state()["routers"].items() if info["node"] == "h3"]
    pid = int((cl.folder / "run" / "slurmd-h3.pid").read_text().split()[0])
    assert "slurmd" in Path(f"/proc/{pid}/cmdline").read_bytes().decode()
    os.kill(pid, signal.SIGTERM)
    started = time.monotonic()
    res = cl.weftlab("status", "--lab", LAB, timeout=60)
    took = time.monotonic() - started
    print(f"status with h3 lost: {took:.1f} s")
    assert res.returncode == 1 and took < 40, res.stdout
    node_line = next(ln for ln in res.stdout.splitlines() if ln.strip().startswith("node h3"))
    assert "not reachable" in node_line or "no answer" in node_line, res.stdout
    for r in lost:
        assert next(ln for ln in res.stdout.splitlines() if ln.startswith(r + " ")).split()[2] == "gone"
    assert "running" in next(ln for ln in res.stdout.splitlines() if ln.startswith("r1 "))
    res = cl.weftlab("exec", "--lab", LAB, lost[0], "lr", timeout=60)
    assert res.returncode == 1
    started = time.monotonic()
    dirs = cl.node_dirs()
    res = cl.weftlab("down", "--lab", LAB, timeout=120)
    print(f"down with h3 lost: {time.monotonic() - started:.1f} s\n{res.stdout}{res.stderr}")
    assert res.returncode in (0, 1) and "is down" in res.stdout + res.stderr
    assert not (RUN / "slurm.json").exists()
    assert cl.leftovers(dirs) == []
