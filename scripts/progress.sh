# Sourced by the scripts: run a long, chatty step with one line of progress instead of its output.
#
#   with_progress LABEL KIND COMMAND [ARG ...]
#
# KIND says how progress is read from the output: ninja ("[12/345] ..." lines) or apt (apt-get
# install -q: "N newly installed", then a "Get:" line per download and a "Setting up" line per
# package). On a terminal the line is redrawn in place and erased at the end; otherwise a line is
# printed at every tenth of the way. On success nothing else is shown; on failure the whole output
# is printed, then what failed. The status is the command's.

_progress_filter() {
  local label=$1 kind=$2 log=$3
  local line done=0 total=0 fetched=0 phase="" text="" shown="" tenth=-1 tty=0
  [ -t 2 ] && tty=1
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line" >>"$log"
    case $kind in
      ninja)
        if [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
          done=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]} phase="built"
        fi ;;
      apt)
        if [[ $line =~ ([0-9]+)\ newly\ installed ]]; then
          total=${BASH_REMATCH[1]}
        elif [[ $line == Get:* ]]; then
          fetched=$((fetched + 1)) done=$fetched phase="downloaded"
        elif [[ $line == "Setting up "* ]]; then
          [ "$phase" = "set up" ] || done=0
          done=$((done + 1)) phase="set up"
        fi ;;
    esac
    [ "$total" -gt 0 ] && [ -n "$phase" ] || continue
    [ "$done" -le "$total" ] || done=$total
    text="$label: $phase $done of $total"
    if [ $tty = 1 ]; then
      [ "$text" = "$shown" ] || printf '\r\033[K%s' "$text" >&2
      shown=$text
    elif [ $((done * 10 / total)) -ne $tenth ] || [ "$phase" != "$shown" ]; then
      tenth=$((done * 10 / total)) shown=$phase
      printf '%s\n' "$text" >&2
    fi
  done
  [ $tty = 1 ] && [ -n "$text" ] && printf '\r\033[K' >&2
  return 0
}

with_progress() {
  local label=$1 kind=$2 log rc=0
  shift 2
  log=$(mktemp "${TMPDIR:-/tmp}/weft-progress-XXXXXX")
  [ -t 2 ] && printf '%s...' "$label" >&2
  { "$@" 2>&1 | _progress_filter "$label" "$kind" "$log"; rc=${PIPESTATUS[0]}; } || true
  [ -t 2 ] && printf '\r\033[K' >&2
  if [ "$rc" -ne 0 ]; then
    cat "$log" >&2
    echo "$label: failed (exit status $rc); its output is above" >&2
  fi
  rm -f "$log"
  return "$rc"
}
