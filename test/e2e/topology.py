"""Harness for tests with running routers: free UDP ports on 127.0.0.1, router processes driven
through their standard input with their output collected as it comes, fake neighbors (real UDP
sockets bound at the endpoints a router's config names), and IPv4/RIP packet helpers.

Every wait has a deadline; only the processes started here are stopped, by their own handle.
"""

import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "lab"))
from weftlab import listings, procfs  # noqa: E402
from weftlab.ports import free_block, free_ports  # noqa: E402,F401  (the tests take them from here)

ROUTER = os.environ.get("WEFT_ROUTER", str(Path(__file__).resolve().parents[2] / "build" / "router"))
TIMEOUT = float(os.environ.get("WEFT_E2E_TIMEOUT", "10"))


def free_port_range(n, first=10000, last=16383):
    """The first of n consecutive UDP ports on 127.0.0.1, all free a moment ago, between first and
    last (below the ports weftlab labs take by default and the system's ephemeral ports), for
    generated labs whose ports run on from a base port."""
    return free_block(n, first, last + 1)


def wait_until(pred, timeout=TIMEOUT, interval=0.01, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


class Stream:
    """Collects everything a pipe delivers, on a thread of its own."""

    def __init__(self, pipe):
        self.data = b""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._pump, args=(pipe,), daemon=True)
        self.thread.start()

    def _pump(self, pipe):
        while True:
            chunk = pipe.read1(65536) if hasattr(pipe, "read1") else pipe.read(65536)
            if not chunk:
                return
            with self.lock:
                self.data += chunk

    def text(self):
        with self.lock:
            return self.data.decode(errors="replace")


class Router:
    """One router process started with a config file; send shell lines with cmd()."""

    def __init__(self, config_path, log_level="info", name=None, router_bin=None):
        self.name = name or os.path.basename(config_path)
        self.proc = subprocess.Popen(
            [router_bin or ROUTER, "-config", config_path, "-log-level", log_level],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        )
        self.out = Stream(self.proc.stdout)
        self.err = Stream(self.proc.stderr)
        self.mark = 0  # stdout offset where the output of the latest command starts
        self.sent = 0  # lines sent to the shell

    def cmd(self, line, wait_idle=True):
        """Sends one shell line once the shell waits for it (it has written the prompt for it), so
        that later waits look only at this line's output."""
        if wait_idle:
            wait_until(lambda: self.prompts() >= self.sent + 1, what=f"{self.name} prompt")
        self.mark = len(self.out.data)
        self.sent += 1
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def prompts(self):
        """How many prompts the shell has written: runs of "> " at the start of a line."""
        return sum(len(m) // 2 for m in re.findall(r"(?m)^(?:> )+", self.out.text()))

    def since_cmd(self):
        return self.out.data[self.mark:].decode(errors="replace")

    def wait_out(self, pattern, timeout=TIMEOUT, since_cmd=True):
        """Waits until stdout (since the latest command) matches the regex; returns the match."""
        rx = re.compile(pattern)
        return wait_until(lambda: rx.search(self.since_cmd() if since_cmd else self.out.text()), timeout,
                          what=f"{self.name} stdout ~ {pattern!r}; got {self.since_cmd()!r}")

    def wait_err(self, pattern, timeout=TIMEOUT):
        rx = re.compile(pattern)
        return wait_until(lambda: rx.search(self.err.text()), timeout,
                          what=f"{self.name} stderr ~ {pattern!r}; got {self.err.text()[-3000:]!r}")

    def run(self, line, until, timeout=TIMEOUT):
        """Sends a line and waits for output matching until; returns the output since the line, up
        to the end of the first match (the next prompt may have come in the same read)."""
        self.cmd(line)
        m = self.wait_out(until, timeout)
        return m.string[:m.end()]

    HEADERS = {"li": "Name  Addr/Prefix State\n", "lr": "T       Prefix   Next hop Cost\n",
               "ln": "Iface          VIP          UDPAddr\n"}

    def listing(self, line, timeout=TIMEOUT):
        """Runs li/lr/ln and returns its lines, header first (the next prompt marks its end)."""
        header = self.HEADERS[line.split(" ")[0]]
        self.cmd(line)
        m = self.wait_out(re.escape(header) + r"((?:[^>\n][^\n]*\n)*)> ", timeout)
        return [header[:-1]] + [l for l in m.group(1).split("\n") if l]

    def routes(self):
        """The lr listing as {prefix: (type, next hop, cost)}."""
        return {r.prefix: (r.type, r.next_hop, r.cost)
                for r in listings.parse_lr("\n".join(self.listing("lr")))}

    def wait_ready(self, timeout=TIMEOUT):
        """Waits for the first prompt."""
        wait_until(lambda: "> " in self.out.text(), timeout, what=f"{self.name} prompt")

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=TIMEOUT)
        for p in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                p.close()
            except OSError:
                pass


