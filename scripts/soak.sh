#!/usr/bin/env bash
# Soak run: a ring of six routers in RIP mode under steady paced test traffic, with links flapped
# through the routers' shells, for MINUTES minutes (default 5). At the end it checks that no router
# grew in threads, open descriptors or memory since the warm-up, that every routing table is the
# expected one and that the traffic of a final quiet window arrived whole; the report goes to
# standard output and the exit status is 1 when a check failed.
#
#   scripts/soak.sh [MINUTES]          builds build/router first
#   WEFT_ROUTER=path scripts/soak.sh   soaks that binary instead, without building
#   WEFT_SOAK_SEED=N                   repeats the flaps of an earlier run
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-5}
if ! [[ "$minutes" =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  echo "usage: scripts/soak.sh [MINUTES]   (a positive number, default 5)" >&2
  exit 2
fi
router=${WEFT_ROUTER:-}
if [ -z "$router" ]; then
  bash scripts/build.sh router >/dev/null
  router=build/router
fi
seed=()
[ -n "${WEFT_SOAK_SEED:-}" ] && seed=(--seed "$WEFT_SOAK_SEED")
exec /usr/bin/python3 test/soak/soak.py --minutes "$minutes" --router "$router" "${seed[@]}"
