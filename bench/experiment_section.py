"""Benchmark section "experiment": what `weftlab run` costs, and whether its probes change what
they measure.

Every run goes through the lab tool's own experiment machinery: an experiment file and its lab
file are written, loaded by weftlab.expfile and played by weftlab.experiment.run_once, as `weftlab
run` plays them: a lab of its own on a block of free ports with a host on every LAN, brought up
and converged (t = 0), probed, faulted on its timeline, its routers' tables read every route_poll
seconds, and taken down. The numbers are the run's own results (results.json of `weftlab run`).

  cost     a ring of 5 routers, every pair of LANs (20 pairs) at 100 probes/s each, 2,000 probes/s
           in all, nothing failing: the prober's CPU (its thread's CPU time over the seconds it
           sends) and the whole tool's (the process: prober, route poller and the rest), in % of
           one core. Target: the prober under 15 % of one core.
  disturb  the same ring, its link r1-r2 cut at t = 2 s: how long until the routers converged
           after the cut, with the probes at 2,000/s and with none (the same experiment without
           pairs), the two alternating, under the routers' default RIP settings, with both
           withdraw rules on (poison_from_next_hop, withdraw_on_down) and with short timers
           (update 1 s, sweep 3 s, max age 3 s: the labs section's). Probes leave convergence
           unchanged when the medians with and without them are within two route polls of each
           other, or their ranges overlap.
  scale    a 10x10 grid (100 routers), 200 pairs of LANs within RIP's reach (15 hops) drawn with
           seed 1, 5 probes/s each, nothing failing: that it completes, its wall time (up and
           converged, probing, down), the tool's CPU and the probes lost. Target: it completes and
           loses none.

The machine's load average at the start of each run is recorded beside it.

Usage inside the benchmark: `bench.py --only experiment`. Alone:
  python3 bench/experiment_section.py --build DIR [--smoke]
"""

import dataclasses
import os
import random
import shutil
import sys
import time

import harness
import plots
from harness import fmt_range, log, rip_line, summary, verdict_at_most
from weftlab import check as lab_check, expfile, experiment, gen as lab_gen, paths, topo
from weftlab.errors import LabError

NAME = "experiment"

TOOL_CPU_LIMIT = 15.0        # % of one core for the prober at 2,000 probes/s
WITHDRAW = {"poison_from_next_hop": True, "withdraw_on_down": True}
SHORT_TIMERS = {"update": 1, "sweep": 3, "max_age": 3}     # as the labs section's short timers
CUT = "link r1 r2 down"

FULL = {
    "cost": {"kind": "ring:5", "rate": 100, "duration": 20},
    "disturb": {"kind": "ring:5", "rate": 100, "cut_at": 2, "route_poll": 0.25, "settings": [
        # name, RIP settings of every router, seconds from t = 0 (the cut's convergence must fit),
        # runs with probes and as many without
        {"name": "defaults", "rip": {}, "duration": 50, "repeats": 2},
        {"name": "withdraw", "rip": WITHDRAW, "duration": 12, "repeats": 3},
        {"name": "short", "rip": SHORT_TIMERS, "duration": 15, "repeats": 4}]},
    "scale": {"kind": "grid:10x10", "pairs": 200, "rate": 5, "duration": 30},
}
SMOKE = {
    "cost": {"kind": "ring:3", "rate": 20, "duration": 1},
    "disturb": {"kind": "ring:3", "rate": 20, "cut_at": 0.5, "route_poll": 0.25, "settings": [
        {"name": "withdraw", "rip": {**WITHDRAW, "update": 0.5}, "duration": 2, "repeats": 1}]},
    "scale": {"kind": "grid:2x2", "pairs": 4, "rate": 5, "duration": 1},
}
SETTING_LABELS = {"defaults": "default RIP settings",
                  "withdraw": "withdraw at once (poison_from_next_hop, withdraw_on_down)",
                  "short": "short timers (update 1 s, sweep 3 s, max age 3 s)"}


