"""Benchmark section "micro": the Google Benchmark micro-benchmarks (bench/micro_bench.cc), the
routing engine's included, as CPU time per operation."""

import json
import os
import subprocess

NAME = "micro"

FULL = {"min_time": 0.2}
SMOKE = {"min_time": 0.01}


def run(b):
    if not os.access(b.micro, os.X_OK):
        b.results[NAME] = {"skipped": "micro_bench was not built (Google Benchmark missing?)"}
        return
    p = b.profile(FULL, SMOKE)
    out = subprocess.run([b.micro, "--benchmark_format=json", f"--benchmark_min_time={p['min_time']}"],
                         capture_output=True, timeout=600, check=True)
    rows = []
    for bm in json.loads(out.stdout.decode())["benchmarks"]:
        if bm.get("run_type", "iteration") != "iteration":
            continue
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[bm.get("time_unit", "ns")]
        rows.append({"name": bm["name"], "ns": bm["cpu_time"] * scale, "items_per_second": bm.get("items_per_second")})
    b.results[NAME] = {"rows": rows}


def target_rows(b):
    return []


def _rip_notes(rows):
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


def report(b):
    mi = b.results.get(NAME)
    if not mi:
        return []
    L = ["## Micro-benchmarks\n"]
    if "skipped" in mi:
        return L + [mi["skipped"] + "\n"]
    L += ["CPU time per operation (Google Benchmark, `build-bench/bench/micro_bench`).\n",
          "| benchmark | ns/op | items/s (lookups, packets; entries for RIP) |",
          "|---|---|---|"]
    for r in mi["rows"]:
        ips = r["items_per_second"]
        L.append(f"| `{r['name']}` | {r['ns']:.1f} | {'' if ips is None else f'{ips / 1e6:.2f} M'} |")
    L.append("")
    return L + _rip_notes(mi["rows"])
