"""Benchmark section "forwarding": the load generator against direct delivery, the bare and the
batched baseline relay, one router and a chain of three routers.

Payloads of 64 B and 1400 B; modes closed loop (a window of packets in flight), ping-pong (one in
flight: the one-way latency), flood (as fast as the sender can) and paced (at half the bare
relay's closed-loop rate, measured first). Repeated rounds with the configurations interleaved,
each round waiting a while for the machine to calm down. Targets: the router's closed-loop
throughput >= 1.0x the bare relay (goal 0.8x the batched one), no loss paced, one-hop latency p50
<= 1.5x and p99 <= 2x the bare relay's.

Every process is started through the Bench object and stopped by its own handle. All traffic stays
on 127.0.0.1.
"""

import os
import statistics

import harness
import plots
from harness import CPUMeter, fmt_range, free_ports, log, ratio, summary, verdict_at_least, verdict_at_most

NAME = "forwarding"

FULL = {"rounds": 7, "sizes": [64, 1400], "window": 32, "window_count": 100_000, "pingpong_count": 5_000,
        "paced_seconds": 1.0, "flood_count": 200_000, "run_max_seconds": 20.0, "quiet_wait_seconds": 120}
SMOKE = {"rounds": 1, "sizes": [64, 1400], "window": 32, "window_count": 2_000, "pingpong_count": 200,
         "paced_seconds": 0.1, "flood_count": 2_000, "run_max_seconds": 5.0, "quiet_wait_seconds": 0}

CONFIGS = ["direct", "bare", "batched", "router", "chain3"]
LABELS = {"direct": "direct", "bare": "bare relay", "batched": "batched relay", "router": "router",
          "chain3": "3 routers"}


def _setup_paths(b):
    """Starts the relays and routers of every configuration; returns the generator's arguments
    per configuration."""
    paths = {}
    gen, sink = free_ports(2)
    paths["direct"] = dict(bind=gen, to=sink, sink=sink, dst="10.0.2.2")

    for mode in ("bare", "batched"):
        gen, sink, listen, out = free_ports(4)
        b.start_baseline_relay(mode, listen, out, sink)
        paths[mode] = dict(bind=gen, to=listen, sink=sink, dst="10.0.2.2")

    ports = free_ports(4)
    b.start_router("router", b.one_router_config(ports))
    paths["router"] = dict(bind=ports[2], to=ports[0], sink=ports[3], dst="10.0.2.2")

    # 10.0.1.0/24 -- r1 -- 10.0.12.0/24 -- r2 -- 10.0.23.0/24 -- r3 -- 10.0.4.0/24
    a0, a1, b0, b1, c0, c1, gen, sink = free_ports(8)
    b.start_router("r1", f"interface if0 10.0.1.1/24 127.0.0.1:{a0}\n"
                         f"interface if1 10.0.12.1/24 127.0.0.1:{a1}\n"
                         f"neighbor 10.0.1.2 at 127.0.0.1:{gen} via if0\n"
                         f"neighbor 10.0.12.2 at 127.0.0.1:{b0} via if1\n"
                         "routing static\n"
                         "route 10.0.4.0/24 via 10.0.12.2\n")
    b.start_router("r2", f"interface if0 10.0.12.2/24 127.0.0.1:{b0}\n"
                         f"interface if1 10.0.23.2/24 127.0.0.1:{b1}\n"
                         f"neighbor 10.0.12.1 at 127.0.0.1:{a1} via if0\n"
                         f"neighbor 10.0.23.3 at 127.0.0.1:{c0} via if1\n"
                         "routing static\n"
                         "route 10.0.4.0/24 via 10.0.23.3\n"
                         "route 10.0.1.0/24 via 10.0.12.1\n")
    b.start_router("r3", f"interface if0 10.0.23.3/24 127.0.0.1:{c0}\n"
                         f"interface if1 10.0.4.1/24 127.0.0.1:{c1}\n"
                         f"neighbor 10.0.23.2 at 127.0.0.1:{b1} via if0\n"
                         f"neighbor 10.0.4.2 at 127.0.0.1:{sink} via if1\n"
                         "routing static\n"
                         "route 0.0.0.0/0 via 10.0.23.2\n")
    paths["chain3"] = dict(bind=gen, to=a0, sink=sink, dst="10.0.4.2")
    return paths


