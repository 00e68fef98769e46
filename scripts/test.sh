#!/usr/bin/env bash
# Builds everything and runs every test, in stages: unit and end-to-end tests with the g++ build, a
# smoke run of the benchmark suite, the unit tests and the end-to-end suite under
# AddressSanitizer+UndefinedBehaviorSanitizer, the concurrency-heavy tests (stack unit tests and
# the end-to-end suite) under ThreadSanitizer, both built with clang 14, and the fuzz targets.
# A stage that fails does not stop the others (only the stages that need its build are skipped);
# the last line counts the stages that passed and failed, and the exit status is 1 when any failed.
#   WEFT_QUICK=1 scripts/test.sh    only the g++ build and its tests
# In CI (CI=true) or with WEFT_CLUSTER_TESTS=1 the batch scheduler is installed too, and the tests of
# labs across a cluster of network namespaces run (as root) with the g++ stage.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${CI:-}" = "true" ] || [ "${WEFT_CLUSTER_TESTS:-}" = "1" ]; then
  bash scripts/deps.sh --test --cluster
else
  bash scripts/deps.sh --test
fi
jobs=$(nproc)

passed=()
failed=()
skipped=()

# stage NAME [--needs EARLIER] COMMAND [ARG ...]: runs the command in a subshell that stops at its
# first failing command, and records the outcome. With --needs, the stage is skipped when the
# stage EARLIER did not pass.
stage() {
  local name=$1 need="" rc
  shift
  if [ "$1" = "--needs" ]; then
    need=$2
    shift 2
    if ! printf '%s\n' "${passed[@]}" | grep -qxF -- "$need"; then
      echo "== $name: skipped, because \"$need\" did not pass"
      skipped+=("$name")
      return 0
    fi
  fi
  echo "== $name"
  set +e
  (set -e; "$@")
  rc=$?
  set -e
  if [ $rc -eq 0 ]; then
    passed+=("$name")
  else
    echo "== $name: FAILED (exit status $rc)"
    failed+=("$name")
  fi
}

ctest_in() {  # BUILD_DIR [ctest arguments]
  local dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 1500 "$@")
}

clang_build() {  # BUILD_DIR SANITIZERS
  cmake -S . -B "$1" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DWEFT_WERROR=ON -DWEFT_SANITIZE="$2" >/dev/null
  ninja -C "$1"
}

asan_tests() {
  export WEFT_SANITIZED=1 ASAN_OPTIONS=detect_leaks=1
  ctest_in build-asan -L 'unit|e2e'
}

export_tsan_options() { export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"; }

tsan_unit_tests() {
  local t bad=0
  export_tsan_options
  for t in pkg/tasks/tasks_test pkg/udp/udp_test pkg/weftnet/weftnet_test pkg/linkproxy/linkproxy_test; do
    build-tsan/$t --gtest_brief=1 || { echo "$t failed" >&2; bad=1; }
  done
  return $bad
}

tsan_e2e() {
  export_tsan_options
  export WEFT_SANITIZED=1
  ctest_in build-tsan -L e2e
}

summary() {
  local f
  echo
  for f in "${failed[@]}"; do echo "failed: $f"; done
  for f in "${skipped[@]}"; do echo "skipped: $f"; done
  local line="stages: ${#passed[@]} passed, ${#failed[@]} failed"
  [ ${#skipped[@]} -gt 0 ] && line+=", ${#skipped[@]} skipped"
  echo "$line"
  [ ${#failed[@]} -eq 0 ] && [ ${#skipped[@]} -eq 0 ]
}

stage "g++ build" bash scripts/build.sh
stage "g++ unit and end-to-end tests" --needs "g++ build" ctest_in build

if [ "${WEFT_QUICK:-}" = "1" ]; then
  summary
  exit
fi

stage "benchmark suite, smoke run (that it runs, not its figures)" bash -c 'bash scripts/bench.sh --smoke >/dev/null'

asan="clang 14 AddressSanitizer+UndefinedBehaviorSanitizer build"
stage "$asan" clang_build build-asan address,undefined
stage "AddressSanitizer+UndefinedBehaviorSanitizer: unit tests and the end-to-end suite" --needs "$asan" asan_tests

tsan="clang 14 ThreadSanitizer build"
stage "$tsan" clang_build build-tsan thread
stage "ThreadSanitizer: queue, socket and stack unit tests" --needs "$tsan" tsan_unit_tests
stage "ThreadSanitizer: the end-to-end suite" --needs "$tsan" tsan_e2e

stage "fuzz targets (libFuzzer, AddressSanitizer+UndefinedBehaviorSanitizer), ${WEFT_FUZZ_SECONDS:-30} s each" \
  bash scripts/fuzz.sh "${WEFT_FUZZ_SECONDS:-30}"

summary
