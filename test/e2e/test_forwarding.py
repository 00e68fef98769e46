"""The router as a router: forwarding between real processes and fake neighbors, what it drops and
why, the listings, up/down, and every outcome of the send command."""

import re

import pytest

from topology import Peer, Router, free_ports, ip, parse_ip, wait_until

RECEIVED = "Received test packet: Src: {src}, Dst: {dst}, TTL:  {ttl}, Data:  {data}\n"


@pytest.fixture
def started(tmp_path):
    """started(config_text, name) writes a config and starts a router on it; all are stopped after
    the test."""
    routers = []

    def start(text, name="r", log_level="info"):
        path = tmp_path / f"{name}.cfg"
        path.write_text(text)
        r = Router(str(path), log_level=log_level, name=name)
        routers.append(r)
        r.wait_ready()
        return r

    yield start
    for r in routers:
        r.stop()


@pytest.fixture
def peers():
    made = []

    def make(n):
        ps = [Peer() for _ in range(n)]
        made.extend(ps)
        return ps

    yield make
    for p in made:
        p.close()


def hub_config(port0, port1, a, b, extra=""):
    """A router between two fake neighbors: a (10.0.0.2) on if0 and b (10.1.0.2) on if1."""
    return (f"interface if0 10.0.0.1/24 127.0.0.1:{port0}\n"
            f"interface if1 10.1.0.1/24 127.0.0.1:{port1}\n"
            f"neighbor 10.0.0.2 at {a.endpoint} via if0\n"
            f"neighbor 10.1.0.2 at {b.endpoint} via if1\n"
            "routing static\n" + extra)


@pytest.fixture
def hub(started, peers):
    """A router R with fake neighbors a and b and a few static routes."""
    a, b = peers(2)
    p0, p1 = free_ports(2)
    r = started(hub_config(p0, p1, a, b,
                           "route 0.0.0.0/0 via 10.1.0.2\n"
                           "route 192.168.0.0/16 via 10.0.0.2\n"
                           "route 192.168.7.0/24 via 10.1.0.2\n"
                           "route 172.16.0.0/16 via 172.17.0.1\n"
                           "route 172.17.0.0/16 via 172.18.0.1\n"
                           "route 172.18.0.0/16 via 10.1.0.2\n"
                           "route 172.20.0.0/16 via 172.18.0.1\n"))
    return r, a, b, p0, p1


@pytest.mark.parametrize("dst, out", [
    ("8.8.8.8", "b"),            # default route
    ("192.168.1.1", "a"),        # /16
    ("192.168.7.9", "b"),        # the longer /24 wins
    ("172.20.1.1", "b"),         # three lookups: still resolved
    ("10.1.0.2", "b"),           # directly connected
])
def test_forwards_by_longest_prefix_byte_for_byte(hub, dst, out):
    r, a, b, p0, p1 = hub
    sender, port = (a, p0) if out == "b" else (b, p1)
    receiver = b if out == "b" else a
    sent = ip("10.0.0.2" if sender is a else "10.1.0.2", dst, b"forward me", ttl=9, options=b"\x01\x01\x01\x00")
    sender.send(sent, port)
    got = receiver.recv()
    assert got is not None
    want = bytearray(sent)
    want[8] = 8
    want[10:12] = b"\0\0"
    from topology import checksum
    c = checksum(bytes(want[:24]))
    want[10:12] = c.to_bytes(2, "big")
    assert got == bytes(want)


def test_drops_with_the_right_log_lines_and_keeps_going(hub):
    r, a, b, p0, p1 = hub
    cases = [
        (ip("10.0.0.2", "172.16.1.1", b"x"), r"info Dropping packet, could not forward to 172\.16\.1\.1, reason: "
                                              r"Maximum recursion depth exceeded in lookup\n"),
        (ip("10.0.0.2", "8.8.8.8", b"x", ttl=1), r"warn Dropping packet with 0 TTL"),
        (ip("10.0.0.2", "10.0.0.1", b"x", ttl=0), r"warn Dropping packet with 0 TTL"),
        (ip("10.0.0.2", "10.0.0.1", b"x", proto=200), r"warn No handler found for protocol 200"),
        (ip("10.0.0.2", "8.8.8.8", b"x", csum=0x1234),
         r"warn Packet has invalid checksum:  computed 0x[0-9a-f]+ but header value was 0x1234"),
        (b"", r"warn Dropping packet with malformed header error=header too short interface=if0"),
        (b"\x45" * 19, r"warn Dropping packet with malformed header error=header too short interface=if0"),
        (ip("10.0.0.2", "10.0.0.1", b"abc", total_len=40),
         r"warn Packet total length 20 exceeded payload data received \(3\), truncating"),
        (ip("10.0.0.2", "10.0.0.1", b"x" * 1600),
         r"warn Packet total length 1600 exceeded payload data received \(1480\), truncating"),
    ]
    for data, line in cases:
        a.send(data, p0)
        r.wait_err(line)
    # A datagram from a sender that is not a configured neighbor is dropped before anything else.
    stranger = Peer()
    stranger.send(ip("10.0.0.2", "10.1.0.2", b"x"), p0)
    r.wait_err(rf"info Dropping packet from unknown sender interface=if0 sender={stranger.endpoint}\n")
    stranger.close()
    # The router still forwards.
    a.send(ip("10.0.0.2", "10.1.0.2", b"still here"), p0)
    assert parse_ip(b.recv())["payload"] == b"still here"
    assert r.alive()


