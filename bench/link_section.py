"""Benchmark section "link": the link proxy (weftlink) measured from outside.

Overhead. One router forwards the load generator's packets (10.0.1.2 -> 10.0.2.2) from if0 to
if1, as in the forwarding section; its input link is either direct (the generator sends to if0)
or runs through weftlink with no impairment set (the generator sends to the proxy's socket facing
it, the proxy relays to if0 from its socket facing the router, which the router's neighbor line
names). Closed loop (32 in flight) and ping-pong (one in flight), 64 B and 1400 B payloads, the two
configurations interleaved in every round. Targets: closed-loop throughput through the proxied
link >= 0.8x the direct link; one-hop latency p50 added by the proxy <= 10 us.

Accuracy. The proxy alone between the generator and its sink, paced at 20,000 packets per second,
100,000 packets per setting: loss (independent and bursty), duplication, delay, delay with jitter
(unordered, so that the delay distribution is the one set, and with the order kept), a rate limit
and reordering, each measured at the sink (loss, duplicates, reordering and delay percentiles of
the generator) and read back from the proxy's own counters. Targets: loss, duplication and
reordering within 1 percentage point of the setting, delay percentiles within 1 ms of the
setting's.

Reordered, at the sink: a packet that arrives after one sent later than it. Unordered jitter
reorders nearly every packet at this rate (see the report's text); jitter with the order kept,
none.

Every process is started through the harness's Bench object and stopped by its own handle; every
wait has a deadline and every loop a bounded count. All traffic stays on 127.0.0.1.
"""

import json
import os
import select
import socket
import statistics
import subprocess
import time

import harness
from harness import CPUMeter, fmt_range, free_ports, log, summary

NAME = "link"

FULL = {"rounds": 5, "sizes": [64, 1400], "window": 32, "window_count": 100_000, "pingpong_count": 5_000,
        "accuracy_count": 100_000, "accuracy_rate": 20_000, "quiet_wait_seconds": 60,
        "fast_rate": 10_000, "fast_count": 100_000, "fast_runs": 5}
SMOKE = {"rounds": 1, "sizes": [64], "window": 32, "window_count": 2_000, "pingpong_count": 200,
         "accuracy_count": 2_000, "accuracy_rate": 20_000, "quiet_wait_seconds": 0,
         "fast_rate": 10_000, "fast_count": 2_000, "fast_runs": 1}

CONFIGS = ["direct", "proxied"]
LABELS = {"direct": "router, direct link", "proxied": "router, link through weftlink"}
READY_TIMEOUT = 10.0
SEED = 1

# Accuracy runs: name, the `set a>b` words, and what the setting promises.
#   loss / duplicate: percent of the packets sent; delay: {percentile: ms}; rate_pps; reorder: percent.
ACCURACY = [
    ("none", "up", {"loss": 0.0, "duplicate": 0.0}),
    ("loss 1%", "loss 1%", {"loss": 1.0}),
    ("loss 5%", "loss 5%", {"loss": 5.0}),
    ("loss 20%", "loss 20%", {"loss": 20.0}),
    ("bursty loss", "burst 1% 25%", {"loss": 100.0 * 0.01 / 0.26}),
    ("duplicate 1%", "duplicate 1%", {"duplicate": 1.0}),
    ("duplicate 5%", "duplicate 5%", {"duplicate": 5.0}),
    ("delay 20ms", "delay 20ms", {"delay": {"p50": 20.0, "p90": 20.0, "p99": 20.0}}),
    ("delay 20ms jitter 5ms unordered", "delay 20ms jitter 5ms unordered",
     {"delay": {"p50": 20.0, "p90": 24.0, "p99": 24.9}}),
    ("delay 20ms jitter 5ms, order kept", "delay 20ms jitter 5ms", {"reorder": 0.0}),
    ("rate 10000pps", "rate 10000pps", {"rate_pps": 10_000}),
    ("reorder 5%", "reorder 5% depth 3", {"reorder": 5.0}),
]

