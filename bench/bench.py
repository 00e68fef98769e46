#!/usr/bin/env python3
"""Benchmark driver: measures the router against baselines and writes the results.

Sections, run in this order (each is a function registered in SECTIONS):
  forwarding  the load generator against direct delivery, a bare relay, a batched relay, one router
              and a chain of three routers; 64 B and 1400 B payloads; closed loop, ping-pong,
              paced and flood; repeated rounds with the configurations interleaved
  callgrind   user-space instructions per forwarded packet: two closed-loop runs of different
              length under callgrind, differenced
  memory      resident memory of an idle router and of one under a flood
  startup     time from process start to the first prompt "> "
  convergence RIP: a line of 8 and a 4x4 grid of routers, the time from their start until every
              `lr` shows every network at its shortest cost, and again after a middle link goes down
  micro       the micro-benchmarks (Google Benchmark), the routing engine's included
  learning    RIP: one neighbor teaches 1,000 to 100,000 routes; router CPU and peak memory per
              route, the periodic update and `lr` of the large table (bench/learning_section.py)
  lab         weftlab with a grid of 100 routers: up, converge, check (9,900 messages) and down,
              each step timed (bench/lab_section.py)
  labs        large labs (a 10x10 grid, 300 and 1,000 random routers): convergence, CPU to
              converge and idle, memory and threads per router (bench/labs_section.py)
  link        the link proxy weftlink: throughput and latency of a router's link through it against
              a direct one, and the accuracy of its impairments (bench/link_section.py)

Every process is started here and stopped here, by its own handle; every wait has a deadline and
every loop a bounded count. All traffic stays on 127.0.0.1.

Usage: bench.py --build DIR --out DIR [--smoke] [--only SECTION ...] [--render]
"""

import argparse
import datetime
import json
import os
import platform
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import lab_section
import labs_section
import link_section
import learning_section
from ports import free_block, free_ports

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lab"))
from weftlab import check as lab_check, gen as lab_gen, topo as lab_topo  # noqa: E402

# --------------------------------------------------------------------------------------------
# Run profiles. The smoke profile only proves that every part still runs; its figures mean nothing.

FULL = {
    "rounds": 7,
    "sizes": [64, 1400],
    "window": 32,
    "window_count": 100_000,
    "pingpong_count": 5_000,
    "paced_seconds": 1.0,
    "flood_count": 200_000,
    "run_max_seconds": 20.0,
    "callgrind_counts": (20_000, 60_000),
    "memory_flood_count": 300_000,
    "startup_runs": 20,
    "micro_min_time": 0.2,
    "quiet_wait_seconds": 120,
    "rip_runs": 3,
    "rip_poll_interval": 0.005,
    "rip_converge_timeout": 30.0,
    "rip_reconverge": True,
    "rip_reconverge_poll_interval": 0.1,
    # A cut that splits the line leaves every router on the far side of the cut to age out on its
    # own: up to 24 s per hop, four hops.
    "rip_reconverge_timeout": 150.0,
}
SMOKE = {
    "rounds": 1,
    "sizes": [64, 1400],
    "window": 32,
    "window_count": 2_000,
    "pingpong_count": 200,
    "paced_seconds": 0.1,
    "flood_count": 2_000,
    "run_max_seconds": 5.0,
    "callgrind_counts": (300, 900),
    "memory_flood_count": 2_000,
    "startup_runs": 3,
    "micro_min_time": 0.01,
    "quiet_wait_seconds": 0,
    "rip_runs": 1,
    "rip_poll_interval": 0.005,
    "rip_converge_timeout": 30.0,
    "rip_reconverge": False,  # it waits for expiry timers: 12 s at the very least
    "rip_reconverge_poll_interval": 0.1,
    "rip_reconverge_timeout": 150.0,
}

# A round starts when the rest of the machine uses less than this share of all CPUs, or when it
# has waited quiet_wait_seconds for that.
QUIET_SHARE = 0.10

CONFIGS = ["direct", "bare", "batched", "router", "chain3"]
LABELS = {
    "direct": "direct",
    "bare": "bare relay",
    "batched": "batched relay",
    "router": "router",
    "chain3": "3 routers",
}

PROMPT = b"> "
PROMPT_TIMEOUT = 10.0        # seconds for a router to show its prompt
VALGRIND_PROMPT_TIMEOUT = 90.0
STOP_TIMEOUT = 10.0          # seconds for a process to end after its input closes or a signal


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------------------------
# Processes and ports

class Processes:
    """Every process the driver starts; stop_all ends them by their own handle."""

    def __init__(self):
        self.procs = []

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, **kw)
        self.procs.append(p)
        return p

    def stop(self, p, grace=2.0):
        """Ends p: its input is closed first (a router ends there), and after grace seconds it
        gets SIGTERM, then SIGKILL."""
        if p.poll() is None:
            # A router ends at the end of its input; a relay needs a signal.
            if p.stdin:
                try:
                    p.stdin.close()
                except OSError:
                    pass
            try:
                p.wait(timeout=grace if p.stdin else 0.0)
            except subprocess.TimeoutExpired:
                pass
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=STOP_TIMEOUT)
        for f in (p.stdin, p.stdout, p.stderr):
            if f:
                try:
                    f.close()
                except OSError:
                    pass
        if p in self.procs:
            self.procs.remove(p)

    def stop_all(self):
        for p in list(reversed(self.procs)):
            self.stop(p)


def wait_for(stream, marker, timeout):
    """Reads stream until marker appears; returns the seconds it took, or raises."""
    fd = stream.fileno()
    seen = b""
    start = time.monotonic()
    deadline = start + timeout
    while marker not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            raise RuntimeError(f"no {marker!r} within {timeout}s (got {seen[-200:]!r})")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                raise RuntimeError(f"stream ended before {marker!r} (got {seen[-200:]!r})")
            seen += chunk
    return time.monotonic() - start


def read_status(pid):
    """VmRSS and VmHWM of a process in KiB."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])
    return out


# --------------------------------------------------------------------------------------------
# Other work on the machine

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_busy_seconds():
    """CPU seconds that all CPUs spent busy since boot (idle and I/O wait left out)."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    user, nice, system, _idle, _iowait, irq, softirq, steal = (fields + [0] * 8)[:8]
    return (user + nice + system + irq + softirq + steal) / TICKS


