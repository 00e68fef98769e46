"""Large labs: hundreds of RIP routers on one machine, what they cost to converge and to idle.

Each lab is built with weftlab's own topologies and generator (what `weftlab new KIND` and
`weftlab gen` write), on a block of ports free at the time. Every router is started directly, its shell input a
pipe that the driver writes only to ask `lr`. Measured per lab:

- convergence: from the start of the last router until every router's `lr` lists the LAN of every
  router within 15 hops of it (farther ones are beyond RIP's reach). A router that is right is not
  asked again: networks only appear during start-up, and every listing costs the router CPU.
- CPU of all routers from their start until convergence (/proc/PID/stat, every thread, `lr`
  listings included: their count is given), then over an idle window that begins a while after
  convergence (per thread run time from /proc/PID/task/*/schedstat, nanoseconds), with the context
  switches per second (how often the routers' threads wake up) and the CPU per RIP message sent
  and handled in that window (every router sends its whole table to every neighbor every 5 s, in
  messages of at most 123 entries, every update period);
- resident memory and threads per router, sampled at start-up, at convergence and after the
  idle window;
- after the idle window, every router asked `lr` once more: routers that no longer list every LAN
  in reach (a route that expired while the machine was busy) are counted.

The same 10x10 grid also runs under other RIP timers, set as a lab file sets them (`[lab] rip =
{...}`): the update period from 1 to 5 s with the other timers at their defaults (the idle cost
against the update period, drawn in labs_update.png), and a lab whose timers are all short
(update 1 s, sweep 3 s, max age 3 s).

Usage inside the benchmark: `bench.py --only labs`. Alone, for a quick look:
  python3 bench/labs_section.py --build DIR [--smoke] [--lab grid:10x10 ...] [--update SECONDS]
                                [--idle SECONDS]
"""

import ipaddress
import os
import resource
import selectors
import shutil
import statistics
import subprocess
import sys
import time

import harness
import plots
from harness import free_block, log, procfs, rip_line, verdict_at_most
from weftlab import check as lab_check, gen as lab_gen, model as lab_model, ripopts, topo as lab_topo
from weftlab.manifest import Manifest

NAME = "labs"

# name, the lab tool's topology, and targets: convergence from the last start (s), CPU to converge
# (CPU-seconds of all routers), idle CPU of all routers (share of one core), RSS per router (MiB).
# "rip": the lab's RIP settings as a lab file's [lab] rip gives them (none: the routers' defaults).
# "curve": a point of the idle cost against the update period (the other timers at their defaults).
FAST_TIMERS = {"update": 1, "sweep": 3, "max_age": 3}
CURVE_UPDATES = (1, 2, 3, 4)     # and 5, the default: the plain lab


def _curve_point(name, kind, update):
    return {"name": f"{name}, update {update} s", "kind": kind, "rip": {"update": update}, "curve": True}


FULL_LABS = [
    {"name": "grid 10x10", "kind": "grid:10x10", "converge_s": 0.5, "idle_core": 0.01, "curve": True},
    {"name": "grid 10x10, short timers", "kind": "grid:10x10", "rip": FAST_TIMERS},
    *[_curve_point("grid 10x10", "grid:10x10", u) for u in CURVE_UPDATES],
    {"name": "random 300", "kind": "random:300:1", "converge_cpu_s": 10.0, "idle_core": 0.05},
    {"name": "random 1000", "kind": "random:1000:1", "idle_core": 0.25},
]
SMOKE_LABS = [{"name": "grid 3x3", "kind": "grid:3x3", "curve": True},
              {"name": "grid 3x3, short timers", "kind": "grid:3x3", "rip": FAST_TIMERS},
              _curve_point("grid 3x3", "grid:3x3", 1)]
RSS_LIMIT_MIB = 5.0

FULL = {"settle_s": 8.0, "idle_s": 30.0, "converge_timeout_s": 120.0, "poll_interval_s": 0.02}
SMOKE = {"settle_s": 0.5, "idle_s": 2.0, "converge_timeout_s": 60.0, "poll_interval_s": 0.02}

RIP_MAX_ENTRIES = 123          # entries per RIP message
LISTING_TIMEOUT = 60.0         # seconds for every asked router to answer one `lr`
START_TIMEOUT = 60.0           # seconds for every router to show its first prompt
STOP_GRACE = 5.0