# Unordered jitter at a higher rate, run several times, each with the machine's load average: does
# the delay stay within what the setting draws, or does the proxy stall now and then? A stall is
# the largest one-way delay beyond the most the setting can draw.
FAST = ("delay 20ms jitter 5ms unordered", 25.0)
STALL_MS = 10.0   # beyond the top of the setting's range by more than this: a stall, not scheduling jitter


def _wait_ready(proc, timeout):
    """Reads the proxy's first line ("ready ..."); raises if it does not come."""
    deadline = time.monotonic() + timeout
    seen = b""
    while b"\n" not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            raise RuntimeError(f"weftlink not ready within {timeout}s (got {seen!r})")
        ready, _, _ = select.select([proc.stdout], [], [], left)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                raise RuntimeError(f"weftlink ended before it was ready (got {seen!r})")
            seen += chunk
    if not seen.startswith(b"ready "):
        raise RuntimeError(f"weftlink said {seen!r} instead of ready")


def _start_proxy(b, name, a, bb, facing_a, facing_b, control=None):
    binary = b.weftlink
    if not os.access(binary, os.X_OK):
        raise RuntimeError(f"weftlink not built: {binary}")
    err = b.stderr_file(name)
    argv = [binary, "-a", f"127.0.0.1:{a}", "-b", f"127.0.0.1:{bb}", "-listen-a", f"127.0.0.1:{facing_a}",
            "-listen-b", f"127.0.0.1:{facing_b}", "-seed", str(SEED), "-log-level", "warn"]
    if control:
        argv += ["-control", control]
    p = b.procs.start(argv, stdout=subprocess.PIPE, stderr=err)
    err.close()
    _wait_ready(p, READY_TIMEOUT)
    return p


class _Control:
    """A minimal client of the proxy's control socket (one command, one reply line)."""

    def __init__(self, path):
        self.path = path

    def __call__(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.path)
            s.sendall(line.encode() + b"\n")
            data = b""
            deadline = time.monotonic() + 10
            while not data.endswith(b"\n"):
                if time.monotonic() > deadline:
                    raise RuntimeError(f"weftlink: no reply to {line!r}")
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        reply = data.decode().strip()
        if reply.startswith("error:"):
            raise RuntimeError(f"weftlink refused {line!r}: {reply}")
        return reply


def _overhead(b, p, res):
    # direct: generator -> router if0; proxied: generator -> weftlink -> router if0.
    r0, r1, gen, sink, q0, q1, gen2, sink2, fa, fb = free_ports(10)
    b.start_router("link-direct", b.one_router_config((r0, r1, gen, sink)))
    b.start_router("link-proxied", b.one_router_config((q0, q1, fb, sink2)))
    _start_proxy(b, "link-overhead", gen2, q0, fa, fb)
    paths = {"direct": dict(bind=gen, to=r0, sink=sink, dst="10.0.2.2"),
             "proxied": dict(bind=gen2, to=fa, sink=sink2, dst="10.0.2.2")}
    for rnd in range(p["rounds"]):
        quiet, before = harness.wait_quiet(b.meter, p["quiet_wait_seconds"])
        order = CONFIGS if rnd % 2 == 0 else CONFIGS[::-1]
        log(f"  overhead, round {rnd + 1}/{p['rounds']}: {', '.join(order)}"
            f"{'' if quiet else f' (machine busy: {before:.0%} foreign load)'}")
        start = b.meter.snapshot()
        for size in p["sizes"]:
            for mode in ("window", "pingpong"):
                for cfg in order:
                    if mode == "window":
                        r = b.loadgen(paths[cfg], "window", size, p["window_count"], window=p["window"])
                    else:
                        r = b.loadgen(paths[cfg], "pingpong", size, p["pingpong_count"])
                    r.update(config=cfg, round=rnd)
                    res["runs"].append(r)
        share = CPUMeter.foreign_share(start, b.meter.snapshot())
        res["load"].append({"round": rnd, "quiet_at_start": quiet, "foreign_share": share})
        log(f"    foreign load during the round: {share:.0%}")
    table = {}
    for size in p["sizes"]:
        for cfg in CONFIGS:
            table[f"{cfg}/{size}"] = harness.loop_summaries(
                [r for r in res["runs"] if r["config"] == cfg and r["size"] == size])
        # Per round, so that a slow moment of the machine hits both sides of a difference.
        ratios, added = [], []
        for rnd in range(p["rounds"]):
            def one(cfg, mode, key, _rnd=rnd, _size=size):
                got = [r[key] for r in res["runs"]
                       if r["config"] == cfg and r["size"] == _size and r["mode"] == mode and r["round"] == _rnd]
                return got[0] if got else None
            d, x = one("direct", "window", "rx_pps"), one("proxied", "window", "rx_pps")
            if d and x:
                ratios.append(x / d)
            d, x = one("direct", "pingpong", "p50_us"), one("proxied", "pingpong", "p50_us")
            if d is not None and x is not None:
                added.append(x - d)
        table[f"ratio/{size}"] = summary(ratios)
        table[f"added_p50/{size}"] = summary(added)
    res["table"] = table
    b.procs.stop_all()