def process_seconds(pid):
    """CPU seconds a live process has used (user and system)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return 0.0
    fields = text.rsplit(")", 1)[1].split()  # the command name may hold spaces
    return (int(fields[11]) + int(fields[12])) / TICKS


class CPUMeter:
    """How much CPU the rest of the machine used meanwhile: all busy time less that of this
    driver, of the processes it waited for, and of the routers and relays it runs. Kernel work on
    our packets that runs outside our processes (soft interrupts) counts as foreign, so a quiet
    machine shows a few percent."""

    def __init__(self, procs):
        self.procs = procs

    def snapshot(self):
        t = os.times()
        own = t.user + t.system + t.children_user + t.children_system
        own += sum(process_seconds(p.pid) for p in self.procs.procs if p.poll() is None)
        return time.monotonic(), cpu_busy_seconds(), own

    @staticmethod
    def foreign_share(a, b):
        """Share of all CPUs (0..1) busy with foreign work between two snapshots."""
        wall = b[0] - a[0]
        if wall <= 0:
            return 0.0
        return max(0.0, ((b[1] - a[1]) - (b[2] - a[2])) / (wall * (os.cpu_count() or 1)))


def wait_quiet(meter, limit, most_seconds):
    """Waits until the machine's foreign load over half a second is below limit, at most
    most_seconds; returns (quiet, last share measured)."""
    deadline = time.monotonic() + most_seconds
    share = 1.0
    while True:
        a = meter.snapshot()
        time.sleep(0.5)
        share = CPUMeter.foreign_share(a, meter.snapshot())
        if share < limit:
            return True, share
        if time.monotonic() >= deadline:
            return False, share


# --------------------------------------------------------------------------------------------
# The bench network

class Bench:
    def __init__(self, args, profile):
        self.args = args
        self.p = profile
        self.build = os.path.abspath(args.build)
        self.router = os.path.join(self.build, "router")
        self.loadgen_bin = os.path.join(self.build, "bench", "loadgen")
        self.relay_bin = os.path.join(self.build, "bench", "relay")
        self.micro = os.path.join(self.build, "bench", "micro_bench")
        self.work = tempfile.mkdtemp(prefix="weft-bench-")
        self.procs = Processes()
        self.meter = CPUMeter(self.procs)
        self.results = {"profile": profile, "smoke": args.smoke}
        self.logs = []

    # -- routers and relays --

    def write_config(self, name, text):
        path = os.path.join(self.work, name + ".cfg")
        with open(path, "w") as f:
            f.write(text)
        return path

    def start_router(self, name, config_text, prefix=()):
        cfg = self.write_config(name, config_text)
        err = open(os.path.join(self.work, name + ".stderr"), "wb")
        self.logs.append(err.name)
        p = self.procs.start([*prefix, self.router, "-config", cfg], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=err)
        err.close()
        timeout = VALGRIND_PROMPT_TIMEOUT if prefix else PROMPT_TIMEOUT
        wait_for(p.stdout, PROMPT, timeout)
        return p

    def start_relay(self, mode, listen, bind, to):
        p = self.procs.start([self.relay_bin, "-mode", mode, "-listen", f"127.0.0.1:{listen}",
                              "-bind", f"127.0.0.1:{bind}", "-to", f"127.0.0.1:{to}",
                              "-max-seconds", "7200"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        wait_for(p.stdout, b"ready\n", PROMPT_TIMEOUT)
        return p

    def one_router_config(self, ports):
        """Ports: if0, if1, generator, sink. Packets 10.0.1.2 -> 10.0.2.2 cross one router."""
        if0, if1, gen, sink = ports
        return (f"interface if0 10.0.1.1/24 127.0.0.1:{if0}\n"
                f"interface if1 10.0.2.1/24 127.0.0.1:{if1}\n"
                f"neighbor 10.0.1.2 at 127.0.0.1:{gen} via if0\n"
                f"neighbor 10.0.2.2 at 127.0.0.1:{sink} via if1\n"
                "routing static\n")

    def setup_paths(self):
        """Starts the relays and routers of every configuration; returns the generator's
        arguments per configuration."""
        paths = {}
        gen, sink = free_ports(2)
        paths["direct"] = dict(bind=gen, to=sink, sink=sink, dst="10.0.2.2")

        for mode in ("bare", "batched"):
            gen, sink, listen, out = free_ports(4)
            self.start_relay(mode, listen, out, sink)
            paths[mode] = dict(bind=gen, to=listen, sink=sink, dst="10.0.2.2")

        ports = free_ports(4)
        self.start_router("router", self.one_router_config(ports))
        paths["router"] = dict(bind=ports[2], to=ports[0], sink=ports[3], dst="10.0.2.2")

        # 10.0.1.0/24 -- r1 -- 10.0.12.0/24 -- r2 -- 10.0.23.0/24 -- r3 -- 10.0.4.0/24
        a0, a1, b0, b1, c0, c1, gen, sink = free_ports(8)
        self.start_router("r1", f"interface if0 10.0.1.1/24 127.0.0.1:{a0}\n"
                                f"interface if1 10.0.12.1/24 127.0.0.1:{a1}\n"
                                f"neighbor 10.0.1.2 at 127.0.0.1:{gen} via if0\n"
                                f"neighbor 10.0.12.2 at 127.0.0.1:{b0} via if1\n"
                                "routing static\n"
                                "route 10.0.4.0/24 via 10.0.12.2\n")
        self.start_router("r2", f"interface if0 10.0.12.2/24 127.0.0.1:{b0}\n"
                                f"interface if1 10.0.23.2/24 127.0.0.1:{b1}\n"
                                f"neighbor 10.0.12.1 at 127.0.0.1:{a1} via if0\n"
                                f"neighbor 10.0.23.3 at 127.0.0.1:{c0} via if1\n"
                                "routing static\n"
                                "route 10.0.4.0/24 via 10.0.23.3\n"
                                "route 10.0.1.0/24 via 10.0.12.1\n")
        self.start_router("r3", f"interface if0 10.0.23.3/24 127.0.0.1:{c0}\n"
                                f"interface if1 10.0.4.1/24 127.0.0.1:{c1}\n"
                                f"neighbor 10.0.23.2 at 127.0.0.1:{b1} via if0\n"
                                f"neighbor 10.0.4.2 at 127.0.0.1:{sink} via if1\n"
                                "routing static\n"
                                "route 0.0.0.0/0 via 10.0.23.2\n")
        paths["chain3"] = dict(bind=gen, to=a0, sink=sink, dst="10.0.4.2")
        return paths

    # -- the load generator --

    def loadgen(self, path, mode, size, count, rate=None, window=None, extra=(), max_seconds=None):
        max_seconds = max_seconds or self.p["run_max_seconds"]
        argv = [self.loadgen_bin, "-mode", mode, "-bind", f"127.0.0.1:{path['bind']}",
                "-to", f"127.0.0.1:{path['to']}", "-sink", f"127.0.0.1:{path['sink']}",
                "-src", "10.0.1.2", "-dst", path["dst"], "-size", str(size), "-count", str(count),
                "-max-seconds", str(max_seconds), *extra]
        if rate is not None:
            argv += ["-rate", str(int(rate))]
        if window is not None:
            argv += ["-window", str(window)]
        try:
            out = subprocess.run(argv, capture_output=True, timeout=max_seconds + 30, check=False)
        except subprocess.TimeoutExpired as e:
            raise RuntimeError(f"loadgen {mode} did not end: {' '.join(argv)}") from e
        if out.returncode != 0:
            raise RuntimeError(f"loadgen failed ({out.returncode}): {out.stderr.decode(errors='replace')}")
        return json.loads(out.stdout.decode().strip().splitlines()[-1])


# --------------------------------------------------------------------------------------------
# Statistics

def summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


def fmt_range(s, scale=1.0, digits=1):
    if s is None:
        return "n/a"
    return (f"{s['median'] * scale:.{digits}f} "
            f"({s['min'] * scale:.{digits}f}–{s['max'] * scale:.{digits}f})")


def ratio(a, b):
    if a is None or b is None or b["median"] == 0:
        return None
    return a["median"] / b["median"]


def verdict_at_least(r, need):
    if r is None:
        return "n/a"
    if r >= need:
        return f"met ({r:.2f}x, needs >= {need:.1f}x)"
    return f"MISSED by {(1 - r / need) * 100:.0f}% ({r:.2f}x, needs >= {need:.1f}x)"


def verdict_at_most(r, limit):
    if r is None:
        return "n/a"
    if r <= limit:
        return f"met ({r:.2f}x, needs <= {limit:.1f}x)"
    return f"MISSED by {(r / limit - 1) * 100:.0f}% ({r:.2f}x, needs <= {limit:.1f}x)"


# --------------------------------------------------------------------------------------------
# Sections

def section_forwarding(b):
    p = b.p
    paths = b.setup_paths()
    res = {"window": p["window"], "runs": [], "load": []}

    def run(cfg, mode, size, rnd):
        if mode == "window":
            r = b.loadgen(paths[cfg], "window", size, p["window_count"], window=p["window"])
        elif mode == "pingpong":
            r = b.loadgen(paths[cfg], "pingpong", size, p["pingpong_count"])
        elif mode == "paced":
            rate = paced_rate[size]
            r = b.loadgen(paths[cfg], "paced", size, max(100, int(rate * p["paced_seconds"])), rate=rate)
        else:
            r = b.loadgen(paths[cfg], "flood", size, p["flood_count"])
        r.update(config=cfg, round=rnd)
        if r["timed_out"]:
            log(f"  {cfg} {mode} {size} B hit its time bound; its figures cover only part of the run")
        res["runs"].append(r)

    def rounds(modes, what):
        for rnd in range(p["rounds"]):
            # Other work on the machine competes for its cores: a round waits a while for it to
            # calm down, and the load during the round is recorded beside the figures.
            quiet, before = wait_quiet(b.meter, QUIET_SHARE, p["quiet_wait_seconds"])
            # Interleaved: every configuration once per round and mode, starting one further along
            # each round, so slow drifts of the machine spread over all of them.
            order = CONFIGS[rnd % len(CONFIGS):] + CONFIGS[:rnd % len(CONFIGS)]
            log(f"  {what}, round {rnd + 1}/{p['rounds']}: {', '.join(order)}"
                f"{'' if quiet else f' (machine busy: {before:.0%} foreign load)'}")
            start = b.meter.snapshot()
            for size in p["sizes"]:
                for mode in modes:
                    for cfg in order:
                        run(cfg, mode, size, rnd)
            share = CPUMeter.foreign_share(start, b.meter.snapshot())
            res["load"].append({"phase": what, "round": rnd, "quiet_at_start": quiet, "foreign_share": share})
            log(f"    foreign load during the round: {share:.0%}")

    # First the closed-loop, ping-pong and flood rounds; then the paced rounds at half the bare
    # relay's closed-loop median that the first rounds measured.
    paced_rate = {}
    rounds(["window", "pingpong", "flood"], "closed loop, ping-pong, flood")
    for size in p["sizes"]:
        bare = [r["rx_pps"] for r in res["runs"] if r["config"] == "bare" and r["size"] == size and r["mode"] == "window"]
        paced_rate[size] = statistics.median(bare) / 2
        log(f"  paced rate for {size} B: {paced_rate[size]:.0f} pps (half the bare relay's closed loop)")
    res["paced_rate"] = paced_rate
    rounds(["paced"], "paced")

    b.procs.stop_all()

    table = {}
    for cfg in CONFIGS:
        for size in p["sizes"]:
            def runs(mode, _cfg=cfg, _size=size):
                return [r for r in res["runs"] if r["config"] == _cfg and r["size"] == _size and r["mode"] == mode]
            table[f"{cfg}/{size}"] = {
                "window_pps": summary([r["rx_pps"] for r in runs("window")]),
                "window_lost": summary([r["lost"] for r in runs("window")]),
                "pingpong_p50": summary([r["p50_us"] for r in runs("pingpong")]),
                "pingpong_p99": summary([r["p99_us"] for r in runs("pingpong")]),
                "paced_lost": summary([r["lost"] for r in runs("paced")]),
                "paced_sent": summary([r["sent"] for r in runs("paced")]),
                "paced_p50": summary([r["p50_us"] for r in runs("paced")]),
                "paced_p99": summary([r["p99_us"] for r in runs("paced")]),
                "flood_pps": summary([r["rx_pps"] for r in runs("flood")]),
                "flood_lost_pct": summary([100.0 * r["lost"] / max(1, r["sent"]) for r in runs("flood")]),
                "reordered": sum(r["reordered"] for r in runs("window") + runs("paced") + runs("flood")),
                "duplicates": sum(r["duplicates"] for r in runs("window") + runs("paced") + runs("flood")),
            }
    res["table"] = table
    b.results["forwarding"] = res


def section_callgrind(b):
    p = b.p
    counts = p["callgrind_counts"]
    res = {"runs": []}
    for count in counts:
        ports = free_ports(4)
        out_file = os.path.join(b.work, f"callgrind.{count}.out")
        prefix = ("valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}", "--dump-instr=no")
        router = b.start_router(f"callgrind-{count}", b.one_router_config(ports), prefix=prefix)
        path = dict(bind=ports[2], to=ports[0], sink=ports[3], dst="10.0.2.2")
        # A small window and a long loss timeout: the router runs some 50 times slower here.
        r = b.loadgen(path, "window", 64, count, window=8,
                      extra=("-loss-timeout-ms", "1000", "-warmup", "0"), max_seconds=300)
        # The end of its input ends the router; callgrind then writes its file, which takes a while.
        b.procs.stop(router, grace=120.0)
        totals, functions = parse_callgrind(out_file)
        res["runs"].append({"count": count, "received": r["received"], "lost": r["lost"], "total_ir": totals,
                            "functions": functions})
        log(f"  {count} packets: {totals:,} instructions, {r['received']} received")
    short, long_ = res["runs"]
    forwarded = long_["received"] - short["received"]
    res["forwarded_delta"] = forwarded
    res["ir_per_packet"] = (long_["total_ir"] - short["total_ir"]) / forwarded if forwarded > 0 else None
    diff = []
    for fn, ir in long_["functions"].items():
        d = ir - short["functions"].get(fn, 0)
        if d > 0:
            diff.append((d / forwarded if forwarded > 0 else 0, fn))
    diff.sort(reverse=True)
    res["top"] = diff[:12]
    b.results["callgrind"] = res


def parse_callgrind(path):
    """Total instructions of a callgrind profile and the exclusive instructions per function."""
    out = subprocess.run(["callgrind_annotate", "--threshold=100", "--inclusive=no", path],
                         capture_output=True, timeout=120, check=True).stdout.decode(errors="replace")
    total = None
    functions = {}
    for line in out.splitlines():
        line = line.strip()
        if not line or not line[0].isdigit():
            continue
        count_text, _, rest = line.partition(" ")
        try:
            count = int(count_text.replace(",", ""))
        except ValueError:
            continue
        rest = rest.strip()
        if rest.startswith("("):  # "(12.3%)" after the count in newer callgrind_annotate versions
            rest = rest.partition(")")[2].strip()
        if rest.startswith("PROGRAM TOTALS"):
            total = count
            continue
        # "file:function [object]": the object is left off when it is the previous line's.
        m = re.match(r"^(.*) \[/[^\]]*\]$", rest)
        name = m.group(1) if m else rest
        file_part, sep, fn = name.partition(":")
        if sep and (file_part == "???" or "/" in file_part or "." in file_part):
            name = fn
        functions[name] = functions.get(name, 0) + count
    if total is None:
        raise RuntimeError(f"no PROGRAM TOTALS in callgrind_annotate output of {path}")
    return total, functions


def section_memory(b):
    p = b.p
    ports = free_ports(4)
    router = b.start_router("memory", b.one_router_config(ports))
    time.sleep(1.0 if not b.args.smoke else 0.2)
    idle = read_status(router.pid)
    path = dict(bind=ports[2], to=ports[0], sink=ports[3], dst="10.0.2.2")

    peak = {"VmRSS": 0}
    stop = threading.Event()

    def sample():
        # Bounded by the flood's own deadline plus a margin.
        end = time.monotonic() + p["run_max_seconds"] + 30
        while not stop.is_set() and time.monotonic() < end:
            try:
                peak["VmRSS"] = max(peak["VmRSS"], read_status(router.pid)["VmRSS"])
            except OSError:
                return
            stop.wait(0.02)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        flood = b.loadgen(path, "flood", 1400, p["memory_flood_count"])
    finally:
        stop.set()
        sampler.join(timeout=5)
    after = read_status(router.pid)
    b.procs.stop(router)
    b.results["memory"] = {"idle_rss_kib": idle["VmRSS"], "idle_hwm_kib": idle["VmHWM"],
                           "flood_peak_rss_kib": peak["VmRSS"], "flood_hwm_kib": after["VmHWM"],
                           "after_rss_kib": after["VmRSS"], "flood_sent": flood["sent"],
                           "flood_received": flood["received"]}


def section_startup(b):
    p = b.p
    times = []
    ports = free_ports(4)
    cfg = b.write_config("startup", b.one_router_config(ports))
    for _ in range(p["startup_runs"]):
        start = time.monotonic()
        proc = b.procs.start([b.router, "-config", cfg], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        try:
            wait_for(proc.stdout, PROMPT, PROMPT_TIMEOUT)
            times.append((time.monotonic() - start) * 1000)
        finally:
            b.procs.stop(proc)
    b.results["startup"] = {"ms": summary(times), "runs": len(times)}


def section_micro(b):
    if not os.access(b.micro, os.X_OK):
        b.results["micro"] = {"skipped": "micro_bench was not built (Google Benchmark missing?)"}
        return
    out = subprocess.run([b.micro, "--benchmark_format=json", f"--benchmark_min_time={b.p['micro_min_time']}"],
                         capture_output=True, timeout=600, check=True)
    data = json.loads(out.stdout.decode())
    rows = []
    for bm in data["benchmarks"]:
        if bm.get("run_type", "iteration") != "iteration":
            continue
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[bm.get("time_unit", "ns")]
        rows.append({"name": bm["name"], "ns": bm["cpu_time"] * scale,
                     "items_per_second": bm.get("items_per_second")})
    b.results["micro"] = {"rows": rows}


# --------------------------------------------------------------------------------------------
# RIP convergence

RIP_EXPIRY_PERIOD = 12.0  # seconds between two expiry sweeps of a router

# name, weftlab topology, the link taken down (its two routers' numbers): one in the middle.
# Cutting the line's middle link splits it in two; the grid keeps a detour around the cut.
RIP_TOPOLOGIES = [
    ("line of 8", "line:8", (4, 5)),
    ("4x4 grid", "grid:4x4", (6, 7)),
]

LR_HEADER = b"T       Prefix   Next hop Cost\n"
LR_LISTING = re.compile(re.escape(LR_HEADER) + rb"((?:[^>\n][^\n]*\n)*)> ")


def rip_lab(spec, base_port=None):
    """({router: description file text}, manifest) of the weftlab lab for spec, on base_port and
    the ports after it (weftlab's default block when None). Router rK has the LAN 10.100.K.0/24,
    each link a /24 of 10.0.0.0/8 (the same for any base port); every router announces the
    networks it is on and advertises to its neighbors."""
    lab = lab_topo.build(spec)
    if base_port is not None:
        lab.base_port = base_port
    return lab_gen.generate(lab)


def manifest_link(manifest, i, j):
    """The manifest's link between routers ri and rj."""
    ends = {f"r{i}", f"r{j}"}
    for lk in manifest["links"]:
        if {e["router"] for e in lk["ends"]} == ends:
            return lk
    raise RuntimeError(f"lab {manifest['name']} has no link r{i}-r{j}")


def rip_expected(manifest, cut=None):
    """{router: {prefix: cost}} that every `lr` shows once the network has converged, with the
    manifest's link cut (both ends down) if given. A link's network stays an own network of both
    its ends even when its interfaces are down, so it is still advertised from either side."""
    adj = lab_check.adjacency(manifest, link_up=lambda lk: cut is None or lk["id"] != cut["id"])
    lans = {r["name"]: [i["prefix"] for i in r["interfaces"] if i["kind"] == "lan"] for r in manifest["routers"]}
    want = {}
    for s in adj:
        dist = lab_check.hops_from(adj, s)
        table = {prefix: d for t, d in dist.items() for prefix in lans[t]}
        for lk in manifest["links"]:
            ends = [dist[e["router"]] for e in lk["ends"] if e["router"] in dist]
            if ends:
                table[lk["prefix"]] = min(ends)
        want[s] = table
    return want


class RIPNetwork:
    """The router processes of one topology, driven over their shells. Routes are read with `lr`,
    parsed like the end-to-end harness does (type, prefix, next hop, cost per row)."""

    def __init__(self, b, label, spec):
        self.b, self.label, self.spec = b, label, spec
        self.n = 0
        self.procs, self.out = {}, {}
        self.mark = {}

    def start(self):
        """Builds the lab on ports free now and starts every router without waiting for any;
        returns the time just before the first."""
        probe = lab_topo.build(self.spec)
        configs, _ = rip_lab(self.spec, free_block(probe.port_count()))
        self.n = len(configs)
        paths = {i: self.b.write_config(f"{self.label}-{i}", text) for i, text in configs.items()}
        started = time.monotonic()
        for i in configs:
            err = open(os.path.join(self.b.work, f"{self.label}-{i}.stderr"), "wb")
            self.b.logs.append(err.name)
            self.procs[i] = self.b.procs.start([self.b.router, "-config", paths[i]], stdin=subprocess.PIPE,
                                               stdout=subprocess.PIPE, stderr=err)
            err.close()
            self.out[i] = b""
        return started

    def command(self, i, line):
        p = self.procs[i]
        if p.poll() is not None:
            raise RuntimeError(f"{self.label}: router {i} ended with status {p.returncode}")
        p.stdin.write(line.encode() + b"\n")
        p.stdin.flush()

    def ask_routes(self):
        for i in self.procs:
            self.mark[i] = len(self.out[i])
            self.command(i, "lr")

    def take_listing(self, i):
        """The routes of the listing that answers the last `lr`, once it is complete, as
        {prefix: cost}; None while it is not."""
        m = LR_LISTING.search(self.out[i], self.mark[i])
        if not m:
            return None
        self.out[i] = self.out[i][m.end():]  # what came before is no longer needed
        self.mark[i] = 0
        table = {}
        for row in m.group(1).decode(errors="replace").split("\n"):
            if row:
                _t, prefix, _hop, cost = row.split()
                table[prefix] = int(cost)
        return table

    def stop(self):
        for p in self.procs.values():
            try:
                p.stdin.close()  # a router ends at the end of its input
            except OSError:
                pass
        for p in self.procs.values():
            self.b.procs.stop(p)


def read_listings(nets, timeout):
    """Sends `lr` to every router of the networks at once and reads the answers; gives
    {(net index, router): (routes, time the listing arrived)}.

    The shell pauses 50 ms after every command before it writes its next prompt, so a listing is
    known to be complete only then; but it is written in one piece, so its time is that of the
    read that brought its header."""
    for net in nets:
        net.ask_routes()
    pending = {(k, i) for k, net in enumerate(nets) for i in net.procs}
    by_fd = {nets[k].procs[i].stdout.fileno(): (k, i) for k, i in pending}
    heard = {}
    got = {}
    deadline = time.monotonic() + timeout
    while pending:
        left = deadline - time.monotonic()
        if left <= 0:
            raise RuntimeError(f"no route listing within {timeout}s from "
                               f"{', '.join(f'{nets[k].label} {i}' for k, i in sorted(pending))}")
        ready, _, _ = select.select([nets[k].procs[i].stdout for k, i in pending], [], [], left)
        for f in ready:
            k, i = by_fd[f.fileno()]
            chunk = os.read(f.fileno(), 65536)
            if not chunk:
                raise RuntimeError(f"{nets[k].label}: router {i} closed its output "
                                   f"(status {nets[k].procs[i].poll()})")
            nets[k].out[i] += chunk
            if (k, i) not in heard and nets[k].out[i].find(LR_HEADER, nets[k].mark[i]) >= 0:
                heard[(k, i)] = time.monotonic()
            table = nets[k].take_listing(i)
            if table is not None:
                got[(k, i)] = (table, heard[(k, i)])
                pending.discard((k, i))
    return got


def wait_converged(nets, wants, since, interval, timeout, what):
    """Polls every router's routes until each network's routers all show what wants[k] says.
    A router is right from the first listing of an unbroken run of right ones; a network has
    converged when the last of its routers is. Gives per network, in seconds from since[k]: that
    time, the time of the last listing that was still wrong (so the network converged between the
    two), and the time by which every router had answered a first listing."""
    right_since = [dict() for _ in nets]
    last_wrong = [dict() for _ in nets]
    first_answer = [dict() for _ in nets]
    done = [None] * len(nets)
    deadline = time.monotonic() + timeout
    polls = 0
    while None in done:
        if time.monotonic() > deadline:
            wrong = []
            for k, net in enumerate(nets):
                if done[k] is None:
                    wrong.append(f"{net.label}: {', '.join(i for i in net.procs if i not in right_since[k])}")
            raise RuntimeError(f"no {what} within {timeout:.0f}s; still wrong: {'; '.join(wrong)}")
        live = [k for k in range(len(nets)) if done[k] is None]
        got = read_listings([nets[k] for k in live], PROMPT_TIMEOUT)
        polls += 1
        for (pos, i), (table, at) in got.items():
            k = live[pos]
            first_answer[k].setdefault(i, at)
            if table == wants[k][i]:
                right_since[k].setdefault(i, at)
            else:
                right_since[k].pop(i, None)
                last_wrong[k][i] = at
        for k in live:
            if len(right_since[k]) == nets[k].n:
                done[k] = (max(right_since[k].values()) - since[k],
                           max(last_wrong[k].values(), default=since[k]) - since[k],
                           max(first_answer[k].values()) - since[k])
        time.sleep(interval)
    return done, polls


def section_convergence(b):
    p = b.p
    res = {"runs": p["rip_runs"], "poll_interval_ms": p["rip_poll_interval"] * 1000,
           "reconverge_poll_interval_ms": p["rip_reconverge_poll_interval"] * 1000, "topologies": []}
    for label, spec, cut in RIP_TOPOLOGIES:
        # The expected tables: every run's lab differs from this one in its ports only.
        _, manifest = rip_lab(spec)
        want = rip_expected(manifest)
        cut_link = manifest_link(manifest, *cut)
        nets, runs = [], []
        try:
            # Each run starts on its own and is timed until it has converged; the networks of
            # earlier runs stay up meanwhile (idle: an update every 5 s per router). Then the
            # link is cut in all of them at once, and all reconverge together, as that takes
            # tens of seconds of timers and almost no work. The routers of one network start
            # within milliseconds of each other, so their timers run nearly in step: the runs
            # start a share of the expiry period apart, so that the cut meets each at another
            # point of its update and expiry periods.
            stagger = RIP_EXPIRY_PERIOD / p["rip_runs"] if p["rip_reconverge"] else 0.0
            next_start = time.monotonic()
            for run in range(p["rip_runs"]):
                time.sleep(max(0.0, next_start - time.monotonic()))
                net = RIPNetwork(b, f"{label.replace(' ', '')}-{run}", spec)
                nets.append(net)
                started = net.start()
                next_start = started + stagger
                (done,), polls = wait_converged([net], [want], [started], p["rip_poll_interval"],
                                                p["rip_converge_timeout"], f"{label} convergence")
                runs.append({"converge_s": done[0], "last_wrong_s": done[1], "shells_s": done[2], "polls": polls})
                log(f"  {label}, run {run + 1}/{p['rip_runs']}: converged {done[1] * 1000:.0f} to "
                    f"{done[0] * 1000:.0f} ms after the start (every shell answering after {done[2] * 1000:.0f} ms)")
            if p["rip_reconverge"]:
                i, j = cut
                after = rip_expected(manifest, cut=cut_link)
                cut_at = []
                for net in nets:
                    for end in cut_link["ends"]:
                        net.command(end["router"], f"down {end['interface']}")
                    cut_at.append(time.monotonic())
                done, _ = wait_converged(nets, [after] * len(nets), cut_at, p["rip_reconverge_poll_interval"],
                                         p["rip_reconverge_timeout"], f"{label} reconvergence")
                for run, (seconds, last_wrong, _shells) in enumerate(done):
                    runs[run]["reconverge_s"] = seconds
                    runs[run]["reconverge_last_wrong_s"] = last_wrong
                    log(f"  {label}, run {run + 1}: reconverged {last_wrong:.1f} to {seconds:.1f} s after "
                        f"r{i}-r{j} went down")
        finally:
            for net in nets:
                net.stop()
        res["topologies"].append({
            "name": label, "routers": len(manifest["routers"]), "links": len(manifest["links"]),
            "cut": list(cut), "networks": len(want["r1"]), "runs": runs,
            "converge_ms": summary([r["converge_s"] * 1000 for r in runs]),
            "last_wrong_ms": summary([r["last_wrong_s"] * 1000 for r in runs]),
            "shells_ms": summary([r["shells_s"] * 1000 for r in runs]),
            "reconverge_s": summary([r.get("reconverge_s") for r in runs]),
        })
    b.results["convergence"] = res


# A section is a function of the Bench object that stores its figures in b.results under its
# name; register it below and give it a part in write_results.
SECTIONS = [
    ("forwarding", section_forwarding),
    ("callgrind", section_callgrind),
    ("memory", section_memory),
    ("startup", section_startup),
    ("convergence", section_convergence),
    ("micro", section_micro),
    ("learning", learning_section.section_learning),
    ("lab", lab_section.section_lab),
    ("labs", labs_section.section_labs),
    ("link", link_section.section_link),
]


# --------------------------------------------------------------------------------------------
# Reporting

def forwarding_tables(fw, sizes):
    lines = []
    for size in sizes:
        lines.append(f"### {size} B payload ({size + 20} B datagrams)\n")
        lines.append("| configuration | closed loop, kpps | ping-pong p50, µs | ping-pong p99, µs | "
                     "paced: lost of sent | paced p99, µs | flood delivered, kpps | flood loss, % |")
        lines.append("|---|---|---|---|---|---|---|---|")
        for cfg in CONFIGS:
            t = fw["table"][f"{cfg}/{size}"]
            lost = t["paced_lost"]
            sent = t["paced_sent"]
            paced = "n/a" if lost is None else f"{lost['median']:.0f} of {sent['median']:.0f} (max {lost['max']:.0f})"
            lines.append(f"| {LABELS[cfg]} | {fmt_range(t['window_pps'], 1e-3)} | {fmt_range(t['pingpong_p50'])} | "
                         f"{fmt_range(t['pingpong_p99'])} | {paced} | {fmt_range(t['paced_p99'])} | "
                         f"{fmt_range(t['flood_pps'], 1e-3)} | {fmt_range(t['flood_lost_pct'])} |")
        lines.append("")
        r = fw["table"][f"router/{size}"]
        bare = fw["table"][f"bare/{size}"]
        batched = fw["table"][f"batched/{size}"]
        chain = fw["table"][f"chain3/{size}"]

        def show(x):
            return "n/a" if x is None else f"{x:.2f}x"
        lines.append(f"Ratios (medians): router/bare closed loop {show(ratio(r['window_pps'], bare['window_pps']))}, "
                     f"router/batched closed loop {show(ratio(r['window_pps'], batched['window_pps']))}, "
                     f"3 routers/router closed loop {show(ratio(chain['window_pps'], r['window_pps']))}; "
                     f"router/bare ping-pong p50 {show(ratio(r['pingpong_p50'], bare['pingpong_p50']))}, "
                     f"p99 {show(ratio(r['pingpong_p99'], bare['pingpong_p99']))}.\n")
        partial = [f"{LABELS[r['config']]} {r['mode']}" for r in fw["runs"] if r["size"] == size and r["timed_out"]]
        if partial:
            lines.append(f"Runs that hit their time bound (figures of part of the run): {', '.join(partial)}.\n")
        reord = {LABELS[c]: fw["table"][f"{c}/{size}"]["reordered"] for c in CONFIGS}
        dups = {LABELS[c]: fw["table"][f"{c}/{size}"]["duplicates"] for c in CONFIGS}
        lines.append(f"Reordered packets over all runs: {reord}; duplicates: {dups}.\n")
    return lines


def targets(b):
    """(target, measured, verdict) rows."""
    rows = []
    fw = b.results.get("forwarding")
    if fw:
        for size in b.p["sizes"]:
            t = fw["table"]
            r, bare, batched = t[f"router/{size}"], t[f"bare/{size}"], t[f"batched/{size}"]
            x = ratio(r["window_pps"], bare["window_pps"])
            rows.append((f"{size} B: closed-loop throughput router >= 1.0x bare relay",
                         f"{fmt_range(r['window_pps'], 1e-3)} vs {fmt_range(bare['window_pps'], 1e-3)} kpps",
                         verdict_at_least(x, 1.0)))
            x = ratio(r["window_pps"], batched["window_pps"])
            rows.append((f"{size} B: goal, router >= 0.8x batched relay",
                         f"{fmt_range(r['window_pps'], 1e-3)} vs {fmt_range(batched['window_pps'], 1e-3)} kpps",
                         verdict_at_least(x, 0.8)))
            lost = r["paced_lost"]
            rate = fw["paced_rate"][size] if size in fw["paced_rate"] else fw["paced_rate"][str(size)]
            rows.append((f"{size} B: no loss at {rate / 1000:.1f} kpps paced (half the bare relay)",
                         f"lost per run: median {lost['median']:.0f}, max {lost['max']:.0f}",
                         "met" if lost["max"] == 0 else f"MISSED ({lost['max']:.0f} lost in the worst run)"))
            x = ratio(r["pingpong_p50"], bare["pingpong_p50"])
            rows.append((f"{size} B: one-hop latency p50 <= 1.5x bare relay",
                         f"{fmt_range(r['pingpong_p50'])} vs {fmt_range(bare['pingpong_p50'])} µs",
                         verdict_at_most(x, 1.5)))
            x = ratio(r["pingpong_p99"], bare["pingpong_p99"])
            rows.append((f"{size} B: one-hop latency p99 <= 2x bare relay",
                         f"{fmt_range(r['pingpong_p99'])} vs {fmt_range(bare['pingpong_p99'])} µs",
                         verdict_at_most(x, 2.0)))
    cg = b.results.get("callgrind")
    if cg and cg.get("ir_per_packet") is not None:
        ipp = cg["ir_per_packet"]
        rows.append(("user-space instructions per forwarded packet <= 1500", f"{ipp:.0f}",
                     "met" if ipp <= 1500 else f"MISSED by {(ipp / 1500 - 1) * 100:.0f}%"))
    cv = b.results.get("convergence")
    for t in (cv or {}).get("topologies", []):
        if t["name"] == "line of 8" and t["converge_ms"]:
            c = t["converge_ms"]
            if c["median"] < 1000:
                verdict = "met" + (f" (the slowest run took {c['max']:.0f} ms)" if c["max"] >= 1000 else "")
            else:
                verdict = f"MISSED by {(c['median'] / 1000 - 1) * 100:.0f}%"
            rows.append(("RIP: a line of 8 routers converges in < 1 s from the start", f"{fmt_range(c)} ms", verdict))
    rows += learning_section.target_rows(b)
    rows += lab_section.target_rows(b)
    rows += labs_section.target_rows(b)
    rows += link_section.target_rows(b)
    return rows


def rip_micro_notes(rows):
    """What the routing engine's micro-benchmarks measure, with the per-route cost of a full
    update."""
    rip = [r for r in rows if r["name"].startswith(("BM_RIPResponse", "BM_RIPFullUpdate"))]
    if not rip:
        return []
    lines = ["Routing engine: one router with two links and its engine, driven step by step (no update or "
             "expiry task). `BM_RIPResponseNew`: one response of 123 entries (the most one datagram carries) "
             "whose networks are all new: inserts into the routing and the forwarding table, and the "
             "triggered update to both RIP neighbors; between iterations, untimed, an expiry "
             "sweep removes the 123 again. `table:N`: N routes learned from the other neighbor are in the "
             "table too. `BM_RIPResponseConfirm`: the same response again, every entry a confirmation (same "
             "cost, same next hop: no forwarding change, no send). `BM_RIPFullUpdate`: one full update of "
             "N + 2 entries (`routes:N`) to one neighbor, 123 entries a message. `sends_fail`: the interfaces "
             "are down, so each send looks up its route and encodes its packet and stops before the system call; "
             "`sends_reach_sockets`: every message goes to a socket on 127.0.0.1 that nobody reads.\n"]
    for r in rip:
        ips = r["items_per_second"]
        if r["name"].startswith("BM_RIPFullUpdate") and ips:
            lines.append(f"- `{r['name']}`: {r['ns'] / 1000:.0f} µs per update, {1e9 / ips:.1f} ns per route.")
        elif ips:
            lines.append(f"- `{r['name']}`: {r['ns'] / 1000:.2f} µs per message, {1e9 / ips:.1f} ns per entry.")
    lines.append("")
    return lines


def machine():
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    rmem = "?"
    try:
        with open("/proc/sys/net/core/rmem_default") as f:
            rmem = f.read().strip()
    except OSError:
        pass
    return (f"{cpu}, {os.cpu_count()} logical CPUs, Linux {platform.release()}, "
            f"default socket receive buffer {rmem} bytes")


def commit():
    """The commit of the tree, marked when the router's sources differ from it (read-only git)."""
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, timeout=10,
                              cwd=top).stdout.decode().strip() or "unknown"
        dirty = subprocess.run(["git", "status", "--porcelain", "--", "pkg", "cmd"], capture_output=True,
                               timeout=10, cwd=top).stdout.decode().strip()
        return head + (" with uncommitted changes to the router" if dirty else "")
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"


