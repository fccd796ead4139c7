#!/usr/bin/env bash
# Runs every benchmark of the tarvex-bench in the build folder given as the argument once, for a
# short time (BENCH_FILTER, a regular expression, picks fewer), and fails when none ran or one
# reported an error: Google Benchmark itself exits with success in both cases.
set -euo pipefail
build=${1:?usage: scripts/bench.sh BUILD_DIR}
results=$(mktemp)
trap 'rm -f "$results"' EXIT
"$build/bench/tarvex-bench" --benchmark_min_time=0.01 --benchmark_filter="${BENCH_FILTER:-.}" \
  --benchmark_out="$results" --benchmark_out_format=json
# The JSON writer puts every member of a run on a line of its own.
ran=$(grep -c '"run_type": "iteration"' "$results" || true)
failed=$(grep -c '"error_occurred": true' "$results" || true)
if [ "$ran" -eq 0 ]; then
  echo "no benchmark ran (filter: ${BENCH_FILTER:-.})" >&2
  exit 1
fi
if [ "$failed" -ne 0 ]; then
  echo "$failed of $ran benchmarks reported an error" >&2
  exit 1
fi
echo "$ran benchmarks ran"