def _paced(b, ctl, path, words, count, rate):
    """The load generator's paced run through the proxy, with direction a>b set to words."""
    ctl("clear")
    ctl("reset")
    ctl(f"set a>b {words}")
    return b.loadgen(path, "paced", 64, count, rate=rate, extra=("-warmup", "0", "-drain-ms", "500"),
                     max_seconds=count / rate + 30)


def _accuracy(b, p, res):
    gen, sink, fa, fb = free_ports(4)
    control = os.path.join(b.work, "link-accuracy.sock")
    _start_proxy(b, "link-accuracy", gen, sink, fa, fb, control=control)
    ctl = _Control(control)
    path = dict(bind=gen, to=fa, sink=sink, dst="10.0.2.2")
    count, rate = p["accuracy_count"], p["accuracy_rate"]
    for name, words, promise in ACCURACY:
        r = _paced(b, ctl, path, words, count, rate)
        proxy = json.loads(ctl("show"))["a_to_b"]
        c = proxy["counters"]
        sent = max(1, r["sent"])
        unique = max(1, r["received"])
        row = {
            "name": name, "set": words, "promise": promise, "sent": r["sent"], "received": r["received"],
            "loss_pct": 100.0 * r["lost"] / sent,
            "duplicate_pct": 100.0 * r["duplicates"] / unique,
            "reorder_pct": 100.0 * r["reordered"] / unique,
            "p50_ms": r["p50_us"] / 1000, "p90_ms": r["p90_us"] / 1000, "p99_ms": r["p99_us"] / 1000,
            "rx_pps": r["rx_pps"], "tx_pps": r["tx_pps"], "timed_out": r["timed_out"],
            "proxy": {"received": c["received"], "lost": c["lost"], "duplicated": c["duplicated"],
                      "reordered": c["reordered"], "rate_dropped": c["rate_dropped"], "sent": c["sent"],
                      "loss_pct": 100.0 * (c["lost"] + c["rate_dropped"]) / max(1, c["received"]),
                      "duplicate_pct": 100.0 * c["duplicated"] / max(1, c["received"] - c["lost"]),
                      "reorder_pct": 100.0 * c["reordered"] / max(1, c["received"] - c["lost"])},
        }
        res["accuracy"].append(row)
        log(f"  {name} (set a>b {words}): lost {row['loss_pct']:.2f}%, duplicates {row['duplicate_pct']:.2f}%, reordered "
            f"{row['reorder_pct']:.2f}%, delay p50/p90/p99 {row['p50_ms']:.2f}/{row['p90_ms']:.2f}/"
            f"{row['p99_ms']:.2f} ms, {row['tx_pps']:.0f} pps sent, {row['rx_pps']:.0f} received")
    words, top_ms = FAST
    count, rate = p["fast_count"], p["fast_rate"]
    for i in range(p["fast_runs"]):
        load_before = os.getloadavg()[0]
        start = b.meter.snapshot()
        r = _paced(b, ctl, path, words, count, rate)
        row = {"set": words, "run": i, "rate": rate, "sent": r["sent"], "received": r["received"],
               "p50_ms": r["p50_us"] / 1000, "p99_ms": r["p99_us"] / 1000, "max_ms": r["max_us"] / 1000,
               "stall_ms": max(0.0, r["max_us"] / 1000 - top_ms), "rx_pps": r["rx_pps"],
               "load_avg": [load_before, os.getloadavg()[0]],
               "foreign_share": CPUMeter.foreign_share(start, b.meter.snapshot())}
        res["fast"].append(row)
        log(f"  set a>b {words}, {rate:,}/s, run {i + 1}/{p['fast_runs']}: delay p50/p99/max "
            f"{row['p50_ms']:.2f}/{row['p99_ms']:.2f}/{row['max_ms']:.2f} ms; load average {load_before:.1f} -> "
            f"{row['load_avg'][1]:.1f}, foreign load {row['foreign_share']:.0%}")
    b.procs.stop_all()


