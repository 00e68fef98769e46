"""An experiment's probes on a lab spread over nodes: each node's share of the prober, the node
side's requests, the clock offsets and the merge of the shares, with real sockets on 127.0.0.1,
a stand-in for the routers that forwards probes between the hosts, and channels that answer in
this process (one of them a node whose clock is far ahead of ours)."""

import math
import select
import socket
import threading
import time

import pytest

from weftlab import cli, gen, hosts, model, ports, slurmprobe
from weftlab.errors import LabError, RunError

LAB = """\
[lab]
name = "trio"
hosts = true
[routers.r1]
lans = ["10.1.0.0/24"]
[routers.r2]
lans = ["10.2.0.0/24"]
[routers.r3]
lans = ["10.3.0.0/24"]
[[links]]
ends = ["r1", "r2"]
[[links]]
ends = ["r2", "r3"]
"""
WHERE = {"r1": "n1", "r2": "n1", "r3": "n2"}
PAIRS = [("r1", "r3"), ("r3", "r1"), ("r1", "r2"), ("r3", "r2")]
AHEAD = 1000.0   # how far n2's clock is ahead of this machine's


@pytest.fixture
def manifest():
    lab = model.loads(LAB)
    lab.base_port, lab.base_port_set = ports.free_block(lab.port_count()), True
    return gen.manifest_of(lab)


class Forwarder:
    """The routers' LAN ends: what a host sends goes to the host of its destination address,
    from that host's router, its TTL lowered by one."""

    def __init__(self, lan_hosts: dict[str, hosts.Host]) -> None:
        self.by_addr = {socket.inet_aton(h.address): h for h in lan_hosts.values()}
        self.socks = {}
        for name, h in lan_hosts.items():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(h.router_endpoint)
            self.socks[name] = s
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self) -> None:
        deadline = time.monotonic() + 30
        while not self.stop.is_set() and time.monotonic() < deadline:
            for s in select.select(list(self.socks.values()), [], [], 0.05)[0]:
                data = bytearray(s.recv(2048))
                dst = self.by_addr.get(bytes(data[16:20]))
                if dst is None or len(data) < 20:
                    continue
                data[8] -= 1
                data[10:12] = b"\0\0"
                data[10:12] = hosts.checksum(bytes(data[:20])).to_bytes(2, "big")
                self.socks[dst.router].sendto(bytes(data), ("127.0.0.1", dst.port))

    def close(self) -> None:
        self.stop.set()
        self.thread.join(5)
        for s in self.socks.values():
            s.close()


class NodeLab:
    """What the node side reads of its node's lab."""

    def __init__(self, node: str, manifest) -> None:
        self.node = node
        self.manifest = manifest
        self.state = type("State", (), {"session": "weftlab-trio",
                                        "routers": {r: None for r, n in WHERE.items() if n == node}})()


class Waiter:
    def __init__(self, reply: dict) -> None:
        self.reply = reply


class LocalChannel:
    """A node's helper answering in this process; ahead: how far the node's clock is ahead."""

    def __init__(self, lab: NodeLab, ahead: float = 0.0) -> None:
        self.lab, self.ahead = lab, ahead
        self.asked: list[str] = []

    def submit(self, msg: dict, timeout: float) -> Waiter:
        self.asked.append(msg["op"])
        try:
            rep = slurmprobe.answer(self.lab, msg)
        except LabError as e:
            return Waiter({"error": e.message})
        # The node's times as its own clock has them.
        if "now" in rep:
            rep["now"] += self.ahead
        for f in rep.get("flows", []):
            f["sent"] = [t + self.ahead for t in f.get("sent", [])]
            if "received" in f:
                f["received"] = [None if t is None else t + self.ahead for t in f["received"]]
        return Waiter({"reply": rep})

    def wait(self, w: Waiter) -> dict:
        return w.reply


def spread(manifest, channels) -> slurmprobe.SpreadProber:
    return slurmprobe.SpreadProber(hosts.lab_hosts(manifest), WHERE, PAIRS, 20.0, 5, channels.__getitem__)


