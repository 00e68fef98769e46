"""The routing protocol between real processes: what a router sends at start and every 5 s,
learning, forwarding through learned routes, split horizon with poisoned reverse, triggered
updates, requests, the source check, large tables, expiry, and whole topologies converging and
recovering from a dead router. Timer tests are slow; they run in parallel with the others."""

import os
import sys
import time

import pytest

from topology import Peer, Router, free_port_range, free_ports, ip, parse_ip, parse_rip, rip, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "lab"))
from weftlab import gen, topo  # noqa: E402

RIP = 200


@pytest.fixture
def started(tmp_path):
    routers = []

    def start(text, name="r", wait=True):
        path = tmp_path / f"{name}.cfg"
        path.write_text(text)
        r = Router(str(path), name=name)
        routers.append(r)
        if wait:
            r.wait_ready()
        return r

    yield start
    for r in routers:
        r.stop()


class Fake(Peer):
    """A fake RIP neighbor at virtual address vip, talking to the router's interface at port."""

    def __init__(self, vip, router_vip):
        super().__init__()
        self.vip, self.router_vip, self.port = vip, router_vip, None

    def say(self, command, entries=(), src=None):
        self.send(ip(src or self.vip, self.router_vip, rip(command, entries), ttl=8, proto=RIP), self.port)

    def next_rip(self, timeout=8, command=None):
        """The next RIP message the router sends here: (command, entries, packet)."""
        def ok(d):
            p = parse_ip(d)
            return p["proto"] == RIP and (command is None or parse_rip(p["payload"])[0] == command)
        d = self.recv_where(ok, timeout)
        assert d is not None, f"no RIP message at {self.vip} within {timeout}s"
        p = parse_ip(d)
        c, entries = parse_rip(p["payload"])
        return c, dict((prefix, cost) for cost, prefix in entries), p


@pytest.fixture
def hub(started):
    """Router R: if0 10.0.0.1/24 with RIP neighbor a (10.0.0.2), if1 10.1.0.1/24 with RIP neighbor
    b (10.1.0.2)."""
    a, b = Fake("10.0.0.2", "10.0.0.1"), Fake("10.1.0.2", "10.1.0.1")
    a.port, b.port = free_ports(2)
    r = started(f"interface if0 10.0.0.1/24 127.0.0.1:{a.port}\n"
                f"interface if1 10.1.0.1/24 127.0.0.1:{b.port}\n"
                f"neighbor 10.0.0.2 at {a.endpoint} via if0\n"
                f"neighbor 10.1.0.2 at {b.endpoint} via if1\n"
                "routing rip\n"
                "rip originate prefix 10.0.0.0/24\n"
                "rip advertise-to 10.0.0.2\nrip advertise-to 10.1.0.2\n", wait=False)
    yield r, a, b
    a.close()
    b.close()


OWN = {"10.0.0.0/24": 0, "10.1.0.0/24": 0}


def test_start_request_then_full_update_then_every_five_seconds(hub):
    r, a, b = hub
    for peer in (a, b):
        c, entries, p = peer.next_rip()
        assert (c, entries) == (1, {})
        assert (p["src"], p["dst"], p["ttl"], p["payload"]) == (peer.router_vip, peer.vip, 32, b"\x00\x01\x00\x00")
        c, entries, _ = peer.next_rip()
        assert (c, entries) == (2, OWN)
    t0 = time.monotonic()
    c, entries, _ = a.next_rip(timeout=8)
    assert (c, entries) == (2, OWN)
    assert 4.0 <= time.monotonic() - t0 <= 6.5