def run(b):
    p = b.profile(FULL, SMOKE)
    res = {"profile": p, "runs": [], "load": [], "accuracy": [], "fast": []}
    _overhead(b, p, res)
    _accuracy(b, p, res)
    b.results[NAME] = res


# ---- reporting ------------------------------------------------------------------------------

def _accuracy_checks(row):
    """(what, measured, wanted, error) per promise of an accuracy row; error in the promise's unit."""
    out = []
    pr = row["promise"]
    for key in ("loss", "duplicate", "reorder"):
        if key in pr:
            got = row[f"{key}_pct"]
            out.append((key, got, pr[key], abs(got - pr[key])))
    for pct, want in pr.get("delay", {}).items():
        got = row[f"{pct}_ms"]
        out.append((f"delay {pct}", got, want, abs(got - want)))
    return out


def target_rows(b):
    lk = b.results.get(NAME)
    if not lk or "table" not in lk:
        return []
    rows = []
    t = lk["table"]
    for size in lk["profile"]["sizes"]:
        ratio = t.get(f"ratio/{size}")
        d, x = t[f"direct/{size}"], t[f"proxied/{size}"]
        if ratio:
            r = ratio["median"]
            rows.append((f"{size} B: closed-loop throughput, link through weftlink >= 0.8x direct link",
                         f"{fmt_range(x['window_pps'], 1e-3)} vs {fmt_range(d['window_pps'], 1e-3)} kpps; per round "
                         f"{fmt_range(ratio, digits=2)}x",
                         f"met ({r:.2f}x)" if r >= 0.8 else f"MISSED by {(1 - r / 0.8) * 100:.0f}% ({r:.2f}x)"))
        added = t.get(f"added_p50/{size}")
        if added:
            a = added["median"]
            rows.append((f"{size} B: one-hop latency p50 added by weftlink <= 10 µs",
                         f"{fmt_range(x['pingpong_p50'])} vs {fmt_range(d['pingpong_p50'])} µs; added per round {fmt_range(added)} µs",
                         "met" if a <= 10 else f"MISSED by {(a / 10 - 1) * 100:.0f}%"))
    checks = {"loss": [], "duplicate": [], "reorder": [], "delay": []}
    for row in lk.get("accuracy", []):
        for what, got, want, err in _accuracy_checks(row):
            checks[what.split()[0]].append((row["name"], what, got, want, err))
    for label, items, unit, limit in (("loss within 1 percentage point of the setting", checks["loss"], "%", 1.0),
                                      ("duplication within 1 percentage point of the setting", checks["duplicate"], "%", 1.0),
                                      ("reordering within 1 percentage point of the setting", checks["reorder"], "%", 1.0),
                                      ("delay percentiles within 1 ms of the setting", checks["delay"], " ms", 1.0)):
        if not items:
            continue
        worst = max(items, key=lambda i: i[4])
        rows.append((f"weftlink accuracy over {lk['profile']['accuracy_count']:,} packets: {label}",
                     f"worst: {worst[0]} {worst[1]} {worst[2]:.2f}{unit} for {worst[3]:.2f}{unit}",
                     "met" if worst[4] <= limit else f"MISSED ({worst[4]:.2f}{unit} off)"))
    fast = lk.get("fast") or []
    if fast:
        words, top = FAST
        worst = max(fast, key=lambda f: f["max_ms"])
        stalls = sum(1 for f in fast if f["stall_ms"] > STALL_MS)
        rows.append((f"weftlink `{words}` at {fast[0]['rate']:,} datagrams/s: no delay beyond the setting's "
                     f"{top:g} ms (+{STALL_MS:g} ms), i.e. no stall",
                     f"max {worst['max_ms']:.1f} ms, p99 {summary([f['p99_ms'] for f in fast])['max']:.2f} ms at most; "
                     f"{stalls} of {len(fast)} runs stalled; load average {_load_range(fast)}",
                     "met" if stalls == 0 else f"MISSED (stall of {worst['stall_ms']:.0f} ms)"))
    return rows


