"""weftlab with links through link proxies (weftlink, beside the router binary): a ring whose every
link has a proxy converges and passes check through them; captures of its links, piped into tshark
with the bundled dissector and written to a file, decode; one direction taken down and a link at
100% loss show in the proxies' counters, and the routes go round the lost link; down leaves
nothing running. And the errors: impairments on a link without a proxy, a proxy port taken."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time

import pytest

from conftest import ROUTER
from test_lab import WEFTLAB, Lab, hops

sys.path.insert(0, str(WEFTLAB.parent / "lab"))
from weftlab import proxyclient  # noqa: E402

WEFTLINK = os.path.join(os.path.dirname(os.path.abspath(ROUTER)), "weftlink")
TSHARK = shutil.which("tshark")
DISSECTOR = str(WEFTLAB.parent / "lab" / "dissector" / "weftnet.lua")

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")


class ProxiedLab(Lab):
    """A lab of `weftlab new KIND` with lines added to [lab] and to the first link's table."""

    def __init__(self, tmp, kind: str, lab_lines: str = "", link_lines: str = "") -> None:
        super().__init__(tmp, kind)
        self.text = re.sub(r"(?m)^(base_port = \d+)$", lambda m: m.group(1) + lab_lines, self.text, count=1)
        self.text = re.sub(r"(?m)^(ends = .*)$", lambda m: m.group(1) + link_lines, self.text, count=1)
        self.file.write_text(self.text)

    def state(self) -> dict:
        return json.loads((self.run_dir / "state.json").read_text())

    def manifest(self) -> dict:
        return json.loads((self.run_dir / "manifest.json").read_text())

    def show(self, *ends: str) -> dict:
        res = self.weftlab("link", "--lab", self.name, *ends, "show", "--json")
        assert res.returncode == 0, res.stderr
        return json.loads(res.stdout)["links"][0]["proxy"]


@pytest.fixture
def make_lab(tmp_path):
    if not os.access(WEFTLINK, os.X_OK):
        pytest.fail(f"weftlink not found beside the router: {WEFTLINK}")
    labs = []

    def make(kind: str, lab_lines: str = "", link_lines: str = "") -> ProxiedLab:
        lab = ProxiedLab(tmp_path, kind, lab_lines, link_lines)
        labs.append(lab)
        return lab

    yield make
    for lab in labs:
        lab.close()