def test_learns_forwards_poisons_and_triggers(hub):
    r, a, b = hub
    r.wait_ready()
    a.next_rip(command=2)
    b.next_rip(command=2)
    a.say(2, [(1, "172.16.0.0", 16), (15, "172.17.0.0", 16), (16, "172.18.0.0", 16),
              (0xFFFFFFFF, "172.19.0.0", 16), (0, "10.1.0.0", 24)])
    # Triggered updates: only the change, poisoned towards the neighbor it came from.
    assert b.next_rip(command=2)[1] == {"172.16.0.0/16": 2}
    assert a.next_rip(command=2)[1] == {"172.16.0.0/16": 16}
    routes = r.routes()
    assert routes["172.16.0.0/16"] == ("R", "10.0.0.2", 2)
    assert not {"172.17.0.0/16", "172.18.0.0/16", "172.19.0.0/16"} & routes.keys()
    assert routes["10.1.0.0/24"] == ("L", "LOCAL:if1", 0)
    # Forwarding through the learned route.
    b.send(ip("10.1.0.2", "172.16.9.9", b"learned"), b.port)
    got = a.recv_where(lambda d: parse_ip(d)["proto"] == 0)
    assert parse_ip(got)["payload"] == b"learned"
    # The periodic update: the learned route poisoned towards a, at its cost towards b.
    assert a.next_rip(command=2)[1] == {**OWN, "172.16.0.0/16": 16}
    assert b.next_rip(command=2)[1] == {**OWN, "172.16.0.0/16": 2}
    # A better route through b replaces it and is triggered to both.
    b.say(2, [(0, "172.16.0.0", 16)])
    assert a.next_rip(command=2)[1] == {"172.16.0.0/16": 1}
    assert r.routes()["172.16.0.0/16"] == ("R", "10.1.0.2", 1)


def test_requests_are_answered_even_without_rip_neighbors(started):
    a = Fake("10.0.0.2", "10.0.0.1")
    (a.port,) = free_ports(1)
    r = started(f"interface if0 10.0.0.1/24 127.0.0.1:{a.port}\n"
                f"neighbor 10.0.0.2 at {a.endpoint} via if0\nrouting rip\n")
    a.say(1, [(1, "1.0.0.0", 8)])  # a request with entries: no answer
    a.say(1)
    c, entries, p = a.next_rip()
    assert (c, entries, p["dst"]) == (2, {"10.0.0.0/24": 0}, "10.0.0.2")
    assert a.recv(timeout=1.0) is None  # nothing else, ever: no RIP neighbors
    a.close()


def test_messages_from_outside_the_link_are_ignored(hub):
    r, a, b = hub
    r.wait_ready()
    a.say(2, [(1, "172.30.0.0", 16)], src="10.0.0.99")   # not a neighbor address of if0
    a.say(2, [(1, "172.31.0.0", 16)], src="10.1.0.2")    # b's address, but it came in on if0
    a.say(2, [(1, "172.29.0.0", 16)])                    # the real thing
    wait_until(lambda: "172.29.0.0/16" in r.routes())
    assert not {"172.30.0.0/16", "172.31.0.0/16"} & r.routes().keys()
    # A message that does not parse is logged and dropped.
    a.send(ip("10.0.0.2", "10.0.0.1", b"\x00\x02\x00\x05" + b"\x00" * 12, ttl=8, proto=RIP), a.port)
    r.wait_err(r"info Unable to parse RIP message\s+error=received 0 bytes, need at least 12 to form a RIP entry")


def test_tables_larger_than_one_datagram_are_split(hub):
    r, a, b = hub
    r.wait_ready()
    prefixes = [f"172.{16 + i // 250}.{i % 250}.0" for i in range(300)]
    for chunk in (prefixes[:100], prefixes[100:200], prefixes[200:]):
        a.say(2, [(1, p, 24) for p in chunk])
    wait_until(lambda: len(r.routes()) == 302, timeout=10)
    # Collect one whole periodic update to b: every message fits a datagram, all routes are there.
    b.drain()
    seen, deadline = {}, time.monotonic() + 12
    while len(seen) < 302 and time.monotonic() < deadline:
        c, entries, p = b.next_rip(command=2)
        assert len(entries) <= 123 and p["total_len"] <= 1500
        seen.update(entries)
    assert len(seen) == 302
    assert all(cost == 2 for prefix, cost in seen.items() if prefix.startswith("172."))


def test_expiry_between_12_and_24_seconds_with_a_cost_16_update(hub):
    r, a, b = hub
    r.wait_ready()
    a.say(2, [(3, "172.16.0.0", 16)])
    taught = time.monotonic()
    wait_until(lambda: "172.16.0.0/16" in r.routes())
    # The expiry update carries the whole table followed by the expired network at 16.
    deadline = taught + 26
    while True:
        assert time.monotonic() < deadline, "no expiry update"
        c, entries, p = b.next_rip(command=2, timeout=deadline - time.monotonic())
        if entries.get("172.16.0.0/16") == 16:
            break
    gone = time.monotonic() - taught
    assert 11.5 <= gone <= 25
    wait_until(lambda: "172.16.0.0/16" not in r.routes(), timeout=2)