# --------------------------------------------------------------------------------------------
# Topologies

def lab_file_text(kind, base_port=None, rip=None):
    """The lab file of `weftlab new KIND`, with the RIP settings in its [lab] table when given."""
    text = lab_topo.lab_text(kind, base_port=base_port)
    if rip:
        text = text.replace('\nrouting = "rip"\n', f'\nrouting = "rip"\n{rip_line(rip)}\n', 1)
    return text


class Lab:
    """A lab built by weftlab (as `weftlab new KIND` would write it, with `[lab] rip` when rip is
    given): each router's description file, its LAN prefixes and its neighbor routers."""

    def __init__(self, name, kind, work, rip=None):
        self.name, self.kind = name, kind
        # The lab's ports: a block that is free now rather than the default one of the lab's name,
        # so that a lab of the same name elsewhere on the machine does not collide.
        need = lab_topo.build(kind).port_count()
        model = lab_model.loads(lab_file_text(kind, free_block(need), rip), where=f"<{name}>")
        if rip and any(r.rip != rip for r in model.routers.values()):
            raise RuntimeError(f"{name}: the lab file did not give every router the RIP settings {rip}")
        self.rip = ripopts.effective(rip or {})
        configs, manifest = lab_gen.generate(model)
        os.makedirs(work, exist_ok=True)
        self.configs = {}     # router -> description file
        for r, text in configs.items():
            self.configs[r] = os.path.join(work, f"{r}.cfg")
            with open(self.configs[r], "w") as f:
                f.write(text)
        self.lans = {r["name"]: [str(ipaddress.ip_network(i["prefix"], strict=False))
                                 for i in r["interfaces"] if i["kind"] == "lan"] for r in manifest["routers"]}
        self.adj = lab_check.adjacency(Manifest.from_json(manifest))
        self.links = len(manifest["links"])

    def expected(self):
        """{router: set of LAN prefixes within RIP's reach}, its own included."""
        return {s: {p for t, d in lab_check.hops_from(self.adj, s).items() if d <= lab_check.RIP_REACH
                    for p in self.lans[t]}
                for s in self.adj}


# --------------------------------------------------------------------------------------------
# What the routers use

def _memory(pid):
    """Resident size and peak in KiB and the thread count of a router; empty when it is gone."""
    try:
        mem, st = procfs.memory(pid), procfs.stat(pid)
    except OSError:
        return {}
    return {"VmRSS": mem.rss_kib, "VmHWM": mem.peak_kib, "Threads": st.threads}


def _cpu_seconds(pid):
    try:
        return procfs.cpu_seconds(pid)
    except OSError:
        return 0.0


def _task_counters(pid):
    """(run time in ns, context switches) of the live threads of a router; zeros when it is gone."""
    try:
        return procfs.run_time_ns(pid), sum(procfs.context_switches(pid))
    except OSError:
        return 0, 0


def raise_fd_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        new = need if hard == resource.RLIM_INFINITY else min(need, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))
        soft = new
    if soft < need:
        raise RuntimeError(f"a lab of this size needs {need} open files; the limit is {soft}")


# --------------------------------------------------------------------------------------------
# Running a lab

