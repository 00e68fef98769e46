"""The packet analyser dissector (lab/dissector/weftnet.lua) run through tshark: captures written
here (link type 228, raw IPv4, as the link proxy writes them; and Ethernet frames of IPv4 in UDP,
as a capture on the loopback interface holds them) and a real capture of two routers talking on
the loopback interface. Every check reads decoded field values back from tshark."""

import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess

import pytest

from topology import Router, Stream, checksum, free_ports, ip, parse_ip, parse_rip, rip, wait_until

TSHARK = shutil.which("tshark")
DUMPCAP = shutil.which("dumpcap")
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DISSECTOR = os.path.join(REPO, "lab", "dissector", "weftnet.lua")
TSHARK_TIMEOUT = 60

pytestmark = pytest.mark.skipif(TSHARK is None, reason="tshark is not installed (Debian package tshark)")

LINKTYPE_ETHERNET, LINKTYPE_RAW, LINKTYPE_IPV4 = 1, 101, 228
SEVERITY = {0x00200000: "chat", 0x00400000: "note", 0x00600000: "warn", 0x00800000: "error"}


# ---- captures and tshark ------------------------------------------------------------------------

def write_pcap(path, linktype, frames):
    """A pcap file (microsecond time stamps) with one record per frame, one second apart."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, linktype))
        for i, frame in enumerate(frames):
            f.write(struct.pack("<IIII", 1_700_000_000 + i, 0, len(frame), len(frame)))
            f.write(frame)
    return str(path)


def in_udp(payload, sport=40000, dport=40001):
    """An Ethernet frame holding 127.0.0.1 -> 127.0.0.1 UDP with the payload, as on lo."""
    datagram = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    return bytes(12) + b"\x08\x00" + ip("127.0.0.1", "127.0.0.1", datagram, ttl=64, proto=17)


def ip6(next_header, payload):
    return (struct.pack("!IHBB", 0x60000000, len(payload), next_header, 1)
            + socket.inet_pton(socket.AF_INET6, "fe80::1") + socket.inet_pton(socket.AF_INET6, "ff02::16")
            + payload)


def tshark(path, *args):
    """tshark's standard output for the capture, with the dissector loaded."""
    proc = subprocess.run([TSHARK, "-n", "-X", f"lua_script:{DISSECTOR}", "-r", str(path), *args],
                          capture_output=True, timeout=TSHARK_TIMEOUT)
    err = proc.stderr.decode(errors="replace")
    assert proc.returncode == 0, f"tshark failed ({proc.returncode}): {err}"
    assert "Lua" not in err, err
    return proc.stdout.decode(errors="replace")


def fields(path, names, *args):
    """One dict per frame: field name -> list of every occurrence's value, in order."""
    cmd = ["-T", "fields", "-E", "occurrence=a", "-E", "aggregator=|"]
    for n in names:
        cmd += ["-e", n]
    rows = []
    for line in tshark(path, *cmd, *args).splitlines():
        cols = line.split("\t")
        assert len(cols) == len(names), line
        rows.append({n: (c.split("|") if c else []) for n, c in zip(names, cols)})
    return rows


def experts(row):
    return [(SEVERITY.get(int(s), s), m) for s, m in zip(row["_ws.expert.severity"], row["_ws.expert.message"])]


# ---- routing messages and test messages -------------------------------------------------------

def entry(cost, addr, mask):
    return struct.pack("!I4sI", cost, socket.inet_aton(addr), mask)


def msg(command, count, *parts):
    return struct.pack("!HH", command, count) + b"".join(parts)


M24, M16, M23 = 0xFFFFFF00, 0xFFFF0000, 0xFFFFFE00

