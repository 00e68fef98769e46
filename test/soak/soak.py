#!/usr/bin/env python3
"""Soak run: a ring of routers in RIP mode carries steady, paced test traffic between fake hosts on
their LANs while links are flapped through the routers' shells (down, a pause, up). Most flaps are
short; some outlast the route lifetime, so routes expire and the ring reroutes around the link and
back. At the end it checks that no router grew in threads, open descriptors or resident memory
since the warm-up, that every router's table is the expected one, and that the traffic of a final
quiet window arrived whole.

    python3 test/soak/soak.py [--minutes M | --seconds S] [--routers N] [--rate R] [--seed N]
                              [--router PATH]

Prints a report and exits with status 1 when a check failed. The end-to-end suite runs a short
variant through run() (test_robustness.py). Every wait has a deadline; only the processes started
here are stopped, by their own handle. All traffic stays on 127.0.0.1.
"""

import argparse
import os
import random
import selectors
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "lab"))

from topology import (Peer, Router, fd_count, free_port_range, ip, parse_ip, proc_status,  # noqa: E402
                      wait_until)
from weftlab import gen, lint, topo  # noqa: E402

INFINITY = 16
ROUTE_LIFETIME = 24  # a route unconfirmed for 12 s is gone at the next 12-s sweep at the latest
HOST_RCVBUF = 4 << 20  # the fake hosts' receive buffers, so that they never drop what they are sent