def keep_earlier_sections(b, out_dir, running):
    """With --only, the sections not run now keep their figures from the last run of the same
    profile, so a partial run refreshes RESULTS.md instead of cutting it down."""
    try:
        with open(os.path.join(out_dir, "results.json")) as f:
            old = json.load(f)
    except (OSError, ValueError):
        return
    if old.get("smoke") != b.args.smoke:
        return
    for name, _ in SECTIONS:
        if name in running or name not in old:
            continue
        b.results[name] = old[name]
        for key in ("section_load", "measured"):
            if name in old.get(key, {}):
                b.results.setdefault(key, {})[name] = old[key][name]


def write_plot_data(b, path):
    fw = b.results["forwarding"]
    sizes = b.p["sizes"]
    with open(path, "w") as f:
        f.write("# label, then per size: closed-loop kpps med min max; ping-pong p50 us med min max; "
                "p99 us med min max\n")
        for cfg in CONFIGS:
            cols = [f'"{LABELS[cfg].replace(" relay", "")}"']  # short: the plot has little room
            for key, scale in (("window_pps", 1e-3), ("pingpong_p50", 1), ("pingpong_p99", 1)):
                for size in sizes:
                    s = fw["table"][f"{cfg}/{size}"][key]
                    cols += [f"{s['median'] * scale:.3f}", f"{s['min'] * scale:.3f}", f"{s['max'] * scale:.3f}"]
            f.write(" ".join(cols) + "\n")


