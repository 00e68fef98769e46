"""Hosts on a running lab's LANs, and the prober that sends test messages between them.

A lab generated with hosts (gen.py) has, on every LAN, a host at the LAN's second address with a
UDP port of its own; its router declares it as a neighbor on the LAN's interface. The socket of
that port belongs to the prober: what it sends from there reaches the router as datagrams from
its neighbor, and what the routers forward to the host's address arrives there.

A probe is a test message as a router's own `send` builds it: a 20-byte IPv4 header (version 4,
no options, ID 0, no flags, TTL 32, protocol 0, the header checksum) from the sending host's
address to the receiving host's address, and a payload of text:

    wlp NONCE PAIR SEQUENCE          e.g. "wlp 1f2e3d4c 0007 000000042" (fixed width)

NONCE tells this run's probes from anything else. Every router on the way lowers the TTL by one,
the sending host's own router too, so a probe that crossed N links between routers arrives with
TTL 31 - N: hops() gives N, the count `check` gives for the same two routers.

One thread serves every host: non-blocking sockets under one selector, probes sent on a fixed
schedule (pair k at its own phase within every interval) in batches of those due, and every
arrival read until the sockets are empty.

A prober may be one machine's share of the probes (local: the hosts whose LANs are on this
machine's loopback): it sends only the pairs whose sending host is local and records the
arrivals at local hosts, also of pairs sent from elsewhere. The same pairs, rate and seed give
every share the same schedule and pair numbers, so that the shares merge into the whole.
"""

from __future__ import annotations

import math
import os
import random
import selectors
import socket
import struct
import threading
import time
from array import array
from dataclasses import dataclass, field

from .manifest import Manifest

SEND_TTL = 32
PROTOCOL = 0
HEADER = struct.Struct("!BBHHHBBH4s4s")
HEADER_LEN = 20
MAGIC = b"wlp "
PAIR_DIGITS, SEQ_DIGITS = 4, 9
MAX_PAIRS = 10 ** PAIR_DIGITS
MAX_SEQ = 10 ** SEQ_DIGITS
PAYLOAD_LEN = len(MAGIC) + 8 + 1 + PAIR_DIGITS + 1 + SEQ_DIGITS
SLACK = 0.001        # probes due within this much are sent in the same batch
IDLE = 0.05          # the longest wait for arrivals between two looks at the schedule
# Above this many probes a second the thread wakes every TICK seconds and reads whatever arrived,
# rather than on every arrival: fewer wake-ups for times still good to a few milliseconds.
BUSY_RATE = 400.0
TICK = 0.002
RECV_BUFFER = 1 << 20


_WORDS20 = struct.Struct("!10H")


def checksum(data: bytes) -> int:
    """The one's-complement sum of 16-bit words (an odd last byte as the high byte), complemented."""
    if len(data) == HEADER_LEN:
        total = sum(_WORDS20.unpack(data))
    else:
        if len(data) % 2:
            data += b"\0"
        total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def header(src: str, dst: str, payload_len: int, ttl: int = SEND_TTL, protocol: int = PROTOCOL) -> bytes:
    """The IPv4 header of a packet from src to dst, its checksum filled in."""
    s, d = socket.inet_aton(src), socket.inet_aton(dst)
    bare = HEADER.pack(0x45, 0, HEADER_LEN + payload_len, 0, 0, ttl, protocol, 0, s, d)
    return bare[:10] + struct.pack("!H", checksum(bare)) + bare[12:]


def build(src: str, dst: str, payload: bytes, ttl: int = SEND_TTL) -> bytes:
    """A whole test message: header and payload."""
    return header(src, dst, len(payload), ttl) + payload


@dataclass(frozen=True)
class Packet:
    src: str
    dst: str
    ttl: int
    protocol: int
    payload: bytes


def parse(data: bytes) -> Packet | None:
    """The packet in a datagram, or None unless it is IPv4 with a 20-byte or longer header that
    fits, a correct header checksum and a total length the datagram holds."""
    if len(data) < HEADER_LEN or data[0] >> 4 != 4:
        return None
    ihl = (data[0] & 0x0F) * 4
    total = int.from_bytes(data[2:4], "big")
    if ihl < HEADER_LEN or len(data) < ihl or total < ihl or total > len(data):
        return None
    if checksum(data[:ihl]) != 0:
        return None
    return Packet(socket.inet_ntoa(data[12:16]), socket.inet_ntoa(data[16:20]), data[8], data[9],
                  bytes(data[ihl:total]))


def payload(nonce: bytes, pair: int, seq: int) -> bytes:
    return MAGIC + nonce + b" %0*d %0*d" % (PAIR_DIGITS, pair, SEQ_DIGITS, seq)


