#!/usr/bin/env bash
# Runs a bundled example network: every router of it starts, the others in the background with
# their output in build/run/NETWORK/ROUTER.log, and you get the shell of one of them. When that
# router ends, the others are ended too.
#
#   scripts/run.sh [NETWORK [ROUTER]]     default: rip-line r1; networks are the folders of examples/
set -euo pipefail
cd "$(dirname "$0")/.."
network=${1:-rip-line}
me=${2:-r1}
[ -d "examples/$network" ] || { echo "no network examples/$network; there are: $(ls examples)" >&2; exit 2; }
[ -f "examples/$network/$me.cfg" ] || { echo "no router $me in examples/$network" >&2; exit 2; }
bash scripts/build.sh router >/dev/null

logs="build/run/$network"
mkdir -p "$logs"
rm -f "$logs/stdin"
mkfifo "$logs/stdin"
# The background routers read their shell input from a pipe that never delivers a line, so their
# shells wait for ever instead of ending at once on an empty input.
sleep 2147483647 >"$logs/stdin" &
keeper=$!
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  kill "$keeper" 2>/dev/null || true
}
trap cleanup EXIT
for cfg in "examples/$network"/*.cfg; do
  name=$(basename "$cfg" .cfg)
  [ "$name" = "$me" ] && continue
  build/router -config "$cfg" -log-level "${WEFT_LOG_LEVEL:-info}" <"$logs/stdin" >"$logs/$name.log" 2>&1 &
  pids+=($!)
done
echo "Started $(( ${#pids[@]} )) other router(s) of $network; their output is in $logs/. This is $me:" >&2
status=0
build/router -config "examples/$network/$me.cfg" || status=$?
exit $status