# payload, command, count, entries (cost, prefix, mask, prefix length or None, unreachable), expert infos
RIP_CASES = {
    "request": (rip(1), 1, 0, [], []),
    "response with several entries": (
        rip(2, [(0, "10.1.0.0", 24), (1, "10.2.0.0", 16), (15, "192.168.7.5", 32), (16, "10.3.0.0", 24),
                (3, "0.0.0.0", 0), (2, "10.4.0.0", 23)]), 2, 6,
        [(0, "10.1.0.0", "255.255.255.0", 24, 0), (1, "10.2.0.0", "255.255.0.0", 16, 0),
         (15, "192.168.7.5", "255.255.255.255", 32, 0), (16, "10.3.0.0", "255.255.255.0", 24, 1),
         (3, "0.0.0.0", "0.0.0.0", 0, 0), (2, "10.4.0.0", "255.255.254.0", 23, 0)], []),
    "host bits kept": (msg(2, 1, entry(1, "10.1.0.5", M24)), 2, 1, [(1, "10.1.0.5", "255.255.255.0", 24, 0)],
                       [("note", "Address 10.1.0.5 has bits set beyond /24 (senders clear them; "
                                 "the receiver keeps them)")]),
    "short header": (b"\x00\x02\x00", None, None, [],
                     [("error", "Message of 3 bytes is too short: the header needs 4")]),
    "count beyond the entries": (
        msg(2, 2, entry(1, "10.1.0.0", M24), b"\x00\x00\x00\x01\x0a"), 2, 2,
        [(1, "10.1.0.0", "255.255.255.0", 24, 0)],
        [("error", "Entry count 2 needs 24 bytes of entries but 17 bytes follow the header; "
                   "the receiver drops the whole message")]),
    "count far beyond the length": (
        msg(2, 16384), 2, 16384, [],
        [("error", "Entry count 16384 needs 196608 bytes of entries but 0 bytes follow the header; "
                   "the receiver drops the whole message")]),
    "entry after a count of 0": (
        msg(2, 0, entry(1, "10.1.0.0", M24)), 2, 0, [],
        [("warn", "12 bytes after the 0 entries that the count announces; the receiver ignores them")]),
    "masks not contiguous": (
        msg(2, 2, entry(4, "10.1.0.0", 0xFF00FF00), entry(5, "10.2.0.0", 0xFFFFFF01)), 2, 2,
        [(4, "10.1.0.0", "255.0.255.0", None, 0), (5, "10.2.0.0", "255.255.255.1", None, 0)],
        [("warn", "Mask 255.0.255.0 is not contiguous; the receiver reads it as prefix length 0"),
         ("warn", "Mask 255.255.255.1 is not contiguous; the receiver reads it as prefix length 0")]),
    "unknown command": (rip(7), 7, 0, [],
                        [("warn", "Unknown command 7 (1 is a request, 2 a response); "
                                  "the receiver ignores the message")]),
    "request with entries": (rip(1, [(1, "10.1.0.0", 24)]), 1, 1, [(1, "10.1.0.0", "255.255.255.0", 24, 0)],
                             [("warn", "Request with 1 entry; the receiver ignores it")]),
    "costs above infinity": (
        msg(2, 2, entry(256, "10.1.0.0", M24), entry(0xFFFFFFFF, "10.2.0.0", M16)), 2, 2,
        [(256, "10.1.0.0", "255.255.255.0", 24, 1), (0xFFFFFFFF, "10.2.0.0", "255.255.0.0", 16, 1)],
        [("warn", "Cost 256 is above infinity (16); the receiver skips the entry"),
         ("warn", "Cost 4294967295 is above infinity (16); the receiver skips the entry")]),
}

# payload, text shown, expert infos
TEXT_CASES = {
    "plain": (b"hello  world", "hello  world", []),
    "utf-8": ("grüße, 😀".encode(), "grüße, 😀", []),
    "control bytes": (b"esc \x1b[31m red\x00", "esc \\x1b[31m red\\x00",
                      [("note", "Control bytes or bytes that are not UTF-8 in the text, shown as \\xNN")]),
    "not utf-8": (b"bad \xff\xc3!", "bad \\xff\\xc3!",
                  [("note", "Control bytes or bytes that are not UTF-8 in the text, shown as \\xNN")]),
}

