"""weftlab with real routers: up, check, link faults, kill and start, exec, down, and the errors of
up. Each test has a lab of its own (its own name, ports and tmux server), so the tests run side by
side and beside other labs. Every command runs with a deadline; whatever a test leaves running is
ended by the PIDs its lab recorded."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
from itertools import count
from pathlib import Path

import pytest

from conftest import ROUTER
from topology import free_port_range

REPO = Path(__file__).resolve().parents[2]
WEFTLAB = REPO / "weftlab"
sys.path.insert(0, str(REPO / "lab"))
from weftlab import paths, procfs, tmux  # noqa: E402

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")

_labs = count(1)


class Lab:
    def __init__(self, tmp: Path, kind: str) -> None:
        self.name = f"e2e{os.getpid()}x{next(_labs)}"
        text = subprocess.run([sys.executable, str(WEFTLAB), "new", kind], capture_output=True, text=True,
                              timeout=30, check=True).stdout
        self.base_port = free_port_range(64)
        self.text = re.sub(r'(?m)^name = ".*"$', f'name = "{self.name}"\nbase_port = {self.base_port}', text, count=1)
        self.file = tmp / f"{self.name}.toml"
        self.file.write_text(self.text)
        self.run_dir = paths.run_dir(self.name)
        self.pids: set[int] = set()
        self.tmux = tmux.server(self.name, self.run_dir)  # the lab's own tmux server

    def weftlab(self, *args: str, timeout: float = 120) -> subprocess.CompletedProcess:
        res = subprocess.run([sys.executable, str(WEFTLAB), *args], capture_output=True, text=True,
                             timeout=timeout, stdin=subprocess.DEVNULL)
        self.remember()
        return res

    def remember(self) -> None:
        """Keeps every PID the lab ever recorded, to prove at the end that none is left."""
        state = Lab.state(self)
        if state is None:
            return
        for info in state["routers"].values():
            self.pids |= {p for p in (info.get("pid"), info.get("relay_pid")) if p}
        self.pids |= {p["pid"] for p in state.get("proxies", {}).values() if p.get("pid")}
        self.pids |= {state["tmux_pid"]} if state.get("tmux_pid") else set()

    def state(self) -> dict | None:
        """The lab's state file, None when there is none."""
        try:
            return json.loads((self.run_dir / "state.json").read_text())
        except (OSError, ValueError):
            return None

    def server_up(self) -> bool:
        return subprocess.run([*self.tmux, "ls"], capture_output=True, timeout=20).returncode == 0

    def gone(self) -> bool:
        """Whether nothing of the lab runs: no process it recorded, none that names it, no tmux server."""
        self.remember()
        return not self.alive() and no_lab_processes(self) and not self.server_up()

    def alive(self) -> list[int]:
        left = []
        for p in self.pids:
            args = procfs.cmdline(p)  # None once it has ended, zombies included
            if args and any(self.name in a for a in args):
                left.append(p)
        return left

    def check_json(self, *args: str) -> tuple[int, dict]:
        res = self.weftlab("check", *args, "--json", timeout=150)
        assert res.stdout, res.stderr
        return res.returncode, json.loads(res.stdout)

    def close(self) -> None:
        if (self.run_dir / "state.json").exists():
            self.weftlab("down", "--lab", self.name, timeout=60)
        for p in self.alive():
            os.kill(p, signal.SIGKILL)
        subprocess.run([*self.tmux, "kill-server"], capture_output=True, timeout=20)
        shutil.rmtree(self.run_dir, ignore_errors=True)


@pytest.fixture
def make_lab(tmp_path):
    labs = []

    def make(kind: str) -> Lab:
        lab = Lab(tmp_path, kind)
        labs.append(lab)
        return lab

    yield make
    for lab in labs:
        lab.close()


def hops(result: dict) -> dict[tuple[str, str], int | None]:
    return {(p["from"], p["to"]): p["hops"] for p in result["pairs"]}


