#!/usr/bin/env bash
# A small Slurm cluster on this one machine, to try labs that span machines and to test them.
#
# Each simulated host is a network namespace with an address on a private /24; their links meet on a
# bridge that lives in a namespace of its own, where the controller runs too. This machine's own
# network gains one link (NAME0, the .254 address) so that sinfo, srun and friends run from here.
# One munged (its own key and socket), one slurmctld and one slurmd per host (h1..hN, each with its
# own host name); everything they keep (slurm.conf, key, spool, logs, PIDs) lives in one folder.
#
#   scripts/cluster.sh [OPTIONS] up        bring the cluster up; waits until every node is idle
#   scripts/cluster.sh [OPTIONS] status    what runs (sinfo); exit 0 when up, 1 otherwise
#   scripts/cluster.sh [OPTIONS] selftest  one router per node in a line; routes must cross the nodes
#   scripts/cluster.sh [OPTIONS] down      end what up started, delete its namespaces and links
#   scripts/cluster.sh [OPTIONS] env       the line that points the Slurm commands at the cluster
#
# Options (or the environment variable in brackets):
#   --dir DIR      the cluster's folder (WEFT_CLUSTER_DIR; default build/cluster of the checkout)
#   --nodes N      hosts for up, 1 to 64 (WEFT_CLUSTER_NODES; default 3)
#   --name NAME    prefix of namespaces and links, a-z0-9, at most 8 (WEFT_CLUSTER_NAME; default weftc)
#   --net A.B.C    the /24 for up, in 10/8 or 192.168/16 (WEFT_CLUSTER_NET; default 10.250.0)
#   --router PATH  the router binary for selftest (WEFT_ROUTER; default build/router)
# status, selftest, down and env take name, net and nodes from the folder, as up recorded them.
# Needs root and the Debian packages slurm-wlm and munge. Exit: 0 done, 1 failed, 2 bad usage.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
dir=${WEFT_CLUSTER_DIR:-$repo/build/cluster}
nodes=${WEFT_CLUSTER_NODES:-3}
name=${WEFT_CLUSTER_NAME:-weftc}
net=${WEFT_CLUSTER_NET:-10.250.0}
router=${WEFT_ROUTER:-$repo/build/router}
cmd=""

usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }
die() { echo "cluster: $*" >&2; exit 1; }
bad() { echo "cluster: $*" >&2; echo "Try: $0 --help" >&2; exit 2; }
say() { echo "$*"; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) usage; exit 0 ;;
    --dir | --nodes | --name | --net | --router)
      [ $# -ge 2 ] || bad "$1 needs a value"
      case $1 in
        --dir) dir=$2 ;; --nodes) nodes=$2 ;; --name) name=$2 ;; --net) net=$2 ;; --router) router=$2 ;;
      esac
      shift 2 ;;
    up | down | status | selftest | env)
      [ -z "$cmd" ] || bad "one command at a time ($cmd, $1)"
      cmd=$1; shift ;;
    *) bad "unknown argument: $1" ;;
  esac
done
[ -n "$cmd" ] || bad "which command: up, down, status, selftest or env?"

# The folder's path goes into slurm.conf, whose values end at white space, and into the daemons'
# command lines: only plain path characters.
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
[[ $dir =~ ^[A-Za-z0-9._/+-]+$ ]] || bad "--dir: only letters, digits and . _ / + - please: $dir"
dir=${dir%/}
state=$dir/cluster.state
conf=$dir/slurm.conf
key=$dir/munge/munge.key
sock=$dir/munge/munge.socket
export SLURM_CONF=$conf

check_settings() {
  [[ $name =~ ^[a-z][a-z0-9]{0,7}$ ]] || bad "--name: a lower-case letter, then letters or digits, at most 8: $name"
  if ! [[ $nodes =~ ^[1-9][0-9]?$ ]] || [ "$nodes" -gt 64 ]; then bad "--nodes: a number from 1 to 64: $nodes"; fi
  local re='^(10\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])|192\.168)\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])$'
  [[ $net =~ $re ]] || bad "--net: the first three fields of a /24 in 10.0.0.0/8 or 192.168.0.0/16: $net"
}