MESSAGE_FIELDS = ["frame.protocols", "ip.src", "ip.dst", "ip.proto", "weftrip.command", "weftrip.count",
                  "weftrip.entry.cost", "weftrip.entry.prefix", "weftrip.entry.mask",
                  "weftrip.entry.prefix_len", "weftrip.entry.unreachable", "wefttest.text",
                  "_ws.expert.severity", "_ws.expert.message"]


@pytest.mark.parametrize("linktype", [LINKTYPE_IPV4, LINKTYPE_ETHERNET], ids=["link-type-228", "ethernet-udp"])
def test_routing_and_test_messages_decoded(tmp_path, linktype):
    packets = [ip("10.9.0.1", "10.9.0.2", payload, proto=200) for payload, *_ in RIP_CASES.values()]
    packets += [ip("10.9.0.1", "10.9.0.2", payload, proto=0) for payload, *_ in TEXT_CASES.values()]
    frames = packets if linktype == LINKTYPE_IPV4 else [in_udp(p) for p in packets]
    rows = fields(write_pcap(tmp_path / "messages.pcap", linktype, frames), MESSAGE_FIELDS)
    assert len(rows) == len(RIP_CASES) + len(TEXT_CASES)

    for row in rows:  # the packet we wrote is the last (innermost) IPv4 header
        assert row["ip.src"][-1] == "10.9.0.1" and row["ip.dst"][-1] == "10.9.0.2", row
    for (name, (_, command, count, ents, exp)), row in zip(RIP_CASES.items(), rows):
        assert "weftrip" in row["frame.protocols"][0], name
        assert row["weftrip.command"] == ([] if command is None else [str(command)]), name
        assert row["weftrip.count"] == ([] if count is None else [str(count)]), name
        assert row["weftrip.entry.cost"] == [str(e[0]) for e in ents], name
        assert row["weftrip.entry.prefix"] == [e[1] for e in ents], name
        assert row["weftrip.entry.mask"] == [e[2] for e in ents], name
        assert row["weftrip.entry.prefix_len"] == [str(e[3]) for e in ents if e[3] is not None], name
        assert row["weftrip.entry.unreachable"] == [str(e[4]) for e in ents], name
        assert experts(row) == exp, name
    for (name, (_, text, exp)), row in zip(TEXT_CASES.items(), rows[len(RIP_CASES):]):
        assert row["frame.protocols"][0].endswith("ip:wefttest"), name
        assert row["wefttest.text"] == [text], name
        assert experts(row) == exp, name


def test_summary_and_tree_text(tmp_path):
    """What a user reads: the one-line summary and the detail tree."""
    path = write_pcap(tmp_path / "summary.pcap", LINKTYPE_IPV4, [
        ip("10.0.12.2", "10.0.12.1", rip(2, [(0, "10.2.0.0", 24), (16, "10.1.0.0", 24)]), proto=200),
        ip("10.0.12.1", "10.2.0.1", b"hello", proto=0)])
    lines = tshark(path).splitlines()
    assert "WEFTRIP" in lines[0] and lines[0].endswith("Response, 2 entries: 10.2.0.0/24=0 10.1.0.0/24=16")
    assert "WEFTTEST" in lines[1] and lines[1].endswith('Test message: "hello"')
    tree = tshark(path, "-O", "weftrip,wefttest")
    for text in ["Weftnet Routing Protocol, Response, 2 entries", "Command: Response (2)", "Entry count: 2",
                 "Entry 1: 10.2.0.0/24, cost 0", "Cost: 0 (sender's own network)",
                 "Entry 2: 10.1.0.0/24, cost 16 (unreachable)", "Cost: 16 (unreachable)",
                 "Mask: 255.255.255.0 (/24)", "[Network: 10.1.0.0/24]",
                 "Weftnet Test Message, 5 bytes", "Text: hello"]:
        assert text in tree, text


# ---- the heuristic on UDP -----------------------------------------------------------------------

def with_header(packet, changes):
    """The packet with header bytes changed (offset -> byte) and the checksum computed again."""
    b = bytearray(packet)
    for off, value in changes.items():
        b[off] = value
    ihl = (b[0] & 0x0F) * 4 if b[0] & 0x0F >= 5 else 20
    b[10:12] = b"\0\0"
    b[10:12] = struct.pack("!H", checksum(bytes(b[:ihl])))
    return bytes(b)


