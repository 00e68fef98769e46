"""`weftlab run EXPERIMENT.toml`: a lab brought up for the experiment alone, a timeline of faults
played on it while probes cross it, and what that did, written down.

Each run (a variant and a seed) brings the lab up under a name of its own (NAME-exp-VARIANT), on
a block of free ports, with a host on every LAN and the run's seed for the link proxies; waits
until it has converged (check's test), which is t = 0; sends probes between the hosts of every
pair from t = 0 to the end, reads every router's state every route_poll seconds, and carries out
each fault at its time. The lab goes down at the end, also after an error or Ctrl-C. While it
runs, experiment.jsonl in the lab's run folder records its start, each fault carried out and its
end as they happen (expevents.py), which the live view of the lab shows.

Into the output folder (default build/experiments/NAME/TIMESTAMP/), per run in VARIANT-seedN/:
  results.json  events (converged_seconds, pairs_affected, outage_seconds, lost, ghost_seconds),
                pairs (sent, received, lost, outages, hops over time), ghost_seconds, and how the
                run went (the run's lab, when each fault was carried out, the tool's own CPU time)
  probes.csv    from,to,seq,sent,received,hops: every probe (received empty: lost)
  routes.csv    t,router,prefix,next_hop,cost: every change of every router's table seen by the
                polls (the first poll lists every route; next_hop and cost empty: the route went,
                or its router stopped)
and for all runs report.html (report.py) and summary.txt, the lines printed at the end.

With --slurm each run's lab runs on the nodes of a Slurm job of its own (slurm.py, as `up --slurm`
starts it). Each host's socket must then be on its router's node (its LAN is that node's
loopback): every node sends and receives its hosts' share of the probes, and slurmprobe.py merges
the shares on this machine's clock. results.json then also holds, under slurm, the job and per
node its address, routers, and clock offset with its uncertainty.
"""

from __future__ import annotations

import csv
import json
import math
import signal
import statistics
import threading
import time
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from typing import Callable

from . import expevents, expfile, gen, hosts, labops, metrics, paths, ports, ripopts, slurm, slurmprobe
from .errors import LabError, RunError
from .manifest import Manifest

Out = Callable[[str], None]
GRACE = 1.5           # seconds after the last probe for the late ones to arrive
POLL_JOIN = 15.0      # seconds to wait for a poll under way to finish
RIP_INFINITY = 16


def _print(text: str) -> None:
    print(text, flush=True)


# ---- reading the routers over time ----------------------------------------------------------------

def lan_owners(manifest: Manifest) -> dict[str, str]:
    """LAN prefix -> its router."""
    return {i.prefix: r.name for r in manifest.routers for i in r.lans}


def ghost_routes(manifest: Manifest, snap: labops.Snapshot, owners: dict[str, str]) -> list[tuple[str, str]]:
    """(router, prefix) of every learned route to a LAN whose router it has no path to now."""
    reach = labops.reachable(manifest, snap)
    out = []
    for router, table in snap.tables.items():
        for kind, prefix, _, cost in table:
            owner = owners.get(prefix)
            if kind == "R" and cost < RIP_INFINITY and owner and owner != router and owner not in reach.get(router, ()):
                out.append((router, prefix))
    return out


class RoutePoller:
    """Reads every router's state every interval seconds on a thread of its own: whether the lab
    is converged, its ghost routes, and every change of every route table."""

    def __init__(self, running, interval: float) -> None:
        self.lab = running
        self.manifest = running.manifest
        self.owners = lan_owners(self.manifest)
        self.interval = interval
        self.t0 = 0.0
        self.polls: list[metrics.Poll] = []
        self.changes: list[tuple[float, str, str, str, str]] = []  # t, router, prefix, next hop, cost
        self.ghosts: list[tuple[float, str, str]] = []             # t, router, prefix
        self.tables: dict[str, dict[str, tuple[str, int]]] = {}
        self.errors = 0
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None

    def start(self, t0: float) -> None:
        self.t0 = t0
        self._thread = threading.Thread(target=self._run, name="route-poller", daemon=True)
        self._thread.start()

    def stop(self, timeout: float = POLL_JOIN) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout)

    def _run(self) -> None:
        k = 0
        # Bounded by stop(): one poll per tick, ticks skipped when a poll overran them.
        while not self._stop.is_set():
            try:
                self.poll_once()
            except Exception:  # a router's relay busy or gone: the next tick reads again
                self.errors += 1
            k = max(k + 1, math.ceil((time.monotonic() - self.t0) / self.interval))
            self._stop.wait(max(0.0, self.t0 + k * self.interval - time.monotonic()))

    def poll_once(self) -> None:
        snap = labops.snapshot(self.lab)
        t = round(snap.time - self.t0, 3)
        ghosts = ghost_routes(self.manifest, snap, self.owners)
        self.polls.append(metrics.Poll(t, labops.converged(self.manifest, snap), len(ghosts)))
        self.ghosts += [(t, r, p) for r, p in ghosts]
        for router in sorted(set(self.tables) | set(snap.tables)):
            old = self.tables.get(router, {})
            new = {prefix: (via, cost) for _, prefix, via, cost in snap.tables.get(router, [])}
            for prefix in sorted(set(old) | set(new)):
                if old.get(prefix) != new.get(prefix):
                    via, cost = new.get(prefix, ("", ""))
                    self.changes.append((t, router, prefix, via, str(cost)))
            self.tables[router] = new