# Reads what up recorded. Values are checked as data, never run.
load_state() {
  [ -f "$state" ] || return 1
  local k v
  while IFS='=' read -r k v; do
    case $k in name) name=$v ;; net) net=$v ;; nodes) nodes=$v ;; esac
  done <"$state"
  check_settings
}
record() { echo "$1" >>"$state"; }   # what up made, for down to undo

# The controller ctl sits in the bridge's namespace at .1; host hK in its own at .(10+K).
ctl_ns() { echo "$name-br"; }
ctl_addr() { echo "$net.1"; }
node_ns() { echo "$name-h$1"; }
node_addr() { echo "$net.$((10 + $1))"; }

# wait_for SECONDS WHAT COMMAND...: polls COMMAND every 0.2 s until it succeeds; fails with WHAT
# when the time is up, or at once when COMMAND returns $never (what it waits for cannot come).
never=99
wait_for() {
  local limit=$1 what=$2 end rc
  shift 2
  end=$(($(date +%s%N) + limit * 1000000000))
  while true; do
    rc=0
    "$@" >/dev/null 2>&1 || rc=$?
    [ $rc -eq 0 ] && return 0
    [ $rc -eq $never ] && { echo "cluster: $what: gave up, its process ended" >&2; return 1; }
    [ "$(date +%s%N)" -lt "$end" ] || { echo "cluster: $what: not within $limit s" >&2; return 1; }
    sleep 0.2
  done
}

