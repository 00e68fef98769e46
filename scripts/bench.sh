#!/usr/bin/env bash
# Builds the router and the benchmark tools (Release, build-bench/) and runs the benchmark suite
# (bench/bench.py; its sections are bench/*_section.py): forwarding against direct delivery and the
# two baseline relays, instructions per packet under callgrind, memory, start-up time, RIP
# convergence, the micro-benchmarks, large tables, whole labs (with RIP timer variants), weftlab's
# own steps, the cost of experiments and the link proxy. Writes docs/bench/RESULTS.md, its figures
# (docs/bench/*.png) and docs/bench/results.json, and prints the results. The figures are drawn with Debian's
# python3-matplotlib, so the suite runs under /usr/bin/python3.
#
#   scripts/bench.sh            the full suite (about 6 minutes on 2 quiet cores)
#   scripts/bench.sh --smoke    tiny counts: checks that the suite still runs; writes into
#                               build-bench/bench-smoke/ and leaves docs/bench/ alone
#   scripts/bench.sh [--smoke] --only forwarding callgrind ...   some sections again, the
#                               figures of the others kept
#   scripts/bench.sh --render   RESULTS.md and the figures again from results.json, nothing measured
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --bench

smoke=0
for a in "$@"; do [ "$a" = "--smoke" ] && smoke=1; done
build=build-bench
out=docs/bench
[ $smoke = 1 ] && out=$build/bench-smoke

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWEFT_WERROR=ON >/dev/null
# Two jobs at most: the machine this runs on may have no more cores than that.
ninja -C "$build" -j2 router loadgen baseline_relay micro_bench weftlink weftconsole >&2

exec /usr/bin/python3 bench/bench.py --build "$build" --out "$out" "$@"