def parse_payload(data: bytes, nonce: bytes) -> tuple[int, int] | None:
    """(pair, sequence) of one of this run's probes, or None."""
    head = MAGIC + nonce + b" "
    if len(data) != PAYLOAD_LEN or not data.startswith(head):
        return None
    rest = data[len(head):]
    p, sep, s = rest[:PAIR_DIGITS], rest[PAIR_DIGITS:PAIR_DIGITS + 1], rest[PAIR_DIGITS + 1:]
    if sep != b" " or not (p.isdigit() and s.isdigit()):
        return None
    return int(p), int(s)


def hops(ttl: int) -> int:
    """Links crossed between routers by a probe that arrives at its host with this TTL (the
    sending host's router lowers it too, as the far router does on local delivery for check)."""
    return SEND_TTL - 1 - ttl


@dataclass
class Host:
    """A LAN's host: its address and UDP endpoint, and its router's interface endpoint."""
    router: str
    address: str
    port: int
    router_endpoint: tuple[str, int]


def lab_hosts(manifest: Manifest) -> dict[str, Host]:
    """Router -> the host of its first LAN, for the routers that have one."""
    out = {}
    for r in manifest.routers:
        for i in r.lans:
            if i.host:
                host, port = i.endpoint.rsplit(":", 1)
                out[r.name] = Host(r.name, i.host.address, i.host.port, (host, int(port)))
                break
    return out


@dataclass
class Flow:
    """The probes of one pair, indexed by sequence number: when each was sent and arrived (NaN:
    not arrived), and the TTL it arrived with (-1: not arrived). A flow sent from another machine
    (remote) has no send times here; its arrival arrays grow as its probes arrive."""
    index: int
    src: Host
    dst: Host
    phase: float
    sent: array = field(default_factory=lambda: array("d"))
    received: array = field(default_factory=lambda: array("d"))
    ttl: array = field(default_factory=lambda: array("h"))
    late: int = 0        # arrivals of a sequence number already seen (duplicates)
    remote: bool = False


