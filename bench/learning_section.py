"""Benchmark section "learning": what a large table costs a router, measured from outside.

One real router in RIP mode with one interface and one RIP neighbor. The neighbor is a UDP socket
of this driver bound at the endpoint the router's configuration names, so its datagrams pass the
router's sender check. It sends N routes (11.0.0.0/24, 11.0.1.0/24, ... one /24 each) in responses
of 123 entries, the most one datagram carries, keeping a bounded number of routes in flight: a
route counts as learned when it comes back in a triggered update (poisoned, since the neighbor
taught it), so the router's receive buffer never overflows and nothing is lost. Measured per N:

  - the router's CPU time (every thread, user and system) from the first response sent until the
    last route came back; /proc/PID/task/*/schedstat gives it in nanoseconds, /proc/PID/stat in
    clock ticks (too coarse below 10,000 routes; reported beside it at the largest N);
  - the router's peak resident memory (VmHWM) after learning, after its next periodic update and
    after an `lr` listing, beside that of the idle router;
  - the CPU time of the next periodic update (the whole table to the neighbor, every 5 s), from
    the end of learning until every entry of that update has arrived: the router does nothing else
    meanwhile;
  - `lr`: from writing the command to the router's standard input until the last row of the
    listing has been read, and the router's CPU time meanwhile.

Learning starts right after the router's first update and ends long before its next one (at 5 s)
and before any learned route could expire (at 12 s); a run that overlapped a periodic update all
the same is counted and flagged.

Every process is started through the harness's Bench object and stopped by its own handle; every
wait has a deadline and every loop a bounded count. All traffic stays on 127.0.0.1.
"""

import os
import select
import socket
import struct
import time

import harness
from harness import fmt_range, free_ports, log, procfs, summary, verdict_at_most

NAME = "learning"

# (routes, runs): the small tables take a few milliseconds of CPU, so they get more runs against
# the noise of a shared machine.
FULL = {"sizes": [(1_000, 7), (10_000, 5), (30_000, 3), (100_000, 3)]}
SMOKE = {"sizes": [(1_000, 1), (3_000, 1)]}

ROUTER_VIP = "10.0.0.1"
NEIGHBOR_VIP = "10.0.0.2"
OWN_NETWORK = (0x0A000000, 0xFFFFFF00)  # 10.0.0.0/24 as (address, mask)
ROUTE_BASE = 0x0B000000                 # route i is (11.0.0.0 + 256 i)/24
MASK_24 = 0xFFFFFF00
RIP_PROTOCOL = 200
RIP_RESPONSE = 2
ENTRIES_PER_MESSAGE = 123
IN_FLIGHT_ROUTES = 32 * ENTRIES_PER_MESSAGE  # routes sent but not yet seen back
ROUTE_COST = 1                               # advertised; the router stores 2
LEARN_TIMEOUT = 60.0                         # seconds, for the largest table on a busy machine
UPDATE_TIMEOUT = 8.0                         # the next periodic update is at most 5 s away
LR_TIMEOUT = 30.0
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)


def _checksum(header):
    total = sum(struct.unpack(f">{len(header) // 2}H", header))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def _ip_packet(src, dst, payload):
    header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0, 0, 16, RIP_PROTOCOL, 0,
                         socket.inet_aton(src), socket.inet_aton(dst))
    header = header[:10] + struct.pack(">H", _checksum(header)) + header[12:]
    return header + payload


def _responses(n):
    """The datagrams that teach routes 0..n-1, 123 to a message, each with the number of routes
    it carries."""
    out = []
    for first in range(0, n, ENTRIES_PER_MESSAGE):
        count = min(ENTRIES_PER_MESSAGE, n - first)
        body = bytearray(struct.pack(">HH", RIP_RESPONSE, count))
        for i in range(first, first + count):
            body += struct.pack(">III", ROUTE_COST, ROUTE_BASE + (i << 8), MASK_24)
        out.append((_ip_packet(NEIGHBOR_VIP, ROUTER_VIP, bytes(body)), count))
    return out