def run(b):
    p = b.profile(FULL, SMOKE)
    paths = _setup_paths(b)
    res = {"profile": p, "window": p["window"], "runs": [], "load": []}
    paced_rate = {}

    def one(cfg, mode, size, rnd):
        limit = p["run_max_seconds"]
        if mode == "window":
            r = b.loadgen(paths[cfg], "window", size, p["window_count"], window=p["window"], max_seconds=limit)
        elif mode == "pingpong":
            r = b.loadgen(paths[cfg], "pingpong", size, p["pingpong_count"], max_seconds=limit)
        elif mode == "paced":
            rate = paced_rate[size]
            r = b.loadgen(paths[cfg], "paced", size, max(100, int(rate * p["paced_seconds"])), rate=rate,
                          max_seconds=limit)
        else:
            r = b.loadgen(paths[cfg], "flood", size, p["flood_count"], max_seconds=limit)
        r.update(config=cfg, round=rnd)
        if r["timed_out"]:
            log(f"  {cfg} {mode} {size} B hit its time bound; its figures cover only part of the run")
        res["runs"].append(r)

    def rounds(modes, what):
        for rnd in range(p["rounds"]):
            # Other work on the machine competes for its cores: a round waits a while for it to
            # calm down, and the load during the round is recorded beside the figures.
            quiet, before = harness.wait_quiet(b.meter, p["quiet_wait_seconds"])
            # Interleaved: every configuration once per round and mode, starting one further along
            # each round, so slow drifts of the machine spread over all of them.
            order = CONFIGS[rnd % len(CONFIGS):] + CONFIGS[:rnd % len(CONFIGS)]
            log(f"  {what}, round {rnd + 1}/{p['rounds']}: {', '.join(order)}"
                f"{'' if quiet else f' (machine busy: {before:.0%} foreign load)'}")
            start = b.meter.snapshot()
            for size in p["sizes"]:
                for mode in modes:
                    for cfg in order:
                        one(cfg, mode, size, rnd)
            share = CPUMeter.foreign_share(start, b.meter.snapshot())
            res["load"].append({"phase": what, "round": rnd, "quiet_at_start": quiet, "foreign_share": share})
            log(f"    foreign load during the round: {share:.0%}")

    # First the closed-loop, ping-pong and flood rounds; then the paced rounds at half the bare
    # relay's closed-loop median that the first rounds measured.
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
                **harness.loop_summaries(runs("window") + runs("pingpong")),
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
    b.results[NAME] = res


# ---- reporting --------------------------------------------------------------------------------

def _paced_rate(fw, size):
    rates = fw["paced_rate"]
    return rates[size] if size in rates else rates[str(size)]  # keys are text once read back from JSON


def target_rows(b):
    fw = b.results.get(NAME)
    if not fw:
        return []
    rows = []
    t = fw["table"]
    for size in harness.section_profile(b, NAME)["sizes"]:
        r, bare, batched = t[f"router/{size}"], t[f"bare/{size}"], t[f"batched/{size}"]
        rows.append((f"{size} B: closed-loop throughput router >= 1.0x bare relay",
                     f"{fmt_range(r['window_pps'], 1e-3)} vs {fmt_range(bare['window_pps'], 1e-3)} kpps",
                     verdict_at_least(ratio(r["window_pps"], bare["window_pps"]), 1.0)))
        rows.append((f"{size} B: goal, router >= 0.8x batched relay",
                     f"{fmt_range(r['window_pps'], 1e-3)} vs {fmt_range(batched['window_pps'], 1e-3)} kpps",
                     verdict_at_least(ratio(r["window_pps"], batched["window_pps"]), 0.8)))
        lost = r["paced_lost"]
        rows.append((f"{size} B: no loss at {_paced_rate(fw, size) / 1000:.1f} kpps paced (half the bare relay)",
                     f"lost per run: median {lost['median']:.0f}, max {lost['max']:.0f}",
                     "met" if lost["max"] == 0 else f"MISSED ({lost['max']:.0f} lost in the worst run)"))
        rows.append((f"{size} B: one-hop latency p50 <= 1.5x bare relay",
                     f"{fmt_range(r['pingpong_p50'])} vs {fmt_range(bare['pingpong_p50'])} µs",
                     verdict_at_most(ratio(r["pingpong_p50"], bare["pingpong_p50"]), 1.5, "x")))
        rows.append((f"{size} B: one-hop latency p99 <= 2x bare relay",
                     f"{fmt_range(r['pingpong_p99'])} vs {fmt_range(bare['pingpong_p99'])} µs",
                     verdict_at_most(ratio(r["pingpong_p99"], bare["pingpong_p99"]), 2.0, "x")))
    return rows