# ---- whole topologies of real routers ------------------------------------------------------------

def build(started, spec):
    """Starts the routers of the weftlab lab for spec (line:4, ring:4, ...) on free ports; router rK
    has the LAN 10.100.K.0/24. Returns ({K: router}, manifest)."""
    lab = topo.build(spec)
    lab.base_port = free_port_range(lab.port_count())
    configs, manifest = gen.generate(lab)
    routers = {int(name[1:]): started(text, name, wait=False) for name, text in configs.items()}
    return routers, manifest


def expected(manifest, dead=()):
    """{router number: {prefix: cost}} at convergence, with the routers in dead stopped: every LAN
    at its distance in links; a link's network is advertised by each live router on it, dead
    neighbor or not."""
    num = lambda name: int(name[1:])  # noqa: E731
    adj = {num(r["name"]): set() for r in manifest["routers"]}
    for link in manifest["links"]:
        a, b = (num(e["router"]) for e in link["ends"])
        if a not in dead and b not in dead:
            adj[a].add(b)
            adj[b].add(a)
    lans = {num(r["name"]): i["prefix"] for r in manifest["routers"] for i in r["interfaces"] if i["kind"] == "lan"}
    want = {}
    for s in adj:
        if s in dead:
            continue
        d, frontier = {s: 0}, [s]
        while frontier:
            nxt = []
            for u in frontier:
                for v in adj[u] - d.keys():
                    d[v] = d[u] + 1
                    nxt.append(v)
            frontier = nxt
        table = {lans[t]: hops for t, hops in d.items()}
        for link in manifest["links"]:
            ends = [d[num(e["router"])] for e in link["ends"] if num(e["router"]) in d]
            if ends:
                table[link["prefix"]] = min(ends)
        want[s] = table
    return want


def costs_of(r):
    return {p: cost for p, (t, hop, cost) in r.routes().items()}


def converged(routers, want):
    return all(costs_of(routers[s]) == want[s] for s in want)


@pytest.mark.parametrize("spec", ["line:4", "ring:4"])
def test_topology_converges_and_recovers_from_a_dead_router(started, spec):
    name, n = spec.split(":")[0], int(spec.split(":")[1])
    routers, manifest = build(started, spec)
    want = expected(manifest)
    wait_until(lambda: converged(routers, want), timeout=20, what=f"{name} convergence")
    # Traffic across the whole network.
    routers[1].run(f"send 10.100.{n - 1 if name == 'ring' else n}.1 end to end", r"Sent \d+ bytes\n")
    victim = 3
    routers[victim].stop()  # kill -9
    killed = time.monotonic()
    after = expected(manifest, dead=(victim,))
    dead_lan = f"10.100.{victim}.0/24"
    worst = [0]

    def settled():
        tables = {s: costs_of(routers[s]) for s in after}
        for t in tables.values():
            worst[0] = max(worst[0], t.get(dead_lan, 0))
        return all(tables[s] == after[s] for s in after)

    if name == "line":
        # Its direct neighbors stop hearing it and drop what they learned from it within 12-24 s.
        wait_until(lambda: all(dead_lan not in costs_of(routers[i]) for i in (2, 4)), timeout=30,
                   what="the dead router's neighbors dropping its LAN")
        assert time.monotonic() - killed <= 27  # 24 s at most, plus the polling of a loaded machine
    # Routers further away hear an unreachable cost from their next hop, which leaves the route to
    # age out on its own; in the ring a neighbor may meanwhile relearn the stale route from the
    # other side for one more window. It must still go, without the cost climbing towards 16.
    wait_until(settled, timeout=95, interval=0.2, what=f"{name} reconvergence without r{victim}")
    assert worst[0] <= 4, f"the dead LAN's cost climbed to {worst[0]}"
    # No count to infinity: the dead router's LAN stays gone.
    for _ in range(10):
        for s in after:
            assert dead_lan not in costs_of(routers[s])
        time.sleep(0.3)