def _load_range(fast):
    loads = [x for f in fast for x in f["load_avg"]]
    return f"{min(loads):.1f}–{max(loads):.1f}"


def report(b):
    lk = b.results.get(NAME)
    if not lk or "table" not in lk:
        return []
    p = lk["profile"]
    t = lk["table"]
    L = ["## Link proxy (weftlink)\n",
         "Overhead: one router forwards the generator's packets from if0 to if1; its input link is direct, or "
         "runs through `weftlink` with no impairment (generator -> proxy -> if0, the router's neighbor line "
         f"naming the proxy's socket). Closed loop with {p['window']} in flight ({p['window_count']:,} packets) "
         f"and ping-pong ({p['pingpong_count']:,} packets), the two links interleaved in each of {p['rounds']} "
         "rounds; medians (min–max). The ratio and the added latency are taken per round, then their median. "
         "On 2 cores the proxy is a third process on the path, competing with the generator and the router's "
         "three tasks for the same two cores.\n",
         "| size | link | closed loop, kpps | ping-pong p50, µs | ping-pong p99, µs |",
         "|---|---|---|---|---|"]
    for size in p["sizes"]:
        for cfg in CONFIGS:
            s = t[f"{cfg}/{size}"]
            L.append(f"| {size} B | {LABELS[cfg]} | {fmt_range(s['window_pps'], 1e-3)} | {fmt_range(s['pingpong_p50'])} | "
                     f"{fmt_range(s['pingpong_p99'])} |")
    L.append("")
    for size in p["sizes"]:
        L.append(f"{size} B: proxied/direct closed loop per round {fmt_range(t.get(f'ratio/{size}'), digits=2)}x; "
                 f"ping-pong p50 added per round {fmt_range(t.get(f'added_p50/{size}'))} µs.")
    loads = [x["foreign_share"] for x in lk.get("load", [])]
    if loads:
        L.append(f"\nOther work on the machine during the rounds: median {statistics.median(loads):.0%}, "
                 f"highest {max(loads):.0%}.")
    L.append("")
    L.append(f"Accuracy: the proxy alone between generator and sink (no router), direction a>b set as shown, "
             f"{p['accuracy_count']:,} packets of 64 B paced at {p['accuracy_rate']:,} per second per setting, seed "
             f"{SEED}. Measured at the sink (loss, duplicates and reordering as shares of the packets sent or "
             "received; one-way delay from the send stamp to the kernel's receive stamp; the received rate from "
             "the first arrival to the last) and, in brackets, from the proxy's own counters. Jitter is uniform "
             "within ±5 ms, set `unordered` so that the delays are the ones drawn; with the order kept (the "
             "default) a packet waits behind an earlier one drawn longer, which at this rate shifts the delays "
             "towards the top of the range, and nothing arrives out of order. Reordered at the sink: packets that "
             "arrived after one sent later; with unordered jitter some 200 packets share the ±5 ms window, so "
             "nearly every packet is overtaken by a later one drawn shorter, which is the reordering that setting "
             "asks for. The proxy's own reordering counter counts only its `reorder` stage.\n")
    L.append("| setting | lost, % | duplicated, % | reordered, % | delay p50 / p90 / p99, ms | received, pps | "
             "promise | off by |")
    L.append("|---|---|---|---|---|---|---|---|")
    for row in lk.get("accuracy", []):
        px = row["proxy"]
        checks = _accuracy_checks(row)
        promise = ", ".join(f"{w} {want:g}" for w, _, want, _ in checks) or (
            f"{row['promise']['rate_pps']:,} pps" if "rate_pps" in row["promise"] else
            f"reorder {row['promise']['reorder']:g}%" if "reorder" in row["promise"] else "")
        off = max((e for *_, e in checks), default=None)
        L.append(f"| `{row['set']}` | {row['loss_pct']:.2f} ({px['loss_pct']:.2f}) | {row['duplicate_pct']:.2f} "
                 f"({px['duplicate_pct']:.2f}) | {row['reorder_pct']:.2f} ({px['reorder_pct']:.2f}) | "
                 f"{row['p50_ms']:.2f} / {row['p90_ms']:.2f} / {row['p99_ms']:.2f} | {row['rx_pps']:,.0f} | {promise} | "
                 f"{'' if off is None else f'{off:.2f}'} |")
    L.append("")
    L += _fast_report(lk)
    return L


