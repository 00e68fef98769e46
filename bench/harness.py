"""What every benchmark section shares: the command-line options, the processes (routers, baseline
relays, the load generator), the meter of other work on the machine, the runner of the sections,
readers of the routers' route listings, and the summaries and verdicts of the reports.

A section is a module with NAME, run(b), target_rows(b) and report(b) (see bench/link_section.py);
the driver (bench/bench.py) lists them. This module imports no section and not the driver.

Every process is started here and stopped here, by its own handle; every wait has a deadline and
every loop a bounded count. All traffic stays on 127.0.0.1.
"""

import argparse
import datetime
import json
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "lab"))
from weftlab import listings, procfs, ripopts  # noqa: E402
from weftlab.ports import free_block, free_ports  # noqa: E402,F401  (the sections take them from here)

PROMPT = b"> "
PROMPT_TIMEOUT = 10.0        # seconds for a router to show its prompt
VALGRIND_PROMPT_TIMEOUT = 90.0
STOP_TIMEOUT = 10.0          # seconds for a process to end after its input closes or a signal

# A round of measurements starts when the rest of the machine uses less than this share of all
# CPUs, or when it has waited its longest for that.
QUIET_SHARE = 0.10


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---- options ----------------------------------------------------------------------------------

def parse_options(argv, section_names, doc):
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build directory holding router and bench/")
    ap.add_argument("--out", required=True, help="directory for RESULTS.md, results.json and the figures")
    ap.add_argument("--smoke", action="store_true", help="tiny counts: check that everything runs")
    ap.add_argument("--only", nargs="*", choices=section_names, help="run only these sections")
    ap.add_argument("--render", action="store_true",
                    help="run nothing: write RESULTS.md and the figures again from results.json")
    return ap.parse_args(argv)


def run_standalone(b, section, run):
    """Runs one section outside the driver: run(b), then every process it left stopped and the
    work folder removed; prints the section's figures (JSON) and its target rows. Exit status 0."""
    try:
        run(b)
    finally:
        b.procs.stop_all()
        shutil.rmtree(b.work, ignore_errors=True)
    print(json.dumps(b.results[section.NAME], indent=1))
    for row in section.target_rows(b):
        print(" | ".join(row))
    return 0


def standalone_options(doc):
    """The options of a section run on its own (python3 bench/X_section.py --build DIR [--smoke])."""
    ap = argparse.ArgumentParser(description=doc.split("\n")[0])
    ap.add_argument("--build", required=True, help="build directory holding router and bench/")
    ap.add_argument("--smoke", action="store_true", help="tiny counts: check that it runs")
    return ap


# ---- processes --------------------------------------------------------------------------------

