#!/usr/bin/env bash
# Installs the Debian packages the project needs, when any is missing.
#
#   scripts/deps.sh              what building and running need (scripts/run.sh, build.sh)
#   scripts/deps.sh --test       and what the tests need (scripts/test.sh, fuzz.sh)
#   scripts/deps.sh --bench      and what the benchmark suite needs besides
#   scripts/deps.sh --cluster    and the batch scheduler for runs on a cluster (never by default)
#   scripts/deps.sh --list ...   prints the packages of those lists, one a line, and installs nothing
#   WEFT_DEPS_EXTRA="pkg ..."    more packages to install along with them
set -euo pipefail
cd "$(dirname "$0")/.."

# Building and running: the compiler and libraries (the test framework too: the build configures
# every target), the lab tool's tmux and graph drawing, its plots and its live view server.
run=(g++ cmake ninja-build pkg-config libfmt-dev libreadline-dev libgtest-dev libgmock-dev libbenchmark-dev
     python3 tmux graphviz python3-matplotlib python3-aiohttp)
# Testing: the test runners, the sanitizer and fuzzing compiler, the packet analyser for the
# dissector tests and a browser for the live view's tests.
test=(python3-pytest python3-pytest-xdist python3-pexpect python3-hypothesis clang-14 libclang-rt-14-dev
      tshark chromium chromium-driver python3-selenium)
bench=(valgrind)
cluster=(slurm-wlm munge)

packages=("${run[@]}")
list=0
for arg in "$@"; do
  case $arg in
    --test) packages+=("${test[@]}") ;;
    --bench) packages+=("${bench[@]}") ;;
    --cluster) packages+=("${cluster[@]}") ;;
    --list) list=1 ;;
    *) echo "usage: scripts/deps.sh [--test] [--bench] [--cluster] [--list]" >&2; exit 2 ;;
  esac
done
if [ "${WEFT_DEPS_EXTRA:-}" != "" ]; then
  read -r -a extra <<<"$WEFT_DEPS_EXTRA"
  packages+=("${extra[@]}")
fi
if [ $list = 1 ]; then
  printf '%s\n' "${packages[@]}" | awk '!seen[$0]++'
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Please install as root: ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
source scripts/progress.sh
with_progress "Reading the package lists" none $sudo apt-get update -q
with_progress "Installing ${#missing[@]} packages" apt \
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