class _Neighbor:
    """The fake RIP neighbor: sends responses to the router and reads what it sends back."""

    def __init__(self, port, router_port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for opt in (SO_RCVBUFFORCE, socket.SO_RCVBUF):
            try:
                self.sock.setsockopt(socket.SOL_SOCKET, opt, 32 << 20)
                break
            except OSError:
                continue
        self.sock.bind(("127.0.0.1", port))
        self.sock.setblocking(False)
        self.router = ("127.0.0.1", router_port)

    def close(self):
        self.sock.close()

    def send(self, datagram):
        # A full send buffer only delays us: wait until the socket takes it (bounded).
        deadline = time.monotonic() + 5.0
        while True:
            try:
                self.sock.sendto(datagram, self.router)
                return
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise RuntimeError("learning: the neighbor socket stayed full for 5 s")
                select.select([], [self.sock], [], 0.1)

    def receive(self, timeout):
        """Every RIP response waiting now (or within timeout), as lists of (cost, address, mask)."""
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return []
        out = []
        for _ in range(4096):  # bounded: what is queued now
            try:
                d = self.sock.recv(2048)
            except BlockingIOError:
                break
            if len(d) < 24 or d[9] != RIP_PROTOCOL:
                continue
            ihl = (d[0] & 0x0F) * 4
            command, count = struct.unpack_from(">HH", d, ihl)
            if command != RIP_RESPONSE:
                continue
            count = min(count, (len(d) - ihl - 4) // 12)
            out.append(list(struct.iter_unpack(">III", d[ihl + 4:ihl + 4 + 12 * count])))
        return out


def _is_full_update(entries):
    """A periodic update (or a reply to a request) carries our own network at cost 0; a triggered
    update never does."""
    return any(cost == 0 and (a, m) == OWN_NETWORK for cost, a, m in entries)


def _one_run(b, n, datagrams):
    router_port, neighbor_port = free_ports(2)
    nb = _Neighbor(neighbor_port, router_port)
    router = None
    try:
        router = b.start_router(f"learning-{n}", f"interface if0 {ROUTER_VIP}/24 127.0.0.1:{router_port}\n"
                                f"neighbor {NEIGHBOR_VIP} at 127.0.0.1:{neighbor_port} via if0\n"
                                "routing rip\n"
                                f"rip advertise-to {NEIGHBOR_VIP}\n")
        pid = router.pid
        # The first update (right after the router's request) opens a 5 s window without one.
        deadline = time.monotonic() + 10.0
        while not any(_is_full_update(m) for m in nb.receive(0.2)):
            if time.monotonic() > deadline:
                raise RuntimeError("learning: no first update from the router within 10 s")
        idle_hwm = procfs.status(pid)["VmHWM"]

        # Learning.
        seen = bytearray(n)
        learned = 0
        overlapped = 0
        cpu0, ticks0, t0 = procfs.run_time_ns(pid), procfs.cpu_seconds(pid), time.monotonic()
        sent_routes = 0
        it = iter(datagrams)
        pending = next(it, None)
        deadline = t0 + LEARN_TIMEOUT
        while learned < n:
            while pending is not None and sent_routes - learned < IN_FLIGHT_ROUTES:
                nb.send(pending[0])
                sent_routes += pending[1]
                pending = next(it, None)
            if time.monotonic() > deadline:
                raise RuntimeError(f"learning: {learned} of {n} routes came back within {LEARN_TIMEOUT} s")
            for msg in nb.receive(0.5):
                if _is_full_update(msg):
                    overlapped = 1
                for _cost, a, m in msg:
                    i = (a - ROUTE_BASE) >> 8
                    if m == MASK_24 and 0 <= i < n and not seen[i] and (a & 0xFF) == 0:
                        seen[i] = 1
                        learned += 1
        t1 = time.monotonic()
        cpu1, ticks1 = procfs.run_time_ns(pid), procfs.cpu_seconds(pid)
        learn_hwm = procfs.status(pid)["VmHWM"]

        # The next periodic update: every entry of the table, own network included.
        want = n + 1
        got, marker = 0, False
        deadline = time.monotonic() + UPDATE_TIMEOUT
        while not (marker and got >= want):
            if time.monotonic() > deadline:
                raise RuntimeError(f"learning: periodic update incomplete ({got} of {want} entries) "
                                   f"within {UPDATE_TIMEOUT} s")
            for msg in nb.receive(0.5):
                marker = marker or _is_full_update(msg)
                got += len(msg)
        cpu2 = procfs.run_time_ns(pid)
        update_hwm = procfs.status(pid)["VmHWM"]

        # lr: every row read back.
        rows_wanted = n + 1
        fd = router.stdout.fileno()
        buf = bytearray()
        lr_cpu0, lr_t0 = procfs.run_time_ns(pid), time.monotonic()
        router.stdin.write(b"lr\n")
        router.stdin.flush()
        deadline = lr_t0 + LR_TIMEOUT
        start, rows, counted = -1, 0, 0
        while True:
            if time.monotonic() > deadline:
                raise RuntimeError(f"learning: `lr` of {n} routes incomplete after {LR_TIMEOUT} s")
            ready, _, _ = select.select([fd], [], [], 0.5)
            if ready:
                chunk = os.read(fd, 1 << 20)
                if not chunk:
                    raise RuntimeError("learning: the router ended during `lr`")
                buf += chunk
            if start < 0:
                start = buf.find(harness.LR_HEADER)
                counted = start + len(harness.LR_HEADER)
            if start >= 0:
                rows += buf.count(b"\n", counted)  # only what arrived since the last count
                counted = len(buf)
                if rows >= rows_wanted:
                    break
        lr_t1 = time.monotonic()
        lr_cpu1 = procfs.run_time_ns(pid)
        lr_hwm = procfs.status(pid)["VmHWM"]
        return {
            "routes": n, "learn_cpu_ms": (cpu1 - cpu0) / 1e6, "learn_cpu_ticks_ms": (ticks1 - ticks0) * 1000,
            "learn_wall_ms": (t1 - t0) * 1000, "overlapped_updates": overlapped,
            "update_cpu_ms": (cpu2 - cpu1) / 1e6, "lr_ms": (lr_t1 - lr_t0) * 1000,
            "lr_cpu_ms": (lr_cpu1 - lr_cpu0) / 1e6, "lr_bytes": len(buf) - start,
            "idle_hwm_kib": idle_hwm, "learn_hwm_kib": learn_hwm, "update_hwm_kib": update_hwm,
            "lr_hwm_kib": lr_hwm,
        }
    finally:
        nb.close()
        if router is not None:
            b.procs.stop(router)


def run(b):
    prof = b.profile(FULL, SMOKE)
    res = {"entries_per_message": ENTRIES_PER_MESSAGE, "sizes": []}
    for n, count in prof["sizes"]:
        datagrams = _responses(n)
        runs = []
        for k in range(count):
            r = _one_run(b, n, datagrams)
            runs.append(r)
            log(f"  learning {n:,} routes, run {k + 1}/{count}: {r['learn_cpu_ms']:.1f} ms CPU "
                f"({r['learn_cpu_ms'] * 1000 / n:.2f} µs/route), update {r['update_cpu_ms']:.1f} ms, "
                f"lr {r['lr_ms']:.0f} ms, VmHWM {r['lr_hwm_kib']:,} KiB")
        row = {"routes": n, "runs": runs}
        for key in ("learn_cpu_ms", "learn_cpu_ticks_ms", "learn_wall_ms", "update_cpu_ms", "lr_ms", "lr_cpu_ms",
                    "idle_hwm_kib", "learn_hwm_kib", "update_hwm_kib", "lr_hwm_kib"):
            row[key] = summary([r[key] for r in runs])
        row["learn_us_per_route"] = summary([r["learn_cpu_ms"] * 1000 / n for r in runs])
        # Peak of the whole process over the learning and the update, per learned route; and what
        # the routes added to the idle router's peak.
        row["bytes_per_route"] = summary([r["update_hwm_kib"] * 1024 / n for r in runs])
        row["added_bytes_per_route"] = summary([(r["update_hwm_kib"] - r["idle_hwm_kib"]) * 1024 / n
                                                 for r in runs])
        row["lr_bytes_per_route"] = summary([r["lr_hwm_kib"] * 1024 / n for r in runs])
        row["overlapped_runs"] = sum(r["overlapped_updates"] for r in runs)
        res["sizes"].append(row)
    b.results[NAME] = res


def target_rows(b):
    """(target, measured, verdict) rows for the driver's target table."""
    lr = b.results.get(NAME)
    if not lr or not lr.get("sizes"):
        return []
    rows = []
    sizes = lr["sizes"]
    per = [(s["routes"], s["learn_us_per_route"]["median"]) for s in sizes if s["learn_us_per_route"]]
    if len(per) >= 2:
        lo, hi = min(v for _, v in per), max(v for _, v in per)
        rows.append((f"Learning: CPU per route flat within 2x from {per[0][0]:,} to {per[-1][0]:,} routes",
                     ", ".join(f"{n:,}: {v:.2f} µs" for n, v in per) + f" (max/min {hi / lo:.2f}x)",
                     verdict_at_most(hi / lo, 2.0)))
    big = max(sizes, key=lambda s: s["routes"])
    if big["routes"] >= 100_000:
        rows.append(("Learning: 100,000 routes from one neighbor in <= 0.3 s of router CPU",
                     f"{fmt_range(big['learn_cpu_ms'], digits=0)} ms", verdict_at_most(big["learn_cpu_ms"]["median"], 300)))
        rows.append(("Learning: periodic update of a 100,000-route table <= 50 ms CPU",
                     f"{fmt_range(big['update_cpu_ms'], digits=1)} ms", verdict_at_most(big["update_cpu_ms"]["median"], 50)))
        rows.append(("Learning: peak memory <= 200 bytes per learned route (whole process, VmHWM, 100,000 routes)",
                     f"{fmt_range(big['bytes_per_route'], digits=0)} B/route", verdict_at_most(big["bytes_per_route"]["median"], 200)))
        rows.append(("`lr` of a 100,000-route table in <= 0.5 s",
                     f"{fmt_range(big['lr_ms'], digits=0)} ms", verdict_at_most(big["lr_ms"]["median"], 500)))
    return rows


def report(b):
    """The section's part of RESULTS.md, as lines."""
    lr = b.results.get(NAME)
    if not lr:
        return []
    L = ["## Learning large tables\n",
         "One router in RIP mode, one interface, one RIP neighbor played by the benchmark: a UDP socket at the "
         f"neighbor's endpoint sends N routes (one /24 each) in responses of {lr['entries_per_message']} entries, "
         f"with at most {IN_FLIGHT_ROUTES:,} routes in flight; a route counts as learned when the router's "
         "triggered update brings it back (poisoned). Router CPU is the time on a CPU of all its threads "
         "(/proc/PID/task/*/schedstat) from the first response sent to the last route back; `/proc/PID/stat` "
         "ticks are shown beside it at the largest N. The periodic update is the router's next 5-second update "
         "of the whole table, timed until every entry arrived. `lr`: from the command written to the last row "
         "read. VmHWM: peak resident memory of the whole process after the learning and the update (per route: "
         "VmHWM divided by N; added: less the idle router's VmHWM), and after `lr`, whose text is built whole "
         "before it is written. Medians (min–max) of " +
         ", ".join(f"{len(s['runs'])} runs at {s['routes']:,}" for s in lr["sizes"]) +
         " routes, each run with a fresh router.\n",
         "| routes | learning CPU, ms | per route, µs | learning wall, ms | periodic update CPU, ms | `lr`, ms | "
         "`lr` CPU, ms | VmHWM idle / learned / after `lr`, KiB | bytes per route (added) |",
         "|---|---|---|---|---|---|---|---|---|"]
    for s in lr["sizes"]:
        L.append(f"| {s['routes']:,} | {fmt_range(s['learn_cpu_ms'])} | {fmt_range(s['learn_us_per_route'], digits=2)} | "
                 f"{fmt_range(s['learn_wall_ms'], digits=0)} | {fmt_range(s['update_cpu_ms'])} | {fmt_range(s['lr_ms'], digits=0)} | "
                 f"{fmt_range(s['lr_cpu_ms'], digits=0)} | {s['idle_hwm_kib']['median']:,.0f} / "
                 f"{s['update_hwm_kib']['median']:,.0f} / {s['lr_hwm_kib']['median']:,.0f} | "
                 f"{s['bytes_per_route']['median']:.0f} ({s['added_bytes_per_route']['median']:.0f}) |")
    L.append("")
    big = max(lr["sizes"], key=lambda s: s["routes"])
    L.append(f"At {big['routes']:,} routes `/proc/PID/stat` gave {fmt_range(big['learn_cpu_ticks_ms'], digits=0)} ms of "
             "learning CPU (10 ms ticks).")
    overlapped = sum(s["overlapped_runs"] for s in lr["sizes"])
    if overlapped:
        L.append(f"{overlapped} learning runs overlapped a periodic update, whose cost they include.")
    L.append("")
    return L
