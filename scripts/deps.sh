#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, run and test, when any is missing.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libfmt-dev libreadline-dev libgtest-dev libgmock-dev
          libbenchmark-dev python3 python3-pytest python3-pytest-xdist python3-pexpect clang-14 libclang-rt-14-dev
          tmux graphviz tshark chromium chromium-driver python3-selenium python3-aiohttp)
if [ "${WEFT_DEPS_EXTRA:-}" != "" ]; then
  read -r -a extra <<<"$WEFT_DEPS_EXTRA"
  packages+=("${extra[@]}")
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
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
