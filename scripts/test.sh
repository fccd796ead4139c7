#!/usr/bin/env bash
# Installs dependencies, builds everything with the sanitizers and warnings as errors, runs all
# tests, builds the Release configuration of the main job with warnings as errors and runs every
# benchmark once for a short time, then builds the tree with clang and fuzzes every harness for a
# short time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${BUILD_DIR:-build-test}
release=${RELEASE_BUILD_DIR:-build-release}
export JOBS=${JOBS:-$(nproc)}
# Tests on explicitly: a folder the main job configured without them keeps that in its cache.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_TESTS=ON -DTARVEX_SANITIZE=ON \
  -DTARVEX_WERROR=ON
cmake --build "$build" -j "$JOBS"
(cd "$build" && ctest --output-on-failure --no-tests=error -j "$JOBS")

cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_TESTS=OFF -DTARVEX_SANITIZE=OFF \
  -DTARVEX_WERROR=ON
cmake --build "$release" -j "$JOBS"
"$release/bench/tarvex-bench" --benchmark_min_time=0.01

scripts/fuzz.sh