# ---- one run -------------------------------------------------------------------------------------

@dataclass
class Run:
    """One run's results: what goes into results.json, and the raw series for the report."""
    variant: str
    repeat: int
    seed: int
    results: dict
    pairs: list[dict] = field(default_factory=list)     # from, to, sent, received, ttl per probe
    changes: list[tuple] = field(default_factory=list)
    polls: list[metrics.Poll] = field(default_factory=list)
    folder: Path | None = None


def run_once(exp: expfile.Experiment, variant: expfile.Variant, repeat: int, seed: int, bin_path: str | None,
             out: Out = _print, spread: slurm.Options | None = None) -> Run:
    """Brings the run's lab up (spread: on the nodes of a Slurm job), plays the timeline with the
    probes going, takes the lab down."""
    name = expfile.run_lab_name(exp.name, variant.name)
    if labops.is_up(name):
        raise RunError(f"a lab named {name} is up (another run of this experiment?): "
                       f"`weftlab down --lab {name}` ends it")
    probe_lab = exp.run_lab(variant, seed, 0)
    try:
        base = ports.free_block(probe_lab.port_count())
    except RuntimeError as e:
        raise RunError(f"no free block of UDP ports for lab {name}: {e}") from None
    lab = exp.run_lab(variant, seed, base)
    manifest = gen.manifest_of(lab)
    prober: hosts.Prober | slurmprobe.SpreadProber | None = None
    if spread is None:
        # The hosts' sockets are this machine's: had before the routers take their ports.
        prober = hosts.Prober(hosts.lab_hosts(manifest), exp.pairs, exp.rate, seed)
        try:
            prober.bind()
        except OSError as e:
            raise RunError(f"cannot start the probes of lab {name}: {e.strerror}") from None
    poller = None
    log: list[dict] = []
    t_start = time.monotonic()
    t0: float | None = None
    placed: dict | None = None
    recorder = expevents.Recorder(None, None)
    try:
        running = labops.up(lab, bin_path, spread=spread, out=_indented(out))
        recorder = _recorder(running.run_dir, exp, variant, repeat, seed, name, out)
        if prober is None:
            # Each node's hosts are on that node's loopback: each node probes from there.
            prober = slurmprobe.for_lab(running, exp.pairs, exp.rate, seed)
            placed = _placement(running)
            prober.bind()
            placed["nodes"] = {n: {**nd, **prober.placement().get(n, {})} for n, nd in placed["nodes"].items()}
            out(f"  probes from {len(prober.nodes)} nodes; clock offsets " + ", ".join(
                f"{n} {off * 1000:+.3f} ms (±{unc * 1000:.3f})" for n, (off, unc) in prober.clocks.items()))
        took = labops.wait_converged(running)
        if took is None:
            raise RunError(f"lab {name} did not converge within {labops.default_timeout(manifest):.0f} s; "
                           f"its logs: {paths.run_dir(name) / 'logs'}")
        recorder.converged(time.monotonic() - t_start)
        out(f"  lab {name} up and converged after {time.monotonic() - t_start:.1f} s; t = 0, probes going")
        poller = RoutePoller(running, exp.route_poll)
        t0 = time.monotonic()
        cpu0 = time.process_time()
        poller.start(t0)
        prober.start(t0, exp.duration, GRACE)
        for ev in exp.events:
            _sleep_until(t0 + ev.t)
            said: list[str] = []
            begun = time.monotonic()
            status = labops.apply(name, ev.fault, said.append)
            done = time.monotonic()
            text = " | ".join(ln for s in said for ln in s.splitlines())
            log.append({"t": ev.t, "do": ev.do, "applied": [round(begun - t0, 3), round(done - t0, 3)],
                        "ok": status == 0, "output": text})
            recorder.event(ev.t, begun - t0, ev.do, status == 0, text)
            out(f"  t = {begun - t0:6.2f} s  {ev.do}: {text if status == 0 else 'FAILED: ' + text}")
        _sleep_until(t0 + exp.duration + GRACE)
        prober.join(5.0)
        poller.stop()
        cpu = time.process_time() - cpu0
        if prober.error is not None:
            raise RunError(f"the probes of lab {name} stopped: {prober.error}")
    except BaseException as e:
        how, error = _ended_by(e)
        recorder.end(how, None if t0 is None else time.monotonic() - t0, error)
        raise
    else:
        recorder.end("done", time.monotonic() - t0)
    finally:
        try:
            if prober is not None:
                prober.stop()
                prober.join(5.0)
            if poller is not None:
                poller.stop()
            if prober is not None:
                prober.close()
        finally:
            _down(name, _indented(out) if spread is not None else None)
    run = _assemble(exp, variant, repeat, seed, lab, prober, poller, log, t0, cpu, took)
    if placed is not None:
        run.results["slurm"] = placed
    return run