def test_ring_up_check_cut_kill_expect_down(make_lab):
    lab = make_lab("ring:6")
    res = lab.weftlab("up", str(lab.file), "--bin", ROUTER, "--wait")
    assert res.returncode == 0, res.stderr
    assert re.search(r"converged \d+\.\d s after the start", res.stdout)

    res = lab.weftlab("check", "--lab", lab.name)
    assert res.returncode == 0, res.stdout + res.stderr
    assert re.search(r"^converged in \d+\.\d s", res.stdout, re.M)
    assert "30 of 30 pairs reachable, 1 to 3 hops" in res.stdout
    assert re.search(r"^  r1 +\. +1 +2 +3 +2 +1$", res.stdout, re.M), res.stdout

    # Cut r1-r2: the ring becomes a line r2 r3 r4 r5 r6 r1, and the paths across the cut go round.
    res = lab.weftlab("link", "--lab", lab.name, "r1", "r2", "down")
    assert res.returncode == 0 and "r1 eth0, r2 eth0" in res.stdout, res.stdout + res.stderr
    status, result = lab.check_json("--lab", lab.name)
    assert status == 0 and result["all_reachable"] and result["converged"], result
    h = hops(result)
    assert (h[("r1", "r2")], h[("r2", "r1")], h[("r1", "r3")], h[("r6", "r2")]) == (5, 5, 4, 4)
    assert h[("r1", "r6")] == 1 and h[("r2", "r3")] == 1

    # Kill r4: the line breaks into r5 r6 r1 and r2 r3. Without expectations the check fails...
    res = lab.weftlab("kill", "--lab", lab.name, "r4")
    assert res.returncode == 0, res.stderr
    status, result = lab.check_json("--lab", lab.name, "--timeout", "8")
    assert status == 1 and not result["all_reachable"] and "r4" not in result["running"]
    failed = {(p["from"], p["to"]) for p in result["pairs"] if not p["ok"]}
    assert ("r1", "r4") in failed and ("r4", "r1") in failed and ("r1", "r2") in failed
    assert ("r1", "r5") not in failed

    # ... and with them, stated in the lab file, it passes.
    left, right = ["r5", "r6", "r1"], ["r2", "r3"]
    cut = [(a, b) for a in left for b in right] + [(b, a) for a in left for b in right]
    cut += [(x, "r4") for x in left + right] + [("r4", x) for x in left + right]
    lab.file.write_text(lab.text + "".join(f'[[expect]]\nfrom = "{a}"\nto = "{b}"\nreachable = false\n'
                                           for a, b in cut))
    status, result = lab.check_json(str(lab.file))
    assert status == 0 and result["passed"], [p for p in result["pairs"] if not p["ok"]]
    assert hops(result)[("r5", "r1")] == 2

    res = lab.weftlab("down", "--lab", lab.name)
    assert res.returncode == 0, res.stderr
    assert len(lab.pids) >= 12 and lab.alive() == []
    assert subprocess.run([*lab.tmux, "ls"], capture_output=True).returncode != 0
    assert (lab.run_dir / "logs" / "r1.log").stat().st_size > 0  # the logs stay


def expected_li(router: dict) -> str:
    rows = ["Name  Addr/Prefix State"]
    for i in router["interfaces"]:
        length = i["prefix"].split("/")[1]
        rows.append(f"{i['name']:>4} {i['address'] + '/' + length:>12} {'up':>4}")
    return "\n".join(rows) + "\n"


