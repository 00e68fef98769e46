#!/usr/bin/env python3
"""Benchmark driver: measures the router against baselines and writes the results.

Sections, run in this order (one module each, bench/NAME_section.py):
  forwarding  the load generator against direct delivery, a bare relay, a batched relay, one router
              and a chain of three routers; 64 B and 1400 B payloads; closed loop, ping-pong,
              paced and flood; repeated rounds with the configurations interleaved
  callgrind   user-space instructions per forwarded packet: two closed-loop runs of different
              length under callgrind, differenced
  memory      resident memory of an idle router and of one under a flood
  startup     time from process start to the first prompt "> "
  convergence RIP: a line of 8 and a 4x4 grid of routers, the time from their start until every
              `lr` shows every network at its shortest cost, and again after a middle link goes down
  micro       the micro-benchmarks (Google Benchmark), the routing engine's included
  learning    RIP: one neighbor teaches 1,000 to 100,000 routes; router CPU and peak memory per
              route, the periodic update and `lr` of the large table
  lab         weftlab with a grid of 100 routers: up, converge, check (9,900 messages) and down,
              each step timed
  labs        large labs (a 10x10 grid, 300 and 1,000 random routers): convergence, CPU to
              converge and idle, memory and threads per router; the 10x10 grid again under shorter
              RIP timers, and its idle cost against the update period (1 to 5 s)
  experiment  `weftlab run` through weftlab's experiment machinery: the prober's CPU at 2,000
              probes/s, convergence after a link cut with and without probes, and 100 routers with
              200 probed pairs
  link        the link proxy weftlink: throughput and latency of a router's link through it against
              a direct one, and the accuracy of its impairments
  labmem      whole labs brought up with weftlab: the memory (PSS) per router of the routers, their
              consoles, the tmux server and the link proxies, also after flooding every window
  cluster     a random lab of 300 routers on this machine against the same lab over 3 nodes of a
              Slurm cluster on this machine: start-up, convergence, idle CPU (root and Slurm only)

The processes, the CPU meter and the runner are in bench/harness.py, RESULTS.md and results.json
are written by bench/results.py, the figures drawn by bench/plots.py.

Usage: bench.py --build DIR --out DIR [--smoke] [--only SECTION ...] [--render]
"""

import shutil
import signal
import subprocess
import sys
import time

import callgrind_section
import cluster_section
import convergence_section
import experiment_section
import forwarding_section
import harness
import lab_section
import labmem_section
import labs_section
import learning_section
import link_section
import memory_section
import micro_section
import results
import startup_section

SECTIONS = [forwarding_section, callgrind_section, memory_section, startup_section, convergence_section,
            micro_section, learning_section, lab_section, labs_section, experiment_section, link_section,
            labmem_section, cluster_section]


def main(argv=None):
    args = harness.parse_options(argv, [s.NAME for s in SECTIONS], __doc__)
    b = harness.Bench(args)

    # A signal ends the run through the same clean-up as an error.
    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, on_signal)

    start = time.monotonic()
    running = [] if args.render else [s for s in SECTIONS if not args.only or s.NAME in args.only]
    if args.only or args.render:
        results.keep_earlier_sections(b, args.out, SECTIONS, [s.NAME for s in running])
    try:
        harness.run_sections(b, running)
        text = results.write(b, SECTIONS, args.out, time.monotonic() - start)
    except (RuntimeError, subprocess.CalledProcessError, OSError, KeyboardInterrupt) as e:
        harness.log(f"bench: {e}")
        for tail in b.failure_logs():
            harness.log(tail)
        return 1
    finally:
        b.procs.stop_all()
    shutil.rmtree(b.work, ignore_errors=True)  # kept after a failure: the routers' logs are there
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
