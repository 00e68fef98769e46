"""The link proxy (weftlink, built beside the router) between two real routers running RIP: routes
converge through it and test messages cross it; down, loss and strangers' datagrams are dropped and
counted; a capture is a pcap of exactly the packets it relayed; bad commands never stop it; the
table of settings it prints is the one its control socket takes.

r1 (LAN 10.1.0.0/24) -- 10.0.12.0/24 through weftlink -- r2 (LAN 10.2.0.0/24). End a is r1, end b
is r2; each router's neighbor line names the proxy's socket facing it.
"""

import io
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from topology import ROUTER, TIMEOUT, Peer, Router, Stream, checksum, free_ports, ip, parse_ip, wait_until

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "lab"))
from weftlab import proxyclient as linkctl  # noqa: E402
from weftlab.errors import LabError  # noqa: E402

WEFTLINK = os.path.join(os.path.dirname(os.path.abspath(ROUTER)), "weftlink")
TSHARK = shutil.which("tshark")


class Link:
    """A weftlink process between r1 and r2, and the two routers."""

    def __init__(self, tmp_path, extra=()):
        p1, p2, fa, fb, lan1, lan2 = free_ports(6)
        self.sock = str(tmp_path / "link.sock")
        self.facing_a, self.facing_b = fa, fb
        self.proc = subprocess.Popen(
            [WEFTLINK, "-a", f"127.0.0.1:{p1}", "-b", f"127.0.0.1:{p2}", "-listen-a", f"127.0.0.1:{fa}",
             "-listen-b", f"127.0.0.1:{fb}", "-control", self.sock, "-seed", "7", *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = Stream(self.proc.stdout)
        self.err = Stream(self.proc.stderr)
        wait_until(lambda: "ready" in self.out.text() or self.proc.poll() is not None, what="weftlink ready")
        assert self.proc.poll() is None, f"weftlink ended: {self.err.text()}"
        self.routers = []
        for name, me, peer, port, facing, lan in (("r1", 1, 2, p1, fa, lan1), ("r2", 2, 1, p2, fb, lan2)):
            path = tmp_path / f"{name}.cfg"
            path.write_text(f"interface if0 10.0.12.{me}/24 127.0.0.1:{port}\n"
                            f"interface lan0 10.{me}.0.1/24 127.0.0.1:{lan}\n"
                            f"neighbor 10.0.12.{peer} at 127.0.0.1:{facing} via if0\nrouting rip\n"
                            f"rip originate prefix 10.{me}.0.0/24\nrip originate prefix 10.0.12.0/24\n"
                            f"rip advertise-to 10.0.12.{peer}\n")
            self.routers.append(Router(str(path), name=name))
        self.r1, self.r2 = self.routers
        for r in self.routers:
            r.wait_ready()

    def ctl(self, line):
        return linkctl.command(self.sock, line)

    def counters(self, direction="a_to_b"):
        return linkctl.show(self.sock)[direction]["counters"]

    def converged(self):
        for r, prefix in ((self.r1, "10.2.0.0/24"), (self.r2, "10.1.0.0/24")):
            wait_until(lambda: r.routes().get(prefix, (None, None, None))[2] == 1,
                       what=f"{r.name} to learn {prefix} through the proxy")

    def stop(self):
        for r in self.routers:
            r.stop()
        status = None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                status = self.proc.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=TIMEOUT)
        for f in (self.proc.stdout, self.proc.stderr):
            f.close()
        return status


@pytest.fixture
def link(tmp_path):
    if not os.access(WEFTLINK, os.X_OK):
        pytest.fail(f"weftlink not found beside the router: {WEFTLINK}")
    ln = Link(tmp_path)
    yield ln
    status = ln.stop()
    assert status == 0, f"weftlink ended with {status}: {ln.err.text()[-2000:]}"
    assert not os.path.exists(ln.sock), "the control socket was left behind"


def test_rip_converges_and_messages_cross_both_ways(link):
    link.converged()
    link.r1.cmd("send 10.2.0.1 over the proxy")
    link.r2.wait_out(r"Received test packet: Src: 10\.0\.12\.1, Dst: 10\.2\.0\.1, TTL:  31, Data:  over the proxy",
                     since_cmd=False)
    link.r2.cmd("send 10.1.0.1 and back")
    link.r1.wait_out(r"Received test packet: Src: 10\.0\.12\.2, Dst: 10\.1\.0\.1, TTL:  31, Data:  and back",
                     since_cmd=False)
    state = linkctl.show(link.sock)
    for d in ("a_to_b", "b_to_a"):
        c = state[d]["counters"]
        assert c["sent"] >= 2 and c["received"] == c["sent"] + c["queued"], c
        assert c["lost"] == c["wrong_sender"] == c["oversize"] == 0, c
    assert state["facing_a"] == f"127.0.0.1:{link.facing_a}"
    assert state["a_to_b"]["text"] == "none"


def test_down_drops_one_way_and_up_restores(link):
    link.converged()
    assert link.ctl("set a>b down") == "ok"
    before = link.counters()["down"]
    link.r1.cmd("send 10.2.0.1 lost in the cut")
    wait_until(lambda: link.counters()["down"] > before, what="a>b to count the dropped message")
    # The other way still works, and what r1 sent never arrived.
    link.r2.cmd("send 10.1.0.1 still fine")
    link.r1.wait_out(r"Data:  still fine", since_cmd=False)
    assert "lost in the cut" not in link.r2.out.text()
    assert linkctl.show(link.sock)["a_to_b"]["settings"]["down"] is True
    assert link.ctl("set a>b up") == "ok"
    link.r1.cmd("send 10.2.0.1 through again")
    link.r2.wait_out(r"Data:  through again", since_cmd=False)
    assert "lost in the cut" not in link.r2.out.text()


def test_loss_is_counted_and_changes_live(link):
    link.converged()
    assert link.ctl("set a>b loss 100%") == "ok"
    lost0 = link.counters()["lost"]
    for i in range(5):
        link.r1.cmd(f"send 10.2.0.1 dropped {i}")
    wait_until(lambda: link.counters()["lost"] >= lost0 + 5, what="five losses counted")
    assert link.ctl("set a>b loss 0%") == "ok"
    link.r1.cmd("send 10.2.0.1 kept")
    link.r2.wait_out(r"Data:  kept", since_cmd=False)
    assert "dropped" not in link.r2.out.text()
    c = link.counters()
    assert c["received"] == c["sent"] + c["lost"] + c["queued"], c


def test_strangers_are_counted_and_dropped_and_bad_commands_refused(link):
    link.converged()
    stranger = Peer()
    try:
        stranger.send(ip("10.0.12.1", "10.2.0.1", b"forged", proto=0), link.facing_a)
        wait_until(lambda: link.counters()["wrong_sender"] == 1, what="the forged datagram to be counted")
    finally:
        stranger.close()
    # Logged too (once a second at most, so a flood cannot fill the log).
    wait_until(lambda: "Refusing datagram from unknown sender" in link.err.text(), what="the refusal logged")

    with linkctl.Control(link.sock) as c:
        for bad, want in (("set a>b loss 5", 'got "5"'), ("set sideways loss 5%", "want a direction"),
                          ("frobnicate", "unknown command"), ("set a>b rate 10", "rate: want off or a rate")):
            reply = c.raw(bad)
            assert reply.startswith("error: ") and want in reply, reply
        with pytest.raises(LabError, match="unknown setting"):
            c.command("set both speed 3")
    # An endless line is refused and its connection closed; the proxy carries on.
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(TIMEOUT)
    s.connect(link.sock)
    s.sendall(b"x" * 10000)
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    s.close()
    assert data.startswith(b"error: line longer than"), data
    link.r1.cmd("send 10.2.0.1 after the noise")
    link.r2.wait_out(r"Data:  after the noise", since_cmd=False)
    assert "forged" not in link.r2.out.text()


def test_capture_is_a_pcap_of_the_relayed_packets(link, tmp_path):
    link.converged()
    buf = io.BytesIO()
    stop = threading.Event()
    result = {}
    t = threading.Thread(target=lambda: result.update(n=linkctl.capture(link.sock, buf, "both", stop=stop)))
    t.start()
    try:
        wait_until(lambda: linkctl.show(link.sock)["captures"] == 1, what="the capture to start")
        start = time.time()
        sent0 = {d: link.counters(d)["sent"] for d in ("a_to_b", "b_to_a")}
        link.r1.cmd("send 10.2.0.1 captured message")
        link.r2.wait_out(r"Data:  captured message", since_cmd=False)
        wait_until(lambda: b"captured message" in buf.getvalue(), what="the message in the capture")
    finally:
        stop.set()
        t.join(timeout=TIMEOUT)
    assert not t.is_alive()
    sent = {d: link.counters(d)["sent"] - sent0[d] for d in ("a_to_b", "b_to_a")}

    data = buf.getvalue()
    linktype, records = linkctl.read_pcap(data)
    assert linktype == 228
    assert len(records) == result["n"]
    # Every record is one whole IPv4 packet as the routers sent it: valid header checksum, total
    # length the record's length, the TTL untouched (32 as sent; the proxy is no router).
    for ts, pkt in records:
        assert pkt[0] >> 4 == 4 and checksum(pkt[:(pkt[0] & 15) * 4]) == 0, pkt.hex()
        p = parse_ip(pkt)
        assert p["total_len"] == len(pkt)
        assert p["src"] in ("10.0.12.1", "10.0.12.2") and p["ttl"] == 32, p
        assert start - 60 < ts < time.time() + 60
    msgs = [parse_ip(pkt) for _, pkt in records if parse_ip(pkt)["proto"] == 0]
    assert [(m["src"], m["dst"], m["payload"]) for m in msgs] == [("10.0.12.1", "10.2.0.1", b"captured message")]
    # Records and relayed datagrams match: the capture began before the counters were read and
    # ended after, so it holds at least what was counted between.
    assert len(records) >= sent["a_to_b"] + sent["b_to_a"] >= 1

    if TSHARK:
        path = tmp_path / "link.pcap"
        path.write_bytes(data)
        out = subprocess.run([TSHARK, "-n", "-r", str(path), "-T", "fields", "-e", "ip.src", "-e", "ip.proto"],
                             capture_output=True, timeout=60)
        assert out.returncode == 0, out.stderr.decode(errors="replace")
        rows = [line.split("\t") for line in out.stdout.decode().splitlines()]
        assert len(rows) == len(records)
        assert ["10.0.12.1", "0"] in rows


def test_start_up_errors_are_clear(tmp_path):
    if not os.access(WEFTLINK, os.X_OK):
        pytest.fail(f"weftlink not found beside the router: {WEFTLINK}")
    taken = Peer()
    try:
        cases = [
            ([], "-a is required"),
            (["-a", "127.0.0.1:1", "-b", "127.0.0.1:2", "-listen-a", "127.0.0.1:0", "-listen-b", "nowhere"],
             "-listen-b:"),
            (["-a", "127.0.0.1:1", "-b", "127.0.0.1:2", "-listen-a", f"127.0.0.1:{taken.port}", "-listen-b",
              "127.0.0.1:0"], "socket facing a: bind 127.0.0.1:"),
            (["-a", "127.0.0.1:1", "-b", "127.0.0.1:2", "-listen-a", "127.0.0.1:0", "-listen-b", "127.0.0.1:0",
              "-set", "a>b loss 5%; b>a jitter"], '-set " b>a jitter": jitter: want a duration'),
            (["-a", "127.0.0.1:1", "-b", "127.0.0.1:2", "-listen-a", "127.0.0.1:0", "-listen-b", "127.0.0.1:0",
              "-control", str(tmp_path)], "control path exists and is not a socket"),
        ]
        for args, want in cases:
            out = subprocess.run([WEFTLINK, *args], capture_output=True, timeout=TIMEOUT)
            assert out.returncode == 2, (args, out)
            assert want in out.stderr.decode(), (args, out.stderr)
    finally:
        taken.close()
    out = subprocess.run([WEFTLINK, "-help"], capture_output=True, timeout=TIMEOUT)
    assert out.returncode == 0
    assert b"set DIR SETTING" in out.stdout and b"capture [DIR]" in out.stdout


def test_settings_table_is_the_one_the_proxy_takes(tmp_path):
    """weftlink -settings-json gives each setting's name, kind, range, unit, example and JSON keys;
    a running proxy takes every example, shows it under those keys, and refuses the values just
    past each range."""
    if not os.access(WEFTLINK, os.X_OK):
        pytest.fail(f"weftlink not found beside the router: {WEFTLINK}")
    out = subprocess.run([WEFTLINK, "-settings-json"], capture_output=True, timeout=TIMEOUT)
    assert out.returncode == 0, out.stderr
    rows = json.loads(out.stdout)
    assert [r["name"] for r in rows] == ["loss", "burst", "delay", "jitter", "duplicate", "reorder", "rate", "queue",
                                         "down"]
    out = subprocess.run([WEFTLINK, "-settings-json", "-a", "x"], capture_output=True, timeout=TIMEOUT)
    assert out.returncode == 2 and b"takes nothing else" in out.stderr

    sock = str(tmp_path / "table.sock")
    proc = subprocess.Popen([WEFTLINK, "-a", "127.0.0.1:1", "-b", "127.0.0.1:2", "-listen-a", "127.0.0.1:0",
                             "-listen-b", "127.0.0.1:0", "-control", sock, "-log-level", "warn"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        ready = Stream(proc.stdout)
        wait_until(lambda: "ready" in ready.text() or proc.poll() is not None, what="weftlink ready")
        with linkctl.Control(sock) as c:
            assert c.command("help").endswith(", ".join(
                n for r in rows for n in (r["name"], r["counterpart"]) if n))
            none = c.show()["a_to_b"]["settings"]
            for r in rows:
                assert c.command(f"set a>b {r['name']} {r['example']}".strip()) == "ok", r
                shown = c.show()["a_to_b"]
                assert shown["text"].startswith(r["name"]), (r, shown["text"])
                assert all(k in shown["settings"] for k in r["json"]), (r, shown["settings"])
                assert any(shown["settings"][k] != none[k] for k in r["json"]), (r, shown["settings"])
                assert c.command("clear") == "ok"
                if r["kind"] in ("percent", "duration", "count"):
                    unit = {"percent": "%", "duration": "ms", "count": ""}[r["kind"]]
                    # The lead value alone: the other values of a compound row are optional, but
                    # for burst, which wants two.
                    rest = " 1%" if r["name"] == "burst" else ""
                    reply = c.raw(f"set a>b {r['name']} {r['max'] + 1}{unit}{rest}")
                    assert reply.startswith(f"error: {r['values'][0]['label']}: want "), (r, reply)
                assert r["help"] and r["syntax"][0].startswith(r["name"])
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=TIMEOUT) == 0
        for f in (proc.stdout, proc.stderr):
            f.close()