def _short(setting):
    return SETTING_LABELS.get(setting, setting).split(" (")[0]


# ---- experiment files and runs ------------------------------------------------------------------

def _router_order(name):
    return len(name), name     # r2 before r10


def pairs_within_reach(kind, count, seed):
    """count ordered pairs of routers of the lab KIND within RIP's reach of each other, drawn with
    seed from all of them in a fixed order."""
    adj = lab_check.adjacency(lab_gen.manifest_of(topo.build(kind)))
    within = [(a, z) for a in sorted(adj, key=_router_order)
              for z, d in sorted(lab_check.hops_from(adj, a).items(), key=lambda x: _router_order(x[0]))
              if 0 < d <= lab_check.RIP_REACH]
    if len(within) < count:
        raise RuntimeError(f"{kind} has {len(within)} pairs within reach, fewer than {count}")
    return sorted(random.Random(seed).sample(within, count), key=lambda p: (_router_order(p[0]), _router_order(p[1])))


def write_experiment(b, tag, kind, duration, rate, pairs=None, events=(), variants=(), route_poll=None):
    """Writes the lab file of `weftlab new KIND` and an experiment file on it into the work folder,
    and loads it as `weftlab run` does. pairs: a list of (from, to), or None for every pair."""
    folder = os.path.join(b.work, "experiment", tag)
    os.makedirs(folder, exist_ok=True)
    # Names of this benchmark's own: a lab's tmux server is named after it, machine-wide.
    name = f"bench{os.getpid()}{tag}"
    with open(os.path.join(folder, "lab.toml"), "w") as f:
        f.write(topo.lab_text(kind, name=f"{name}lab"))
    lines = ["[experiment]", f'name = "{name}"', 'lab = "lab.toml"', f"duration = {duration:g}"]
    if route_poll is not None:
        lines.append(f"route_poll = {route_poll:g}")
    shown = '"all"' if pairs is None else "[" + ", ".join(f'["{a}", "{z}"]' for a, z in pairs) + "]"
    lines += ["", "[probes]", f"pairs = {shown}", f"rate = {rate:g}"]
    for t, do in events:
        lines += ["", "[[at]]", f"t = {t:g}", f'do = "{do}"']
    for vname, rip in variants:
        lines += ["", "[[variant]]", f'name = "{vname}"'] + ([rip_line(rip)] if rip else [])
    path = os.path.join(folder, "experiment.toml")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return expfile.load(path)


def run_one(b, exp, variant=None, seed=1, probes=True):
    """One run of the experiment (its first variant unless named; without pairs when probes is
    false) through weftlab's experiment machinery; what it measured, in short."""
    chosen = exp.variant(variant) if variant else exp.variants[0]
    if not probes:
        exp = dataclasses.replace(exp, pairs=[])
    said = []

    def out(line):
        said.append(time.monotonic())
        log(f"    {line}")
    load = os.getloadavg()[0]
    start = time.monotonic()
    try:
        run = experiment.run_once(exp, chosen, 0, seed, b.router, out=out)
    finally:
        shutil.rmtree(paths.run_dir(expfile.run_lab_name(exp.name, chosen.name)), ignore_errors=True)
    end = time.monotonic()
    r = run.results
    # The run's first line comes at t = 0: the lab is up and has converged.
    t0 = said[0] if said else start
    cpu = r["tool_cpu"]
    stretch = (r["duration"] + experiment.GRACE) / r["duration"] if r["duration"] else 1.0
    return {
        "variant": chosen.name, "probes": probes, "seed": seed, "load": round(load, 2),
        "pairs": len(r["pairs"]), "rate": r["rate"], "duration": r["duration"],
        "wall_s": end - start, "up_s": t0 - start, "down_s": end - (t0 + r["duration"] + experiment.GRACE),
        "converged_at_start_s": r["converged_at_start_seconds"],
        "sent": r["probes"]["sent"], "lost": r["probes"]["lost"], "send_errors": r["probes"]["send_errors"],
        "duplicates": r["probes"]["duplicates"], "strangers": r["probes"]["strangers"],
        "probes_per_second": cpu["probes_per_second"],
        # Over the seconds it sends (its CPU time includes the short drain after them).
        "prober_percent": cpu["prober_percent"] * stretch, "process_percent": cpu["process_percent"] * stretch,
        "polls": r["polls"], "poll_errors": r["poll_errors"], "route_poll_s": r["route_poll_seconds"],
        "events": [{"do": e["do"], "converged_s": e["converged_seconds"], "outage_max_s": e["outage_seconds"]["max"],
                    "lost": e["lost"], "pairs_affected": e["pairs_affected"], "ghost_s": e["ghost_seconds"]}
                   for e in r["events"]],
    }