class Network:
    """The routers of a weftlab topology (spec "ring:6", "line:3", ...) in RIP mode, on free ports.
    Router i (named ri) has the LAN 10.100.i.0/24 on interface lan0 (address .1) with a fake host at
    .2 (a Peer, added to the router's description file as a neighbor); its links are interfaces
    eth0, eth1, ... as weftlab generates them (iface(i, j) names the one towards router j)."""

    def __init__(self, workdir, spec, router_bin=None, log_level="warn"):
        self.workdir, self.router_bin, self.log_level = workdir, router_bin, log_level
        lab = topo.build(spec)
        lab.base_port = free_port_range(lab.port_count())
        configs, self.manifest = gen.generate(lab)
        problems = lint.lint_texts(configs)
        assert not problems, [str(p) for p in problems]
        num = lambda name: int(name[1:])  # noqa: E731
        self.n = len(configs)
        self.edges = [tuple(num(e["router"]) for e in link["ends"]) for link in self.manifest["links"]]
        self.link_prefix = {}
        for (a, b), link in zip(self.edges, self.manifest["links"]):
            self.link_prefix[(a, b)] = self.link_prefix[(b, a)] = link["prefix"]
        self.routers = {}
        self.hosts = {}
        self.lan, self.host_addr, self.lan_port = {}, {}, {}
        self.neighbors = {}  # the link addresses of its neighbors
        self.addresses = {}  # its link addresses
        self.towards = {}    # (i, j): i's interface on its link to j
        self.paths = {}
        for r in self.manifest["routers"]:
            i = num(r["name"])
            lan = next(x for x in r["interfaces"] if x["kind"] == "lan")
            self.lan[i], self.lan_port[i] = lan["prefix"], lan["port"]
            self.host_addr[i] = lan["address"].rsplit(".", 1)[0] + ".2"
            self.neighbors[i] = {nb["address"] for nb in r["neighbors"]}
            self.addresses[i] = {x["address"] for x in r["interfaces"] if x["kind"] == "link"}
            for nb in r["neighbors"]:
                self.towards.setdefault((i, num(nb["router"])), nb["interface"])
            host = Peer()
            host.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, HOST_RCVBUF)
            self.hosts[i] = host
            path = os.path.join(workdir, r["config"])
            with open(path, "w") as f:
                f.write(configs[r["name"]] + f"neighbor {self.host_addr[i]} at {host.endpoint} via {lan['name']}\n")
            self.paths[i] = path

    def iface(self, i, j):
        """Router i's interface on its link to router j."""
        return self.towards[(i, j)]

    def interfaces(self, i):
        """Router i's interfaces as its li listing shows them: [name, address/length]."""
        r = self.manifest["routers"][i - 1]
        return [[x["name"], f"{x['address']}/{x['prefix'].split('/')[1]}"] for x in r["interfaces"]]

    def start(self, i):
        """Starts router i (again) on its config; does not wait for its prompt."""
        self.routers[i] = Router(self.paths[i], log_level=self.log_level, name=f"r{i}", router_bin=self.router_bin)
        return self.routers[i]

    def start_all(self):
        for i in range(1, self.n + 1):
            self.start(i)
        for r in self.routers.values():
            r.wait_ready()

    def restart(self, i):
        """Kills router i (SIGKILL) and starts it again with the same config."""
        self.routers[i].stop()
        return self.start(i)

    def stop(self):
        for r in self.routers.values():
            r.stop()
        for h in self.hosts.values():
            h.close()

    def own(self, i):
        """Router i's own networks."""
        return {self.lan[i]} | {self.link_prefix[(a, b)] for a, b in self.edges if i in (a, b)}

    def all_prefixes(self):
        return set(self.lan.values()) | set(self.link_prefix.values())

    def expected(self, down=()):
        """{router: {prefix: cost}} at convergence, with the edges in down carrying nothing (one of
        their interfaces is down). A link's network stays advertised by both of its routers."""
        down = {frozenset(e) for e in down}
        adj = {i: set() for i in range(1, self.n + 1)}
        for a, b in self.edges:
            if frozenset((a, b)) not in down:
                adj[a].add(b)
                adj[b].add(a)
        want = {}
        for s in adj:
            dist, frontier = {s: 0}, [s]
            while frontier:
                nxt = []
                for u in frontier:
                    for v in adj[u]:
                        if v not in dist:
                            dist[v] = dist[u] + 1
                            nxt.append(v)
                frontier = nxt
            table = {self.lan[t]: hops for t, hops in dist.items()}
            for a, b in self.edges:
                ends = [dist[x] for x in (a, b) if x in dist]
                if ends:
                    table[self.link_prefix[(a, b)]] = min(ends)
            want[s] = table
        return want

    def problems(self, i, want=None):
        """What is wrong with router i's route listing: always-true properties (own networks local
        at cost 0, learned routes through a neighbor at cost 1 to 15, no unknown prefix), and, when
        want is given, any cost that differs from want."""
        out = []
        routes = self.routers[i].routes()
        for prefix, (kind, hop, cost) in routes.items():
            if kind == "L":
                if prefix not in self.own(i) or not hop.startswith("LOCAL:") or cost != 0:
                    out.append(f"r{i}: bad local route {prefix} {hop} {cost}")
            elif kind == "R":
                if prefix not in self.all_prefixes() or prefix in self.own(i):
                    out.append(f"r{i}: unexpected learned prefix {prefix}")
                if hop not in self.neighbors[i] or not 1 <= cost < INFINITY:
                    out.append(f"r{i}: bad learned route {prefix} via {hop} cost {cost}")
            else:
                out.append(f"r{i}: unexpected route type {kind} for {prefix}")
        if want is not None:
            got = {p: cost for p, (_, _, cost) in routes.items()}
            if got != want:
                diff = sorted(set(got.items()) ^ set(want.items()))
                out.append(f"r{i}: table differs from the expected one: {diff}")
        return out

    def converged(self, want):
        return all(not self.problems(i, want[i]) for i in want)

    def usage(self, i):
        """Threads, open descriptors and resident memory (kB) of router i: all of it (rss), the
        anonymous part (heap and stacks, where a leak shows) and the peak (hwm)."""
        pid = self.routers[i].proc.pid
        st = proc_status(pid)
        return {"threads": st["Threads"], "fds": fd_count(pid), "rss": st["VmRSS"], "anon": st["RssAnon"],
                "hwm": st["VmHWM"]}


