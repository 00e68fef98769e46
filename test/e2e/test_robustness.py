"""The router under hostile traffic and faults, as real processes: a flood of malformed, lying and
absurd datagrams and RIP messages from a configured neighbor while another pair of neighbors
exchanges paced test messages through it; interfaces flapped many times; a neighbor killed and
restarted with an empty table; a neighbor endpoint where nobody listens; the operator's console
going away; and a short soak of a ring of routers (test/soak/soak.py; scripts/soak.sh runs it long).

Loss of valid traffic is only accepted where the kernel counted the same number of drops at a
socket's receive buffer (/proc/net/udp), and every run is bounded in time and datagram count."""

import multiprocessing
import os
import pty
import random
import re
import selectors
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

# Set by the test script for builds under a sanitizer, whose own memory use hides the router's.
SANITIZED = os.environ.get("WEFT_SANITIZED", "") not in ("", "0")

from topology import (ROUTER, TIMEOUT, Peer, Router, Stream, checksum, cpu_seconds, fd_count, free_ports, ip,
                      parse_ip, proc_status, rip, udp_drops, wait_until)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak"))
import soak  # noqa: E402

RIP = 200
MiB = 1024  # kB
BIG_RCVBUF = 4 << 20


@pytest.fixture
def lab(tmp_path):
    """Routers on configs in the test's directory and fake neighbors; all stopped and closed after
    the test."""
    made = Lab(tmp_path)
    yield made
    made.close()


class Lab:
    def __init__(self, tmp_path):
        self.dir, self.routers, self.peers = tmp_path, [], []

    def peer(self, port=0):
        p = Peer(port)
        p.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, BIG_RCVBUF)
        self.peers.append(p)
        return p

    def router(self, text, name="r", log_level="warn"):
        path = self.dir / f"{name}.cfg"
        path.write_text(text)
        r = Router(str(path), log_level=log_level, name=name)
        self.routers.append(r)
        r.wait_ready()
        return r

    def close(self):
        for r in self.routers:
            r.stop()
        for p in self.peers:
            p.close()


# ---- hostile traffic -----------------------------------------------------------------------------

A, B, C = "10.0.0.2", "10.1.0.2", "10.2.0.2"          # the neighbors
R0, R1, R2 = "10.0.0.1", "10.1.0.1", "10.2.0.1"       # the router's own addresses
FLOOD_PREFIXES = 6000                                  # distinct prefixes in the valid RIP flood
# Prefixes that must never be learned, each sent in a message that has to be refused.
NEVER = {"198.18.0.0/24": "wrong IP source", "198.19.0.0/24": "unknown UDP sender",
         "198.20.0.0/24": "TTL 1", "198.21.0.0/24": "cost 15", "198.22.0.0/24": "cost 16",
         "198.23.0.0/24": "cost 2^32-1 (cost + 1 wraps to 0)", "198.24.0.0/24": "cost 2^32-2",
         "198.25.0.0/24": "cost 2^31", "198.26.0.0/24": "request with entries"}


def far(rng):
    """An address outside 10.0.0.0/8, so that no flood route can capture the valid traffic."""
    first = rng.choice([f for f in range(11, 224) if f != 127])
    return f"{first}.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(256)}"


def raw_rip(command, count, entries=(), tail=b""):
    """A RIP payload with any count field; entries are raw (cost, address bytes, mask) triples."""
    out = struct.pack("!HH", command, count & 0xFFFF)
    for cost, addr, mask in entries:
        out += struct.pack("!I4sI", cost & 0xFFFFFFFF, addr, mask & 0xFFFFFFFF)
    return out + tail


