#!/usr/bin/env bash
# Builds the whole tree with clang, with the libFuzzer harnesses of testing/fuzz, and fuzzes each
# harness for FUZZ_SECONDS seconds (default 20), starting from the seed corpus its fixture
# builders make. A finding stops the run with status 1 and leaves its input as crash-*, leak-*,
# oom-* or timeout-* in the harness's work directory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-20}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVEX_FUZZ=ON -DTARVEX_SANITIZE=ON -DTARVEX_WERROR=ON
cmake --build "$build" -j "${JOBS:-$(nproc)}"
for harness in testing/fuzz/*_fuzz.cpp; do
  name=$(basename "$harness" .cpp)
  work="$build/fuzz-runs/$name"
  rm -rf "$work"
  mkdir -p "$work/seeds" "$work/corpus"
  TARVEX_FUZZ_SEEDS="$work/seeds" "$build/testing/fuzz/$name"
  echo "fuzzing $name for ${seconds}s from $(ls "$work/seeds" | wc -l) seeds"
  (cd "$work" && "../../testing/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 \
    corpus seeds >log 2>&1) || { tail -n 60 "$work/log"; echo "fuzzing $name failed: see $work"; exit 1; }
  grep -E '^stat::number_of_executed_units' "$work/log" || true
done