def test_exec_gives_exactly_the_commands_output(make_lab):
    lab = make_lab("line:3")
    assert lab.weftlab("up", str(lab.file), "--bin", ROUTER, "--wait").returncode == 0
    manifest = json.loads((lab.run_dir / "manifest.json").read_text())
    r1, r2, r3 = manifest["routers"]

    res = lab.weftlab("exec", "--lab", lab.name, "r1", "li")
    assert (res.returncode, res.stdout) == (0, expected_li(r1))

    # lr: the local networks, and every other network at its distance through r2.
    res = lab.weftlab("exec", "--lab", lab.name, "r1", "lr")
    assert res.returncode == 0
    lines = res.stdout.splitlines()
    assert lines[0] == "T       Prefix   Next hop Cost"
    via = r1["neighbors"][0]["address"]
    want = {("L", i["prefix"], "LOCAL:" + i["name"], "0") for i in r1["interfaces"]}
    mine = {i["prefix"] for i in r1["interfaces"]}
    want |= {("R", i["prefix"], via, "1") for i in r2["interfaces"] if i["prefix"] not in mine}
    want |= {("R", i["prefix"], via, "2") for i in r3["interfaces"] if i["kind"] == "lan"}
    assert {tuple(ln.split()) for ln in lines[1:]} == want

    # A message to the router itself prints its line inside the command's output.
    addr = r1["interfaces"][0]["address"]
    res = lab.weftlab("exec", "--lab", lab.name, "r1", "send", addr, "to", "myself")
    assert res.stdout == (f"Received test packet: Src: {addr}, Dst: {addr}, TTL:  31, Data:  to myself\n"
                          f"Sent 29 bytes\n")
    res = lab.weftlab("exec", "--lab", lab.name, "r3", "send", addr, "hello")
    assert (res.returncode, res.stdout) == (0, "Sent 25 bytes\n")

    # status, kill, exec of a router that is not running, start again on the same ports.
    res = lab.weftlab("kill", "--lab", lab.name, "r3")
    assert res.returncode == 0
    res = lab.weftlab("status", "--lab", lab.name)
    assert res.returncode == 1
    assert re.search(r"^r3 +ended +- +- +\(killed by signal 9\)$", res.stdout, re.M), res.stdout
    assert re.search(r"^r1 +running +\d+ +\d+ +lan0:up eth0:up$", res.stdout, re.M), res.stdout
    res = lab.weftlab("exec", "--lab", lab.name, "r3", "li")
    assert res.returncode == 1 and "r3 is not running" in res.stderr
    res = lab.weftlab("exec", "--lab", lab.name, "r9", "li")
    assert res.returncode == 2 and "no router 'r9'" in res.stderr
    res = lab.weftlab("start", "--lab", lab.name, "r3")
    assert res.returncode == 0, res.stderr
    res = lab.weftlab("exec", "--lab", lab.name, "r3", "li")
    assert (res.returncode, res.stdout) == (0, expected_li(r3))
    assert lab.weftlab("check", "--lab", lab.name, "--timeout", "30").returncode == 0


def no_lab_processes(lab: Lab) -> bool:
    out = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
    return lab.name not in out


def test_up_errors_leave_nothing_running(make_lab):
    lab = make_lab("line:2")

    res = lab.weftlab("up", str(lab.file), "--bin", "/nonexistent/router")
    assert res.returncode == 1 and "/nonexistent/router given with --bin does not exist" in res.stderr

    # r2's eth0 is the lab's last port.
    port = lab.base_port + 3
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("127.0.0.1", port))
    try:
        res = lab.weftlab("up", str(lab.file), "--bin", ROUTER)
    finally:
        holder.close()
    assert res.returncode == 1
    assert f"UDP port {port} of r2 eth0 (127.0.0.1:{port}): already taken" in res.stderr
    assert no_lab_processes(lab)

    assert lab.weftlab("up", str(lab.file), "--bin", ROUTER).returncode == 0
    res = lab.weftlab("up", str(lab.file), "--bin", ROUTER)
    assert res.returncode == 1 and f"lab {lab.name} is already up" in res.stderr
    assert lab.weftlab("down", str(lab.file)).returncode == 0
    assert lab.alive() == [] and no_lab_processes(lab)
    # Nothing to end is no failure.
    res = lab.weftlab("down", "--lab", lab.name)
    assert (res.returncode, res.stdout) == (0, f"lab {lab.name} is not up: nothing to end\n"), res.stderr
