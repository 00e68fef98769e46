#!/usr/bin/env bash
# Runs the bundled example lab: builds the router, brings every router of the lab up in a tmux
# window of its own (weftlab up), waits until RIP has converged, prints the check, and attaches
# you to one router's shell. Ending that shell (Ctrl-D or exit) brings the whole lab down; so does
# detaching from tmux (Ctrl-B d). Meanwhile Ctrl-B n and Ctrl-B w go to the other routers.
#
#   scripts/run.sh [LAB.toml [ROUTER]]     default: examples/lab/campus.toml r1
set -euo pipefail
cd "$(dirname "$0")/.."
lab=${1:-examples/lab/campus.toml}
me=${2:-r1}
[ -f "$lab" ] || { echo "no lab file $lab; bundled: $(ls examples/lab/*.toml)" >&2; exit 2; }
bash scripts/build.sh router weftlink >/dev/null   # weftlink: labs whose links go through proxies

./weftlab up "$lab" --wait
down() { ./weftlab down --lab "$lab" >/dev/null 2>&1 || true; }
trap down EXIT
./weftlab check --lab "$lab" || echo "(the check failed; the lab stays up until you leave the shell)" >&2
if [ -t 0 ] && [ -t 1 ]; then
  echo "Now $me's shell. Ctrl-B n: the next router; Ctrl-D or exit: the lab goes down." >&2
  sleep 1
  ./weftlab connect --lab "$lab" "$me" --down-on-exit
else
  echo "Not on a terminal, so no shell to attach to: the lab goes down." >&2
fi
