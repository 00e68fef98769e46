"""Benchmark section "labmem": the memory of a whole lab, per router, as the lab tool runs it.

A lab of weftlab's own topologies (what `weftlab new KIND` writes) is brought up with weftlab's own
up (a tmux window per router, each running the router's console, which runs the router), and its
memory is read as proportional set size (PSS, /proc/PID/smaps_rollup: resident pages, each page
shared with other processes divided among them, so that the sum over the processes is what they
take together): the routers, their consoles, the lab's tmux server and its link proxies (labs of
`weftlab new` have none), summed and divided by the number of routers. Read right after up, after
convergence (weftlab check's test: every router lists every LAN within 15 hops at its shortest
cost) and, in the full run, after 30 s idle; then once more after every window was flooded past its
scrollback (each router's shell runs `help` again and again through weftlab's exec, until more
lines went through every window than it keeps), which shows that the windows' memory is bounded.
Then the lab is taken down with weftlab's own down.

Target: at most 3 MiB per router in all, in every phase.

Usage inside the benchmark: `bench.py --only labmem`.
"""

import math
import time

import labrun
from harness import fmt_range, log, summary, verdict_at_most
from weftlab import tmux

NAME = "labmem"

FULL = {"labs": [{"name": "random 300", "kind": "random:300:1", "lab": "bmem300", "flood": True},
                 {"name": "random 1000", "kind": "random:1000:1", "lab": "bmem1000", "flood": False}],
        "idle_s": 30.0, "converge_timeout_s": 300.0, "flood_lines": 1300}
SMOKE = {"labs": [{"name": "line 5", "kind": "line:5", "lab": "bmem5", "flood": True}],
         "idle_s": 0.0, "converge_timeout_s": 60.0, "flood_lines": 1300}

LIMIT_MIB = 3.0
KINDS = ("routers", "consoles", "tmux", "proxies")
# Measured by hand before the console was rewritten in C++ (the Python console, random 300).
BEFORE_MIB = 8.11
EXEC_TIMEOUT = 10.0   # seconds for one command of the flood
FLOOD_SETTLE_TIMEOUT = 60.0   # seconds for tmux to take in the flood


def _measure(lab, phase, n_routers):
    groups = labrun.local_processes(lab)
    row = {"phase": phase, "processes": {k: len(groups[k]) for k in KINDS}, "mib_per_router": {}, "gone": 0}
    total = 0
    for k in KINDS:
        kib, gone = labrun.pss_kib(groups[k])
        row["mib_per_router"][k] = kib / labrun.MIB / n_routers
        row["gone"] += gone
        total += kib
    row["total_mib_per_router"] = total / labrun.MIB / n_routers
    row["total_mib"] = total / labrun.MIB
    m = row["mib_per_router"]
    log(f"  {phase}: {row['total_mib_per_router']:.2f} MiB per router (routers {m['routers']:.2f}, consoles "
        f"{m['consoles']:.2f}, tmux {m['tmux']:.2f}, proxies {m['proxies']:.2f}); {row['total_mib']:.0f} MiB in all")
    return row


def _histories(lab):
    """Window id -> (lines of scrollback it holds, its limit)."""
    res = tmux.run(lab.tmux, "list-panes", "-s", "-t", f"={lab.state.session}", "-F",
                   "#{window_id} #{history_size} #{history_limit}", check=False)
    out = {}
    for ln in res.stdout.splitlines():
        parts = ln.split()
        if len(parts) == 3 and parts[1].isdigit() and parts[2].isdigit():
            out[parts[0]] = (int(parts[1]), int(parts[2]))
    return out


def _flood(lab, lines_wanted):
    """Runs `help` on every router's shell until more lines went through every window than its
    scrollback keeps; (lines sent to each window, windows whose scrollback is full, windows,
    seconds). A full scrollback: tmux drops the oldest tenth of it at once when it reaches its
    limit, so a full one holds from 90% of its limit up."""
    names = list(lab.routers)
    probe = lab.exec(names[0], ["help"], timeout=EXEC_TIMEOUT)
    if not probe.get("ok"):
        raise RuntimeError(f"labmem: help on {names[0]} failed: {probe.get('error')}")
    per_help = max(1, len(probe["outputs"][0].splitlines()) + 1)   # with the command's own line
    times = math.ceil(lines_wanted / per_help)
    t0 = time.monotonic()
    replies = lab.exec_all({r: ["help"] * times for r in names}, timeout=EXEC_TIMEOUT,
                           budget=EXEC_TIMEOUT * times + 60)
    failed = [r for r, rep in replies.items() if not rep.get("ok")]
    if failed:
        raise RuntimeError(f"labmem: the flood failed on {len(failed)} routers, {failed[0]}: "
                           f"{replies[failed[0]].get('error')}")
    # tmux reads the windows' output after the consoles wrote it: wait until it stops changing.
    deadline = time.monotonic() + FLOOD_SETTLE_TIMEOUT
    last = None
    while True:
        hist = _histories(lab)
        full = sum(1 for size, limit in hist.values() if size >= 0.9 * limit)
        if full == len(hist) or hist == last or time.monotonic() > deadline:
            break
        last = hist
        time.sleep(0.5)
    return per_help * (times + 1), full, len(hist), time.monotonic() - t0


