#!/usr/bin/env bash
# CI's job. Installs dependencies, then, stopping at the first failure:
# - builds everything with the sanitizers and warnings as errors and runs all tests;
# - builds the Release configuration with warnings as errors, tests included, runs all tests
#   again and every benchmark once for a short time (scripts/bench.sh, which fails when none ran);
# - runs the main job (scripts/main-job.sh) in a build folder of its own;
# - builds the tree with clang and fuzzes every harness for a short time (scripts/fuzz.sh).
# JOBS (default: all cores) sets the parallel builds and tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${BUILD_DIR:-build-test}
release=${RELEASE_BUILD_DIR:-build-release}
main=${MAIN_BUILD_DIR:-build-main}
export JOBS=${JOBS:-$(nproc)}

# step TEXT: a heading in the log, with the time the job has taken so far.
step() { echo "== $* (after $((SECONDS / 60))m$((SECONDS % 60))s)"; }

# configure_build_test FOLDER CMAKE-OPTIONS...: tests on explicitly, as a folder configured
# without them keeps that in its cache.
configure_build_test() {
  local folder=$1
  shift
  cmake -S . -B "$folder" -G Ninja -DTARVEX_TESTS=ON -DTARVEX_WERROR=ON "$@"
  cmake --build "$folder" -j "$JOBS"
  (cd "$folder" && ctest --output-on-failure --no-tests=error -j "$JOBS")
}

step "sanitizer build and tests in $build"
configure_build_test "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=ON
step "Release build and tests in $release"
# Optimisation finds warnings of its own, and code that works only unoptimised.
configure_build_test "$release" -DCMAKE_BUILD_TYPE=Release -DTARVEX_SANITIZE=OFF
step "benchmarks"
scripts/bench.sh "$release"

step "main job in $main"
BUILD_DIR="$main" scripts/main-job.sh

step "fuzzing"
scripts/fuzz.sh
step "done"