class Prober:
    """Sends probes for every pair at rate per second and records what arrives, on a thread of
    its own. Times are time.monotonic() values."""

    def __init__(self, hosts: dict[str, Host], pairs: list[tuple[str, str]], rate: float, seed: int,
                 nonce: bytes | None = None, local: set[str] | None = None) -> None:
        if len(pairs) > MAX_PAIRS:
            raise ValueError(f"at most {MAX_PAIRS} pairs")
        self.hosts = hosts
        self.rate = rate
        self.interval = 1.0 / rate
        self.nonce = nonce or os.urandom(4).hex().encode()
        self.local = local     # None: every host is here
        rng = random.Random(seed)
        self.flows = [Flow(k, hosts[a], hosts[b], rng.random() * self.interval, remote=not self.is_local(a))
                      for k, (a, b) in enumerate(pairs)]
        # The schedule within one interval, of the pairs sent from here.
        self.order = sorted((f for f in self.flows if not f.remote), key=lambda f: f.phase)
        self.cycles = MAX_SEQ    # sequence numbers a pair may have (start() bounds it by the duration)
        self.socks: dict[str, socket.socket] = {}
        self.send_errors = 0
        self.strangers = 0   # datagrams that were not this run's probes from the host's router
        self.cpu_seconds = 0.0
        self.t0 = 0.0
        self.stop_at = 0.0
        self.drain_until = 0.0
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self.error: BaseException | None = None

    def is_local(self, router: str) -> bool:
        return self.local is None or router in self.local

    # Sockets ----------------------------------------------------------------------------------
    def bind(self) -> None:
        """Binds every local host's socket; OSError names the port that could not be had."""
        names = {f.src.router for f in self.flows} | {f.dst.router for f in self.flows}
        for name in sorted(n for n in names if self.is_local(n)):
            h = self.hosts[name]
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECV_BUFFER)
                s.bind(("127.0.0.1", h.port))
            except OSError as e:
                s.close()
                self.close()
                raise OSError(e.errno, f"the host of {name}'s LAN cannot have UDP port {h.port}: "
                                       f"{e.strerror or e}") from None
            s.setblocking(False)
            self.socks[name] = s

    def close(self) -> None:
        for s in self.socks.values():
            s.close()
        self.socks.clear()

    # Running ----------------------------------------------------------------------------------
    def start(self, t0: float, duration: float, grace: float) -> None:
        """Sends from t0 until t0 + duration, reads arrivals until grace seconds later."""
        self.t0, self.stop_at, self.drain_until = t0, t0 + duration, t0 + duration + grace
        self.cycles = min(MAX_SEQ, math.ceil(duration * self.rate) + 1)
        self._thread = threading.Thread(target=self._run, name="prober", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()

    @property
    def started(self) -> bool:
        return self._thread is not None

    @property
    def alive(self) -> bool:
        return self._thread is not None and self._thread.is_alive()

    def join(self, timeout: float | None = None) -> None:
        if self._thread is not None:
            self._thread.join(timeout)

    def _run(self) -> None:
        cpu0 = time.thread_time()
        try:
            self._loop()
        except BaseException as e:  # reported by the caller; the thread must not die silently
            self.error = e
        finally:
            self.cpu_seconds = time.thread_time() - cpu0

    def _loop(self) -> None:
        sel = selectors.DefaultSelector()
        for name, s in self.socks.items():
            sel.register(s, selectors.EVENT_READ, name)
        # Per pair in schedule order: the flow, its phase, the sending socket, where it sends, and
        # the packet's bytes up to the sequence number (header and payload prefix never change).
        packets = [(f, f.phase, self.socks[f.src.router], f.src.router_endpoint,
                    header(f.src.address, f.dst.address, PAYLOAD_LEN) + MAGIC + self.nonce
                    + b" %0*d " % (PAIR_DIGITS, f.index)) for f in self.order]
        n = len(packets)
        mono = time.monotonic
        interval, t0, stop_at = self.interval, self.t0, self.stop_at
        busy = n * self.rate > BUSY_RATE
        seq_format = b"%0" + str(SEQ_DIGITS).encode() + b"d"
        nan = math.nan
        i = 0
        try:
            # Bounded by drain_until (and stop()).
            while not self._stop.is_set():
                now = mono()
                if now >= self.drain_until:
                    break
                wait = IDLE
                if n and now < stop_at:
                    limit = now + SLACK
                    while True:
                        cycle, j = divmod(i, n)
                        flow, phase, sock, endpoint, head = packets[j]
                        due = t0 + cycle * interval + phase
                        if due > limit:
                            wait = min(IDLE, due - now - SLACK / 2)
                            break
                        if due >= stop_at or cycle >= MAX_SEQ:
                            wait = min(IDLE, stop_at - now)
                            break
                        try:
                            sock.sendto(head + seq_format % cycle, endpoint)
                        except OSError:
                            self.send_errors += 1  # recorded as sent: it is lost all the same
                        flow.sent.append(now)
                        flow.received.append(nan)
                        flow.ttl.append(-1)
                        i += 1
                else:
                    wait = min(IDLE, max(0.0, self.drain_until - now))
                if busy:
                    for key, _ in sel.select(0):
                        self._drain(key.data, key.fileobj)
                    time.sleep(max(0.0, min(wait, TICK)))
                else:
                    for key, _ in sel.select(max(0.0, wait)):
                        self._drain(key.data, key.fileobj)
        finally:
            sel.close()

    def _drain(self, name: str, sock: socket.socket) -> None:
        """Reads every datagram waiting at one host."""
        host = self.hosts[name]
        want_from = host.router_endpoint
        head = MAGIC + self.nonce + b" "
        dst = socket.inet_aton(host.address)
        pair_at = HEADER_LEN + len(head)
        seq_at = pair_at + PAIR_DIGITS + 1
        now = time.monotonic()
        flows = self.flows
        nan = math.nan
        while True:
            try:
                data, sender = sock.recvfrom(2048)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            # The fast path for this run's probes; anything odd gets the full parse.
            if sender != want_from or len(data) != HEADER_LEN + PAYLOAD_LEN or data[16:20] != dst \
                    or data[9] != PROTOCOL or data[0] != 0x45 or checksum(data[:HEADER_LEN]) != 0 \
                    or not data.startswith(head, HEADER_LEN):
                self.strangers += 1
                continue
            try:
                k = int(data[pair_at:pair_at + PAIR_DIGITS])
                seq = int(data[seq_at:])
            except ValueError:
                k = -1
            if not 0 <= k < len(flows):
                self.strangers += 1
                continue
            flow = flows[k]
            if flow.dst is not host:
                self.strangers += 1
                continue
            if seq >= len(flow.received):
                # Sent from elsewhere: room for it, up to the run's count; else not ours.
                if not flow.remote or seq >= self.cycles:
                    self.strangers += 1
                    continue
                more = seq + 1 - len(flow.received)
                flow.received.extend(array("d", [nan]) * more)
                flow.ttl.extend(array("h", [-1]) * more)
            if not math.isnan(flow.received[seq]):
                flow.late += 1
                continue
            flow.received[seq] = now
            flow.ttl[seq] = data[8]
