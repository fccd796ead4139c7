#!/usr/bin/env bash
# Installs dependencies, builds everything with the sanitizers and warnings as errors, runs all
# tests, then builds the tree with clang and fuzzes every harness for a short time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${BUILD_DIR:-build-test}
export JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=ON -DTARVEX_WERROR=ON
cmake --build "$build" -j "$JOBS"
(cd "$build" && ctest --output-on-failure -j "$JOBS")
scripts/fuzz.sh