def write_scaling_plot(b, out_dir):
    """scaling.png: learning cost per route and lookup time against the table's size, convergence
    time against the lab's size, from the learning, micro, convergence and labs sections. Returns
    the picture's path, or None when none of those figures are there."""
    r = b.results
    learn = [(s["routes"], s["learn_us_per_route"]) for s in r.get("learning", {}).get("sizes", [])
             if isinstance(s.get("learn_us_per_route"), dict)]
    lookup = []
    for row in r.get("micro", {}).get("rows", []):
        m = re.fullmatch(r"BM_FwdTableLookup/(\d+)", row["name"])
        if m:
            lookup.append((int(m.group(1)), row["ns"]))
    # From the labs section only: its time runs from the last router's start, the convergence
    # section's from the first.
    labs = [(x["routers"], x["converge_s"], x["name"]) for x in r.get("labs", {}).get("labs", [])
            if isinstance(x.get("converge_s"), (int, float))]
    if not (learn and lookup and labs):
        return None
    work = out_dir if b.args.smoke else b.work
    files = {}
    for key, rows in (("learnfile", [f"{n} {s['median']:.4f} {s['min']:.4f} {s['max']:.4f}" for n, s in sorted(learn)]),
                      ("lookupfile", [f"{n} {ns:.2f}" for n, ns in sorted(lookup)]),
                      ("labsfile", [f'{n} {sec:.4f} "{name}"' for n, sec, name in sorted(labs)])):
        files[key] = os.path.join(work, f"scaling-{key[:-4]}.dat")
        with open(files[key], "w") as f:
            f.write("\n".join(rows) + "\n")
    png = os.path.join(out_dir, "scaling.png")
    settings = "; ".join(f"{k}='{v}'" for k, v in files.items()) + f"; outfile='{png}'"
    gp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scaling.gp")
    subprocess.run(["gnuplot", "-e", settings, gp], check=True, timeout=60)
    return png