def random_entry(rng):
    """An entry with an absurd cost and mask, its address kept off 10.0.0.0/8."""
    addr = bytearray(rng.randbytes(4))
    if addr[0] == 10:
        addr[0] = 11
    cost = rng.choice([0, 1, 14, 15, 16, 17, 255, 1 << 16, 1 << 31, 0xFFFFFFFE, 0xFFFFFFFF, rng.getrandbits(32)])
    plen = rng.randrange(33)
    mask = rng.choice([0, 0xFFFFFFFF, 0xFF00FF00, 0xFFFFFF01, 0x0000FFFF, rng.getrandbits(32),
                       (0xFFFFFFFF << (32 - plen)) & 0xFFFFFFFF if plen else 0])
    return cost, bytes(addr), mask


def with_checksum(hdr_and_payload, header_len):
    """Recomputes the checksum over the first header_len bytes (as many as there are)."""
    b = bytearray(hdr_and_payload)
    if len(b) < 12:
        return bytes(b)
    b[10:12] = b"\0\0"
    b[10:12] = struct.pack("!H", checksum(bytes(b[:min(header_len, len(b))])))
    return bytes(b)


def hostile_pool(rng):
    """(datagram, from_stranger) pairs: every kind of bad input, the valid RIP flood, and traffic
    that the flood's routes send back to its source."""
    pool = []

    def add(data, n=1, stranger=False):
        pool.extend([(data, stranger)] * n)

    for _ in range(300):  # random bytes of every length, datagrams over 1500 bytes included
        n = rng.choice([0, 1, 19, 20, 21, rng.randrange(1500), rng.randrange(1501, 9000)])
        add(rng.randbytes(n))
    for _ in range(200):  # random bytes behind a plausible first byte
        b = bytearray(rng.randbytes(rng.randrange(20, 300)))
        b[0] = 0x45
        add(bytes(b))
    for _ in range(200):  # valid packets cut short
        p = ip(A, rng.choice([R0, far(rng)]), rng.randbytes(rng.randrange(200)))
        add(p[:rng.randrange(len(p))])
    for _ in range(60):  # more than a receive buffer holds, headers that say so
        add(ip(A, rng.choice([R0, far(rng)]), b"o" * rng.randrange(1481, 9000)))
    for _ in range(200):  # bad checksums
        p = ip(A, rng.choice([R0, far(rng)]), rng.randbytes(rng.randrange(100)))
        good = struct.unpack("!H", p[10:12])[0]
        add(p[:10] + struct.pack("!H", (good + rng.randrange(1, 65536)) & 0xFFFF) + p[12:])
    for ihl in range(16):  # header-length lies, checksummed over what they claim
        for size in (20, 24, 40, 60, 80):
            b = bytearray(ip(A, R0, b"i" * (size - 20)))
            b[0] = 0x40 | ihl
            add(with_checksum(b, ihl * 4))
    for tl in (0, 1, 19, 20, 21, 39, 41, 1500, 1501, 65535):  # total-length lies, 40-byte datagrams
        add(ip(A, rng.choice([R0, far(rng)]), b"t" * 20, total_len=tl))
    for version in (0, 6, 15):
        b = bytearray(ip(A, R0, b"v"))
        b[0] = version << 4 | 5
        add(with_checksum(b, 20))
    for ttl in (0, 1):  # dropped, whether for here or for elsewhere
        for dst in (R0, R1, far(rng)):
            add(ip(A, dst, b"ttl", ttl=ttl), 5)
    for proto in range(1, 256):  # no handler
        if proto != RIP:
            add(ip(A, rng.choice([R0, R1, R2]), b"proto", proto=proto))
    for _ in range(20):  # test messages for the router itself, with terminal escapes to be neutralised
        add(ip(A, rng.choice([R0, R1, R2]), b"\x1b[2J\x1b]0;owned\x07\x00\x7f" + rng.randbytes(20)))

    def rip_from_a(payload, ttl=8, src=A, n=1, stranger=False):
        add(ip(src, R0, payload, ttl=ttl, proto=RIP), n, stranger)

    for payload in (b"", b"\x00", b"\x00\x02\x00", b"\x00\x02\xff\xff", b"\x00\x01\xff\xff"):
        rip_from_a(payload)
    for _ in range(200):  # absurd counts, commands, costs and masks
        entries = [random_entry(rng) for _ in range(rng.randrange(4))]
        count = rng.choice([len(entries), 0, 65535, len(entries) + 1, rng.randrange(65536)])
        tail = rng.choice([b"", rng.randbytes(rng.randrange(1, 12))])
        command = rng.choice([0, 1, 2, 2, 2, 3, 255, 65535])
        if command == 1 and count == 0:
            command = 2  # a real request is added below, at a rate of its own
        rip_from_a(raw_rip(command, count, entries, tail))
    rip_from_a(rip(1), 3)  # requests: each one makes the router send its whole table back
    rip_from_a(rip(2, [(1, "198.18.0.0", 24)]), src="10.0.0.99", n=20)
    rip_from_a(rip(2, [(1, "198.19.0.0", 24)]), n=20, stranger=True)
    rip_from_a(rip(2, [(1, "198.20.0.0", 24)]), ttl=1, n=20)
    rip_from_a(rip(2, [(15, "198.21.0.0", 24), (16, "198.22.0.0", 24), (0xFFFFFFFF, "198.23.0.0", 24),
                       (0xFFFFFFFE, "198.24.0.0", 24), (1 << 31, "198.25.0.0", 24)]), n=20)
    rip_from_a(raw_rip(1, 1, [(1, socket.inet_aton("198.26.0.0"), 0xFFFFFF00)]), n=20)
    # The valid flood: thousands of distinct prefixes in full-size responses, with changing costs.
    prefixes = [f"100.{64 + k // 256}.{k % 256}.0" for k in range(FLOOD_PREFIXES)]
    for version in range(3):
        for at in range(0, FLOOD_PREFIXES, 120):
            entries = [(rng.randrange(14), p, 24) for p in prefixes[at:at + 120]]
            rip_from_a(rip(2, entries), n=2)
    # Traffic the flood's routes send straight back out of the flooded interface.
    for _ in range(200):
        add(ip(A, f"100.{64 + rng.randrange(FLOOD_PREFIXES // 256)}.{rng.randrange(256)}.9", b"back", ttl=9))
    # Valid-looking packets from a UDP sender that is no neighbor.
    for _ in range(50):
        add(ip(A, rng.choice([R0, B, C, far(rng)]), b"stranger"), stranger=True)
    rng.shuffle(pool)
    return pool