def _indented(out: Out) -> Out:
    return lambda text: out("\n".join("  " + ln for ln in text.splitlines()))


def _placement(running) -> dict:
    """Where a lab on a Slurm job runs: its job, and per node its address and routers."""
    state = running.state
    return {"job": state.job, "nodes": {n: {"addr": nd.addr, "routers": state.on(n)}
                                        for n, nd in state.nodes.items() if state.on(n)}}


def web_command(name: str) -> str:
    """The command that shows the lab called name live, as its user would type it here."""
    return f"{'./' if paths.checkout_root() is not None else ''}weftlab web --lab {name}"


def _recorder(run_dir: Path, exp: expfile.Experiment, variant: expfile.Variant, repeat: int, seed: int, name: str,
              out: Out) -> expevents.Recorder:
    """The run's record of its events in its lab's run folder, for the live view; the run goes on
    without it when it cannot be written."""
    recorder = expevents.Recorder.create(run_dir)
    recorder.start(exp.name, variant.name, repeat, seed, name, exp.duration, len(exp.events))
    if recorder.error:
        out(f"  lab {name} up; the live view will not show this run's events: {recorder.error}")
    else:
        out(f"  lab {name} up; to watch it live: {web_command(name)}")
    return recorder


def _ended_by(e: BaseException) -> tuple[str, str]:
    """How a run that raised e ended, for its record: (how, error)."""
    if isinstance(e, LabError):
        return "failed", e.message
    if isinstance(e, Exception):
        return "failed", f"{type(e).__name__}: {e}"
    return "interrupted", ""


def _sleep_until(when: float) -> None:
    # Bounded: each pass sleeps what is left.
    while True:
        left = when - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(left, 0.5))


def _down(name: str, out: Out | None = None) -> None:
    """Takes the run's lab down, not to be interrupted by a second Ctrl-C (or, on a Slurm job, a
    signal: its job must not stay behind)."""
    sigs = [signal.SIGINT] + ([signal.SIGTERM, signal.SIGHUP] if out is not None else [])
    in_main = threading.current_thread() is threading.main_thread()
    previous = {sig: signal.signal(sig, signal.SIG_IGN) for sig in sigs} if in_main else {}
    try:
        labops.down(name, out or (lambda text: None))
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)