ANALYSIS_BEGIN = "<!-- analysis: kept by bench.py across runs -->"
ANALYSIS_END = "<!-- /analysis -->"


def preserved_analysis(path):
    try:
        with open(path) as f:
            old = f.read()
    except OSError:
        return None
    start, end = old.find(ANALYSIS_BEGIN), old.find(ANALYSIS_END)
    if start < 0 or end < start:
        return None
    return old[start:end + len(ANALYSIS_END)]


def write_results(b, out_dir, elapsed):
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump(b.results, f, indent=1, default=str)

    png = None
    if "forwarding" in b.results:
        dat = os.path.join(out_dir if b.args.smoke else b.work, "forwarding.dat")
        write_plot_data(b, dat)
        png = os.path.join(out_dir, "forwarding.png")
        gp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plot.gp")
        settings = f"datafile='{dat}'; outfile='{png}'; window={b.results['forwarding']['window']}"
        subprocess.run(["gnuplot", "-e", settings, gp], check=True, timeout=60)

    scaling = write_scaling_plot(b, out_dir)

    p = b.p
    L = []
    L.append("# Benchmark results\n")
    measured = b.results.get("measured", {})
    L.append(f"Written {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')} by `scripts/bench.sh"
             f"{' --smoke' if b.args.smoke else ''}{' --only ' + ' '.join(b.args.only) if b.args.only else ''}{' --render' if b.args.render else ''}` "
             f"({elapsed:.0f} s), Release build. Each section as measured: " +
             "; ".join(f"{k} {measured[k]['date']} at {measured[k]['commit']}" for k, _ in SECTIONS if k in measured) + ".\n")
    L.append(f"Machine: {machine()}.\n")
    if b.args.smoke:
        L.append("**Smoke run: tiny counts, the figures below mean nothing.**\n")
    L.append("The machine has 2 cores, and every process of a measurement shares them: the load generator "
             "(sender and sink), the relay or the router (a receive task per interface plus the packet task) "
             "or three routers at once. Absolute figures are therefore lower than on a machine with a core "
             "per task, and the router, which hands every packet from one thread to another, pays more for "
             "the shared cores than the single-threaded relays do. The ratios are the figures to compare.\n")

    loads = b.results.get("section_load", {})
    if loads:
        L.append("Other work on the machine while each section ran (share of both cores used outside the benchmark's "
                 "processes): " + ", ".join(f"{k} {loads[k]:.0%}" for k, _ in SECTIONS if k in loads) +
                 ". Other developers' builds and fuzzers share this machine; the forwarding rounds wait for a quiet "
                 "moment, the other sections do not. Instruction counts and memory do not depend on it.\n")
    L.append("## Targets\n")
    L.append("| target | measured (median, min–max) | verdict |")
    L.append("|---|---|---|")
    for t, m, v in targets(b):
        L.append(f"| {t} | {m} | {v} |")
    L.append("")

    if "forwarding" in b.results:
        fw = b.results["forwarding"]
        L.append("## Forwarding\n")
        L.append(f"Medians of {p['rounds']} rounds with (min–max). In each round every configuration runs every "
                 "mode once, interleaved, the order rotating from round to round. Modes: closed loop with "
                 f"{fw['window']} packets in flight ({p['window_count']:,} packets); ping-pong, one packet in flight "
                 f"({p['pingpong_count']:,} packets; the one-way latency from a CLOCK_MONOTONIC stamp in the "
                 f"payload); paced at half the bare relay's closed-loop rate for {p['paced_seconds']} s; flood, "
                 f"{p['flood_count']:,} packets as fast as the sender can. The paced rounds run after the others, "
                 "at half the bare relay's closed-loop median that those measured. Every measured run follows a warm-up "
                 "of 200 ping-pong packets. The paced sender wakes every 100 µs and sends the packets that fell "
                 "due since its last wake-up in one sendmmsg. Delay is measured from the send time stamp in the "
                 "payload (CLOCK_MONOTONIC) to the kernel's receive time stamp on the sink socket (SO_TIMESTAMPNS, "
                 "moved onto the monotonic clock), so the sink's own wake-up is not counted. "
                 "Configurations: direct (generator to sink), bare relay (recvfrom, "
                 "lower TTL, new checksum, sendto), batched relay (recvmmsg/sendmmsg, 64 per call), one router, "
                 "three routers in a line; each forwarder receives on one socket and sends from another, as a "
                 "router does between two interfaces.\n")
        L += forwarding_tables(fw, p["sizes"])
        shares = [x["foreign_share"] for x in fw["load"]]
        if shares:
            busy = sum(1 for x in fw["load"] if not x["quiet_at_start"])
            L.append(f"Other work on the machine during the rounds (share of both cores used outside the "
                     f"benchmark's processes, soft interrupts of our own traffic included): median "
                     f"{statistics.median(shares):.0%}, highest {max(shares):.0%}; {busy} of {len(shares)} rounds "
                     f"started before the machine had calmed down below {QUIET_SHARE:.0%} "
                     f"(each waited at most {p['quiet_wait_seconds']} s).\n")
        if png:
            L.append(f"![forwarding throughput and latency]({os.path.basename(png)})\n")

    if scaling:
        L.append("## Scaling\n")
        L.append("Router CPU per learned route and forwarding-table lookup time against the table's size, and "
                 "convergence time after the last start against the lab's size (sections learning, micro and labs "
                 "below).\n")
        L.append(f"![scaling curves]({os.path.basename(scaling)})\n")

    cg = b.results.get("callgrind")
    if cg:
        L.append("## Instructions per packet (callgrind)\n")
        L.append("The router runs under `valgrind --tool=callgrind` twice, forwarding a closed loop (8 in flight) "
                 "of 64 B packets; the difference of the two runs' totals, divided by the difference of the "
                 "packets delivered, is the user-space cost of one forwarded packet, with start-up and shell "
                 "cancelled out. System calls are kernel work and not counted.\n")
        L.append("| packets sent | delivered | lost | instructions in all |")
        L.append("|---|---|---|---|")
        for r in cg["runs"]:
            L.append(f"| {r['count']:,} | {r['received']:,} | {r['lost']:,} | {r['total_ir']:,} |")
        L.append("")
        if cg["ir_per_packet"] is not None:
            L.append(f"**{cg['ir_per_packet']:.0f} instructions per forwarded packet** "
                     f"(over {cg['forwarded_delta']:,} packets).\n")
        L.append("Where they go (exclusive instructions per packet, difference of the two runs):\n")
        L.append("| instructions/packet | function |")
        L.append("|---|---|")
        for ipp, fn in cg["top"]:
            fn = fn.replace(", 18446744073709551615ul>", ">").replace("|", "/")  # std::span's dynamic extent
            L.append(f"| {ipp:.1f} | `{fn}` |")
        L.append("")

    mem = b.results.get("memory")
    if mem:
        L.append("## Memory\n")
        L.append("| state | VmRSS, KiB | VmHWM, KiB |")
        L.append("|---|---|---|")
        L.append(f"| idle, after start-up | {mem['idle_rss_kib']:,} | {mem['idle_hwm_kib']:,} |")
        L.append(f"| during a flood of {mem['flood_sent']:,} packets of 1400 B (peak of samples every 20 ms) | "
                 f"{mem['flood_peak_rss_kib']:,} | {mem['flood_hwm_kib']:,} |")
        L.append(f"| after the flood | {mem['after_rss_kib']:,} | {mem['flood_hwm_kib']:,} |")
        L.append("")

    st = b.results.get("startup")
    if st:
        L.append("## Start-up\n")
        L.append(f"From process start to the first prompt \"> \" on standard output, two interfaces: "
                 f"{fmt_range(st['ms'], digits=2)} ms (median, min–max of {st['runs']} starts).\n")

    cv = b.results.get("convergence")
    if cv:
        L.append("## RIP convergence\n")
        L.append("Real routers in RIP mode, built with weftlab: router ri has a LAN 10.100.i.0/24 and one "
                 "interface per link, each link a /24 of 10.0.0.0/8, every link end advertising to the other. Converged: every router's `lr` lists every network at "
                 "its shortest cost in hops (the LAN and link networks a router owns at 0), and only those. From the "
                 "start: from just before the first router process is started (all are started at once, without "
                 "waiting for any) until the last router shows its final table; this includes process start-up "
                 "(\"every shell answering\": when the slowest router answered its first `lr`). Every shell is "
                 "asked `lr` again as soon as it has answered; the shell pauses 50 ms after each command, so each "
                 f"router is looked at about every {50 + cv['poll_interval_ms']:.0f} ms. A router counts as right "
                 "from the first listing of an unbroken run of right ones, so a network converged between its "
                 "\"last listing still wrong\" and the time given.\n")
        if any(t["reconverge_s"] for t in cv["topologies"]):
            L.append("After the cut: the link named goes down at both ends (`down` on each router's interface to "
                     "the other), in the networks of all runs at once. The routers of one network start within "
                     "milliseconds of each other, so their 5 s update and 12 s expiry timers run nearly in step; "
                     f"the runs were started {RIP_EXPIRY_PERIOD / cv['runs']:.0f} s apart, so the cut meets each "
                     "at another point of those periods. `lr` is then polled every "
                     f"{cv['reconverge_poll_interval_ms']:.0f} ms until every router's table is the one of the "
                     "topology without that link (the link's own network stays with its two routers). Nothing "
                     "withdraws a route when a link goes down: the routers at its ends stop hearing each other "
                     "and let what they learned across it expire, 12 to 24 s after its last confirmation. The "
                     "line's middle link splits it in two, and the unreachable networks then age out hop by hop "
                     "(an unreachable cost from the next hop is ignored, by design), each hop adding up to 24 s. "
                     "In the grid the routers at the cut drop what they learned across it after 12 to 24 s and "
                     "learn the detours from their other neighbors' next updates (at most 5 s later); a router "
                     "that had kept an equal-cost route through one of them hears only an unreachable cost for "
                     "it and lets it expire in turn, which can add a second round of 12 to 24 s.\n")
        L.append(f"Medians of {cv['runs']} runs (min–max).\n")
        L.append("| topology | routers | links | networks | converged from the start, ms | last listing still "
                 "wrong, ms | every shell answering, ms | link cut | reconverged after the cut, s |")
        L.append("|---|---|---|---|---|---|---|---|---|")
        for t in cv["topologies"]:
            i, j = t["cut"]
            L.append(f"| {t['name']} | {t['routers']} | {t['links']} | {t['networks']} | "
                     f"{fmt_range(t['converge_ms'])} | {fmt_range(t['last_wrong_ms'])} | {fmt_range(t['shells_ms'])} | "
                     f"r{i}–r{j} | {fmt_range(t['reconverge_s']) if t['reconverge_s'] else 'not measured'} |")
        L.append("")

    mi = b.results.get("micro")
    if mi:
        L.append("## Micro-benchmarks\n")
        if "skipped" in mi:
            L.append(mi["skipped"] + "\n")
        else:
            L.append("CPU time per operation (Google Benchmark, `build-bench/bench/micro_bench`).\n")
            L.append("| benchmark | ns/op | items/s (lookups, packets; entries for RIP) |")
            L.append("|---|---|---|")
            for r in mi["rows"]:
                ips = r["items_per_second"]
                L.append(f"| `{r['name']}` | {r['ns']:.1f} | {'' if ips is None else f'{ips / 1e6:.2f} M'} |")
            L.append("")
            L += rip_micro_notes(mi["rows"])

    L += learning_section.report(b)
    L += lab_section.report(b)
    L += labs_section.report(b)
    L += link_section.report(b)
    L.append("## Reproducing\n")
    L.append("`scripts/bench.sh` builds the Release binaries into `build-bench/` and runs every section "
             "(about 6 minutes on a quiet machine, 2 of them RIP timers; each forwarding round waits up to 2 "
             "minutes for other work to calm down); `scripts/bench.sh --only SECTION...` measures some sections again and keeps the others' "
             "figures; `scripts/bench.sh --smoke` runs all of it with tiny counts in a few seconds and writes into "
             "`build-bench/bench-smoke/` instead of here. Raw figures: `results.json`.\n")
    # A hand-written analysis between the markers is carried over to the new file; it says itself
    # which run it was written for.
    path = os.path.join(out_dir, "RESULTS.md")
    kept = preserved_analysis(path)
    if kept:
        L.append(kept)
    with open(path, "w") as f:
        f.write("\n".join(L) + "\n")
    return "\n".join(L)