def zero_checksum_packet(text):
    """A valid packet whose checksum field is 0x0000: the identification is picked so that the
    rest of the header sums to 0xFFFF."""
    p = bytearray(ip("10.9.0.1", "10.9.0.2", text, proto=0, fix_checksum=False))
    s = sum(struct.unpack("!10H", bytes(p[:20])))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    p[4:6] = struct.pack("!H", 0xFFFF - s)
    assert p[10:12] == b"\0\0"
    return bytes(p)


GOOD = ip("10.9.0.1", "10.9.0.2", b"good", proto=0)

# UDP payload, whether it is taken as IPv4
HEURISTIC_CASES = {
    "valid header": (GOOD, True),
    "checksum field 0x0000 that verifies": (zero_checksum_packet(b"zero"), True),
    "header with options": (ip("10.9.0.1", "10.9.0.2", b"opts", options=b"\x01\x01\x01\x00"), True),
    "routing message": (ip("10.9.0.1", "10.9.0.2", rip(1), proto=200), True),
    "wrong checksum": (ip("10.9.0.1", "10.9.0.2", b"bad", csum=0x1234), False),
    "checksum 0x0000 that does not verify": (ip("10.9.0.1", "10.9.0.2", b"zero", fix_checksum=False), False),
    "total length beyond the payload": (ip("10.9.0.1", "10.9.0.2", b"long", total_len=25), False),
    "byte after the packet": (GOOD + b"x", False),
    "total length short of the payload": (ip("10.9.0.1", "10.9.0.2", b"four", total_len=23), False),
    "version 6": (with_header(GOOD, {0: 0x65}), False),
    "header length 16": (with_header(GOOD, {0: 0x44}), False),
    "header length beyond the payload": (with_header(ip("10.9.0.1", "10.9.0.2"), {0: 0x46}), False),
    "19 bytes": (GOOD[:19], False),
    "not a packet": (b"hello there, this is not a packet", False),
}


def test_heuristic_recognises_ipv4_filling_the_udp_payload(tmp_path):
    frames = [in_udp(payload, 40000 + 2 * i, 40001 + 2 * i)
              for i, (payload, _) in enumerate(HEURISTIC_CASES.values())]
    rows = fields(write_pcap(tmp_path / "heuristic.pcap", LINKTYPE_ETHERNET, frames),
                  ["frame.protocols", "ip.src", "udp.srcport"])
    for (name, (_, taken)), row in zip(HEURISTIC_CASES.items(), rows):
        if taken:
            assert ":udp:weftnet:ip" in row["frame.protocols"][0], (name, row)
            assert row["ip.src"] == ["127.0.0.1", "10.9.0.1"], (name, row)
        else:
            assert "weftnet" not in row["frame.protocols"][0], (name, row)
            assert row["ip.src"] == ["127.0.0.1"], (name, row)


def test_decode_as_for_a_port_another_dissector_claims(tmp_path):
    """A registered port (53) goes to its own dissector first; Decode As hands it to us."""
    path = write_pcap(tmp_path / "dns-port.pcap", LINKTYPE_ETHERNET, [in_udp(GOOD, 53, 40000)])
    assert "weftnet" not in fields(path, ["frame.protocols"])[0]["frame.protocols"][0]
    row = fields(path, ["frame.protocols", "wefttest.text"], "-d", "udp.port==53,weftnet")[0]
    assert ":udp:weftnet:ip:wefttest" in row["frame.protocols"][0] and row["wefttest.text"] == ["good"]


# ---- IP protocol 0 shared with IPv6 hop-by-hop options ------------------------------------------

HOP_BY_HOP_MLD = ip6(0, bytes([58, 0, 5, 2, 0, 0, 1, 0]) + bytes([143, 0, 0, 0, 0, 0, 0, 0]))