def _assemble(exp, variant, repeat, seed, lab, prober: hosts.Prober | slurmprobe.SpreadProber, poller: RoutePoller, log: list[dict],
              t0: float, cpu: float, took: float) -> Run:
    pairs_raw, pairs_out = [], []
    for f in prober.flows:
        sent = [round(s - t0, 6) for s in f.sent]
        received = [None if math.isnan(r) else round(r - t0, 6) for r in f.received]
        ttl = list(f.ttl)
        outs = metrics.outages(sent, received)
        lost = sum(1 for r in received if r is None)
        pairs_raw.append({"from": f.src.router, "to": f.dst.router, "sent": sent, "received": received, "ttl": ttl,
                          "outages": outs})
        pairs_out.append({"from": f.src.router, "to": f.dst.router, "sent": len(sent), "received": len(sent) - lost,
                          "lost": lost, "outages": [{"start": round(s, 3), "end": None if e is None else round(e, 3)}
                                                     for s, e in outs],
                          "hops": metrics.hop_changes(sent, ttl, hosts.hops)})
    # An event's window opens when it was due or when it was carried out, whichever came first: a
    # fault may take effect (a router ending, say) before the command that carries it out returns.
    starts = [min(e["t"], e["applied"][0]) for e in log]
    events = metrics.event_rows([dict(e) for e in log], starts,
                                [{**p, "received": [math.nan if r is None else r for r in p["received"]]}
                                 for p in pairs_raw], poller.polls, exp.duration)
    ghosts = metrics.ghost_periods(poller.polls, starts, exp.duration)
    n_sent = sum(p["sent"] for p in pairs_out)
    results = {
        "experiment": exp.name, "variant": variant.name, "repeat": repeat, "seed": seed,
        "lab": lab.name, "lab_file": str(exp.lab.path) if exp.lab.path else None,
        "rip": {r.name: ripopts.effective(r.rip) for r in lab.routers.values() if r.routing == "rip"},
        "duration": exp.duration, "rate": exp.rate, "route_poll_seconds": exp.route_poll,
        "converged_at_start_seconds": round(took, 3),
        "events": events, "pairs": pairs_out,
        "ghost_seconds": round(sum(e - s for s, e in ghosts), 3),
        "ghost_periods": [[round(s, 3), round(e, 3)] for s, e in ghosts],
        "ghost_routes": [[t, r, p] for t, r, p in poller.ghosts][:1000],
        "probes": {"sent": n_sent, "lost": sum(p["lost"] for p in pairs_out), "send_errors": prober.send_errors,
                   "duplicates": sum(f.late for f in prober.flows), "strangers": prober.strangers},
        "route_changes": max(0, len([c for c in poller.changes if c[0] > (poller.polls[0].t if poller.polls else 0)])),
        "polls": len(poller.polls), "poll_errors": poller.errors,
        "tool_cpu": {"prober_percent": round(100 * prober.cpu_seconds / (exp.duration + GRACE), 2),
                     "process_percent": round(100 * cpu / (exp.duration + GRACE), 2),
                     "probes_per_second": round(n_sent / exp.duration, 1) if exp.duration else 0},
    }
    return Run(variant.name, repeat, seed, results, pairs_raw, poller.changes, poller.polls)


# ---- files ---------------------------------------------------------------------------------------