# The PID in FILE, when it is a live process of PROG whose command line names MARK (this cluster's
# configuration or key): a PID that was reused by some other process is never taken for ours.
our_pid() {
  local file=$1 prog=$2 mark=$3 pid arg args=()
  [ -r "$file" ] || return 1
  read -r pid <"$file" || return 1
  [[ $pid =~ ^[1-9][0-9]{0,9}$ ]] && [ -r "/proc/$pid/cmdline" ] || return 1
  mapfile -d '' args 2>/dev/null <"/proc/$pid/cmdline" || return 1
  [ ${#args[@]} -gt 0 ] && [ "${args[0]##*/}" = "$prog" ] || return 1
  for arg in "${args[@]:1}"; do
    [ "$arg" = "$mark" ] && { echo "$pid"; return 0; }
  done
  return 1
}

# Daemons: label, PID file, program, the argument that marks them as this cluster's.
daemons() {
  echo "munged $dir/run/munged.pid munged --key-file=$key"
  echo "slurmctld $dir/run/slurmctld.pid slurmctld $conf"
  local i
  for ((i = 1; i <= nodes; i++)); do echo "slurmd:h$i $dir/run/slurmd-h$i.pid slurmd $conf"; done
}

# PIDs of the processes in the network namespace NS (the ones left in a host when its slurmd is gone:
# job steps and what they started).
pids_in_ns() {
  local ns=/run/netns/$1 p
  [ -e "$ns" ] || return 0
  for p in /proc/[0-9]*; do
    [ "$p/ns/net" -ef "$ns" ] && echo "${p#/proc/}"   # the same namespace: same device and inode
  done
  return 0
}

# end_pids WHAT SECONDS PID...: TERM, up to SECONDS to end, then KILL.
end_pids() {
  local what=$1 grace=$2 p left i
  shift 2
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null || true
  for ((i = 0; i < grace * 5; i++)); do
    left=()
    for p in "$@"; do [ -d "/proc/$p" ] && left+=("$p"); done
    [ ${#left[@]} -eq 0 ] && return 0
    sleep 0.2
  done
  echo "cluster: $what did not end on TERM within $grace s; killing ${left[*]}" >&2
  kill -KILL "${left[@]}" 2>/dev/null || true
}

need_root_and_tools() {
  [ "$(id -u)" -eq 0 ] || die "needs root (network namespaces and the Slurm daemons)"
  local missing=() t
  for t in ip nsenter unshare hostname munged mungekey munge slurmctld slurmd sinfo squeue srun salloc scancel; do
    command -v "$t" >/dev/null || missing+=("$t")
  done
  [ ${#missing[@]} -eq 0 ] ||
    die "missing ${missing[*]}; install: apt-get install -y --no-install-recommends slurm-wlm munge"
}

# ---- up ---------------------------------------------------------------------------------------

write_conf() {
  local cpus i
  cpus=$(nproc)
  {
    echo "# Written by scripts/cluster.sh up; rewritten at every up."
    echo "ClusterName=$name"
    echo "SlurmctldHost=ctl($(ctl_addr))"
    echo "AuthType=auth/munge"
    echo "CredType=cred/munge"
    echo "AuthInfo=socket=$sock"
    echo "SlurmUser=root"
    echo "SlurmdUser=root"
    echo "StateSaveLocation=$dir/ctld"
    echo "SlurmdSpoolDir=$dir/spool/%n"
    echo "SlurmctldPidFile=$dir/run/slurmctld.pid"
    echo "SlurmdPidFile=$dir/run/slurmd-%n.pid"
    echo "SlurmctldLogFile=$dir/log/slurmctld.log"
    echo "SlurmdLogFile=$dir/log/slurmd-%n.log"
    echo "SlurmctldDebug=info"
    echo "SlurmdDebug=info"
    echo "# No cgroups: plain process tracking, no task binding, no accounting."
    echo "ProctrackType=proctrack/linuxproc"
    echo "TaskPlugin=task/none"
    echo "JobAcctGatherType=jobacct_gather/none"
    echo "AccountingStorageType=accounting_storage/none"
    echo "JobCompType=jobcomp/none"
    echo "MpiDefault=none"
    echo "SwitchType=switch/none"
    echo "MailProg=/bin/true"
    echo "SelectType=select/cons_tres"
    echo "SelectTypeParameters=CR_Core"
    echo "# Quick to notice a lost host and to end a cancelled job."
    echo "SlurmdTimeout=10"
    echo "KillWait=2"
    echo "MinJobAge=5"
    echo "ReturnToService=2"
    echo "InactiveLimit=0"
    for ((i = 1; i <= nodes; i++)); do
      echo "NodeName=h$i NodeHostname=h$i NodeAddr=$(node_addr "$i") CPUs=$cpus State=UNKNOWN"
    done
    echo "PartitionName=lab Nodes=ALL Default=YES MaxTime=INFINITE State=UP OverSubscribe=YES"
  } >"$conf.new"
  mv "$conf.new" "$conf"
}

# Fails when this machine already uses the /24 or names we would make.
check_free() {
  local i taken
  ip -4 route show root "$net.0/24" | grep -q . && die "$net.0/24 is already routed on this machine; choose --net"
  ip -4 -o addr show to "$net.0/24" | grep -q . && die "$net.0/24 is already in use on this machine; choose --net"
  # munged wants every folder above its socket open to all (o+x), so that anyone may reach it.
  local up=$dir
  while [ -n "$up" ]; do
    if [ -d "$up" ] && [ "$(( 0$(stat -c %a "$up") & 1 ))" -eq 0 ]; then
      die "munged needs the folders above its socket open to all (chmod o+x $up), or choose another --dir"
    fi
    up=${up%/*}
  done
  ip link show "${name}0" >/dev/null 2>&1 && taken+=" link ${name}0"
  [ -e "/run/netns/$(ctl_ns)" ] && taken+=" netns $(ctl_ns)"
  for ((i = 1; i <= nodes; i++)); do [ -e "/run/netns/$(node_ns "$i")" ] && taken+=" netns $(node_ns "$i")"; done
  [ -z "${taken:-}" ] || die "already on this machine, not made by $dir:$taken (remove them, or choose --name)"
}

make_network() {
  local br i ns
  br=$(ctl_ns)
  ip netns add "$br"; record "netns $br"
  ip -n "$br" link set lo up
  ip -n "$br" link add br0 type bridge
  ip -n "$br" addr add "$(ctl_addr)/24" dev br0
  ip -n "$br" link set br0 up
  ip link add "${name}0" type veth peer name uplink netns "$br"; record "link ${name}0"
  ip -n "$br" link set uplink master br0 up
  ip addr add "$net.254/24" dev "${name}0"
  ip link set "${name}0" up
  for ((i = 1; i <= nodes; i++)); do
    ns=$(node_ns "$i")
    ip netns add "$ns"; record "netns $ns"
    ip -n "$ns" link set lo up
    ip -n "$br" link add "h$i" type veth peer name eth0 netns "$ns"
    ip -n "$br" link set "h$i" master br0 up
    ip -n "$ns" addr add "$(node_addr "$i")/24" dev eth0
    ip -n "$ns" link set eth0 up
  done
}

# in_host NS HOSTNAME COMMAND...: runs COMMAND in the network namespace NS under a host name of its
# own. nsenter, not "ip netns exec": that one remounts /sys, which hides the cgroup file system
# that slurmd insists on.
in_host() {
  local ns=$1 host=$2
  shift 2
  # shellcheck disable=SC2016  # "$1" and "$@" belong to that inner sh
  nsenter --net="/run/netns/$ns" unshare --uts -- sh -c 'hostname "$1" && shift && exec "$@"' sh "$host" "$@"
}

munge_works() { timeout 5 munge -S "$sock" -n </dev/null | timeout 5 unmunge -S "$sock" >/dev/null; }

# Every node answers and is idle.
all_idle() {
  local states
  states=$(timeout 5 sinfo -h -N -o '%N %T' 2>/dev/null) || return 1
  [ "$(grep -c ' idle$' <<<"$states")" -eq "$nodes" ]
}

cluster_up() {
  check_settings
  need_root_and_tools
  if [ -f "$state" ]; then
    load_state
    if up_now >/dev/null 2>&1; then say "cluster $name already up ($nodes nodes, $dir)"; return 0; fi
    die "cluster $name in $dir is half up (see: $0 --dir $dir status); run: $0 --dir $dir down"
  fi
  check_free
  local t0 i
  t0=$(now)
  mkdir -p "$dir"/{run,log,ctld,munge}
  chmod 755 "$dir/munge"   # munged wants its socket's folder open to all (the key file stays 0600)
  rm -rf "${dir:?}/ctld"/* "${dir:?}/spool" "$dir"/run/*.pid
  for ((i = 1; i <= nodes; i++)); do mkdir -p "$dir/spool/h$i"; done
  printf 'name=%s\nnet=%s\nnodes=%s\n' "$name" "$net" "$nodes" >"$state"
  trap 'up_failed' EXIT
  make_network

  [ -s "$key" ] || mungekey --create --keyfile="$key" --bits=1024
  chmod 600 "$key"
  munged --socket="$sock" --key-file="$key" --pid-file="$dir/run/munged.pid" \
         --log-file="$dir/log/munged.log" --seed-file="$dir/munge/munged.seed"
  wait_for 10 "munged answering on $sock" munge_works

  write_conf
  in_host "$(ctl_ns)" ctl slurmctld -f "$conf" -c
  wait_for 20 "slurmctld answering (log: $dir/log/slurmctld.log)" timeout 5 sinfo -h
  for ((i = 1; i <= nodes; i++)); do
    in_host "$(node_ns "$i")" "h$i" slurmd -f "$conf" -N "h$i"
  done
  wait_for 30 "all $nodes nodes idle (logs: $dir/log/slurmd-h*.log)" all_idle
  trap - EXIT
  say "cluster $name up in $(since "$t0") s: controller ctl at $(ctl_addr), nodes h1..h$nodes at $(node_addr 1)..$(node_addr "$nodes")"
  say "Slurm commands from here: export SLURM_CONF=$conf"
}

up_failed() {
  local rc=$?
  trap - EXIT
  echo "cluster: up failed; taking down what it made" >&2
  cluster_down >&2 || true
  exit "$((rc == 0 ? 1 : rc))"
}

# ---- status -----------------------------------------------------------------------------------

# Prints what runs; succeeds when every daemon runs and every node answers.
up_now() {
  local label file prog mark pid ok=0 states
  while read -r label file prog mark; do
    if pid=$(our_pid "$file" "$prog" "$mark"); then say "$label running (pid $pid)"
    else say "$label not running"; ok=1
    fi
  done < <(daemons)
  if ! our_pid "$dir/run/slurmctld.pid" slurmctld "$conf" >/dev/null; then
    return 1   # sinfo would only wait for a controller that is not there
  elif states=$(timeout 15 sinfo -N -o '%N %T %o' 2>&1); then
    say "$states"
    [ "$(awk 'NR > 1 && $2 ~ /^(idle|mixed|allocated)$/' <<<"$states" | wc -l)" -eq "$nodes" ] || ok=1
  else
    say "sinfo: ${states:-no answer}"; ok=1
  fi
  return $ok
}

cluster_status() {
  if ! load_state; then say "no cluster in $dir"; return 1; fi
  say "cluster $name in $dir: $nodes nodes on $net.0/24"
  if up_now; then say "up"; else say "not (fully) up"; return 1; fi
}

# ---- down -------------------------------------------------------------------------------------

cluster_down() {
  [ "$(id -u)" -eq 0 ] || die "needs root"
  if ! load_state; then say "no cluster in $dir: nothing to take down"; return 0; fi
  local label file prog mark pid jobs what ns stray=() pids=() labels=()

  # Jobs first, while the controller can still end their steps on every node.
  if our_pid "$dir/run/slurmctld.pid" slurmctld "$conf" >/dev/null; then
    jobs=$(timeout 10 squeue -h -o %i 2>/dev/null || true)
    if [ -n "$jobs" ]; then
      # shellcheck disable=SC2086  # job ids, one word each
      timeout 10 scancel $jobs 2>/dev/null || true
      # A job with a step on a host whose slurmd is gone never ends: its processes go below.
      wait_for 10 "jobs ending" no_jobs 2>/dev/null || say "jobs still ending after 10 s: $(timeout 10 squeue -h -o %i | xargs)"
    fi
  fi
  # The daemons all at once: each takes a second or two to end, and none needs another to do so.
  while read -r label file prog mark; do
    if pid=$(our_pid "$file" "$prog" "$mark"); then pids+=("$pid"); labels+=("$label ($pid)"); fi
    rm -f "$file"
  done < <(daemons)
  if [ ${#pids[@]} -gt 0 ]; then
    end_pids "the daemons" 10 "${pids[@]}"
    say "ended ${labels[*]}"
  fi

  # What the hosts still hold (steps whose slurmd is gone, what they started) lives in namespaces
  # that this cluster made, so it is this cluster's to end.
  while read -r what ns; do
    [ "$what" = netns ] || continue
    mapfile -t stray < <(pids_in_ns "$ns")
    if [ ${#stray[@]} -gt 0 ]; then
      end_pids "processes in $ns" 3 "${stray[@]}"
      say "ended ${#stray[@]} leftover process(es) in $ns"
    fi
  done <"$state"
  while read -r what ns; do
    case $what in
      netns) ip netns delete "$ns" 2>/dev/null && say "deleted netns $ns" ;;
      link) ip link delete "$ns" 2>/dev/null && say "deleted link $ns" ;;
    esac
  done < <(tac "$state")
  rm -f "$state" "$sock"
  say "cluster $name down (logs stay in $dir/log)"
}

no_jobs() { local out; out=$(timeout 5 squeue -h -o %i) && [ -z "$out" ]; }

# ---- selftest ---------------------------------------------------------------------------------

# rip_line_config K N PORT: router rK of a line of N routers, one per node, each bound to its node's
# address. rK owns the LAN 10.K.0.0/24 and the link 10.0.K.0/24 to r(K+1).
rip_line_config() {
  local k=$1 n=$2 port=$3 me peer
  me=$(node_addr "$k")
  echo "# r$k of $n, on h$k ($me)"
  echo "interface lan0 10.$k.0.1/24 $me:$port"
  [ "$k" -gt 1 ] && echo "interface up0 10.0.$((k - 1)).2/24 $me:$((port + 1))"
  [ "$k" -lt "$n" ] && echo "interface down0 10.0.$k.1/24 $me:$((port + 2))"
  if [ "$k" -gt 1 ]; then
    peer=$(node_addr $((k - 1)))
    echo "neighbor 10.0.$((k - 1)).1 at $peer:$((port + 2)) via up0"
  fi
  if [ "$k" -lt "$n" ]; then
    peer=$(node_addr $((k + 1)))
    echo "neighbor 10.0.$k.2 at $peer:$((port + 1)) via down0"
  fi
  echo "routing rip"
  echo "rip originate prefix 10.$k.0.0/24"
  [ "$k" -gt 1 ] && echo "rip originate prefix 10.0.$((k - 1)).0/24"
  [ "$k" -lt "$n" ] && echo "rip originate prefix 10.0.$k.0/24"
  [ "$k" -gt 1 ] && echo "rip advertise-to 10.0.$((k - 1)).1"
  [ "$k" -lt "$n" ] && echo "rip advertise-to 10.0.$k.2"
  return 0
}

selftest() {
  need_root_and_tools
  load_state || die "no cluster in $dir; run: $0 --dir $dir up"
  up_now >/dev/null || die "cluster $name is not fully up; see: $0 --dir $dir status"
  [ -x "$router" ] || die "no router binary at $router (build it, or give --router)"
  router=$(readlink -f "$router")
  [ "$nodes" -ge 2 ] || die "selftest needs at least 2 nodes"

  local work=$dir/selftest t0 t1 job k fd far
  rm -rf "$work"; mkdir -p "$work"
  for ((k = 1; k <= nodes; k++)); do rip_line_config "$k" "$nodes" 20000 >"$work/r$k.cfg"; done

  st_job=""; st_sruns=(); st_work=$work; fds=()
  trap 'selftest_cleanup' EXIT
  trap '' PIPE   # a router that ended early makes our writes fail, not this script die unreported
  t0=$(now)
  timeout 40 salloc --no-shell --immediate=20 -N "$nodes" -J weft-selftest --time=10 >"$work/salloc.out" 2>&1 ||
    { cat "$work/salloc.out" >&2; die "no allocation of $nodes nodes"; }
  job=$(grep -o 'Granted job allocation [0-9]*' "$work/salloc.out" | grep -o '[0-9]*$') ||
    die "no job id in: $(cat "$work/salloc.out")"
  st_job=$job
  say "job $job holds h1..h$nodes ($(since "$t0") s)"

  # One step per node: the router reads its shell's commands from a FIFO that we keep open.
  for ((k = 1; k <= nodes; k++)); do
    mkfifo "$work/r$k.in"
    srun --jobid "$job" --overlap -w "h$k" -N 1 -n 1 "$router" -config "$work/r$k.cfg" \
      <"$work/r$k.in" >"$work/r$k.out" 2>"$work/r$k.err" &
    st_sruns+=($!)
    exec {fd}>"$work/r$k.in"
    fds[k]=$fd
  done
  for ((k = 1; k <= nodes; k++)); do
    wait_for 30 "router r$k's shell answering on h$k (see $work/r$k.err)" \
      shell_answers "$k" "r$k on $(node_addr "$k")"
  done
  t1=$(now)
  say "routers r1..r$nodes started, one per node ($(since "$t0") s after the allocation was asked for)"

  # r1 learns rN's LAN across every node: cost N-1, through r2.
  far="10.$nodes.0.0/24"
  wait_for 30 "r1 listing $far at cost $((nodes - 1)) via 10.0.1.2" \
    route_listed 1 "$far" 10.0.1.2 $((nodes - 1))
  say "r1 lists $far via 10.0.1.2 at cost $((nodes - 1)) ($(since "$t1") s after the routers started)"
  tell 1 "send 10.$nodes.0.1 selftest across $nodes nodes"
  wait_for 10 "r$nodes receiving r1's test message" \
    grep -q "Received test packet: Src: 10.0.1.1, Dst: 10.$nodes.0.1, .*selftest across $nodes nodes" "$work/r$nodes.out"
  say "r$nodes received r1's test message"

  t1=$(now)
  timeout 10 scancel "$job"
  wait_for 30 "job $job gone from squeue" no_jobs
  for k in "${st_sruns[@]}"; do wait_for 15 "srun $k ending" pid_gone "$k"; done
  wait_for 15 "no router left running" no_router_left
  for fd in "${fds[@]}"; do exec {fd}>&-; done
  st_job=""; st_sruns=()
  say "job cancelled: squeue empty, no router left ($(since "$t1") s)"
  trap - EXIT
  say "selftest passed in $(since "$t0") s"
}

# tell K LINE: writes LINE to router rK's shell; returns $never when its srun has ended.
tell() {
  [ -d "/proc/${st_sruns[$1 - 1]}" ] || return $never
  echo "$2" >&"${fds[$1]}"
}

# route_listed K PREFIX NEXTHOP COST: asks rK for its routes and looks for the row.
route_listed() {
  tell "$1" lr || return
  sleep 0.3
  grep -Eq "^R +${2//./\\.} +${3//./\\.} +$4\$" "$st_work/r$1.out"
}
# shell_answers K WORDS: the router's shell echoes WORDS back (the prompt alone is no proof:
# it ends in no line end, so it may sit in a buffer on its way).
shell_answers() {
  tell "$1" "echo $2" || return
  sleep 0.3
  grep -qF "$2" "$st_work/r$1.out"
}
pid_gone() { ! [ -d "/proc/$1" ]; }

# No process whose command line names this self-test's description files.
no_router_left() {
  local p arg args
  for p in /proc/[0-9]*; do
    mapfile -d '' args 2>/dev/null <"$p/cmdline" || continue
    for arg in "${args[@]}"; do [[ $arg == "$st_work"/r*.cfg ]] && return 1; done
  done
  return 0
}

selftest_cleanup() {
  local rc=$? k f
  trap - EXIT
  if [ -n "${st_job:-}" ]; then timeout 10 scancel "$st_job" 2>/dev/null || true; fi
  [ ${#st_sruns[@]} -eq 0 ] || end_pids "srun" 5 "${st_sruns[@]}"
  for ((k = 1; k <= nodes; k++)); do
    for f in out err; do
      [ -s "$st_work/r$k.$f" ] && { echo "--- r$k.$f (last lines)"; tail -n 15 "$st_work/r$k.$f"; } >&2
    done
  done
  echo "selftest failed" >&2
  exit "$((rc == 0 ? 1 : rc))"
}

case $cmd in
  up) cluster_up ;;
  status) cluster_status ;;
  down) cluster_down ;;
  selftest) selftest ;;
  env) load_state || die "no cluster in $dir"; echo "export SLURM_CONF=$conf" ;;
esac