def test_protocol_zero_is_ours_only_after_an_ipv4_header(tmp_path):
    frames = [
        ip("10.9.0.1", "10.9.0.2", b"plain", proto=0),                      # IPv4: a test message
        HOP_BY_HOP_MLD,                                                     # IPv6: hop-by-hop options
        ip("10.9.0.1", "10.9.0.2", HOP_BY_HOP_MLD, proto=41),               # IPv6 in IPv4: hop-by-hop
        ip6(4, ip("10.9.0.1", "10.9.0.2", b"inside v6", proto=0)),          # IPv4 in IPv6: a test message
    ]
    path = write_pcap(tmp_path / "proto0.pcap", LINKTYPE_RAW, frames)
    names = ["frame.protocols", "wefttest.text", "ipv6.hopopts.nxt"]
    rows = fields(path, names)
    assert [r["wefttest.text"] for r in rows] == [["plain"], [], [], ["inside v6"]]
    assert [r["ipv6.hopopts.nxt"] for r in rows] == [[], ["58"], ["58"], []]
    assert "icmpv6" in rows[1]["frame.protocols"][0] and "icmpv6" in rows[2]["frame.protocols"][0]

    off = fields(path, names, "-o", "wefttest.ipv4_proto0:FALSE")
    assert [r["wefttest.text"] for r in off] == [[], [], [], []]
    assert "ipv6.hopopts" in off[0]["frame.protocols"][0]


# ---- never an error on bad input ----------------------------------------------------------------