def test_received_test_messages_are_printed_with_control_bytes_escaped(hub):
    r, a, b, p0, p1 = hub
    a.send(ip("10.0.0.2", "10.1.0.1", "two  spaces\x1b[2J\x07 r\u00e9seau".encode(), ttl=5), p0)
    r.wait_out(re.escape(RECEIVED.format(src="10.0.0.2", dst="10.1.0.1", ttl=4,
                                         data="two  spaces\\x1b[2J\\x07 r\u00e9seau")), since_cmd=False)


def test_listings(hub):
    r, a, b, p0, p1 = hub
    assert r.listing("li") == ["Name  Addr/Prefix State", " if0  10.0.0.1/24   up", " if1  10.1.0.1/24   up"]
    routes = r.listing("lr extra args")
    assert routes[0] == "T       Prefix   Next hop Cost"
    assert sorted(routes[1:]) == sorted([
        "L  10.1.0.0/24  LOCAL:if1    0",
        "S    0.0.0.0/0   10.1.0.2    0",
        "S 192.168.0.0/16   10.0.0.2    0",
        "S 192.168.7.0/24   10.1.0.2    0",
        "L  10.0.0.0/24  LOCAL:if0    0",
        "S 172.16.0.0/16 172.17.0.1    0",
        "S 172.17.0.0/16 172.18.0.1    0",
        "S 172.18.0.0/16   10.1.0.2    0",
        "S 172.20.0.0/16 172.18.0.1    0",
    ])
    assert sorted(r.listing("ln")) == sorted([
        "Iface          VIP          UDPAddr",
        f" if0     10.0.0.2 {a.endpoint:>16}",
        f" if1     10.1.0.2 {b.endpoint:>16}",
    ])


def test_down_and_up(hub):
    r, a, b, p0, p1 = hub
    r.cmd("down if1")
    r.cmd("down if1")  # again: allowed, logged again
    wait_until(lambda: r.err.text().count(f"info {'Disabling interface':<25} interface=if1") == 2)
    assert r.listing("li")[2] == " if1  10.1.0.1/24 down"
    assert r.listing("ln") == ["Iface          VIP          UDPAddr", f" if0     10.0.0.2 {a.endpoint:>16}"]
    # Received on the down link: dropped before parsing, even with a bad checksum.
    b.send(ip("10.1.0.2", "10.0.0.2", b"x", csum=1), p1)
    r.wait_err(r"info Dropping packet on disabled link interface=if1\n")
    assert "invalid checksum" not in r.err.text()
    # Forwarded out through it: dropped.
    a.send(ip("10.0.0.2", "10.1.0.2", b"x"), p0)
    r.wait_err(r"info Interface is down, dropping packet interface=if1\n")
    assert b.recv(timeout=0.3) is None
    # Delivery to its address is refused for packets from here; the send count is 0.
    out = r.run("send 10.1.0.1 hi", r"Sent 0 bytes\n.*\n")
    assert out == "Sent 0 bytes\nError during send:   Could not send packet to local IP 10.1.0.1:  interface if1 is down\n"
    # A received packet for the down interface's address arriving on an up link is still delivered.
    a.send(ip("10.0.0.2", "10.1.0.1", b"via if0"), p0)
    r.wait_out(r"Data:  via if0\n", since_cmd=False)
    # Unknown names and no name.
    assert r.run("up", r"\n") == "Usage:  up <interface name>\n"
    assert r.run("down", r"\n") == "Usage:  down <interface name>\n"
    r.cmd("up IF1")
    r.cmd("up if1 extra")
    r.wait_err(f"info {'Enabling interface':<25} interface=if1\n")
    assert r.listing("li")[2] == " if1  10.1.0.1/24   up"
    a.send(ip("10.0.0.2", "10.1.0.2", b"back"), p0)
    assert parse_ip(b.recv_where(lambda d: len(d) >= 20 and parse_ip(d)["payload"] == b"back"))["ttl"] == 31