class Running:
    def __init__(self, b, lab, work):
        self.b, self.lab, self.work = b, lab, work
        self.procs = {}
        self.out = {}
        self.mark = {}
        self.names = sorted(lab.configs, key=lambda r: (len(r), r))
        self.sel = selectors.DefaultSelector()
        self.stderr_paths = {}

    def start(self):
        """Starts every router without waiting; gives (time before the first, time after the
        last)."""
        first = time.monotonic()
        for r in self.names:
            err = self.b.stderr_file(f"{self.lab.name.replace(' ', '')}-{r}")
            self.stderr_paths[r] = err.name
            try:
                p = self.b.procs.start([self.b.router, "-config", self.lab.configs[r]], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=err)
            finally:
                err.close()
            os.set_blocking(p.stdout.fileno(), False)
            self.procs[r] = p
            self.out[r] = b""
            self.mark[r] = 0
            self.sel.register(p.stdout, selectors.EVENT_READ, r)
        return first, time.monotonic()

    def died(self, r):
        p = self.procs[r]
        tail = ""
        try:
            with open(self.stderr_paths[r], "rb") as f:
                tail = f.read()[-600:].decode(errors="replace")
        except OSError:
            pass
        return RuntimeError(f"{self.lab.name}: router {r} ended with status {p.poll()}: {tail}")

    def pump(self, until, want_done, timeout):
        """Reads the routers' output until want_done() holds; raises after timeout seconds."""
        deadline = time.monotonic() + timeout
        while not want_done():
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"{self.lab.name}: no answer within {timeout:.0f}s from {until()}")
            for key, _ in self.sel.select(min(left, 1.0)):
                r = key.data
                try:
                    chunk = os.read(key.fileobj.fileno(), 1 << 20)
                except BlockingIOError:
                    continue
                if not chunk:
                    raise self.died(r)
                self.out[r] += chunk
                self.on_output(r)

    def on_output(self, r):
        pass

    def wait_prompts(self):
        waiting = set(self.names)

        def check(r):
            if harness.PROMPT in self.out[r]:
                waiting.discard(r)
        self.on_output = check
        self.pump(lambda: f"{len(waiting)} routers (no prompt)", lambda: not waiting, START_TIMEOUT)
        for r in self.names:
            self.out[r] = b""

    def listings(self, routers):
        """Asks each router for `lr`; gives {router: (set of prefixes, time the listing began)}."""
        got, heard = {}, {}
        for r in routers:
            p = self.procs[r]
            if p.poll() is not None:
                raise self.died(r)
            self.mark[r] = len(self.out[r])
            p.stdin.write(b"lr\n")
            p.stdin.flush()

        def check(r):
            if r in got or r not in self.mark:
                return
            if r not in heard and self.out[r].find(harness.LR_HEADER, self.mark[r]) >= 0:
                heard[r] = time.monotonic()
            listing = harness.take_listing(self.out[r], self.mark[r])
            if listing:
                routes, end = listing
                got[r] = (normalize(route.prefix for route in routes), heard[r])
                self.out[r] = self.out[r][end:]
                self.mark[r] = 0
        self.on_output = check
        asked = set(routers)
        self.pump(lambda: f"{len(asked - set(got))} routers (no listing)", lambda: len(got) == len(asked),
                  LISTING_TIMEOUT)
        return got

    def cpu_seconds(self):
        return sum(_cpu_seconds(p.pid) for p in self.procs.values())

    def counters(self):
        ns = sw = 0
        for p in self.procs.values():
            a, b = _task_counters(p.pid)
            ns += a
            sw += b
        return ns / 1e9, sw

    def memory(self):
        return [_memory(p.pid) for p in self.procs.values()]

    def stop(self):
        for p in self.procs.values():
            try:
                self.sel.unregister(p.stdout)
            except (KeyError, ValueError):
                pass
        self.b.procs.stop_together(self.procs.values(), STOP_GRACE)
        self.sel.close()


def normalize(prefixes):
    out = set()
    for p in prefixes:
        try:
            out.add(str(ipaddress.ip_network(p, strict=False)))
        except ValueError:
            out.add(p)
    return out


def memory_summary(samples):
    rss = [s["VmRSS"] for s in samples if "VmRSS" in s]
    hwm = [s["VmHWM"] for s in samples if "VmHWM" in s]
    threads = [s["Threads"] for s in samples if "Threads" in s]
    return {"rss_kib_median": statistics.median(rss) if rss else None, "rss_kib_max": max(rss, default=None),
            "hwm_kib_max": max(hwm, default=None), "threads_max": max(threads, default=None),
            "threads_median": statistics.median(threads) if threads else None}