class Traffic:
    """Paced test messages between LAN hosts: each flow (i, j) sends one message "i>j seq" from host
    i to host j every period, into router i's LAN interface; one thread reads every host socket."""

    def __init__(self, net, flows, rate):
        self.net, self.flows, self.period = net, list(flows), 1.0 / rate
        self.lock = threading.Lock()
        self.sent = {f: 0 for f in self.flows}  # the next sequence number of each flow
        self.got = {f: set() for f in self.flows}
        self.duplicates = 0
        self.stray = 0  # datagrams at a host that are no intact test message of a flow
        self.stop_sending = threading.Event()
        self.stop_reading = threading.Event()
        self.threads = [threading.Thread(target=self._send, daemon=True),
                        threading.Thread(target=self._read, daemon=True)]

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self, linger=1.0):
        """Stops sending, reads what is still on its way for linger seconds, then stops reading."""
        self.stop_sending.set()
        self.threads[0].join(timeout=5)
        time.sleep(linger)
        self.stop_reading.set()
        self.threads[1].join(timeout=5)

    def _send(self):
        due = time.monotonic()
        while not self.stop_sending.is_set():
            for f in self.flows:
                i, j = f
                with self.lock:
                    seq = self.sent[f]
                    self.sent[f] = seq + 1
                packet = ip(self.net.host_addr[i], self.net.host_addr[j], f"{i}>{j} {seq}".encode(), ttl=16)
                try:
                    self.net.hosts[i].sock.sendto(packet, ("127.0.0.1", self.net.lan_port[i]))
                except OSError:
                    pass  # counted as lost; a restarted router's port may be unbound for a moment
            due += self.period
            delay = due - time.monotonic()
            if delay > 0:
                self.stop_sending.wait(delay)
            elif delay < -1:
                due = time.monotonic()  # fell far behind (a loaded machine): no burst to catch up

    def _read(self):
        sel = selectors.DefaultSelector()
        for h in self.net.hosts.values():
            sel.register(h.sock, selectors.EVENT_READ)
        while not self.stop_reading.is_set():
            for key, _ in sel.select(timeout=0.1):
                for _ in range(256):  # bounded burst per socket, then back to select
                    try:
                        data = key.fileobj.recv(65536, socket.MSG_DONTWAIT)
                    except (BlockingIOError, OSError):
                        break
                    self._take(data)
        sel.close()

    def _take(self, data):
        try:
            p = parse_ip(data)
            flow, seq = p["payload"].decode().split(" ")
            i, j = (int(x) for x in flow.split(">"))
            seq = int(seq)
            ok = p["ok"] and p["proto"] == 0 and (i, j) in self.got and p["dst"] == self.net.host_addr[j]
        except (ValueError, IndexError, UnicodeDecodeError, OSError):
            ok = False
        with self.lock:
            if not ok:
                self.stray += 1
            elif seq in self.got[(i, j)]:
                self.duplicates += 1
            else:
                self.got[(i, j)].add(seq)

    def mark(self):
        """The next sequence number of every flow, to delimit a window."""
        with self.lock:
            return dict(self.sent)

    def missing(self, start, end):
        """{flow: [sequence numbers sent in [start, end) that never arrived]} for flows with losses."""
        with self.lock:
            out = {}
            for f in self.flows:
                lost = [s for s in range(start[f], end[f]) if s not in self.got[f]]
                if lost:
                    out[f] = lost
            return out

    def longest_outage(self, start, end):
        """(seconds, flow): the longest run of consecutive lost messages in [start, end) of any flow,
        as time at the sending rate."""
        with self.lock:
            best, worst = 0, None
            for f in self.flows:
                streak = 0
                for s in range(start[f], end[f]):
                    streak = streak + 1 if s not in self.got[f] else 0
                    if streak > best:
                        best, worst = streak, f
            return round(best * self.period, 1), worst

    def totals(self):
        with self.lock:
            return sum(self.sent.values()), sum(len(g) for g in self.got.values())