class Processes:
    """Every process the benchmark starts; stop_all ends them by their own handle."""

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

    def stop_together(self, procs, grace=2.0):
        """Ends several routers at once: every input is closed first (a router ends there), then
        each gets what is left of grace seconds before stop() signals it."""
        procs = list(procs)
        for p in procs:
            if p.stdin:
                try:
                    p.stdin.close()
                except OSError:
                    pass
        deadline = time.monotonic() + grace
        for p in procs:
            try:
                p.wait(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
            self.stop(p)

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


# ---- other work on the machine ----------------------------------------------------------------

def _cpu_or_zero(pid):
    try:
        return procfs.cpu_seconds(pid)
    except OSError:
        return 0.0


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
        own += sum(_cpu_or_zero(p.pid) for p in self.procs.procs if p.poll() is None)
        return time.monotonic(), procfs.busy_seconds(), own

    @staticmethod
    def foreign_share(a, b):
        """Share of all CPUs (0..1) busy with foreign work between two snapshots."""
        wall = b[0] - a[0]
        if wall <= 0:
            return 0.0
        return max(0.0, ((b[1] - a[1]) - (b[2] - a[2])) / (wall * (os.cpu_count() or 1)))


def wait_quiet(meter, most_seconds, limit=QUIET_SHARE):
    """Waits until the machine's foreign load over half a second is below limit, at most
    most_seconds; returns (quiet, last share measured)."""
    deadline = time.monotonic() + most_seconds
    while True:
        a = meter.snapshot()
        time.sleep(0.5)
        share = CPUMeter.foreign_share(a, meter.snapshot())
        if share < limit:
            return True, share
        if time.monotonic() >= deadline:
            return False, share


# ---- the bench: what a section gets -----------------------------------------------------------

class Bench:
    """What a section works with: the options (args.smoke, args.build ...), the binaries, a work
    folder, the processes and the CPU meter, and results, where each section stores its figures
    under its name."""

    def __init__(self, args):
        self.args = args
        self.smoke = bool(getattr(args, "smoke", False))
        self.build = os.path.abspath(args.build)
        self.router = os.path.join(self.build, "router")
        self.loadgen_bin = os.path.join(self.build, "bench", "loadgen")
        self.baseline_relay_bin = os.path.join(self.build, "bench", "baseline_relay")
        self.micro = os.path.join(self.build, "bench", "micro_bench")
        self.weftlink = os.path.join(self.build, "weftlink")
        self.work = tempfile.mkdtemp(prefix="weft-bench-")
        self.procs = Processes()
        self.meter = CPUMeter(self.procs)
        self.results = {"smoke": self.smoke}
        self.figures = {}   # section name -> path of its figure, once drawn
        self.logs = []   # stderr files of the processes, shown when a run fails

    def profile(self, full, smoke):
        return smoke if self.smoke else full

    def stderr_file(self, name):
        """An open file for a process's standard error, kept for the failure report."""
        err = open(os.path.join(self.work, name + ".stderr"), "wb")
        self.logs.append(err.name)
        return err

    def write_config(self, name, text):
        path = os.path.join(self.work, name + ".cfg")
        with open(path, "w") as f:
            f.write(text)
        return path

    def start_router(self, name, config_text, prefix=()):
        """A router on a description file of this text, its shell on pipes; returns once it shows
        its prompt."""
        cfg = self.write_config(name, config_text)
        err = self.stderr_file(name)
        p = self.procs.start([*prefix, self.router, "-config", cfg], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=err)
        err.close()
        wait_for(p.stdout, PROMPT, VALGRIND_PROMPT_TIMEOUT if prefix else PROMPT_TIMEOUT)
        return p

    def start_baseline_relay(self, mode, listen, bind, to):
        """The bare or batched baseline relay from listen to to, sending from bind."""
        p = self.procs.start([self.baseline_relay_bin, "-mode", mode, "-listen", f"127.0.0.1:{listen}",
                              "-bind", f"127.0.0.1:{bind}", "-to", f"127.0.0.1:{to}", "-max-seconds", "7200"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        wait_for(p.stdout, b"ready\n", PROMPT_TIMEOUT)
        return p

    @staticmethod
    def one_router_config(ports):
        """Ports: if0, if1, generator, sink. Packets 10.0.1.2 -> 10.0.2.2 cross one router."""
        if0, if1, gen, sink = ports
        return (f"interface if0 10.0.1.1/24 127.0.0.1:{if0}\n"
                f"interface if1 10.0.2.1/24 127.0.0.1:{if1}\n"
                f"neighbor 10.0.1.2 at 127.0.0.1:{gen} via if0\n"
                f"neighbor 10.0.2.2 at 127.0.0.1:{sink} via if1\n"
                "routing static\n")

    def loadgen(self, path, mode, size, count, rate=None, window=None, extra=(), max_seconds=None):
        """One run of the load generator over path (bind, to, sink, dst); gives its JSON line."""
        max_seconds = max_seconds or 20.0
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

    def failure_logs(self):
        """The tails of the processes' standard error, for the report of a failed run."""
        out = []
        for path in self.logs:
            try:
                with open(path, "rb") as f:
                    tail = f.read()[-2000:].decode(errors="replace")
            except OSError:
                continue
            if tail:
                out.append(f"--- {path}:\n{tail}")
        return out


# ---- route listings from a router's shell -----------------------------------------------------

LR_HEADER = b"T       Prefix   Next hop Cost\n"


def take_listing(buf, start=0):
    """The first complete answer to `lr` in buf from start on (its header up to the next prompt)
    as (routes, end offset), or None while it is not complete. The routes are weftlab's listing
    rows (type, prefix, next_hop, cost)."""
    head = buf.find(LR_HEADER, start)
    if head < 0:
        return None
    # The rows end at the first line that starts with the prompt.
    pos = head + len(LR_HEADER)
    while True:
        if buf.startswith(PROMPT, pos):
            text = buf[head:pos].decode(errors="replace")
            return listings.parse_lr(text), pos + len(PROMPT)
        nl = buf.find(b"\n", pos)
        if nl < 0:
            return None
        pos = nl + 1


# ---- lab files ---------------------------------------------------------------------------------

def rip_line(rip):
    """The lab file's (or an experiment variant's) `rip = { ... }` line of these RIP settings."""
    def value(v):
        return ("true" if v else "false") if isinstance(v, bool) else ripopts.seconds_text(v)
    return "rip = { " + ", ".join(f"{k} = {value(v)}" for k, v in rip.items()) + " }"


# ---- running the sections ---------------------------------------------------------------------

def commit():
    """The commit of the tree, marked when the router's sources differ from it (read-only git)."""
    try:
        head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, timeout=10,
                              cwd=REPO).stdout.decode().strip() or "unknown"
        dirty = subprocess.run(["git", "status", "--porcelain", "--", "pkg", "cmd"], capture_output=True,
                               timeout=10, cwd=REPO).stdout.decode().strip()
        return head + (" with uncommitted changes to the router" if dirty else "")
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"


def run_sections(b, sections):
    """Runs the sections in order, each timed and with the foreign load during it and the
    machine's load average (1 minute) at its start and end recorded beside its figures."""
    for section in sections:
        log(f"== {section.NAME}")
        t0 = time.monotonic()
        before = b.meter.snapshot()
        load_before = os.getloadavg()[0]
        section.run(b)
        share = CPUMeter.foreign_share(before, b.meter.snapshot())
        b.results.setdefault("section_load", {})[section.NAME] = share
        b.results.setdefault("section_loadavg", {})[section.NAME] = [round(load_before, 2),
                                                                     round(os.getloadavg()[0], 2)]
        b.results.setdefault("measured", {})[section.NAME] = {
            "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), "commit": commit()}
        log(f"   {section.NAME} took {time.monotonic() - t0:.1f} s; foreign load {share:.0%}; load average "
            f"{load_before:.1f} at its start, {os.getloadavg()[0]:.1f} at its end")


# ---- summaries and verdicts -------------------------------------------------------------------

def summary(values):
    """{median, min, max, n} of the values that are not None; None when there are none."""
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


def fmt_range(s, scale=1.0, digits=1):
    """"median (min–max)" of a summary."""
    if s is None:
        return "n/a"
    return (f"{s['median'] * scale:.{digits}f} "
            f"({s['min'] * scale:.{digits}f}–{s['max'] * scale:.{digits}f})")


def loop_summaries(runs):
    """Closed-loop throughput and loss, ping-pong p50 and p99 over the load generator's runs of
    one configuration and size."""
    def of(mode, key):
        return summary([r[key] for r in runs if r["mode"] == mode])
    return {"window_pps": of("window", "rx_pps"), "window_lost": of("window", "lost"),
            "pingpong_p50": of("pingpong", "p50_us"), "pingpong_p99": of("pingpong", "p99_us")}


def ratio(a, b):
    """Ratio of the medians of two summaries."""
    if a is None or b is None or b["median"] == 0:
        return None
    return a["median"] / b["median"]


def verdict_at_most(value, limit, unit=""):
    if value is None:
        return "n/a"
    if value <= limit:
        return "met" if not unit else f"met ({value:.2f}{unit}, needs <= {limit:.1f}{unit})"
    return f"MISSED by {(value / limit - 1) * 100:.0f}%" + (f" ({value:.2f}{unit}, needs <= {limit:.1f}{unit})"
                                                          if unit else "")


def verdict_at_least(value, need, unit="x"):
    if value is None:
        return "n/a"
    if value >= need:
        return f"met ({value:.2f}{unit}, needs >= {need:.1f}{unit})"
    return f"MISSED by {(1 - value / need) * 100:.0f}% ({value:.2f}{unit}, needs >= {need:.1f}{unit})"


def section_profile(b, name):
    """The profile a section's stored figures were measured with (results written before each
    section kept its own carry one for all)."""
    res = b.results.get(name) or {}
    return res.get("profile") or b.results.get("profile") or {}