# --------------------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build directory holding router and bench/")
    ap.add_argument("--out", required=True, help="directory for RESULTS.md, results.json and the plot")
    ap.add_argument("--smoke", action="store_true", help="tiny counts: check that everything runs")
    ap.add_argument("--only", nargs="*", choices=[name for name, _ in SECTIONS], help="run only these sections")
    ap.add_argument("--render", action="store_true",
                    help="run nothing: write RESULTS.md and the plot again from results.json")
    args = ap.parse_args()
    profile = SMOKE if args.smoke else FULL
    b = Bench(args, profile)

    # A signal ends the run through the same clean-up as an error.
    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, on_signal)

    start = time.monotonic()
    if args.only or args.render:
        keep_earlier_sections(b, args.out, [] if args.render else args.only)
    try:
        for name, fn in SECTIONS:
            if args.render or (args.only and name not in args.only):
                continue
            log(f"== {name}")
            t0 = time.monotonic()
            before = b.meter.snapshot()
            fn(b)
            share = CPUMeter.foreign_share(before, b.meter.snapshot())
            b.results.setdefault("section_load", {})[name] = share
            b.results.setdefault("measured", {})[name] = {
                "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), "commit": commit()}
            log(f"   {name} took {time.monotonic() - t0:.1f} s; foreign load {share:.0%}")
        text = write_results(b, args.out, time.monotonic() - start)
    except (RuntimeError, subprocess.CalledProcessError, OSError, KeyboardInterrupt) as e:
        log(f"bench: {e}")
        for path in b.logs:
            try:
                with open(path, "rb") as f:
                    tail = f.read()[-2000:].decode(errors="replace")
                if tail:
                    log(f"--- {path}:\n{tail}")
            except OSError:
                pass
        return 1
    finally:
        b.procs.stop_all()
    shutil.rmtree(b.work, ignore_errors=True)  # kept after a failure: the routers' logs are there
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
