#!/usr/bin/env bash
# Builds the whole tree with clang, with the libFuzzer harnesses of testing/fuzz. For each harness
# it first replays its regression corpus (the inputs its fixture builders make of what once took
# a harness's memory or time, and the findings committed under testing/fuzz/regressions/<harness>)
# and its seeds, and names the slowest of them with its time.
# Then it fuzzes the harness for FUZZ_SECONDS seconds (default 20) from the seeds its fixture
# builders make. Every input runs under a time-out (FUZZ_INPUT_TIMEOUT seconds, default 10) and a
# memory limit (FUZZ_RSS_LIMIT_MB, default 2048), so a slow or hungry input fails within seconds;
# writing a harness's seeds and regressions is stopped after FUZZ_WRITE_TIMEOUT seconds (default
# 120). A harness without a regression input, one whose replay or fuzzing executed no input, and
# a finding all stop the run with status 1; a finding leaves its input as crash-*, leak-*, oom-*,
# slow-unit-* or timeout-* in the harness's work directory: copy it into the harness's regression
# directory once it is mended. FUZZ_HARNESSES (names, space-separated) picks fewer harnesses.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-20}
write_seconds=${FUZZ_WRITE_TIMEOUT:-120}
input_timeout=${FUZZ_INPUT_TIMEOUT:-10}
limits=(-timeout="$input_timeout" -rss_limit_mb="${FUZZ_RSS_LIMIT_MB:-2048}")
# libFuzzer takes 0 seconds for no limit at all.
[ "$seconds" -gt 0 ] && [ "$write_seconds" -gt 0 ] || { echo "FUZZ_SECONDS and FUZZ_WRITE_TIMEOUT must be positive" >&2; exit 1; }
# Set, they would make every run below write corpora instead of executing inputs.
unset TARVEX_FUZZ_SEEDS TARVEX_FUZZ_REGRESSIONS
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVEX_FUZZ=ON -DTARVEX_SANITIZE=ON -DTARVEX_WERROR=ON
cmake --build "$build" -j "${JOBS:-$(nproc)}"
# The harnesses run inside their work directories, so the build folder is taken as an absolute
# path (FUZZ_BUILD_DIR may be either).
build=$(cd "$build" && pwd)

fail() {
  echo "$*" >&2
  exit 1
}

# write_corpora NAME PROGRAM WORK: the seeds and builder-made regressions of the harness, then
# its committed findings.
write_corpora() {
  local status=0
  TARVEX_FUZZ_SEEDS="$3/seeds" TARVEX_FUZZ_REGRESSIONS="$3/regressions" \
    timeout -k 10 "$write_seconds" "$2" >"$3/write.log" 2>&1 || status=$?
  [ "$status" -ne 124 ] && [ "$status" -ne 137 ] ||
    fail "writing the seeds and regressions of $1 took more than ${write_seconds}s: see $3"
  [ "$status" -eq 0 ] || { tail -n 60 "$3/write.log"; fail "writing the seeds and regressions of $1 failed: see $3"; }
  local committed="testing/fuzz/regressions/$1"
  if [ -d "$committed" ]; then cp "$committed"/* "$3/regressions/" 2>/dev/null || true; fi
}

# replay NAME PROGRAM WORK: every regression input and every seed once; there must be one
# regression input at least, and libFuzzer must report each input as executed. The slowest input
# is named with its time, so that one nearing the limit shows before it fails.
replay() {
  local regressions=("$3/regressions"/*)
  [ -e "${regressions[0]}" ] ||
    fail "$1 has no regression input: give its harness_regressions() a builder-made one"
  local inputs=("${regressions[@]}")
  local seeds=("$3/seeds"/*)
  [ -e "${seeds[0]}" ] && inputs+=("${seeds[@]}")
  echo "replaying ${#regressions[@]} regression input(s) and $((${#inputs[@]} - ${#regressions[@]})) seed(s) of $1"
  (cd "$3" && "$2" "${limits[@]}" "${inputs[@]}" >replay.log 2>&1) ||
    { tail -n 60 "$3/replay.log"; fail "replaying the regressions of $1 failed: see $3"; }
  local executed
  executed=$(grep -c '^Executed ' "$3/replay.log" || true)
  [ "$executed" -eq "${#inputs[@]}" ] ||
    fail "replaying the regressions of $1 executed $executed of ${#inputs[@]} inputs: see $3/replay.log"
  sed -n 's/^Executed \(.*\) in \([0-9]*\) ms$/\2 \1/p' "$3/replay.log" | sort -n | tail -n 1 |
    while read -r ms input; do
      local note=""
      [ "$ms" -lt $((input_timeout * 1000 / 4)) ] || note=" (over a quarter of the ${input_timeout}s limit)"
      echo "slowest replayed input of $1: $(basename "$input") in ${ms} ms${note}"
    done
}

# fuzz NAME PROGRAM WORK: for `seconds` seconds from the seeds; it must have executed inputs.
fuzz() {
  echo "fuzzing $1 for ${seconds}s from $(find "$3/seeds" -type f | wc -l) seeds"
  (cd "$3" && "$2" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 corpus seeds >log 2>&1) ||
    { tail -n 60 "$3/log"; fail "fuzzing $1 failed: see $3"; }
  local units
  units=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\)$/\1/p' "$3/log")
  [ "${units:-0}" -gt 0 ] || { tail -n 20 "$3/log"; fail "fuzzing $1 executed no input: see $3/log"; }
  echo "$1 executed $units input(s)"
}

harnesses=${FUZZ_HARNESSES:-$(for source in testing/fuzz/*_fuzz.cpp; do basename "$source" .cpp; done)}
for name in $harnesses; do
  program="$build/testing/fuzz/$name"
  [ -x "$program" ] || fail "no harness $name in $build/testing/fuzz"
  work="$build/fuzz-runs/$name"
  rm -rf "$work"
  mkdir -p "$work/seeds" "$work/regressions" "$work/corpus"
  write_corpora "$name" "$program" "$work"
  replay "$name" "$program" "$work"
  fuzz "$name" "$program" "$work"
done
