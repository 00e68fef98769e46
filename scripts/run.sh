#!/usr/bin/env bash
# Runs the bundled example lab: builds the router, brings every router of the lab up in a tmux
# window of its own (weftlab up), waits until RIP has converged, prints the check, waits for Enter
# and attaches you to one router's shell, cleared of what the check typed there. Ending that shell
# (Ctrl-D or exit) brings the whole lab down; so does detaching from tmux (Ctrl-B d). Meanwhile
# Ctrl-B n and Ctrl-B w go to the other routers. Installing and building show one line of progress.
#
#   scripts/run.sh [LAB.toml [ROUTER]]     default: examples/lab/campus.toml r1
set -euo pipefail
cd "$(dirname "$0")/.."
lab=${1:-examples/lab/campus.toml}
me=${2:-r1}
[ -f "$lab" ] || { echo "no lab file $lab; bundled: $(ls examples/lab/*.toml)" >&2; exit 2; }
source scripts/progress.sh
bash scripts/deps.sh
# weftlink: labs whose links go through proxies
with_progress "Building the router, its console and the link proxy" ninja bash scripts/build.sh router weftconsole weftlink

./weftlab up "$lab" --wait
down() { ./weftlab down --lab "$lab" >/dev/null 2>&1 || true; }
trap down EXIT
./weftlab check --lab "$lab" || echo "(the check failed; the lab stays up until you leave the shell)" >&2

# Empties the router's window (screen and scrollback, which hold what the check typed there) and
# has its shell draw a fresh prompt. Each lab has a tmux server of its own, weftlab-NAME.
clean_window() {
  local name wid i
  name=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, "lab"); from weftlab import model; print(model.load(sys.argv[1]).name)' \
         "$lab") || return 0
  local tm=(tmux -L "weftlab-$name")
  wid=$("${tm[@]}" list-windows -a -F '#{window_id} #{window_name}' 2>/dev/null |
        awk -v r="$me" '$2 == r { print $1; exit }') || true
  [ -n "$wid" ] || return 0
  # Reset the pane's terminal, then Ctrl-L: the shell clears the screen and redraws its prompt.
  "${tm[@]}" send-keys -R -t "$wid" C-l 2>/dev/null || return 0
  for i in $(seq 50); do
    [ "$("${tm[@]}" capture-pane -p -t "$wid" 2>/dev/null | grep -c .)" -le 1 ] && break
    sleep 0.1
  done
  "${tm[@]}" clear-history -t "$wid" 2>/dev/null || true
}

if [ -t 0 ] && [ -t 1 ]; then
  echo "Next: $me's shell. Ctrl-B n: the next router; Ctrl-D or exit: the lab goes down." >&2
  read -r -p "Press Enter to open $me's shell " _ || { echo >&2; exit 0; }
  clean_window
  ./weftlab connect --lab "$lab" "$me" --down-on-exit
else
  echo "Not on a terminal, so no shell to attach to: the lab goes down." >&2
fi