class Peer:
    """A fake neighbor: a real UDP socket on 127.0.0.1."""

    def __init__(self, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.port = self.sock.getsockname()[1]
        self.endpoint = f"127.0.0.1:{self.port}"

    def send(self, data, port):
        self.sock.sendto(data, ("127.0.0.1", port))

    def recv(self, timeout=TIMEOUT):
        """The next datagram, or None after the timeout."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            return None

    def recv_where(self, pred, timeout=TIMEOUT):
        """The first datagram for which pred(bytes) holds, skipping others; None after timeout."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            d = self.recv(left)
            if d is None:
                return None
            if pred(d):
                return d

    def drain(self):
        self.sock.settimeout(0)
        try:
            while True:
                self.sock.recv(65536)
        except (BlockingIOError, socket.timeout):
            pass

    def close(self):
        self.sock.close()


# ---- IPv4 and RIP wire helpers -----------------------------------------------------------------

def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ip(src, dst, payload=b"", ttl=32, proto=0, total_len=None, options=b"", fix_checksum=True, csum=None):
    """An IPv4 packet (header + payload) as bytes."""
    ihl = (20 + len(options)) // 4
    tl = total_len if total_len is not None else 20 + len(options) + len(payload)
    hdr = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, tl & 0xFFFF, 0, 0, ttl, proto, 0,
                      socket.inet_aton(src), socket.inet_aton(dst)) + options
    c = csum if csum is not None else (checksum(hdr) if fix_checksum else 0)
    hdr = hdr[:10] + struct.pack("!H", c) + hdr[12:]
    return hdr + payload


def parse_ip(data):
    """(src, dst, ttl, proto, payload, header_ok) of an IPv4 packet."""
    ihl = (data[0] & 0x0F) * 4
    tl = struct.unpack("!H", data[2:4])[0]
    return dict(src=socket.inet_ntoa(data[12:16]), dst=socket.inet_ntoa(data[16:20]), ttl=data[8],
                proto=data[9], payload=data[ihl:tl], ok=checksum(data[:ihl]) == 0, total_len=tl)


def rip(command, entries=()):
    """A RIP message: entries are (cost, 'a.b.c.d', prefix_len)."""
    out = struct.pack("!HH", command, len(entries))
    for cost, addr, plen in entries:
        mask = (0xFFFFFFFF << (32 - plen)) & 0xFFFFFFFF if plen else 0
        out += struct.pack("!I4sI", cost, socket.inet_aton(addr), mask)
    return out


def parse_rip(payload):
    """(command, [(cost, 'a.b.c.d/len')]) of a RIP message."""
    command, count = struct.unpack("!HH", payload[:4])
    entries = []
    for i in range(count):
        cost, addr, mask = struct.unpack("!I4sI", payload[4 + 12 * i:16 + 12 * i])
        entries.append((cost, f"{socket.inet_ntoa(addr)}/{bin(mask).count('1')}"))
    return command, entries


# ---- process and socket statistics, for load, leak and fault tests ----------------------------

# The /proc readers the tests use, under the names they know.
proc_status = procfs.status      # numeric fields of /proc/PID/status; signal masks as integers
fd_count = procfs.open_fds       # open file descriptors
cpu_seconds = procfs.cpu_seconds  # user plus system CPU time, seconds


def udp_drops(port):
    """Datagrams the kernel dropped at the receive buffer of the UDP socket bound to
    127.0.0.1:port (0 when there is no such socket)."""
    # The address column is the in-memory word printed in hex, so its byte order is the host's.
    want = f"{int.from_bytes(socket.inet_aton('127.0.0.1'), sys.byteorder):08X}:{port:04X}"
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            cols = line.split()
            if cols[1] == want:
                return int(cols[-1])
    return 0