def run_lab(b, spec, prof):
    work = os.path.join(b.work, "labs", spec["kind"].replace(":", "-"))
    lab = Lab(spec["name"], spec["kind"], work, spec.get("rip"))
    n = len(lab.configs)
    raise_fd_limit(4 * n + 256)
    want = lab.expected()
    run = Running(b, lab, work)
    res = {"name": spec["name"], "kind": spec["kind"], "routers": n, "links": lab.links,
           "rip_given": dict(spec.get("rip") or {}), "rip": lab.rip, "curve": bool(spec.get("curve")),
           "lans_within_reach_min": min(len(w) for w in want.values())}
    try:
        first, last = run.start()
        res["start_spread_s"] = last - first
        run.wait_prompts()
        res["prompts_s"] = time.monotonic() - last
        mem_start = run.memory()

        # Converged when every router has listed everything it should; a right router is not
        # asked again.
        right_at, routes = {}, {}
        rounds = asked = 0
        deadline = last + prof["converge_timeout_s"]
        while len(right_at) < n:
            if time.monotonic() > deadline:
                wrong = [r for r in run.names if r not in right_at]
                raise RuntimeError(f"{lab.name}: not converged within {prof['converge_timeout_s']:.0f}s; "
                                   f"{len(wrong)} routers still wrong, e.g. {', '.join(wrong[:5])}")
            todo = [r for r in run.names if r not in right_at]
            got = run.listings(todo)
            rounds += 1
            asked += len(todo)
            for r, (prefixes, at) in got.items():
                routes[r] = len(prefixes)
                if want[r] <= prefixes:
                    right_at[r] = at
            if len(right_at) < n:
                time.sleep(prof["poll_interval_s"])
        converged = max(right_at.values())
        res["converge_s"] = converged - last
        res["converge_from_first_s"] = converged - first
        res["converge_cpu_s"] = run.cpu_seconds()
        res["listings"] = asked
        res["poll_rounds"] = rounds
        mem_converged = run.memory()

        # Idle: after the triggered updates of start-up have died down.
        time.sleep(max(0.0, converged + prof["settle_s"] - time.monotonic()))
        cpu_a, sw_a = run.counters()
        stat_a = run.cpu_seconds()
        t_a = time.monotonic()
        time.sleep(prof["idle_s"])
        cpu_b, sw_b = run.counters()
        stat_b = run.cpu_seconds()
        t_b = time.monotonic()
        for r in run.names:
            if run.procs[r].poll() is not None:
                raise run.died(r)
        # Still converged: a route that expired while a busy machine held an update back shows here.
        after = run.listings(run.names)
        res["wrong_after_idle"] = sum(1 for r, (prefixes, _) in after.items() if not want[r] <= prefixes)
        wall = t_b - t_a
        res["idle_s"] = wall
        res["idle_core"] = (cpu_b - cpu_a) / wall
        res["idle_core_stat"] = (stat_b - stat_a) / wall
        res["idle_switches_per_s"] = (sw_b - sw_a) / wall
        # Messages every router sends in a full update: one run per neighbor, its table in messages
        # of 123 entries. Each is sent once and handled once.
        per_period = sum(len(lab.adj[r]) * max(1, -(-routes.get(r, 0) // RIP_MAX_ENTRIES)) for r in run.names)
        update = lab.rip["update"]
        res["idle_messages_per_s"] = per_period / update
        res["idle_us_per_message"] = (cpu_b - cpu_a) / (per_period * wall / update) * 1e6
        res["routes_median"] = statistics.median(routes.values())
        mem_idle = run.memory()
        res["memory"] = {"start": memory_summary(mem_start), "converged": memory_summary(mem_converged),
                         "idle": memory_summary(mem_idle)}
        res["rss_kib_max"] = max(x["rss_kib_max"] or 0 for x in res["memory"].values())
        res["hwm_kib_max"] = max(x["hwm_kib_max"] or 0 for x in res["memory"].values())
        res["threads_max"] = max(x["threads_max"] or 0 for x in res["memory"].values())
    finally:
        run.stop()
    shutil.rmtree(work, ignore_errors=True)
    return res


# --------------------------------------------------------------------------------------------
# The section, its targets and its part of RESULTS.md

def run(b, labs=None, idle_s=None):
    prof = dict(b.profile(FULL, SMOKE))
    if idle_s is not None:
        prof["idle_s"] = idle_s
    specs = labs or (SMOKE_LABS if b.args.smoke else FULL_LABS)
    out = {"settle_s": prof["settle_s"], "idle_s": prof["idle_s"], "labs": []}
    for spec in specs:
        log(f"  {spec['name']} ({spec['kind']}{', ' + rip_line(spec['rip']) if spec.get('rip') else ''}): starting")
        res = run_lab(b, spec, prof)
        res["targets"] = {k: spec[k] for k in ("converge_s", "converge_cpu_s", "idle_core") if k in spec}
        res["load"] = os.getloadavg()[0]
        out["labs"].append(res)
        log(f"  {spec['name']}: converged {res['converge_s'] * 1000:.0f} ms after the last start on "
            f"{res['converge_cpu_s']:.2f} CPU-s; idle {res['idle_core'] * 100:.2f} % of a core, "
            f"{res['idle_switches_per_s']:.0f} switches/s, {res['idle_us_per_message']:.1f} µs/message; "
            f"RSS max {res['rss_kib_max'] / 1024:.2f} MiB, {res['threads_max']} threads; "
            f"{res['wrong_after_idle']} routers wrong after the idle window; load average {res['load']:.1f}")
    b.results[NAME] = out


def target_rows(b):
    rows = []
    for lab in (b.results.get(NAME) or {}).get("labs", []):
        t = lab.get("targets", {})
        if "converge_s" in t:
            rows.append((f"{lab['name']}: converges <= {t['converge_s']} s from the last start",
                         f"{lab['converge_s']:.2f} s", verdict_at_most(lab["converge_s"], t["converge_s"])))
        if "converge_cpu_s" in t:
            rows.append((f"{lab['name']}: converges on <= {t['converge_cpu_s']:.0f} CPU-s in all",
                         f"{lab['converge_cpu_s']:.1f} CPU-s", verdict_at_most(lab["converge_cpu_s"], t["converge_cpu_s"])))
        if "idle_core" in t:
            rows.append((f"{lab['name']}: idle CPU of all routers <= {t['idle_core'] * 100:.0f} % of one core",
                         f"{lab['idle_core'] * 100:.2f} %", verdict_at_most(lab["idle_core"], t["idle_core"])))
        if t:
            rows.append((f"{lab['name']}: RSS <= {RSS_LIMIT_MIB:.0f} MiB per router",
                         f"{lab['rss_kib_max'] / 1024:.2f} MiB at most",
                         verdict_at_most(lab["rss_kib_max"] / 1024, RSS_LIMIT_MIB)))
    return rows


def timers_text(rip):
    """"update/sweep/max age" in seconds of a lab's settings in effect (the defaults before they
    were recorded)."""
    eff = ripopts.effective(rip or {})
    return "/".join(ripopts.seconds_text(eff[k]) for k in ("update", "sweep", "max_age"))


def _variants(labs):
    """The labs run under other RIP settings and the plain lab of the same kind, the plain one first."""
    kinds = {x["kind"] for x in labs if x.get("rip_given")}
    # The update period's curve from the default down, then the other settings.
    return sorted((x for x in labs if x["kind"] in kinds),
                  key=lambda x: (not x.get("curve"), -x.get("rip", ripopts.DEFAULTS)["update"]))


def _curve(labs):
    """The points of the idle cost against the update period: (update, lab) in update order, of
    the first kind that has any."""
    points = [x for x in labs if x.get("curve") and "rip" in x]
    if not points:
        return []
    kind = points[0]["kind"]
    return sorted(((x["rip"]["update"], x) for x in points if x["kind"] == kind), key=lambda p: p[0])


def figure(b, out_dir):
    """labs_update.png: the idle cost and convergence of a lab against its update period; its
    path, or None without those runs."""
    labs = (b.results.get(NAME) or {}).get("labs", [])
    curve = _curve(labs)
    if not curve:
        return None
    others = [x for x in labs if x.get("rip_given") and not x.get("curve") and x["kind"] == curve[0][1]["kind"]]
    xs = [u for u, _ in curve]

    def lines(key, scale):
        out = [plots.Line("update period as shown, sweep and max age 12 s (the defaults)", xs,
                          [x[key] * scale for _, x in curve])]
        out += [plots.Line(f"update/sweep/max age {timers_text(x['rip'])} s", [x["rip"]["update"]], [x[key] * scale])
                for x in others]
        return out
    panels = [
        plots.LinePanel("Idle CPU of all routers", "RIP update period, s", "% of one core",
                        lines("idle_core", 100), log_x=False),
        plots.LinePanel("Wake-ups of all routers' threads, idle", "RIP update period, s", "context switches per second",
                        lines("idle_switches_per_s", 1), log_x=False),
        plots.LinePanel("Convergence after the last router started", "RIP update period, s", "seconds",
                        lines("converge_s", 1), log_x=False),
    ]
    path = os.path.join(out_dir, "labs_update.png")
    plots.line_panels(path, f"{curve[0][1]['name'].split(',')[0]} ({curve[0][1]['routers']} routers): "
                            "RIP timers against cost", panels, size_px=(1500, 500), shared_legend=True)
    return path


def report(b):
    labs = b.results.get(NAME)
    if not labs:
        return []
    L = ["## Large labs\n",
         "RIP labs of many routers on this machine, every router its own process started at once, shell "
         "input a pipe (see `bench/labs_section.py`). Converged: every router's `lr` lists the LAN of every "
         "router within 15 hops; timed from the start of the last router. CPU to converge: all routers from "
         "their start, the `lr` listings of the polling included. Idle: a window of "
         f"{labs['idle_s']:.0f} s that begins {labs['settle_s']:.0f} s after convergence; CPU per message: "
         "the idle CPU over the RIP messages of the periodic updates (each sent once and handled once); "
         "switches: context switches of all routers' threads. RSS and threads: the largest router at start-up, "
         "at convergence and after the idle window. Load average: the machine's (1 minute) when the lab "
         "ended.\n",
         "| lab | routers | links | routes (median) | converged after the last start, s | CPU to converge, s "
         "(listings) | idle, % of one core | idle switches/s | µs per message | RSS max, MiB | threads | "
         "load average |",
         "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for x in labs["labs"]:
        if x.get("rip_given"):
            continue
        L.append(f"| {x['name']} | {x['routers']} | {x['links']} | {x['routes_median']:.0f} | {x['converge_s']:.2f} | "
                 f"{x['converge_cpu_s']:.1f} ({x['listings']}) | {x['idle_core'] * 100:.2f} | "
                 f"{x['idle_switches_per_s']:.0f} | {x['idle_us_per_message']:.1f} | "
                 f"{x['rss_kib_max'] / 1024:.2f} | {x['threads_max']} | {_load(x)} |")
    L.append("")
    variants = _variants(labs["labs"])
    if variants:
        L += ["### RIP timers: what shorter ones cost\n",
              "The same lab under other RIP timers, given as a lab file gives them (`[lab] rip = { update = 1, "
              "sweep = 3, max_age = 3 }`), measured as above. The update period is how often every router "
              "sends its whole table to every neighbor; sweep, how often learned routes are aged; max age, how old "
              "a route may grow without being heard before it expires (12 s by default: a dead route goes within "
              "12 to 24 s). Wrong after idle: routers whose `lr` after the idle window no longer listed every LAN "
              "in reach (a route that expired between two updates).\n",
              "| lab | update/sweep/max age, s | converged after the last start, s | CPU to converge, s | "
              "idle, % of one core | idle switches/s | µs per message | wrong after idle | load average |",
              "|---|---|---|---|---|---|---|---|---|"]
        for x in variants:
            L.append(f"| {x['name']} | {timers_text(x.get('rip'))} | {x['converge_s']:.2f} | {x['converge_cpu_s']:.1f} | "
                     f"{x['idle_core'] * 100:.2f} | {x['idle_switches_per_s']:.0f} | {x['idle_us_per_message']:.1f} | "
                     f"{x.get('wrong_after_idle', 'n/a')} | {_load(x)} |")
        L.append("")
        if b.figures.get(NAME):
            L.append(f"![idle CPU, wake-ups and convergence against the RIP update period]"
                     f"({os.path.basename(b.figures[NAME])})\n")
    return L


def _load(x):
    return f"{x['load']:.1f}" if isinstance(x.get("load"), (int, float)) else "n/a"


def main():
    ap = harness.standalone_options(__doc__)
    ap.add_argument("--lab", action="append", help="KIND such as grid:10x10 or random:300:1 (repeatable)")
    ap.add_argument("--update", type=float, help="with --lab: the labs' RIP update period, seconds (default: the routers')")
    ap.add_argument("--idle", type=float, help="idle window, seconds")
    args = ap.parse_args()
    b = harness.Bench(args)
    specs = None
    if args.lab:
        known = {s["kind"]: s for s in FULL_LABS + SMOKE_LABS if not s.get("rip")}
        specs = [dict(known.get(k, {"name": k, "kind": k})) for k in args.lab]
        if args.update is not None:
            for s in specs:
                s.update(name=f"{s['name']}, update {args.update:g} s", rip={"update": args.update})
    return harness.run_standalone(b, sys.modules[__name__], lambda b: run(b, specs, args.idle))


if __name__ == "__main__":
    sys.exit(main())