def _tables(fw, sizes):
    lines = []
    for size in sizes:
        lines.append(f"### {size} B payload ({size + 20} B datagrams)\n")
        lines.append("| configuration | closed loop, kpps | ping-pong p50, µs | ping-pong p99, µs | "
                     "paced: lost of sent | paced p99, µs | flood delivered, kpps | flood loss, % |")
        lines.append("|---|---|---|---|---|---|---|---|")
        for cfg in CONFIGS:
            t = fw["table"][f"{cfg}/{size}"]
            lost, sent = t["paced_lost"], t["paced_sent"]
            paced = "n/a" if lost is None else f"{lost['median']:.0f} of {sent['median']:.0f} (max {lost['max']:.0f})"
            lines.append(f"| {LABELS[cfg]} | {fmt_range(t['window_pps'], 1e-3)} | {fmt_range(t['pingpong_p50'])} | "
                         f"{fmt_range(t['pingpong_p99'])} | {paced} | {fmt_range(t['paced_p99'])} | "
                         f"{fmt_range(t['flood_pps'], 1e-3)} | {fmt_range(t['flood_lost_pct'])} |")
        lines.append("")
        r, bare = fw["table"][f"router/{size}"], fw["table"][f"bare/{size}"]
        batched, chain = fw["table"][f"batched/{size}"], fw["table"][f"chain3/{size}"]

        def show(x):
            return "n/a" if x is None else f"{x:.2f}x"
        lines.append(f"Ratios (medians): router/bare closed loop {show(ratio(r['window_pps'], bare['window_pps']))}, "
                     f"router/batched closed loop {show(ratio(r['window_pps'], batched['window_pps']))}, "
                     f"3 routers/router closed loop {show(ratio(chain['window_pps'], r['window_pps']))}; "
                     f"router/bare ping-pong p50 {show(ratio(r['pingpong_p50'], bare['pingpong_p50']))}, "
                     f"p99 {show(ratio(r['pingpong_p99'], bare['pingpong_p99']))}.\n")
        partial = [f"{LABELS[x['config']]} {x['mode']}" for x in fw["runs"] if x["size"] == size and x["timed_out"]]
        if partial:
            lines.append(f"Runs that hit their time bound (figures of part of the run): {', '.join(partial)}.\n")
        reord = {LABELS[c]: fw["table"][f"{c}/{size}"]["reordered"] for c in CONFIGS}
        dups = {LABELS[c]: fw["table"][f"{c}/{size}"]["duplicates"] for c in CONFIGS}
        lines.append(f"Reordered packets over all runs: {reord}; duplicates: {dups}.\n")
    return lines


def figure(b, out_dir):
    """forwarding.png: throughput and latency per configuration; its path, or None without
    figures."""
    fw = b.results.get(NAME)
    if not fw:
        return None
    sizes = harness.section_profile(b, NAME)["sizes"]
    # Short labels: the panels have little room.
    labels = [LABELS[c].replace(" relay", "") for c in CONFIGS]
    panels = []
    for key, scale, title, unit, log_y in (
            ("window_pps", 1e-3, f"Closed-loop throughput ({fw['window']} in flight)", "kpackets/s", False),
            ("pingpong_p50", 1, "Ping-pong one-way latency, p50", "µs", False),
            # A single stalled round can put p99 a thousand times higher: a log scale keeps the
            # medians legible.
            ("pingpong_p99", 1, "Ping-pong one-way latency, p99 (log scale)", "µs", True)):
        series = {f"{size} B": [tuple(fw["table"][f"{c}/{size}"][key][k] * scale for k in ("median", "min", "max"))
                                for c in CONFIGS] for size in sizes}
        panels.append(plots.BarPanel(title, unit, series, log_y))
    path = os.path.join(out_dir, "forwarding.png")
    plots.bar_panels(path, "Forwarding over UDP on 127.0.0.1 (2 cores shared by generator and forwarders)",
                     labels, panels)
    return path


def report(b):
    fw = b.results.get(NAME)
    if not fw:
        return []
    p = harness.section_profile(b, NAME)
    L = ["## Forwarding\n",
         f"Medians of {p['rounds']} rounds with (min–max). In each round every configuration runs every "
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
         "router does between two interfaces. The relays are `bench/baseline_relay`.\n"]
    L += _tables(fw, p["sizes"])
    shares = [x["foreign_share"] for x in fw["load"]]
    if shares:
        busy = sum(1 for x in fw["load"] if not x["quiet_at_start"])
        L.append(f"Other work on the machine during the rounds (share of both cores used outside the "
                 f"benchmark's processes, soft interrupts of our own traffic included): median "
                 f"{statistics.median(shares):.0%}, highest {max(shares):.0%}; {busy} of {len(shares)} rounds "
                 f"started before the machine had calmed down below {harness.QUIET_SHARE:.0%} "
                 f"(each waited at most {p['quiet_wait_seconds']} s).\n")
    if b.figures.get(NAME):
        L.append(f"![forwarding throughput and latency]({os.path.basename(b.figures[NAME])})\n")
    return L