def test_send_cases(started, peers):
    (a,) = peers(1)
    p0, p1 = free_ports(2)
    r = started(f"interface if0 10.0.0.1/24 127.0.0.1:{p0}\n"
                f"interface if1 10.1.0.1/24 127.0.0.1:{p1}\n"
                f"neighbor 10.0.0.2 at {a.endpoint} via if0\n"
                "route 172.16.0.0/16 via 10.0.0.9\n"
                "route 192.168.0.0/16 via 10.0.0.2\n"
                "route 10.1.0.0/24 via 10.0.0.2\n")  # replaces the local entry of if1
    assert r.run("send", r"\n") == "Usage:  send <dest ip> <message>\n"
    assert r.run("send 10.0.0.2", r"\n") == "Usage:  send <dest ip> <message>\n"
    assert r.run("send 10.0.0.256 hi", r"Error.*\n") == (
        "Invalid address:  10.0.0.256\nSent 0 bytes\nError during send:   No match found in forwarding table\n")
    assert r.run("send 8.8.8.8 hi", r"Error.*\n") == "Sent 0 bytes\nError during send:   No match found in forwarding table\n"
    # The static route replaced if1's local entry: its network is reached through a.
    assert r.run("send 10.1.0.7 replaced", r"Sent.*\n") == "Sent 28 bytes\n"
    assert parse_ip(a.recv())["dst"] == "10.1.0.7"
    assert "S  10.1.0.0/24   10.0.0.2    0" in r.listing("lr")
    assert r.run("send 10.0.0.1 hello  there", r"Sent.*\n") == (
        RECEIVED.format(src="10.0.0.1", dst="10.0.0.1", ttl=31, data="hello  there") + "Sent 32 bytes\n")
    assert r.run("send 172.16.0.1 hi", r"Error.*\n") == (
        "Sent 0 bytes\nError during send:   Destination VIP 10.0.0.9 is not a known neighbor, cannot find UDP address\n")
    assert r.run("send 192.168.1.1 hi  you", r"Sent.*\n") == "Sent 27 bytes\n"
    got = parse_ip(a.recv())
    assert (got["src"], got["dst"], got["ttl"], got["payload"], got["ok"]) == ("10.0.0.1", "192.168.1.1", 32, b"hi  you", True)
    r.cmd("down if0")
    assert r.run("send 192.168.1.1 hi", r"Sent.*\n") == "Sent 0 bytes\n"


def test_three_routers_in_a_line(started):
    ports = free_ports(6)
    # r1 -- 10.0.12.0/24 -- r2 -- 10.0.23.0/24 -- r3 (with a LAN 10.3.0.0/24)
    r1 = started(f"interface if0 10.0.12.1/24 127.0.0.1:{ports[0]}\n"
                 f"neighbor 10.0.12.2 at 127.0.0.1:{ports[1]} via if0\n"
                 "routing static\nroute 0.0.0.0/0 via 10.0.12.2\n", "r1")
    r2 = started(f"interface if0 10.0.12.2/24 127.0.0.1:{ports[1]}\n"
                 f"interface if1 10.0.23.2/24 127.0.0.1:{ports[2]}\n"
                 f"neighbor 10.0.12.1 at 127.0.0.1:{ports[0]} via if0\n"
                 f"neighbor 10.0.23.3 at 127.0.0.1:{ports[3]} via if1\n"
                 "routing static\nroute 10.3.0.0/24 via 10.0.23.3\n", "r2")
    r3 = started(f"interface if0 10.0.23.3/24 127.0.0.1:{ports[3]}\n"
                 f"interface lan0 10.3.0.1/24 127.0.0.1:{ports[4]}\n"
                 f"neighbor 10.0.23.2 at 127.0.0.1:{ports[2]} via if0\n"
                 "routing static\nroute 0.0.0.0/0 via 10.0.23.2\n", "r3")
    assert r1.run("send 10.3.0.1 across  two hops", r"Sent.*\n") == "Sent 36 bytes\n"
    r3.wait_out(re.escape(RECEIVED.format(src="10.0.12.1", dst="10.3.0.1", ttl=30, data="across  two hops")),
                since_cmd=False)
    assert r3.run("send 10.0.12.1 back", r"Sent.*\n") == "Sent 24 bytes\n"
    r1.wait_out(re.escape(RECEIVED.format(src="10.0.23.3", dst="10.0.12.1", ttl=30, data="back")), since_cmd=False)
    r2.cmd("down if1")
    r2.wait_err(r"Disabling interface")
    r1.run("send 10.3.0.1 lost", r"Sent.*\n")
    r2.wait_err(r"info Interface is down, dropping packet interface=if1\n")


def test_an_endpoint_that_cannot_be_bound_ends_the_router(run_router, write_config):
    (port,) = free_ports(1)
    cfg = write_config(f"interface if0 10.0.0.1/24 127.0.0.1:{port}\ninterface if1 10.1.0.1/24 127.0.0.1:{port}\n")
    r = run_router(["-config", cfg])
    assert r.status == 1
    assert re.search(rf"^\d{{4}}/\d\d/\d\d \d\d:\d\d:\d\d fatal Could not bind to address bindAddr=127\.0\.0\.1:{port} "
                     r"error=.*Address already in use\n$", r.stderr), r.stderr
