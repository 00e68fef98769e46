"""Benchmark section "lab": a whole lab of 100 routers run by weftlab, step by step.

The lab is `weftlab new grid:10x10` (its corners 18 hops apart, beyond RIP's reach), under a name
and base port of its own. Each run times, through the weftlab package itself:

  up        `weftlab up` without --wait: description files, the lab's tmux server with one window
            per router, every relay and router started, until every router shows its prompt;
  converge  from there until every router lists every LAN within 15 hops at its shortest cost
            (check's condition, each router asked `li` and `lr` about four times a second);
  check     the whole `weftlab check`: its own convergence test, then 9,900 test messages (every
            router to every other router's LAN, 50 ms each in a router's shell, the routers in
            parallel) and their arrival, every pair within reach reached;
  down      `weftlab down`: the tmux server, every relay and router ended and gone.

The machine's load average at the start of each run is recorded beside it: the steps are wall
times on a shared machine.

Usage inside the benchmark: `bench.py --only lab`. Alone:
  python3 bench/lab_section.py --build DIR [--smoke]
"""

import os
import shutil
import sys
import time
from pathlib import Path

import harness
from harness import fmt_range, free_block, log, summary
from weftlab import check, lifecycle, paths, topo

NAME = "lab"

FULL = {"spec": "grid:10x10", "runs": 3}
SMOKE = {"spec": "grid:3x3", "runs": 1}
STEPS = ("up", "converge", "check", "down")
GOAL_S = 60.0


def _one_run(router, spec, k):
    name = f"benchlab{os.getpid()}x{k}"
    lab_file = Path(paths.labs_dir()) / f"{name}.toml"
    lab_file.parent.mkdir(parents=True, exist_ok=True)
    n_ports = 5 * topo.build(spec).routers.__len__()
    lab_file.write_text(topo.lab_text(spec, name=name, base_port=free_block(n_ports)))
    times = {}
    load = os.getloadavg()[0]
    lab = None
    try:
        t = time.monotonic()
        lab = lifecycle.up(str(lab_file), router, out=lambda s: None)
        times["up"] = time.monotonic() - t
        t = time.monotonic()
        took, gaps, _, _ = check.converge(lab, time.monotonic() + 120)
        times["converge"] = time.monotonic() - t if took is not None else None
        t = time.monotonic()
        res = check.run(lab, 60.0, out=None)
        times["check"] = time.monotonic() - t
        t = time.monotonic()
        lifecycle.teardown(lab)
        lab = None
        times["down"] = time.monotonic() - t
    finally:
        if lab is not None:
            lifecycle.teardown(lab)
        lab_file.unlink(missing_ok=True)
        shutil.rmtree(paths.run_dir(name), ignore_errors=True)
    want = [p for p in res.pairs if p.expected == "reachable"]
    return {
        **{f"{s}_s": times.get(s) for s in STEPS},
        "total_s": sum(times.values()) if all(times.get(s) is not None for s in STEPS) else None,
        "load": load, "routers": len(res.routers), "pairs": len(res.pairs), "within_reach": len(want),
        "reached": sum(p.reachable for p in want), "beyond": sum(p.expected == "beyond" for p in res.pairs),
        "passed": res.passed, "missing_routes": len(gaps),
    }


def run(b):
    prof = b.profile(FULL, SMOKE)
    runs = []
    for k in range(prof["runs"]):
        r = _one_run(b.router, prof["spec"], k)
        runs.append(r)
        log(f"  lab {prof['spec']}, run {k + 1}/{prof['runs']}: up {r['up_s']:.1f} s, converge "
              f"{r['converge_s'] if r['converge_s'] is None else round(r['converge_s'], 1)} s, check {r['check_s']:.1f} s, "
              f"down {r['down_s']:.1f} s; {r['reached']}/{r['within_reach']} pairs; load {r['load']:.1f}")
    res = {"spec": prof["spec"], "runs": runs}
    for key in [f"{s}_s" for s in STEPS] + ["total_s", "load"]:
        res[key] = summary([r[key] for r in runs])
    b.results[NAME] = res


def target_rows(b):
    """(target, measured, verdict) rows for the driver's target table."""
    lab = b.results.get(NAME)
    if not lab or lab["spec"] != FULL["spec"] or not lab.get("total_s"):
        return []
    total = lab["total_s"]["median"]
    passed = all(r["passed"] for r in lab["runs"])
    verdict = "met" if total <= GOAL_S and passed else (
        "MISSED: a check failed" if not passed else f"MISSED by {(total / GOAL_S - 1) * 100:.0f}%")
    return [("Lab: grid 10x10 (100 routers) up + converge + check (9,900 messages) + down in < 60 s",
             f"{fmt_range(lab['total_s'])} s", verdict)]


def report(b):
    """The section's part of RESULTS.md, as lines."""
    lab = b.results.get(NAME)
    if not lab:
        return []
    r0 = lab["runs"][0]
    L = [f"## A whole lab: {lab['spec']}, {r0['routers']} routers\n",
         f"`weftlab new {lab['spec']}`: {r0['routers']} routers, each in a tmux window of the lab's own server "
         "behind a relay; timed through the weftlab package. up: until every router shows its prompt; "
         "converge: until every router lists every LAN within 15 hops at its shortest cost; check: the whole "
         f"`weftlab check`, {r0['pairs']:,} test messages ({r0['beyond']} pairs beyond RIP's reach); down: until "
         f"every process is gone. Medians of {len(lab['runs'])} runs (min–max), seconds; the load average at the "
         "start of the runs shows how busy the shared machine was.\n",
         "| up | converge | check | down | total | load average |",
         "|---|---|---|---|---|---|",
         f"| {fmt_range(lab['up_s'])} | {fmt_range(lab['converge_s'])} | {fmt_range(lab['check_s'])} | {fmt_range(lab['down_s'])} | "
         f"{fmt_range(lab['total_s'])} | {fmt_range(lab['load'])} |", ""]
    bad = [r for r in lab["runs"] if not r["passed"]]
    if bad:
        L.append(f"{len(bad)} runs had pairs within reach that the check did not reach.\n")
    return L


def main():
    args = harness.standalone_options(__doc__).parse_args()
    return harness.run_standalone(harness.Bench(args), sys.modules[__name__], run)


if __name__ == "__main__":
    sys.exit(main())
