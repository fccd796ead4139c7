#!/usr/bin/env bash
# Builds the whole tree with clang, with the libFuzzer harnesses of testing/fuzz. For each harness
# it first replays its regression corpus: the inputs its fixture builders make of what once took
# a harness's memory or time, and the findings committed under testing/fuzz/regressions/<harness>.
# Then it fuzzes the harness for FUZZ_SECONDS seconds (default 20) from the seeds its fixture
# builders make. Every input runs under a time-out (FUZZ_INPUT_TIMEOUT seconds, default 10) and a
# memory limit (FUZZ_RSS_LIMIT_MB, default 2048), so a slow or hungry input fails within seconds.
# A finding stops the run with status 1 and leaves its input as crash-*, leak-*, oom-*,
# slow-unit-* or timeout-* in the harness's work directory; copy it into the harness's
# regression directory once it is mended.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-20}
limits=(-timeout="${FUZZ_INPUT_TIMEOUT:-10}" -rss_limit_mb="${FUZZ_RSS_LIMIT_MB:-2048}")
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVEX_FUZZ=ON -DTARVEX_SANITIZE=ON -DTARVEX_WERROR=ON
cmake --build "$build" -j "${JOBS:-$(nproc)}"
# The harnesses run inside their work directories, so the build folder is taken as an absolute
# path (FUZZ_BUILD_DIR may be either).
build=$(cd "$build" && pwd)
for harness in testing/fuzz/*_fuzz.cpp; do
  name=$(basename "$harness" .cpp)
  program="$build/testing/fuzz/$name"
  work="$build/fuzz-runs/$name"
  rm -rf "$work"
  mkdir -p "$work/seeds" "$work/regressions" "$work/corpus"
  TARVEX_FUZZ_SEEDS="$work/seeds" TARVEX_FUZZ_REGRESSIONS="$work/regressions" "$program"
  committed="testing/fuzz/regressions/$name"
  if [ -d "$committed" ]; then cp "$committed"/* "$work/regressions/" 2>/dev/null || true; fi
  replays=("$work/regressions"/*)
  if [ -e "${replays[0]}" ]; then
    echo "replaying ${#replays[@]} regression inputs of $name"
    (cd "$work" && "$program" "${limits[@]}" "${replays[@]}" >replay.log 2>&1) ||
      { tail -n 60 "$work/replay.log"; echo "replaying the regressions of $name failed: see $work"; exit 1; }
  fi
  echo "fuzzing $name for ${seconds}s from $(ls "$work/seeds" | wc -l) seeds"
  (cd "$work" && "$program" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    corpus seeds >log 2>&1) || { tail -n 60 "$work/log"; echo "fuzzing $name failed: see $work"; exit 1; }
  grep -E '^stat::number_of_executed_units' "$work/log" || true
done