def _said(tag, x):
    probes = f"{x['sent']} probes ({x['probes_per_second']:g}/s), {x['lost']} lost, prober " \
             f"{x['prober_percent']:.1f} %, tool {x['process_percent']:.1f} % of a core" if x["probes"] else "no probes"
    conv = "".join(f"; {e['do']}: " + ("never converged" if e["converged_s"] is None else
                                       f"converged after {e['converged_s']:.2f} s") for e in x["events"])
    log(f"  {tag}: {probes}{conv}; {x['wall_s']:.1f} s in all; load average {x['load']:.1f}")


# ---- the section --------------------------------------------------------------------------------

def run(b):
    prof = b.profile(FULL, SMOKE)
    res = {"profile": prof}

    c = prof["cost"]
    exp = write_experiment(b, "cost", c["kind"], c["duration"], c["rate"])
    res["cost"] = {**run_one(b, exp), "kind": c["kind"]}
    _said(f"cost, {c['kind']}", res["cost"])

    d = prof["disturb"]
    settings = d["settings"]
    runs = []
    exps = {}
    for k, s in enumerate(settings):
        exps[s["name"]] = write_experiment(b, f"cut{k}", d["kind"], s["duration"], d["rate"],
                                           events=[(d["cut_at"], CUT)], variants=[(s["name"], s["rip"])],
                                           route_poll=d["route_poll"])
    for k in range(max(s["repeats"] for s in settings)):
        for s in settings:
            if k >= s["repeats"]:
                continue
            # Alternating which goes first, so that a drift of the machine's load favours neither.
            for probes in ((False, True) if k % 2 == 0 else (True, False)):
                x = run_one(b, exps[s["name"]], s["name"], seed=1 + k, probes=probes)
                x["setting"] = s["name"]
                runs.append(x)
                _said(f"cut, {s['name']}, run {k + 1}", x)
    res["disturb"] = {"kind": d["kind"], "rate": d["rate"], "cut_at": d["cut_at"], "route_poll": d["route_poll"],
                      "runs": runs, "settings": [s["name"] for s in settings]}

    sc = prof["scale"]
    pairs = pairs_within_reach(sc["kind"], sc["pairs"], 1)
    exp = write_experiment(b, "scale", sc["kind"], sc["duration"], sc["rate"], pairs=pairs)
    try:
        x = run_one(b, exp)
        x["completed"] = True
        _said(f"scale, {sc['kind']}", x)
    except LabError as e:
        # Whether it completes is what this run measures.
        x = {"completed": False, "error": e.message, "pairs": len(pairs), "rate": sc["rate"],
             "duration": sc["duration"]}
        log(f"  scale, {sc['kind']}: did not complete: {e.message}")
    x["kind"] = sc["kind"]
    x["routers"] = len(exp.lab.routers)
    res["scale"] = x
    b.results[NAME] = res


def _convergence(runs, setting, probes):
    """Summary of the seconds to converge after the cut, and how many runs never did."""
    values = [x["events"][0]["converged_s"] for x in runs if x["setting"] == setting and x["probes"] == probes]
    return summary(values), sum(v is None for v in values), len(values)