def test_shares_on_two_nodes_merge_into_every_pair_on_our_clock(manifest, monkeypatch):
    lan_hosts = hosts.lab_hosts(manifest)
    fwd = Forwarder(lan_hosts)
    channels = {"n1": LocalChannel(NodeLab("n1", manifest)), "n2": LocalChannel(NodeLab("n2", manifest), AHEAD)}
    # n2's prober runs on our clock here: the t0 it is given (in its clock) is taken back.
    real_answer = slurmprobe.answer

    def answer(lab, msg):
        if lab.node == "n2" and msg.get("op") == "probe-start":
            msg = {**msg, "t0": msg["t0"] - AHEAD}
        return real_answer(lab, msg)

    monkeypatch.setattr(slurmprobe, "answer", answer)
    p = spread(manifest, channels)
    try:
        p.bind()
        assert set(p.clocks) == {"n1", "n2"}
        assert abs(p.clocks["n1"][0]) < 0.01 and abs(p.clocks["n2"][0] - AHEAD) < 0.01
        assert all(0 <= unc < 0.01 for _, unc in p.clocks.values())
        t0 = time.monotonic()
        p.start(t0, 1.0, 0.3)
        time.sleep(1.3)
        p.join(5.0)
    finally:
        p.stop()
        p.close()
        fwd.close()
    assert p.error is None and p.send_errors == 0 and p.strangers == 0
    assert channels["n2"].asked == ["clock"] * (1 + slurmprobe.CLOCK_ROUNDS) + ["probe-bind", "probe-start",
                                                                                 "probe-result"]
    for f in p.flows:
        assert len(f.sent) == len(f.received) == len(f.ttl) in (20, 21), (f.src.router, f.dst.router)
        arrived = [(s, r) for s, r in zip(f.sent, f.received) if not math.isnan(r)]
        assert len(arrived) >= len(f.sent) - 1
        # On our clock: sent within the second from t0, each arrival after its send and soon.
        assert all(t0 - 0.01 <= s <= t0 + 1.0 and s < r < s + 0.5 for s, r in arrived)
        assert {hosts.hops(t) for t in f.ttl if t >= 0} == {0}
    assert p.placement() == {
        "n1": {"hosts": ["r1", "r2"], "clock_offset_seconds": round(p.clocks["n1"][0], 6),
               "clock_uncertainty_seconds": round(p.clocks["n1"][1], 6)},
        "n2": {"hosts": ["r3"], "clock_offset_seconds": round(p.clocks["n2"][0], 6),
               "clock_uncertainty_seconds": round(p.clocks["n2"][1], 6)}}
    # Every socket was given back.
    assert not slurmprobe._probers


def test_a_node_share_counts_garbage_and_strangers_and_grows_only_within_the_run(manifest):
    lan_hosts = hosts.lab_hosts(manifest)
    share = hosts.Prober(lan_hosts, PAIRS, 10.0, 1, b"0badc0de", local={"r3"})
    assert [f.remote for f in share.flows] == [True, False, True, False]
    share.bind()
    assert set(share.socks) == {"r3"}     # r1 and r2 are another node's
    r3 = lan_hosts["r3"]
    router = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    router.bind(r3.router_endpoint)
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    try:
        share.start(time.monotonic() + 60, 1.0, 0.5)   # nothing due yet: only arrivals

        def probe(pair, seq, nonce=b"0badc0de"):
            return hosts.build(lan_hosts[PAIRS[pair][0]].address, r3.address, hosts.payload(nonce, pair, seq), ttl=30)

        for data, sender in [(probe(1, 3), router),          # pair 1 ends at r1, not here
                             (probe(0, 1), other),            # not from r3's router
                             (probe(0, 4, b"ffffffff"), router),  # another run's
                             (probe(0, 11), router),          # past the run's 11 sequence numbers
                             (b"garbage", router),
                             (probe(0, 4), router), (probe(0, 4), router), (probe(0, 2), router)]:
            sender.sendto(data, ("127.0.0.1", r3.port))
        deadline = time.monotonic() + 5
        while share.strangers + share.flows[0].late < 6 and time.monotonic() < deadline:
            time.sleep(0.02)
        share.stop()
        share.join(5)
    finally:
        share.close()
        router.close()
        other.close()
    assert share.strangers == 5 and share.flows[0].late == 1
    f = share.flows[0]
    assert len(f.received) == 5 and len(f.sent) == 0
    assert [not math.isnan(r) for r in f.received] == [False, False, True, False, True]
    assert list(f.ttl) == [-1, -1, 30, -1, 30]
    res = slurmprobe.share_result(share)
    assert [(x["k"], sorted(x)) for x in res["flows"]] == [
        (0, ["k", "late", "received", "ttl"]), (1, ["k", "sent"]), (3, ["k", "sent"])]


def test_clock_offset_from_the_round_trip_with_the_least_time():
    # (our time sent, the node's time, our time received) per round; the node is 50 s ahead.
    rounds = [(10.0, 60.2, 10.3), (11.0, 61.02, 11.04), (12.0, 62.5, 12.9)]
    times = iter(t for s, _, r in rounds for t in (s, r))
    nodes = iter(n for _, n, _ in rounds)
    offset, unc = slurmprobe.measure_clock(lambda: next(nodes), rounds=3, now=lambda: next(times))
    assert offset == pytest.approx(61.02 - 11.02) and unc == pytest.approx(0.02)