def _one_lab(b, p, spec):
    name = spec["lab"]
    labrun.down(name, quiet=True)   # one left by a run that was cut short
    lab_file = labrun.write_lab_file(b, spec["kind"], name)
    res = {"name": spec["name"], "kind": spec["kind"], "phases": []}
    log(f"  {spec['name']}: up")
    try:
        lab, res["up_s"] = labrun.up(b, lab_file)
        n = len(lab.routers)
        res["routers"] = n
        res["phases"].append(_measure(lab, "after up", n))
        res["converge_s"] = labrun.converge(lab, p["converge_timeout_s"])
        if res["converge_s"] is None:
            raise RuntimeError(f"labmem: {spec['name']} did not converge within {p['converge_timeout_s']:.0f} s")
        log(f"  converged {res['converge_s']:.1f} s after up")
        res["phases"].append(_measure(lab, "after convergence", n))
        if p["idle_s"] > 0:
            time.sleep(p["idle_s"])
            res["phases"].append(_measure(lab, f"after {p['idle_s']:.0f} s idle", n))
        if spec["flood"]:
            lines, full, windows, took = _flood(lab, p["flood_lines"])
            res["flood"] = {"lines_per_window": lines, "full_windows": full, "windows": windows,
                            "history_limit": tmux.HISTORY_LINES, "seconds": took}
            log(f"  flood: {lines} lines to each window in {took:.1f} s; {full} of {windows} windows "
                f"hold a full scrollback of {tmux.HISTORY_LINES} lines")
            res["phases"].append(_measure(lab, "after every window was flooded", n))
    finally:
        labrun.down(name)
    return res


def run(b):
    p = b.profile(FULL, SMOKE)
    res = {"profile": p, "labs": []}
    b.results[NAME] = res
    for spec in p["labs"]:
        res["labs"].append(_one_lab(b, p, spec))


# ---- reporting ------------------------------------------------------------------------------

def target_rows(b):
    r = b.results.get(NAME)
    if not r or not r.get("labs"):
        return []
    rows = []
    for lab in r["labs"]:
        worst = max(lab["phases"], key=lambda ph: ph["total_mib_per_router"])
        s = summary([ph["total_mib_per_router"] for ph in lab["phases"]])
        rows.append((f"{lab['name']}: whole lab (routers, consoles, tmux, proxies) <= {LIMIT_MIB:g} MiB PSS per router",
                     f"{fmt_range(s, digits=2)} MiB over {s['n']} phases; most {worst['phase']}",
                     verdict_at_most(worst["total_mib_per_router"], LIMIT_MIB, " MiB")))
    return rows


def report(b):
    r = b.results.get(NAME)
    if not r or not r.get("labs"):
        return []
    p = r["profile"]
    L = ["## Memory of a whole lab\n",
         "Labs of `weftlab new KIND` brought up with weftlab's own `up` (a tmux window per router, running the "
         "router's console, which runs the router) and taken down with its `down`. Memory is the proportional "
         "set size (PSS, `/proc/PID/smaps_rollup`): each page shared between processes is divided among them, "
         "so the sums are what the processes take together. Per router: the sum over the routers, their "
         "consoles (`weftconsole`), the lab's tmux server and its link proxies (labs of `weftlab new` have "
         "none), divided by the number of routers. Read right after `up`, after convergence (weftlab check's "
         f"test){', after ' + format(p['idle_s'], '.0f') + ' s idle' if p['idle_s'] else ''}, and after every "
         f"window was flooded past its scrollback of 1,000 lines (`help` again and again on every router's "
         "shell through weftlab's exec).\n",
         f"Before the console was rewritten in C++, the Python console made a random lab of 300 routers take "
         f"{BEFORE_MIB:.2f} MiB per router (measured earlier, by hand, after convergence); the table shows it now.\n",
         "| lab | phase | routers | consoles | tmux server | link proxies | in all, MiB per router | in all, MiB |",
         "|---|---|---|---|---|---|---|---|"]
    for lab in r["labs"]:
        for ph in lab["phases"]:
            m = ph["mib_per_router"]
            L.append(f"| {lab['name']} | {ph['phase']} | {m['routers']:.2f} | {m['consoles']:.2f} | {m['tmux']:.2f} | "
                     f"{m['proxies']:.2f} | **{ph['total_mib_per_router']:.2f}** | {ph['total_mib']:.0f} |")
    L.append("")
    for lab in r["labs"]:
        line = (f"{lab['name']}: `up` took {lab['up_s']:.1f} s, convergence {lab['converge_s']:.1f} s after it.")
        fl = lab.get("flood")
        if fl:
            line += (f" Flood: {fl['lines_per_window']:,} lines to each window in {fl['seconds']:.1f} s; "
                     f"{fl['full_windows']} of {fl['windows']} windows then held a full scrollback (tmux keeps "
                     f"{fl['history_limit']:,} lines and drops the oldest tenth at once when it gets there).")
        L.append(line)
    L.append("")
    return L
