#!/usr/bin/env bash
# Builds the fuzz targets with clang 14 (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build-fuzz/ and runs each one for a while, one after the other.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]     default 60; CI uses 30
#   WEFT_FUZZ_TARGETS="config packet" scripts/fuzz.sh 120    only some targets
# Each target keeps its working corpus in build-fuzz/corpus/<name> from run to run, so that short
# runs add up; it also reads the seeds of fuzz/corpus/<name> every time (new regression seeds
# included) but never writes there. WEFT_FUZZ_FRESH=1 starts the working corpora over.
# A finding leaves its input in build-fuzz/findings/ and its log in build-fuzz/logs/; the script
# goes on with the other targets and fails at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: scripts/fuzz.sh [SECONDS_PER_TARGET]" >&2
  exit 2
fi

bash scripts/deps.sh --test

build=build-fuzz
# The whole build is instrumented for coverage, so the fuzzer sees into the project libraries.
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DWEFT_WERROR=ON -DWEFT_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
ninja -C "$build" -j2 fuzz

targets=()
if [ -n "${WEFT_FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$WEFT_FUZZ_TARGETS"
else
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

mkdir -p "$build/findings" "$build/logs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=()
for name in "${targets[@]}"; do
  binary="$build/fuzz/fuzz_$name"
  if [ ! -x "$binary" ]; then
    echo "fuzz_$name: not built" >&2
    failed+=("$name")
    continue
  fi
  corpus="$build/corpus/$name"
  [ "${WEFT_FUZZ_FRESH:-}" = "1" ] && rm -rf "$corpus"
  mkdir -p "$corpus"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$build/findings/$name-")
  [ -f "fuzz/$name.dict" ] && args+=(-dict="fuzz/$name.dict")
  log="$build/logs/$name.log"
  echo "== fuzz_$name for ${seconds}s ($(find "$corpus" -type f | wc -l) inputs kept from earlier runs)"
  # New inputs go into the first folder only.
  if "$binary" "${args[@]}" "$corpus" "fuzz/corpus/$name" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done ' "$log" | tr '\n' ' ' || true
    echo
  else
    echo "fuzz_$name FAILED; log: $log" >&2
    grep -E 'property failed|ERROR: (AddressSanitizer|libFuzzer)|runtime error|^  |Test unit written' "$log" |
      head -20 >&2 || true
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]} (inputs in $build/findings/)" >&2
  exit 1
fi
echo "no findings"