def test_random_messages_never_break_the_dissector(tmp_path):
    rng = random.Random(20240610)
    cases = {LINKTYPE_IPV4: ([], []), LINKTYPE_ETHERNET: ([], [])}  # frames, the dissector expected
    for i in range(400):
        n = rng.choice([0, 1, 2, 3, 4, 5, 12, 16, 17, 28, 40, 64, rng.randrange(0, 200)])
        payload = bytes(rng.randrange(256) for _ in range(n))
        if n >= 4 and rng.random() < 0.5:  # a plausible header with a count near the truth
            count = ((n - 4) // 12 + rng.choice([-1, 0, 0, 1])) & 0xFFFF
            payload = struct.pack("!HH", rng.choice([1, 2, 3]), count) + payload[4:]
        proto = rng.choice([0, 200])
        packet = ip("10.9.0.1", "10.9.0.2", payload, proto=proto)
        frames, expected = cases[LINKTYPE_ETHERNET if i % 2 else LINKTYPE_IPV4]
        frames.append(in_udp(packet, 40000 + i % 50, 41000) if i % 2 else packet)
        # The IPv4 dissector hands on no empty payload.
        expected.append(("wefttest" if proto == 0 else "weftrip") if n else "ip")
    for linktype, (frames, expected) in cases.items():
        path = write_pcap(tmp_path / f"random-{linktype}.pcap", linktype, frames)
        tree = tshark(path, "-V")
        assert "Lua Error" not in tree and "Dissector error" not in tree and "Dissector bug" not in tree
        rows = fields(path, ["frame.protocols"])
        assert [r["frame.protocols"][0].rsplit(":", 1)[-1] for r in rows] == expected


# ---- a real capture on the loopback interface ---------------------------------------------------

def our_expert_fields():
    """The filter names of every kind of expert information the dissector adds."""
    with open(DISSECTOR, encoding="utf-8") as f:
        names = re.findall(r'ProtoExpert\.new\("([\w.]+)"', f.read())
    assert names
    return names


def claimed_udp_ports():
    """UDP ports that a built-in dissector claims; they see a datagram before any heuristic."""
    out = subprocess.run([TSHARK, "-G", "decodes"], capture_output=True, timeout=TSHARK_TIMEOUT).stdout.decode()
    return {int(cols[1]) for cols in (l.split("\t") for l in out.splitlines())
            if len(cols) >= 2 and cols[0] == "udp.port" and cols[1].isdigit()}


def unclaimed_ports(n):
    """Free ports that no other dissector takes: neither the ranges the harness's finder leaves out
    (such as the traceroute range, marked "Possible traceroute") nor a port registered here."""
    claimed = claimed_udp_ports()
    for _ in range(20):
        ports = free_ports(n)
        if not claimed.intersection(ports):
            return ports
    pytest.fail("no free UDP ports outside those other dissectors claim")


def pcap_udp_payloads(data):
    """The UDP payloads of the Ethernet frames of a pcap byte stream (complete records only)."""
    if len(data) < 24:
        return []
    magic = struct.unpack("<I", data[:4])[0]
    order = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    assert struct.unpack(order + "I", data[20:24])[0] == LINKTYPE_ETHERNET
    out, off = [], 24
    while off + 16 <= len(data):
        caplen = struct.unpack(order + "I", data[off + 8:off + 12])[0]
        frame = data[off + 16:off + 16 + caplen]
        if len(frame) < caplen:
            break
        off += 16 + caplen
        if frame[12:14] == b"\x08\x00" and frame[23] == 17:
            ihl = (frame[14] & 0x0F) * 4
            out.append(frame[14 + ihl + 8:])
    return out


class Capture:
    """dumpcap on lo writing pcap to a pipe, collected as it comes; stopped by its own PID."""

    def __init__(self, ports, seconds):
        if DUMPCAP is None:
            pytest.skip("dumpcap is not installed (Debian package wireshark-common)")
        flt = " or ".join(f"udp port {p}" for p in ports)
        self.proc = subprocess.Popen([DUMPCAP, "-q", "-i", "lo", "-f", flt, "-P", "-a", f"duration:{seconds}",
                                      "-w", "-"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out, self.err = Stream(self.proc.stdout), Stream(self.proc.stderr)
        # dumpcap writes the file header once the device is open and the filter set; without the
        # right to capture it ends with a message instead.
        wait_until(lambda: len(self.out.data) >= 24 or self.proc.poll() is not None,
                   what="dumpcap to start capturing")
        if len(self.out.data) < 24:
            self.proc.wait(timeout=10)
            self.err.thread.join(timeout=10)
            lines = [l.strip() for l in self.err.text().splitlines() if l.strip() and "Capturing on" not in l]
            reason = " ".join(lines[:2])
            pytest.skip(f"cannot capture on lo here: {reason}")

    def payloads(self):
        with self.out.lock:
            data = self.out.data
        return pcap_udp_payloads(data)

    def stop(self, path):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)
        self.out.thread.join(timeout=10)
        with open(path, "wb") as f:
            f.write(self.out.data)
        return str(path)


def test_real_capture_of_two_routers(tmp_path):
    p1, p2, lan1, lan2 = unclaimed_ports(4)
    capture = Capture([p1, p2], seconds=60)
    routers = []
    try:
        # r1 (LAN 10.1.0.0/24) -- 10.0.12.0/24 -- r2 (LAN 10.2.0.0/24)
        configs = {name: f"interface if0 10.0.12.{me}/24 127.0.0.1:{port}\n"
                         f"interface lan0 10.{me}.0.1/24 127.0.0.1:{lan}\n"
                         f"neighbor 10.0.12.{peer} at 127.0.0.1:{peer_port} via if0\nrouting rip\n"
                         f"rip originate prefix 10.{me}.0.0/24\nrip originate prefix 10.0.12.0/24\n"
                         f"rip advertise-to 10.0.12.{peer}\n"
                   for name, me, peer, port, peer_port, lan in (("r1", 1, 2, p1, p2, lan1),
                                                                ("r2", 2, 1, p2, p1, lan2))}
        for name, text in configs.items():
            path = tmp_path / f"{name}.cfg"
            path.write_text(text)
            routers.append(Router(str(path), name=name))
        r1, r2 = routers
        r1.wait_ready()
        r2.wait_ready()
        for r, prefix in ((r1, "10.2.0.0/24"), (r2, "10.1.0.0/24")):
            wait_until(lambda: r.routes().get(prefix, (None, None, None))[2] == 1,
                       what=f"{r.name} to learn {prefix}")
        r1.cmd("send 10.2.0.1 hello over the wire")
        r2.wait_out(r"Received test packet: Src: 10\.0\.12\.1, Dst: 10\.2\.0\.1, TTL:  31, "
                    r"Data:  hello over the wire", since_cmd=False)

        def seen():
            """What the checks below need, read straight from the captured bytes."""
            got = set()
            for payload in capture.payloads():
                if len(payload) < 20:
                    continue
                p = parse_ip(payload)
                if p["proto"] == 0 and p["payload"] == b"hello over the wire":
                    got.add("test")
                elif p["proto"] == 200:
                    command, ents = parse_rip(p["payload"])
                    got.add((p["src"], command))
                    got.update((p["src"], prefix, cost) for cost, prefix in ents)
            return got
        wanted = {"test", ("10.0.12.1", 1), ("10.0.12.2", 1),
                  ("10.0.12.1", "10.1.0.0/24", 0), ("10.0.12.2", "10.2.0.0/24", 0),
                  ("10.0.12.1", "10.2.0.0/24", 16), ("10.0.12.2", "10.1.0.0/24", 16)}
        try:
            wait_until(lambda: wanted <= seen(), timeout=20, interval=0.2, what="the messages checked below")
        except AssertionError as e:
            raise AssertionError(f"{e}; not captured: {wanted - seen()}") from None
    finally:
        for r in routers:
            r.stop()
        path = capture.stop(tmp_path / "lo.pcap")

    rows = fields(path, ["frame.protocols", "udp.srcport", "udp.dstport", "ip.src", "ip.dst", "ip.ttl",
                         "weftrip.command", "weftrip.count", "weftrip.entry.prefix", "weftrip.entry.mask",
                         "weftrip.entry.prefix_len", "weftrip.entry.cost", "weftrip.entry.unreachable",
                         "wefttest.text"])
    assert rows
    # The routers send nothing malformed: no frame carries expert information of ours. (What other
    # dissectors remark on a loopback capture is theirs to say.)
    flagged = fields(path, ["frame.number", "_ws.expert.message"], "-Y", " || ".join(our_expert_fields()))
    assert flagged == [], flagged
    other = {"10.0.12.1": "10.0.12.2", "10.0.12.2": "10.0.12.1"}
    requests, advertised, poisoned, texts = set(), set(), set(), []
    for row in rows:
        # Every datagram on the link is one of our packets, decoded through the heuristic.
        assert ":udp:weftnet:ip:" in row["frame.protocols"][0], row
        assert {int(row["udp.srcport"][0]), int(row["udp.dstport"][0])} == {p1, p2}, row
        src, dst = row["ip.src"][1], row["ip.dst"][1]
        if row["wefttest.text"]:
            texts.append((src, dst, row["ip.ttl"][1], row["wefttest.text"][0]))
            continue
        assert row["frame.protocols"][0].endswith(":weftrip") and dst == other[src], row
        assert int(row["weftrip.count"][0]) == len(row["weftrip.entry.cost"]), row
        if row["weftrip.command"] == ["1"]:
            requests.add(src)
        else:
            assert row["weftrip.command"] == ["2"], row
        for prefix, mask, plen, cost, unreachable in zip(
                row["weftrip.entry.prefix"], row["weftrip.entry.mask"], row["weftrip.entry.prefix_len"],
                row["weftrip.entry.cost"], row["weftrip.entry.unreachable"]):
            assert (mask, plen) == ("255.255.255.0", "24"), row
            assert unreachable == ("1" if cost == "16" else "0"), row
            (poisoned if cost == "16" else advertised).add((src, prefix, int(cost)))
    assert requests == {"10.0.12.1", "10.0.12.2"}
    assert {("10.0.12.1", "10.1.0.0", 0), ("10.0.12.1", "10.0.12.0", 0),
            ("10.0.12.2", "10.2.0.0", 0), ("10.0.12.2", "10.0.12.0", 0)} <= advertised
    # Split horizon with poisoned reverse: each tells the other its own network back at 16.
    assert {("10.0.12.1", "10.2.0.0", 16), ("10.0.12.2", "10.1.0.0", 16)} <= poisoned
    assert texts == [("10.0.12.1", "10.2.0.1", "32", "hello over the wire")]