def write_run(run: Run, folder: Path) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    run.folder = folder
    (folder / "results.json").write_text(json.dumps(run.results, indent=1) + "\n")
    with open(folder / "probes.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["from", "to", "seq", "sent", "received", "hops"])
        for p in run.pairs:
            for seq, (s, r, ttl) in enumerate(zip(p["sent"], p["received"], p["ttl"])):
                w.writerow([p["from"], p["to"], seq, f"{s:.6f}", "" if r is None else f"{r:.6f}",
                            "" if r is None else hosts.hops(ttl)])
    with open(folder / "routes.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["t", "router", "prefix", "next_hop", "cost"])
        for t, router, prefix, via, cost in run.changes:
            w.writerow([f"{t:.3f}", router, prefix, via, cost])


def where_ran(placed: dict) -> str:
    """The nodes of a run's lab on a Slurm job, as one line: 'Slurm job 12: h1 (r1 r2), h2 (r3)'."""
    return f"Slurm job {placed['job']}: " + ", ".join(
        f"{n} ({' '.join(nd['routers'])})" for n, nd in placed["nodes"].items())


def summary_lines(runs: list[Run]) -> list[str]:
    """One line per event per variant: medians over the variant's runs (with the range when
    there are several); then, for runs on a Slurm job, the nodes each ran on."""
    lines = []
    by_variant: dict[str, list[Run]] = {}
    for r in runs:
        by_variant.setdefault(r.variant, []).append(r)
    width = max(len(v) for v in by_variant) if by_variant else 7
    for variant, rs in by_variant.items():
        events = rs[0].results["events"]
        if not events:
            lost = [r.results["probes"]["lost"] for r in rs]
            lines.append(f"{variant:<{width}}  no events: {statistics.median(lost):g} probes lost")
        for k, ev in enumerate(events):
            rows = [r.results["events"][k] for r in rs if k < len(r.results["events"])]
            conv = _stat([x["converged_seconds"] for x in rows], " s", never="never")
            out_max = _stat([x["outage_seconds"]["max"] or 0.0 for x in rows], " s")
            ghost = _stat([x["ghost_seconds"] for x in rows], " s")
            lost = _stat([x["lost"] for x in rows], "", digits=0)
            affected = _stat([x["pairs_affected"] for x in rows], "", digits=0)
            lines.append(f"{variant:<{width}}  t={ev['t']:<5g} {ev['do']:<22}  converged {conv}  "
                         f"outage max {out_max}  pairs {affected}  lost {lost}  ghost {ghost}")
    for r in runs:
        if "slurm" in r.results:
            lines.append(f"{r.variant}-seed{r.seed} ran on {where_ran(r.results['slurm'])}")
    return lines


def _stat(values: list, unit: str, digits: int = 1, never: str = "-") -> str:
    known = [v for v in values if v is not None]
    if not known:
        return never
    med = statistics.median(known)
    text = f"{med:.{digits}f}{unit}"
    if len(values) > 1:
        text += f" ({min(known):.{digits}f}-{max(known):.{digits}f}" + (f", {len(values) - len(known)} never"
                                                                       if len(known) < len(values) else "") + ")"
    return text


# ---- the command ---------------------------------------------------------------------------------

def default_out_dir(name: str) -> Path:
    return paths.labs_dir().parent / "experiments" / name / datetime.now().strftime("%Y%m%d-%H%M%S")


def run_command(path: str, out_dir: str | None, repeat: int, variants: list[str] | None, bin_path: str | None,
                out: Out = _print, spread: slurm.Options | None = None) -> int:
    """`weftlab run`: every chosen variant, repeat times each (spread: each run's lab on the nodes
    of a Slurm job of its own); 0 when every run completed."""
    exp = expfile.load(path)
    chosen = [exp.variant(v) for v in dict.fromkeys(variants)] if variants else exp.variants
    if repeat < 1:
        raise LabError("--repeat must be 1 or more")
    if spread is not None:
        # Before anything is made: the options, a lab the nodes can run, a controller that answers.
        spread = slurm.preflight(exp.run_lab(chosen[0], exp.seed, 0), spread)
    folder = Path(out_dir) if out_dir else default_out_dir(exp.name)
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise LabError(f"{folder}: cannot make the output folder: {e.strerror or e}", code=1) from None
    total = len(chosen) * repeat
    out(f"experiment {exp.name}: lab {exp.lab.name} ({len(exp.lab.routers)} routers), {len(exp.events)} events "
        f"in {exp.duration:g} s, {len(exp.pairs)} pairs at {exp.rate:g} probes/s; {total} run"
        f"{'s' if total != 1 else ''} into {folder}")
    runs: list[Run] = []
    # SIGTERM (and, for a lab on a Slurm job, whose job would outlive us, SIGHUP) as Ctrl-C.
    sigs = (signal.SIGTERM,) + ((signal.SIGHUP,) if spread is not None else ())
    in_main = threading.current_thread() is threading.main_thread()
    previous = {sig: signal.signal(sig, _terminate) for sig in sigs} if in_main else {}
    try:
        k = 0
        for variant in chosen:
            for rep in range(repeat):
                k += 1
                seed = (exp.seed + rep) % (1 << 64)
                out(f"run {k} of {total}: variant {variant.name}, seed {seed}")
                run = run_once(exp, variant, rep, seed, bin_path, out, spread)
                write_run(run, folder / f"{variant.name}-seed{seed}")
                runs.append(run)
                cpu = run.results["tool_cpu"]
                out(f"  {run.results['probes']['sent']} probes, {run.results['probes']['lost']} lost; "
                    f"{run.results['route_changes']} route changes; prober CPU {cpu['prober_percent']:.1f}% "
                    f"of a core at {cpu['probes_per_second']:g} probes/s; {folder / run.folder.name}")
                if "slurm" in run.results:
                    out(f"  ran on {where_ran(run.results['slurm'])}")
    except KeyboardInterrupt:
        out(f"interrupted: the run's lab is down; {len(runs)} finished run{'s' if len(runs) != 1 else ''} kept")
        raise
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
        if runs:
            lines = summary_lines(runs)
            (folder / "summary.txt").write_text("\n".join(lines) + "\n")
            out("summary (per event and variant; medians, with the range over repeats):\n" + "\n".join(lines))
            from . import report
            try:
                report.write(folder / "report.html", exp, runs)
                out(f"report: {folder / 'report.html'}")
            except LabError as e:
                out(f"no report: {e.message}")
    return 0


def _terminate(signum, frame) -> None:
    raise KeyboardInterrupt