def wait_for(pred, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(0.05)


def lan_address(manifest: dict, router: str) -> str:
    r = next(r for r in manifest["routers"] if r["name"] == router)
    return next(i["address"] for i in r["interfaces"] if i["kind"] == "lan")


def fields(text: str, names: list[str]) -> list[dict[str, str]]:
    return [dict(zip(names, line.split("\t"))) for line in text.splitlines() if line.strip()]


def captures_decode(lab: ProxiedLab, manifest: dict, state: dict) -> None:
    """Captures: r2-r3 piped into tshark with the dissector, exactly as the README shows it, and
    r3-r1 written to a file; test messages cross both links while they run."""
    cap = subprocess.Popen([sys.executable, str(WEFTLAB), "capture", "--lab", lab.name, "r2", "r3", "--count", "4"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    names = ["frame.protocols", "ip.src", "ip.dst", "weftrip.command", "weftrip.count", "weftrip.entry.prefix",
             "wefttest.text"]
    shark = subprocess.Popen([TSHARK, "-n", "-X", f"lua_script:{DISSECTOR}", "-r", "-", "-T", "fields",
                              "-E", "aggregator=,", *[a for n in names for a in ("-e", n)]],
                             stdin=cap.stdout, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    cap.stdout.close()
    pcap = lab.file.parent / "r3-r1.pcap"
    wcap = subprocess.Popen([sys.executable, str(WEFTLAB), "capture", "--lab", lab.name, "r1", "r3", "-w", str(pcap),
                             "--count", "6"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        controls = [state["proxies"][str(k)]["control"] for k in (1, 2)]
        wait_for(lambda: all(proxyclient.show(c)["captures"] == 1 for c in controls), 20, "both captures to begin")
        r3 = lan_address(manifest, "r3")
        assert lab.weftlab("exec", "--lab", lab.name, "r2", "send", r3, "through-r2-r3").returncode == 0
        assert lab.weftlab("exec", "--lab", lab.name, "r1", "send", r3, "through-r1-r3").returncode == 0
        out, err = shark.communicate(timeout=60)
        assert cap.wait(timeout=10) == 0, cap.stderr.read()
        assert wcap.wait(timeout=60) == 0, wcap.stderr.read()
    finally:
        for p in (cap, shark, wcap):
            if p.poll() is None:
                p.kill()
                p.wait()
    assert shark.returncode == 0, err
    rows = fields(out.decode(), names)
    assert len(rows) == 4, rows
    ends = {"10.0.1.1", "10.0.1.2"}  # r2-r3 is link 1: 10.0.1.0/24
    test = [r for r in rows if r["frame.protocols"].endswith("wefttest")]
    assert [(t["ip.dst"], t["wefttest.text"]) for t in test] == [(r3, "through-r2-r3")], rows
    rip = [r for r in rows if r["frame.protocols"].endswith("weftrip")]
    assert rip and all(r["ip.src"] in ends and r["ip.dst"] in ends and r["weftrip.command"] == "2" for r in rip), rows
    assert all(len(r["weftrip.entry.prefix"].split(",")) == int(r["weftrip.count"]) >= 3 for r in rip), rows
    # Six packets: the test message and whatever routing messages cross the link meanwhile (a few
    # seconds' worth at most, however late the message is sent).
    assert "captured 6 packets of link r3-r1 (10.0.2.0/24)" in wcap.stderr.read().decode()
    linktype, records = proxyclient.read_pcap(pcap.read_bytes())
    assert linktype == 228 and len(records) == 6
    assert all(abs(t - time.time()) < 120 and pkt[0] >> 4 == 4 for t, pkt in records)
    res = subprocess.run([TSHARK, "-n", "-X", f"lua_script:{DISSECTOR}", "-r", str(pcap), "-T", "fields",
                          "-e", "wefttest.text"], capture_output=True, text=True, timeout=60)
    assert "through-r1-r3" in res.stdout.split(), res.stdout + res.stderr


def test_ring_through_proxies(make_lab):
    # Every link through a proxy; r1-r2 (link 0, a = r1) also delayed by 1 ms from the lab file.
    lab = make_lab("ring:3", "\nproxy = true\nseed = 11", "\ndelay_ms = 1")
    res = lab.weftlab("up", str(lab.file), "--bin", ROUTER, "--wait")
    assert res.returncode == 0, res.stdout + res.stderr
    manifest, state = lab.manifest(), lab.state()
    assert [lk["proxy"]["set"] for lk in manifest["links"]] == ["both delay 1ms", "", ""]
    assert len(state["proxies"]) == 3 and state["weftlink"] == os.path.realpath(WEFTLINK)
    # The generated files pass lint: their neighbor lines name the proxies' sockets.
    res = lab.weftlab("lint", str(lab.run_dir))
    assert res.returncode == 0 and "0 problems, 0 warnings" in res.stdout, res.stdout
    res = lab.weftlab("status", "--lab", lab.name)
    assert res.returncode == 0 and "link proxies: 3 of 3 running" in res.stdout, res.stdout
    assert re.search(r"^r1-r2 +running +\d+ +10\.0\.0\.0/24 +r1>r2 delay 1ms; r2>r1 delay 1ms$", res.stdout, re.M)

    res = lab.weftlab("check", "--lab", lab.name)
    assert res.returncode == 0 and "6 of 6 pairs reachable, 1 hop\n" in res.stdout, res.stdout + res.stderr

    if TSHARK is not None:
        captures_decode(lab, manifest, state)

    # r1>r2 down: what r1 sends to r2 is counted and dropped; nothing goes through that way.
    before = lab.show("r1", "r2")["a_to_b"]["counters"]
    res = lab.weftlab("link", "--lab", lab.name, "r1", "r2", "oneway", "r1>r2", "down")
    assert res.returncode == 0 and "r1>r2 down delay 1ms; r2>r1 delay 1ms" in res.stdout, res.stdout + res.stderr
    r2 = lan_address(manifest, "r2")
    for k in range(3):
        assert lab.weftlab("exec", "--lab", lab.name, "r1", "send", r2, f"lost-{k}").returncode == 0
    after = lab.show("r1", "r2")["a_to_b"]["counters"]
    assert after["down"] - before["down"] >= 3 and after["sent"] == before["sent"], (before, after)
    assert lab.weftlab("link", "--lab", lab.name, "r1", "r2", "oneway", "r1", "r2", "up").returncode == 0

    # r1-r2 at 100% loss both ways: once the routes through it expire, r1 and r2 reach each other
    # through r3, and the proxy counts what it lost.
    res = lab.weftlab("link", "--lab", lab.name, "r2", "r1", "loss", "100%")
    assert res.returncode == 0 and "r1>r2 loss 100% delay 1ms; r2>r1 loss 100% delay 1ms" in res.stdout, res.stdout
    status, result = lab.check_json("--lab", lab.name)
    assert status == 0 and result["converged"] and result["all_reachable"], result
    h = hops(result)
    assert (h[("r1", "r2")], h[("r2", "r1")], h[("r1", "r3")], h[("r3", "r2")]) == (2, 2, 1, 1)
    shown = lab.show("r1", "r2")
    assert shown["a_to_b"]["counters"]["lost"] > 0 and shown["b_to_a"]["counters"]["lost"] > 0
    res = lab.weftlab("link", "--lab", lab.name, "r1", "r2", "show")
    want = r"^  r1>r2  loss 100% delay 1ms\n +received \d+, sent \d+, lost [1-9]"
    assert re.search(want, res.stdout, re.M), res.stdout
    res = lab.weftlab("link", "--lab", lab.name, "r1", "r2", "clear")
    assert res.returncode == 0 and "r1>r2 none; r2>r1 none" in res.stdout, res.stdout

    res = lab.weftlab("down", "--lab", lab.name)
    assert res.returncode == 0 and "3 routers and 3 link proxies ended" in res.stdout, res.stdout + res.stderr
    assert len(lab.pids) >= 9 and lab.alive() == []
    assert not any(os.path.exists(p["control"]) for p in state["proxies"].values())


def test_impairments_need_a_proxy_and_a_taken_proxy_port_stops_up(make_lab):
    lab = make_lab("line:2")
    assert lab.weftlab("up", str(lab.file), "--bin", ROUTER).returncode == 0
    for args in (["link", "r1", "r2", "loss", "5%"], ["capture", "r1", "r2", "-w", os.devnull]):
        res = lab.weftlab(args[0], "--lab", lab.name, *args[1:])
        assert res.returncode == 2 and "link r1-r2 (10.0.0.0/24) has no link proxy" in res.stderr, res.stderr
        assert "set proxy = true" in res.stderr
    res = lab.weftlab("link", "--lab", lab.name, "r1", "r2", "loss", "lots")
    assert res.returncode == 2 and "loss wants a percentage" in res.stderr
    assert lab.weftlab("down", "--lab", lab.name).returncode == 0

    # With an impairment the link gets a proxy; its socket facing r1 comes after the routers' four ports.
    lab.file.write_text(lab.text.replace('ends = ["r1", "r2"]', 'ends = ["r1", "r2"]\nloss = 1'))
    port = lab.base_port + 4
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("127.0.0.1", port))
    try:
        res = lab.weftlab("up", str(lab.file), "--bin", ROUTER)
    finally:
        holder.close()
    assert res.returncode == 1
    assert (f"UDP port {port} of the link proxy r1-r2 (link 0, its socket facing r1, 127.0.0.1:{port}): "
            f"already taken") in res.stderr, res.stderr
    assert lab.name not in subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
    assert lab.alive() == []