def test_merge_turns_node_times_into_ours_and_evens_the_arrivals(manifest):
    p = spread(manifest, {})
    p.clocks = {"n1": (0.5, 0.001), "n2": (-2.0, 0.001)}
    assert p.merge("n1", {"flows": [{"k": 0, "sent": [10.5, 10.55, 10.6]},
                                    {"k": 1, "received": [None, 10.6], "ttl": [-1, 29], "late": 2}],
                          "send_errors": 1, "strangers": 0, "cpu_seconds": 0.25, "error": None}) is None
    assert p.merge("n2", {"flows": [{"k": 0, "received": [8.01, None], "ttl": [30, -1]},
                                    {"k": 1, "sent": [8.0, 8.05]},
                                    # pair 1's arrivals are n1's to say: n2's are not taken
                                    {"k": 1, "received": [8.5, 8.5], "ttl": [1, 1]}],
                          "send_errors": 0, "strangers": 2, "cpu_seconds": 0.5, "error": "boom"}) == "boom"
    p._even()
    f0, f1 = p.flows[0], p.flows[1]
    assert list(f0.sent) == pytest.approx([10.0, 10.05, 10.1]) and list(f0.received)[:1] == pytest.approx([10.01])
    assert math.isnan(f0.received[1]) and math.isnan(f0.received[2]) and list(f0.ttl) == [30, -1, -1]
    assert list(f1.sent) == pytest.approx([10.0, 10.05]) and list(f1.received)[1] == pytest.approx(10.1)
    assert f1.late == 2 and (p.send_errors, p.strangers, p.cpu_seconds) == (1, 2, 0.75)
    with pytest.raises(ValueError, match="no pair 9"):
        p.merge("n1", {"flows": [{"k": 9, "sent": []}]})


BAD_REQUESTS = [
    ({"op": "probe-bind", "nonce": "0BADC0DE"}, "nonce must be 8 lower-case hex digits"),
    ({"op": "probe-bind", "nonce": "0badc0de", "routers": ["r3"], "pairs": [["r1", "r3"]], "rate": 5, "seed": 1},
     "router 'r3' does not run on node n1"),
    ({"op": "probe-bind", "nonce": "0badc0de", "routers": ["r1"], "pairs": [["r1"]], "rate": 5, "seed": 1},
     "pairs must be a list"),
    ({"op": "probe-bind", "nonce": "0badc0de", "routers": ["r1"], "pairs": [["r1", "r9"]], "rate": 5, "seed": 1},
     "'r9' of lab weftlab-trio has no host"),
    ({"op": "probe-bind", "nonce": "0badc0de", "routers": ["r1"], "pairs": [["r1", "r3"]], "rate": 0, "seed": 1},
     "rate must be a number"),
    ({"op": "probe-start", "nonce": "0badc0de", "t0": 1.0, "duration": 1, "grace": 1}, "no probes 0badc0de on node n1"),
    ({"op": "probe-result", "nonce": "0badc0de", "wait": 1}, "no probes 0badc0de on node n1"),
]


@pytest.mark.parametrize("msg,words", BAD_REQUESTS)
def test_the_node_side_refuses_what_is_not_its_own(manifest, msg, words):
    with pytest.raises(LabError, match=words):
        slurmprobe.answer(NodeLab("n1", manifest), msg)
    assert not slurmprobe._probers


def test_a_port_taken_on_a_node_is_named_and_nothing_is_kept(manifest):
    taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    taken.bind(("127.0.0.1", hosts.lab_hosts(manifest)["r3"].port))
    channels = {"n1": LocalChannel(NodeLab("n1", manifest)), "n2": LocalChannel(NodeLab("n2", manifest))}
    p = spread(manifest, channels)
    try:
        with pytest.raises(RunError, match=r"node n2: the host of r3's LAN cannot have UDP port \d+"):
            p.bind()
    finally:
        taken.close()
    # n1 had bound its hosts: they were let go.
    assert channels["n1"].asked[-1] == "probe-stop" and not slurmprobe._probers


@pytest.mark.parametrize("args,words", [
    (["--nodes", "3"], "--nodes goes with --slurm"),
    (["--partition", "p", "--time", "5"], "--partition, --time go with --slurm"),
])
def test_run_refuses_slurm_options_without_slurm(tmp_path, capsys, args, words):
    assert cli.main(["run", str(tmp_path / "none.toml"), *args]) == 2
    assert words in capsys.readouterr().err