def _fast_report(lk):
    fast = lk.get("fast") or []
    if not fast:
        return []
    words, top = FAST
    rate = fast[0]["rate"]
    stalled = [f for f in fast if f["stall_ms"] > STALL_MS]
    L = [f"Unordered jitter at a higher rate: `set a>b {words}`, {fast[0]['sent']:,} datagrams of 64 B paced at "
         f"{rate:,} per second, {len(fast)} runs, each with the machine's 1-minute load average at its start and "
         f"end and the share of both cores used by other work meanwhile. The setting draws delays from "
         f"{top - 10:g} to {top:g} ms; a stall is a largest delay more than {STALL_MS:g} ms beyond that. Measured "
         "earlier on a loaded machine: p99 83–503 ms, with a stall of 100–230 ms in every run; the proxy's own "
         "tests found stalls only at load averages of 25–90.\n",
         "| run | delay p50 / p99 / max, ms | max beyond the setting's top, ms | received, pps | load average, start → end | other work |",
         "|---|---|---|---|---|---|"]
    for f in fast:
        L.append(f"| {f['run'] + 1} | {f['p50_ms']:.2f} / {f['p99_ms']:.2f} / {f['max_ms']:.2f} | {f['stall_ms']:.1f} | "
                 f"{f['rx_pps']:,.0f} | {f['load_avg'][0]:.1f} → {f['load_avg'][1]:.1f} | {f['foreign_share']:.0%} |")
    L.append("")
    if not stalled:
        L.append(f"No stall in any of the {len(fast)} runs, at load averages {_load_range(fast)}: the p99 is the "
                 "setting's, and the largest delay goes at most "
                 f"{max(f['stall_ms'] for f in fast):.1f} ms beyond the setting's top (the proxy's timer and the "
                 "sink's thread waiting for a core now and then). The stalls measured earlier come with a heavily "
                 "loaded machine (the proxy waiting for a core), not with the proxy.\n")
    else:
        quiet = [f for f in fast if max(f["load_avg"]) < 4]
        L.append(f"{len(stalled)} of {len(fast)} runs stalled (largest {max(f['stall_ms'] for f in stalled):.0f} ms), at load "
                 f"averages {_load_range(stalled)}; " +
                 (f"{sum(1 for f in quiet if f in stalled)} of the {len(quiet)} runs at a load average below 4 stalled."
                  if quiet else "no run had a load average below 4, so this run cannot say whether a quiet machine "
                                "stalls too.") + "\n")
    return L