def flood(sock, port, seconds, max_count, seed, result):
    """Body of the flooding process: sends the hostile pool round and round to port from sock (the
    configured neighbor's endpoint) and from a stranger socket, for at most seconds and max_count
    datagrams, and puts (sent, refused by the local socket layer) on result."""
    rng = random.Random(seed)
    pool = hostile_pool(rng)
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stranger.bind(("127.0.0.1", 0))
    to = ("127.0.0.1", port)
    sent = refused = 0
    deadline = time.monotonic() + seconds
    while sent + refused < max_count and time.monotonic() < deadline:
        for data, from_stranger in pool:
            try:
                (stranger if from_stranger else sock).sendto(data, to)
                sent += 1
            except OSError:
                refused += 1
        if sent + refused >= max_count:
            break
    stranger.close()
    result.put((sent, refused))


class Paced:
    """Sequence-numbered test messages between two neighbors through the router, both directions,
    one message each way every period."""

    def __init__(self, b, c, port_b, port_c, period=0.005):
        self.b, self.c, self.port_b, self.port_c, self.period = b, c, port_b, port_c, period
        self.sent = {"bc": 0, "cb": 0}
        self.got = {"bc": set(), "cb": set()}
        self.stray = 0
        self.lock = threading.Lock()
        self.stop_send, self.stop_read = threading.Event(), threading.Event()
        self.sender = threading.Thread(target=self._send, daemon=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.sender.start()
        self.reader.start()

    def _send(self):
        due = time.monotonic()
        while not self.stop_send.is_set():
            for flow, peer, src, dst, port in (("bc", self.b, B, C, self.port_b), ("cb", self.c, C, B, self.port_c)):
                with self.lock:
                    seq = self.sent[flow]
                    self.sent[flow] += 1
                try:
                    peer.sock.sendto(ip(src, dst, f"{flow} {seq}".encode(), ttl=8), ("127.0.0.1", port))
                except OSError:
                    return  # the test is over and its sockets are closed
            due += self.period
            left = due - time.monotonic()
            if left > 0:
                self.stop_send.wait(left)

    def _read(self):
        sel = selectors.DefaultSelector()
        sel.register(self.b.sock, selectors.EVENT_READ, "cb")
        sel.register(self.c.sock, selectors.EVENT_READ, "bc")
        while not self.stop_read.is_set():
            for key, _ in sel.select(0.1):
                for _ in range(256):
                    try:
                        data = key.fileobj.recv(65536, socket.MSG_DONTWAIT)
                    except OSError:
                        break
                    try:
                        flow, seq = parse_ip(data)["payload"].decode().split(" ")
                        ok = flow == key.data
                    except (ValueError, IndexError, UnicodeDecodeError):
                        ok = False
                    with self.lock:
                        if ok:
                            self.got[flow].add(int(seq))
                        else:
                            self.stray += 1
        sel.close()

    def mark(self):
        with self.lock:
            return dict(self.sent)

    def lost(self, start, end):
        with self.lock:
            return {f: [s for s in range(start[f], end[f]) if s not in self.got[f]] for f in self.sent}

    def stop(self):
        self.stop_send.set()
        self.sender.join(timeout=5)
        time.sleep(1.0)  # what is still on its way
        self.stop_read.set()
        self.reader.join(timeout=5)


def test_hostile_flood_from_a_neighbor_leaves_the_router_working(lab):
    a, b, c = lab.peer(), lab.peer(), lab.peer()
    p0, p1, p2 = free_ports(3)
    r = lab.router(f"interface if0 {R0}/24 127.0.0.1:{p0}\n"
                   f"interface if1 {R1}/24 127.0.0.1:{p1}\n"
                   f"interface if2 {R2}/24 127.0.0.1:{p2}\n"
                   f"neighbor {A} at {a.endpoint} via if0\n"
                   f"neighbor {B} at {b.endpoint} via if1\n"
                   f"neighbor {C} at {c.endpoint} via if2\n"
                   f"routing rip\nrip advertise-to {A}\n", log_level="error")
    pid = r.proc.pid
    time.sleep(0.5)  # every task of the router has started
    before = proc_status(pid)
    fds_before = fd_count(pid)
    drops_before = {p: udp_drops(p) for p in (p0, p1, p2, b.port, c.port)}

    traffic = Paced(b, c, p1, p2)
    peak = {"rss": 0}
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            try:
                peak["rss"] = max(peak["rss"], proc_status(pid)["VmRSS"])
            except OSError:
                return  # the router is gone; the checks below say so
            sampling.wait(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    fork = multiprocessing.get_context("fork")
    result = fork.Queue()
    flooder = fork.Process(target=flood, args=(a.sock, p0, 5.0, 3_000_000, 7, result))
    try:
        time.sleep(0.5)
        flow_start = traffic.mark()
        t0 = time.monotonic()
        flooder.start()
        # The shell answers while the flood goes on.
        time.sleep(2.0)
        t = time.monotonic()
        r.cmd("li")
        r.wait_out(r"if2 +10\.2\.0\.1/24 +up\n", timeout=10)
        li_under_flood = time.monotonic() - t
        flooder.join(timeout=30)
        assert flooder.exitcode == 0, f"flooding process ended with {flooder.exitcode}"
        sent, refused = result.get(timeout=5)
        flood_s = time.monotonic() - t0
        flow_end = traffic.mark()
        # After the flood: everything sent now arrives, without excuse.
        time.sleep(1.0)
        quiet_start = traffic.mark()
        time.sleep(1.0)
        quiet_end = traffic.mark()
    finally:
        if flooder.is_alive():
            flooder.kill()
            flooder.join(timeout=5)
        traffic.stop()
        sampling.set()
        sampler.join(timeout=5)

    assert r.alive(), f"router died: {r.proc.returncode}; stderr {r.err.text()[-2000:]!r}"
    t = time.monotonic()
    li = r.listing("li")
    li_after = time.monotonic() - t
    assert li == ["Name  Addr/Prefix State", " if0  10.0.0.1/24   up", " if1  10.1.0.1/24   up",
                  " if2  10.2.0.1/24   up"]
    t = time.monotonic()
    routes = r.routes()
    lr_after = time.monotonic() - t

    after = proc_status(pid)
    drops = {p: udp_drops(p) - drops_before[p] for p in drops_before}
    lost = traffic.lost(flow_start, flow_end)
    print(f"\nflood: {sent} datagrams in {flood_s:.1f} s ({refused} refused locally); "
          f"li under flood {li_under_flood:.2f} s, li after {li_after:.2f} s, lr after {lr_after:.2f} s "
          f"({len(routes)} routes); VmRSS peak {peak['rss']} kB, VmHWM {after['VmHWM']} kB; "
          f"threads {before['Threads']} -> {after['Threads']}; valid messages lost during the flood "
          f"b->c {len(lost['bc'])}/{flow_end['bc'] - flow_start['bc']}, "
          f"c->b {len(lost['cb'])}/{flow_end['cb'] - flow_start['cb']}; kernel drops at the flooded socket "
          f"{drops.pop(p0)}, on the valid path {drops}")

    # The valid traffic: loss only where the kernel dropped as much at a receive buffer on its way.
    assert len(lost["bc"]) <= drops[p1] + drops[c.port], (lost["bc"][:20], drops)
    assert len(lost["cb"]) <= drops[p2] + drops[b.port], (lost["cb"][:20], drops)
    assert traffic.lost(quiet_start, quiet_end) == {"bc": [], "cb": []}
    assert traffic.stray == 0
    # Bounded memory, the same threads and descriptors.
    if not SANITIZED:  # a sanitizer's shadow memory and quarantine say nothing about the router's
        assert after["VmHWM"] < 64 * MiB
    assert after["Threads"] == before["Threads"]
    assert fd_count(pid) == fds_before
    # The table: own networks untouched, every learned route sane, nothing from a refused message.
    assert li_under_flood < 5 and li_after < 5 and lr_after < 10
    for prefix, (kind, hop, cost) in routes.items():
        if kind == "L":
            assert (prefix, hop, cost) in {("10.0.0.0/24", "LOCAL:if0", 0), ("10.1.0.0/24", "LOCAL:if1", 0),
                                           ("10.2.0.0/24", "LOCAL:if2", 0)}
        else:
            assert (kind, hop) == ("R", A) and 1 <= cost <= 15, (prefix, kind, hop, cost)
    assert {f"100.{64 + k // 256}.{k % 256}.0/24" for k in range(FLOOD_PREFIXES)} <= routes.keys()
    refused_learned = {p: why for p, why in NEVER.items() if p in routes}
    assert not refused_learned
    # Received test messages reached the console with their control bytes escaped.
    out = r.out.data
    assert b"Received test packet" in out
    assert not re.search(rb"[\x00-\x08\x0b-\x1f\x7f]", out)
    assert " fatal " not in r.err.text()
    # Nobody confirms the flood's routes any more: all of them expire, and only the own networks stay.
    wait_until(lambda: set(r.routes()) == {"10.0.0.0/24", "10.1.0.0/24", "10.2.0.0/24"}, timeout=40, interval=1,
               what="the flood's routes expiring")
    assert r.alive()


# ---- faults --------------------------------------------------------------------------------------

def test_flapping_interfaces_under_traffic_then_all_is_well(tmp_path):
    net = soak.Network(str(tmp_path), "line:3", log_level="info")
    traffic = None
    try:
        net.start_all()
        want = net.expected()
        wait_until(lambda: net.converged(want), timeout=10, interval=0.2, what="convergence")
        r2 = net.routers[2]
        before = net.usage(2)
        traffic = soak.Traffic(net, [(1, 3), (3, 1), (1, 2), (2, 3)], rate=50)
        traffic.start()
        rng = random.Random(11)
        for k in range(50):
            iface = rng.choice([net.iface(2, 1), net.iface(2, 3)])
            r2.cmd(f"down {iface}")
            time.sleep(rng.uniform(0.02, 0.3))
            r2.cmd(f"up {iface}")
            time.sleep(rng.uniform(0.02, 0.3))
            if k % 10 == 9:  # short flaps lose packets, never routes
                for i in (1, 3):
                    assert not net.problems(i, want[i])
        wait_until(lambda: r2.err.text().count("Enabling interface") == 50, what="the 50th up")
        assert r2.err.text().count("Disabling interface") == 50
        assert [row.split() for row in r2.listing("li")[1:]] == [x + ["up"] for x in net.interfaces(2)]
        wait_until(lambda: net.converged(want), timeout=15, interval=0.5, what="convergence after flapping")
        first = traffic.mark()
        time.sleep(3)
        last = traffic.mark()
        time.sleep(1)
        assert traffic.missing(first, last) == {}
        sent, got = traffic.totals()
        print(f"\nflapping: {got}/{sent} delivered in all; r2 {before} -> {net.usage(2)}")
        assert traffic.duplicates == 0 and traffic.stray == 0
        after = net.usage(2)
        assert (after["threads"], after["fds"]) == (before["threads"], before["fds"])
        assert all(r.alive() for r in net.routers.values())
    finally:
        if traffic:
            traffic.stop(linger=0)
        net.stop()


def test_a_restarted_neighbor_relearns_at_once_and_the_others_keep_their_routes(tmp_path):
    net = soak.Network(str(tmp_path), "ring:4")
    traffic = None
    try:
        net.start_all()
        want = net.expected()
        wait_until(lambda: net.converged(want), timeout=10, interval=0.2, what="convergence")
        first_usage = net.usage(2)
        traffic = soak.Traffic(net, [(1, 2), (2, 4), (3, 2)], rate=50)
        traffic.start()
        took = []
        for _ in range(3):
            t0 = time.monotonic()
            r2 = net.restart(2)
            # Its start-up request brings every route back, without waiting for a periodic update.
            wait_until(lambda: r2.alive() and not net.problems(2, want[2]), timeout=10, interval=0.1,
                       what="r2 relearning its table")
            took.append(round(time.monotonic() - t0, 2))
            for i in (1, 3, 4):
                assert not net.problems(i, want[i])
            time.sleep(1)
        print(f"\nrestarted r2 had its whole table after {took} s")
        # A periodic update would take up to 5 s; the replies to the request come at once.
        assert max(took) < 2.5
        first = traffic.mark()
        time.sleep(2)
        last = traffic.mark()
        time.sleep(1)
        assert traffic.missing(first, last) == {}
        # Dead for longer than a route lives: its neighbors drop what they learned from it (the
        # stale copies further away age out hop by hop, which takes longer), then it comes back.
        net.routers[2].stop()
        wait_until(lambda: all(net.routers[i].routes().get("10.100.2.0/24", ("R", "", 0))[1] not in
                               net.addresses[2] for i in (1, 3)),
                   timeout=30, interval=1, what="r2's neighbors dropping the routes through it")
        net.start(2).wait_ready()
        wait_until(lambda: net.converged(want), timeout=15, interval=0.5, what="convergence after the return")
        first = traffic.mark()
        time.sleep(2)
        last = traffic.mark()
        time.sleep(1)
        assert traffic.missing(first, last) == {}
        usage = net.usage(2)
        assert (usage["threads"], usage["fds"]) == (first_usage["threads"], first_usage["fds"])
    finally:
        if traffic:
            traffic.stop(linger=0)
        net.stop()


def test_a_neighbor_endpoint_where_nobody_listens(lab):
    a = lab.peer()
    (dead_port,) = free_ports(1)  # nobody binds it until the end of the test
    p0, p1 = free_ports(2)
    r = lab.router(f"interface if0 {R0}/24 127.0.0.1:{p0}\n"
                   f"interface if1 {R1}/24 127.0.0.1:{p1}\n"
                   f"neighbor {A} at {a.endpoint} via if0\n"
                   f"neighbor {B} at 127.0.0.1:{dead_port} via if1\n"
                   f"routing rip\nrip advertise-to {A}\nrip advertise-to {B}\n", log_level="debug")
    # Sends to it succeed as far as the socket can tell: the port-unreachable replies do not
    # reach an unconnected socket.
    assert r.run(f"send {B} into the void", r"Sent.*\n") == f"Sent {20 + len('into the void')} bytes\n"
    for k in range(500):
        a.send(ip(A, B, f"lost {k}".encode()), p0)
    time.sleep(6)  # a periodic update to the silent neighbor, too
    assert r.alive()
    # Everything else goes on: the shell, delivery, and forwarding back to the live neighbor.
    a.send(ip(A, R1, b"still alive"), p0)
    r.wait_out(r"Data:  still alive\n", since_cmd=False)
    assert r.listing("li")[1:] == [" if0  10.0.0.1/24   up", " if1  10.1.0.1/24   up"]
    # The neighbor comes to life on that endpoint: the interface still receives (its receive task
    # outlived the unreachable replies) and sends.
    b = lab.peer(dead_port)
    b.send(ip(B, R1, rip(2, [(1, "172.16.0.0", 16)]), proto=RIP), p1)
    wait_until(lambda: "172.16.0.0/16" in r.routes(), what="a route from the revived neighbor")
    a.send(ip(A, B, b"found you"), p0)
    assert b.recv_where(lambda d: parse_ip(d)["proto"] == 0 and parse_ip(d)["payload"] == b"found you")
    err = r.err.text()
    messages = sorted({re.sub(r"^\S+ \S+ +\w+ ", "", line).split("  ")[0].rstrip() for line in err.splitlines()})
    print(f"\nlogged while its neighbor was silent: {messages}")
    assert "Read failed" not in err
    assert not re.search(r" (warn|error|fatal) ", err), err[-3000:]


@pytest.mark.parametrize("closed", ["stdout", "stdout+stderr"])
def test_the_console_going_away_does_not_stop_the_router(lab, closed):
    a = lab.peer()
    p0, p1 = free_ports(2)
    b = lab.peer()
    path = lab.dir / "r.cfg"
    path.write_text(f"interface if0 {R0}/24 127.0.0.1:{p0}\ninterface if1 {R1}/24 127.0.0.1:{p1}\n"
                    f"neighbor {A} at {a.endpoint} via if0\nneighbor {B} at {b.endpoint} via if1\n"
                    "routing static\n")
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    proc = subprocess.Popen([ROUTER, "-config", str(path), "-log-level", "info"], stdin=subprocess.PIPE,
                            stdout=out_w, stderr=err_w)
    os.close(out_w)
    os.close(err_w)
    err = None
    try:
        # The first prompt, then the terminal goes away.
        got, deadline = b"", time.monotonic() + TIMEOUT
        while b"> " not in got:
            assert time.monotonic() < deadline, f"no prompt: {got!r}"
            if select_one(out_r, 0.1):
                got += os.read(out_r, 4096)
        os.close(out_r)
        out_r = None
        if "stderr" in closed:
            os.close(err_r)
            err_r = None
        else:
            err = Stream(os.fdopen(err_r, "rb", buffering=0))
            err_r = None
        assert proc_status(proc.pid)["SigIgn"] & (1 << (13 - 1)), "SIGPIPE is not ignored"
        # Output for the console: a received test message, listings, a send, a bad command.
        a.send(ip(A, R0, b"hello nobody"), p0)
        for line in ("li", "lr", "ln", "help", "nonsense", f"send {A} after the console left"):
            proc.stdin.write((line + "\n").encode())
            proc.stdin.flush()
        # The send still went out, so the commands ran; forwarding and logging carry on.
        assert a.recv_where(lambda d: parse_ip(d)["payload"] == b"after the console left") is not None
        a.send(ip(A, B, b"forwarded"), p0)
        assert b.recv_where(lambda d: parse_ip(d)["payload"] == b"forwarded") is not None
        proc.stdin.write(b"down if1\n")
        proc.stdin.flush()
        if err is not None:
            wait_until(lambda: "Disabling interface" in err.text(), what="the down command's log line")
        # No busy loop on the failing writes.
        time.sleep(0.5)
        cpu = cpu_seconds(proc.pid)
        time.sleep(1.0)
        assert cpu_seconds(proc.pid) - cpu < 0.2
        assert proc.poll() is None, f"router ended with {proc.returncode}"
        # End of input still ends it normally.
        proc.stdin.close()
        assert proc.wait(timeout=TIMEOUT) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=TIMEOUT)
        for fd in (out_r, err_r):
            if fd is not None:
                os.close(fd)


def test_a_terminal_that_hangs_up_ends_the_shell_and_the_router(lab):
    """On a terminal that goes away, reading the next line fails, which the shell takes as the end
    of its input: the router ends at once with status 0, without spinning on the dead terminal."""
    a = lab.peer()
    (p0,) = free_ports(1)
    path = lab.dir / "r.cfg"
    path.write_text(f"interface if0 {R0}/24 127.0.0.1:{p0}\nneighbor {A} at {a.endpoint} via if0\n")
    master, slave = pty.openpty()
    proc = subprocess.Popen([ROUTER, "-config", str(path)], stdin=slave, stdout=slave, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    os.close(slave)
    try:
        got, deadline = b"", time.monotonic() + TIMEOUT
        while b"> " not in got:
            assert time.monotonic() < deadline, f"no prompt: {got!r}"
            if select_one(master, 0.1):
                got += os.read(master, 4096)
        os.write(master, b"li\n")
        deadline = time.monotonic() + TIMEOUT
        while b"if0" not in got:
            assert time.monotonic() < deadline, f"no listing: {got!r}"
            if select_one(master, 0.1):
                got += os.read(master, 4096)
        os.close(master)
        master = None
        assert proc.wait(timeout=TIMEOUT) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=TIMEOUT)
        if master is not None:
            os.close(master)


def select_one(fd, timeout):
    """Whether fd becomes readable within timeout seconds."""
    sel = selectors.DefaultSelector()
    sel.register(fd, selectors.EVENT_READ)
    try:
        return bool(sel.select(timeout))
    finally:
        sel.close()


# ---- soak --------------------------------------------------------------------------------------

def test_soak_short_ring_under_traffic_and_flaps(tmp_path):
    """The soak of scripts/soak.sh, about 80 s: a ring of six routers, one flap longer than a
    route's lifetime and several short ones, then the leak, table and delivery checks."""
    failures, report = soak.run(80, str(tmp_path), router_bin=ROUTER, n=6, seed=5)
    print("\n" + "\n".join(f"{k}: {v}" for k, v in report.items()))
    assert not failures, failures
