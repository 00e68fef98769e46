"""The benchmark's results: results.json (every figure, raw), the figures (PNG) and RESULTS.md, whose
parts come from the sections (target_rows, report, and figure where a section has one) in the
driver's order, framed by the run's header, the target table, the scaling figure that spans several
sections, and the hand-written analysis kept from the previous file.
"""

import datetime
import json
import os
import platform
import re

import plots

ANALYSIS_BEGIN = "<!-- analysis: kept by bench.py across runs -->"
ANALYSIS_END = "<!-- /analysis -->"


def keep_earlier_sections(b, out_dir, sections, running):
    """With --only (or --render), the sections not run now keep their figures from the last run
    of the same profile, so a partial run refreshes RESULTS.md instead of cutting it down."""
    try:
        with open(os.path.join(out_dir, "results.json")) as f:
            old = json.load(f)
    except (OSError, ValueError):
        return
    if old.get("smoke") != b.smoke:
        return
    if "profile" in old:
        b.results["profile"] = old["profile"]  # written before each section kept its own
    for s in sections:
        if s.NAME in running or s.NAME not in old:
            continue
        b.results[s.NAME] = old[s.NAME]
        for key in ("section_load", "section_loadavg", "measured"):
            if s.NAME in old.get(key, {}):
                b.results.setdefault(key, {})[s.NAME] = old[key][s.NAME]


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


def scaling_figure(b, out_dir):
    """scaling.png: learning cost per route and lookup time against the table's size, convergence
    time against the lab's size, from the learning, micro and labs sections. Its path, or None
    when any of those figures is missing."""
    r = b.results
    learn = sorted((s["routes"], s["learn_us_per_route"]) for s in r.get("learning", {}).get("sizes", [])
                   if isinstance(s.get("learn_us_per_route"), dict))
    lookup = []
    for row in r.get("micro", {}).get("rows", []):
        m = re.fullmatch(r"BM_FwdTableLookup/(\d+)", row["name"])
        if m:
            lookup.append((int(m.group(1)), row["ns"]))
    lookup.sort()
    # From the labs section only: its time runs from the last router's start, the convergence
    # section's from the first.
    # The labs under the routers' own RIP settings only: one point per size.
    labs = sorted((x["routers"], x["converge_s"], x["name"]) for x in r.get("labs", {}).get("labs", [])
                  if isinstance(x.get("converge_s"), (int, float)) and not x.get("rip_given"))
    if not (learn and lookup and labs):
        return None
    panels = [
        plots.LinePanel("Learning from one RIP neighbor: router CPU per route", "routes learned", "µs per route",
                        [plots.Line("median (min-max)", [n for n, _ in learn], [s["median"] for _, s in learn],
                                    [s["min"] for _, s in learn], [s["max"] for _, s in learn])]),
        plots.LinePanel("Forwarding table lookup (random destinations)", "routes in the table", "ns per lookup",
                        [plots.Line("lookup", [n for n, _ in lookup], [ns for _, ns in lookup])]),
        plots.LinePanel("Convergence after the last router started", "routers in the lab", "seconds",
                        [plots.Line("every LAN within 15 hops listed", [n for n, _, _ in labs],
                                    [sec for _, sec, _ in labs], point_labels=[name for _, _, name in labs])],
                        log_y=True),
    ]
    path = os.path.join(out_dir, "scaling.png")
    plots.line_panels(path, "Scaling (2 cores shared by every process of a measurement)", panels)
    return path


def _preserved_analysis(path):
    try:
        with open(path) as f:
            old = f.read()
    except OSError:
        return None
    start, end = old.find(ANALYSIS_BEGIN), old.find(ANALYSIS_END)
    if start < 0 or end < start:
        return None
    return old[start:end + len(ANALYSIS_END)]


def _command(args):
    words = ["scripts/bench.sh"]
    if args.smoke:
        words.append("--smoke")
    if args.only:
        words += ["--only", *args.only]
    if args.render:
        words.append("--render")
    return " ".join(words)


def write(b, sections, out_dir, elapsed):
    """Writes results.json, the figures and RESULTS.md into out_dir; returns RESULTS.md's text."""
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump(b.results, f, indent=1, default=str)
    for s in sections:
        if hasattr(s, "figure"):
            b.figures[s.NAME] = s.figure(b, out_dir)
    scaling = scaling_figure(b, out_dir)

    measured = b.results.get("measured", {})
    names = [s.NAME for s in sections]
    L = ["# Benchmark results\n",
         f"Written {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')} by `{_command(b.args)}` "
         f"({elapsed:.0f} s), Release build. Each section as measured: " +
         "; ".join(f"{k} {measured[k]['date']} at {measured[k]['commit']}" for k in names if k in measured) + ".\n",
         f"Machine: {machine()}.\n"]
    if b.smoke:
        L.append("**Smoke run: tiny counts, the figures below mean nothing.**\n")
    L.append("The machine has 2 cores, and every process of a measurement shares them: the load generator "
             "(sender and sink), the relay or the router (a receive task per interface plus the packet task) "
             "or three routers at once. Absolute figures are therefore lower than on a machine with a core "
             "per task, and the router, which hands every packet from one thread to another, pays more for "
             "the shared cores than the single-threaded relays do. The ratios are the figures to compare.\n")
    loads = b.results.get("section_load", {})
    if loads:
        L.append("Other work on the machine while each section ran (share of both cores used outside the benchmark's "
                 "processes): " + ", ".join(f"{k} {loads[k]:.0%}" for k in names if k in loads) +
                 ". Other developers' builds and fuzzers share this machine; the forwarding rounds wait for a quiet "
                 "moment, the other sections do not. Instruction counts and memory do not depend on it.\n")
    loadavg = b.results.get("section_loadavg", {})
    if loadavg:
        L.append("The machine's load average (1 minute) at the start and the end of each section: " +
                 ", ".join(f"{k} {loadavg[k][0]:.1f} and {loadavg[k][1]:.1f}" for k in names if k in loadavg) +
                 " (on 2 cores: above 2, runnable work waited for a core).\n")
    L += ["## Targets\n",
          "| target | measured (median, min–max) | verdict |",
          "|---|---|---|"]
    for s in sections:
        for t, m, v in s.target_rows(b):
            L.append(f"| {t} | {m} | {v} |")
    L.append("")
    for s in sections:
        L += s.report(b)
    if scaling:
        L += ["## Scaling\n",
              "Router CPU per learned route and forwarding-table lookup time against the table's size, and "
              "convergence time after the last start against the lab's size (sections learning, micro and labs "
              "above).\n",
              f"![scaling curves]({os.path.basename(scaling)})\n"]
    L += ["## Reproducing\n",
          "`scripts/bench.sh` builds the Release binaries into `build-bench/` and runs every section "
          "(about 6 minutes on a quiet machine, 2 of them RIP timers; each forwarding round waits up to 2 "
          "minutes for other work to calm down); `scripts/bench.sh --only SECTION...` measures some sections again "
          "and keeps the others' figures; `scripts/bench.sh --render` writes this file and the figures again from "
          "`results.json` without measuring; `scripts/bench.sh --smoke` runs all of it with tiny counts and writes "
          "into `build-bench/bench-smoke/` instead of here. Raw figures: `results.json`.\n"]
    # A hand-written analysis between the markers is carried over to the new file; it says itself
    # which run it was written for.
    path = os.path.join(out_dir, "RESULTS.md")
    kept = _preserved_analysis(path)
    if kept:
        L.append(kept)
    text = "\n".join(L) + "\n"
    with open(path, "w") as f:
        f.write(text)
    return text