def probe_rate(d):
    """Probes per second in all of the cut runs with probes."""
    return max((x["pairs"] * x["rate"] for x in d["runs"] if x["probes"]), default=0)


def disturb_verdict(d, setting):
    """(with, without, verdict) for one RIP setting of the cut runs."""
    with_, never_w, n_w = _convergence(d["runs"], setting, True)
    without, never_o, n_o = _convergence(d["runs"], setting, False)
    if never_w > never_o:
        return with_, without, f"MISSED: {never_w} of {n_w} runs with probes never converged"
    if with_ is None or without is None:
        return with_, without, "n/a"
    gap = abs(with_["median"] - without["median"])
    overlap = with_["min"] <= without["max"] and without["min"] <= with_["max"]
    if gap <= 2 * d["route_poll"] or overlap:
        return with_, without, f"met (medians {gap:.2f} s apart" + (", ranges overlap)" if overlap else ")")
    return with_, without, f"MISSED: medians {gap:.2f} s apart, ranges apart"


def target_rows(b):
    res = b.results.get(NAME)
    if not res:
        return []
    c = res["cost"]
    rows = [(f"Experiment: the prober's CPU at {c['probes_per_second']:,.0f} probes/s ({c['pairs']} pairs x "
             f"{c['rate']:g}/s) < {TOOL_CPU_LIMIT:.0f} % of one core",
             f"{c['prober_percent']:.1f} % (the whole tool {c['process_percent']:.1f} %)",
             verdict_at_most(c["prober_percent"], TOOL_CPU_LIMIT, "%"))]
    d = res["disturb"]
    for setting in d["settings"]:
        with_, without, verdict = disturb_verdict(d, setting)
        rows.append((f"Experiment: probes at {probe_rate(d):,.0f}/s leave the convergence after a cut unchanged "
                     f"({_short(setting)})",
                     f"{fmt_range(with_, digits=2)} s with, {fmt_range(without, digits=2)} s without", verdict))
    s = res["scale"]
    if s.get("completed"):
        measured = (f"completed in {s['wall_s']:.0f} s; {s['lost']} of {s['sent']:,} probes lost; prober "
                    f"{s['prober_percent']:.1f} %")
        verdict = "met" if s["lost"] == 0 else f"MISSED: {s['lost']} probes lost"
    else:
        measured, verdict = "did not complete", f"MISSED: {s.get('error', '')}"
    rows.append((f"Experiment of {s['routers']} routers, {s['pairs']} pairs at {s['rate']:g} probes/s: completes, "
                 "no probe lost while nothing fails", measured, verdict))
    return rows


def figure(b, out_dir):
    """experiment.png: the convergence after the cut with and without probes, per RIP setting; its
    path, or None without those runs."""
    res = b.results.get(NAME)
    if not res or not res["disturb"]["runs"]:
        return None
    d = res["disturb"]
    settings = [s for s in d["settings"] if _convergence(d["runs"], s, True)[0] and _convergence(d["runs"], s, False)[0]]
    if not settings:
        return None
    series = {}
    for probes, label in ((False, "no probes"), (True, f"probes at {probe_rate(d):,.0f}/s")):
        series[label] = [tuple(_convergence(d["runs"], s, probes)[0][k] for k in ("median", "min", "max"))
                         for s in settings]
    path = os.path.join(out_dir, "experiment.png")
    plots.bar_panels(path, f"weftlab run: {d['kind'].replace(':', ' of ')}, link r1-r2 cut at t = {d['cut_at']:g} s",
                     [_short(s) for s in settings],
                     [plots.BarPanel("Convergence after the cut (median, min-max)", "seconds", series)],
                     size_px=(760, 460))
    return path


