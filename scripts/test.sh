#!/usr/bin/env bash
# Builds everything and runs every test: unit and end-to-end tests with the g++ build, a smoke run
# of the benchmark suite, the unit tests and the end-to-end suite under
# AddressSanitizer+UndefinedBehaviorSanitizer, the concurrency-heavy tests (stack unit tests and
# the end-to-end suite) under ThreadSanitizer, both built with clang 14, and the fuzz targets.
#   WEFT_QUICK=1 scripts/test.sh    only the g++ build and its tests
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

echo "== g++ build, unit and end-to-end tests"
bash scripts/build.sh
(cd build && ctest --output-on-failure -j"$jobs" --timeout 1500)

[ "${WEFT_QUICK:-}" = "1" ] && exit 0

echo "== benchmark suite, smoke run (checks that it runs, not its figures)"
bash scripts/bench.sh --smoke >/dev/null

echo "== clang 14, AddressSanitizer + UndefinedBehaviorSanitizer: unit tests and the end-to-end suite"
cmake -S . -B build-asan -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DWEFT_WERROR=ON -DWEFT_SANITIZE=address,undefined >/dev/null
ninja -C build-asan
(cd build-asan && WEFT_SANITIZED=1 ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$jobs" --timeout 1500 -L 'unit|e2e')

echo "== clang 14, ThreadSanitizer: queue, socket and stack unit tests and the end-to-end suite"
cmake -S . -B build-tsan -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DWEFT_WERROR=ON -DWEFT_SANITIZE=thread >/dev/null
ninja -C build-tsan
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
for t in pkg/tasks/tasks_test pkg/udp/udp_test pkg/weftnet/weftnet_test; do
  build-tsan/$t --gtest_brief=1
done
(cd build-tsan && WEFT_SANITIZED=1 ctest --output-on-failure -j"$jobs" --timeout 1500 -L e2e)
unset TSAN_OPTIONS

echo "== fuzz targets (libFuzzer with AddressSanitizer+UndefinedBehaviorSanitizer), ${WEFT_FUZZ_SECONDS:-30} s each"
bash scripts/fuzz.sh "${WEFT_FUZZ_SECONDS:-30}"