def default_flows(n):
    """Every host sends to the host of its next router and to the one opposite it on the ring."""
    flows = set()
    for i in range(1, n + 1):
        flows.add((i, i % n + 1))
        flows.add((i, (i - 1 + n // 2) % n + 1))
    return sorted(f for f in flows if f[0] != f[1])


def run(seconds, workdir, router_bin=None, n=6, rate=20.0, seed=None):
    """Runs the soak for about `seconds` (60 at least) on a ring of n routers (3 at least) and
    returns (failures, report): failures is a list of texts, empty when every check passed; a wait
    that timed out (a router that stopped answering, say) is one of them."""
    seconds = max(60.0, seconds)
    seed = seed if seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    started = time.monotonic()
    failures, report = [], {"seed": seed, "routers": n, "seconds": seconds}
    net = Network(workdir, f"ring:{max(3, n)}", router_bin)
    try:
        _soak(seconds, net, rng, rate, started, failures, report)
    except AssertionError as e:  # a wait that ran out of time
        failures.append(str(e))
    finally:
        net.stop()
        report["total s"] = round(time.monotonic() - started, 1)
    return failures, report


def _soak(seconds, net, rng, rate, started, failures, report):
    """The body of run(): adds to failures and report as it goes."""
    n = net.n
    traffic = None
    try:
        net.start_all()
        want = net.expected()
        t = time.monotonic()
        wait_until(lambda: net.converged(want), timeout=30, interval=0.5, what="first convergence")
        report["first convergence s"] = round(time.monotonic() - t, 1)

        traffic = Traffic(net, default_flows(n), rate)
        traffic.start()
        at_start = traffic.mark()
        time.sleep(8 if seconds < 120 else 20)  # warm-up: every task has run, every route is in use
        base = {i: net.usage(i) for i in net.routers}
        mid = base

        # Flapping, until a reserve for the final convergence and the quiet window is left.
        settle = 12.0
        flap_until = started + seconds - settle
        flaps, long_flaps, max_lr = 0, 0, 0.0
        while True:
            left = flap_until - time.monotonic()
            if left < 1.5:
                break
            a, b = rng.choice(net.edges)
            side, other = (a, b) if rng.random() < 0.5 else (b, a)
            # The first flap outlasts the route lifetime whenever there is time for it, so that even
            # a short run sees routes expire, the ring reroute and then come back.
            if left > ROUTE_LIFETIME + 6 and (flaps == 0 or rng.random() < 0.3):
                down_for = rng.uniform(ROUTE_LIFETIME + 1, ROUTE_LIFETIME + 4)
                long_flaps += 1
            else:
                down_for = min(rng.uniform(0.1, 3.0), max(0.1, left - 1))
            r = net.routers[side]
            r.cmd(f"down {net.iface(side, other)}")
            time.sleep(down_for)
            r.cmd(f"up {net.iface(side, other)}")
            flaps += 1
            if time.monotonic() - started < seconds / 2:
                mid = {i: net.usage(i) for i in net.routers}
            # What must hold at every moment, flapping or not.
            dead = [f"r{i}" for i, x in net.routers.items() if not x.alive()]
            if dead:
                failures.append(f"routers died: {dead}")
                return
            probe = rng.randrange(1, n + 1)
            t = time.monotonic()
            failures.extend(net.problems(probe))
            max_lr = max(max_lr, time.monotonic() - t)
            time.sleep(min(rng.uniform(0.5, 3.0), max(0.0, flap_until - time.monotonic())))
        report["flaps"] = flaps
        report["long flaps"] = long_flaps
        report["slowest lr during flapping s"] = round(max_lr, 2)
        sent, got = traffic.totals()
        report["delivered while flapping"] = f"{got}/{sent}"
        report["longest outage of a flow (s, flow)"] = traffic.longest_outage(at_start, traffic.mark())

        # Every link is up again: the ring converges back to its shortest paths.
        t = time.monotonic()
        try:
            wait_until(lambda: net.converged(want), timeout=90, interval=1.0, what="final convergence")
        except AssertionError:
            for i in net.routers:
                failures.extend(net.problems(i, want[i]))
        report["final convergence s"] = round(time.monotonic() - t, 1)

        # A quiet window: everything sent in it arrives.
        first = traffic.mark()
        time.sleep(5)
        last = traffic.mark()
        time.sleep(1.5)
        lost = traffic.missing(first, last)
        report["quiet window messages"] = sum(last[f] - first[f] for f in first)
        if lost:
            failures.append(f"lost in the quiet window: {lost}")

        end = {i: net.usage(i) for i in net.routers}
        report["threads, descriptors"] = {f"r{i}": (end[i]["threads"], end[i]["fds"]) for i in end}
        report["VmRSS kB after warm-up, halfway, at the end"] = {
            f"r{i}": (base[i]["rss"], mid[i]["rss"], end[i]["rss"]) for i in end}
        report["RssAnon kB after warm-up, halfway, at the end"] = {
            f"r{i}": (base[i]["anon"], mid[i]["anon"], end[i]["anon"]) for i in end}
        for i in net.routers:
            b, e = base[i], end[i]
            if e["threads"] != b["threads"]:
                failures.append(f"r{i}: threads {b['threads']} -> {e['threads']}")
            if e["fds"] != b["fds"]:
                failures.append(f"r{i}: open descriptors {b['fds']} -> {e['fds']}")
            # Allocator noise and code paged in on first use stay well within this; a leak per
            # packet, command or flap would not. Under a sanitizer its own memory use (shadow,
            # quarantine of freed blocks) hides the router's, so only threads and descriptors count.
            if os.environ.get("WEFT_SANITIZED", "") not in ("", "0"):
                continue
            if e["rss"] > b["rss"] + max(1024, b["rss"] // 5):
                failures.append(f"r{i}: VmRSS {b['rss']} kB -> {e['rss']} kB")
            if e["anon"] > b["anon"] + 512:
                failures.append(f"r{i}: RssAnon {b['anon']} kB -> {e['anon']} kB")
        if traffic.duplicates or traffic.stray:
            failures.append(f"traffic: {traffic.duplicates} duplicates, {traffic.stray} stray datagrams")
        for i, r in net.routers.items():
            bad = [line for line in r.err.text().splitlines() if " fatal " in line or " error " in line]
            if bad:
                failures.append(f"r{i} logged errors: {bad[:5]}")
            warns = [line for line in r.err.text().splitlines() if " warn " in line]
            if warns:
                report.setdefault("warn lines", {})[f"r{i}"] = (len(warns), warns[:3])
    finally:
        if traffic is not None:
            traffic.stop(linger=0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--minutes", type=float, default=5.0)
    ap.add_argument("--seconds", type=float, help="duration in seconds (overrides --minutes)")
    ap.add_argument("--routers", type=int, default=6)
    ap.add_argument("--rate", type=float, default=20.0, help="messages per second per flow")
    ap.add_argument("--seed", type=int)
    ap.add_argument("--router", default=os.environ.get("WEFT_ROUTER", "build/router"))
    args = ap.parse_args()
    if not os.access(args.router, os.X_OK):
        print(f"router binary not found or not executable: {args.router}", file=sys.stderr)
        return 2
    seconds = args.seconds if args.seconds is not None else args.minutes * 60
    with tempfile.TemporaryDirectory(prefix="weft-soak-") as workdir:
        failures, report = run(seconds, workdir, os.path.abspath(args.router), args.routers, args.rate, args.seed)
    for k, v in report.items():
        print(f"{k}: {v}")
    if failures:
        print("FAILED:")
        for f in failures:
            print(f"  {f}")
        return 1
    print("soak passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