def _run_row(label, x):
    conv = outage = ""
    if x["events"]:
        e = x["events"][0]
        conv = "never" if e["converged_s"] is None else f"{e['converged_s']:.2f}"
        outage = "" if e["outage_max_s"] is None else f"{e['outage_max_s']:.2f}"
    probes = f"{x['probes_per_second']:,.0f}" if x["probes"] else "none"
    return (f"| {label} | {probes} | {conv} | {outage} | {x['sent']:,} | {x['lost']:,} | {x['prober_percent']:.1f} | "
            f"{x['process_percent']:.1f} | {x['polls']} | {x['wall_s']:.1f} | {x['load']:.1f} |")


def report(b):
    res = b.results.get(NAME)
    if not res:
        return []
    c, d, s = res["cost"], res["disturb"], res["scale"]
    L = ["## Experiments (`weftlab run`)\n",
         "Each run goes through weftlab's own experiment machinery (`bench/experiment_section.py` writes an "
         "experiment file and its lab file; `weftlab.experiment` plays it as `weftlab run` does): a lab of its own "
         "with a host on every LAN, up and converged (t = 0), probed, faulted, its tables read every route poll, "
         "and taken down. Prober: its thread's CPU time over the seconds it sends; tool: the whole process (prober, "
         "route poller and the rest); both in % of one core. Converged: seconds from the cut until every router's "
         "table was what `check` calls converged, for good (read every route poll); outage: the longest run of "
         "lost probes of a pair. Wall: up, converge, probe and down. Load average: the machine's (1 minute) at the "
         "start of the run.\n",
         "| run | probes/s | converged after the cut, s | outage max, s | probes sent | lost | prober, % of a core | "
         "tool, % of a core | route polls | wall, s | load average |",
         "|---|---|---|---|---|---|---|---|---|---|---|",
         _run_row(f"cost: {c['kind']}, {c['pairs']} pairs x {c['rate']:g}/s, nothing fails, {c['duration']:g} s", c)]
    for x in d["runs"]:
        L.append(_run_row(f"cut: {d['kind']}, {_short(x['setting'])}, "
                          f"seed {x['seed']}, {x['duration']:g} s", x))
    if s.get("completed"):
        L.append(_run_row(f"scale: {s['kind']} ({s['routers']} routers), {s['pairs']} pairs x {s['rate']:g}/s, "
                          f"nothing fails, {s['duration']:g} s", s))
    L.append("")
    L.append(f"The cut: `{CUT}` at t = {d['cut_at']:g} s, route polls every {d['route_poll']:g} s; runs with and "
             "without probes alternate. Without probes the experiment is the same with no pairs.\n")
    rows = []
    for setting in d["settings"]:
        with_, without, verdict = disturb_verdict(d, setting)
        rows.append(f"| {SETTING_LABELS.get(setting, setting)} | {fmt_range(without, digits=2)} | "
                    f"{fmt_range(with_, digits=2)} | {verdict} |")
    L += ["| RIP settings | converged after the cut without probes, s | with probes, s | unchanged? |",
          "|---|---|---|---|", *rows, ""]
    if b.figures.get(NAME):
        L.append(f"![convergence after a cut with and without probes]({os.path.basename(b.figures[NAME])})\n")
    if s.get("completed"):
        L.append(f"Scale: {s['routers']} routers, {s['pairs']} pairs within 15 hops, {s['sent']:,} probes in "
                 f"{s['duration']:g} s: up and converged {s['up_s']:.1f} s, probing {s['duration']:g} s, down "
                 f"{s['down_s']:.1f} s; {s['lost']} lost, {s['send_errors']} send errors; {s['polls']} route polls "
                 f"of every router ({s['poll_errors']} failed).\n")
    else:
        L.append(f"Scale: the {s['routers']}-router experiment did not complete: {s.get('error', '')}\n")
    return L


def main():
    args = harness.standalone_options(__doc__).parse_args()
    return harness.run_standalone(harness.Bench(args), sys.modules[__name__], run)


if __name__ == "__main__":
    sys.exit(main())
