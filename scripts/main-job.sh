#!/usr/bin/env bash
# Installs dependencies, builds tarvex and runs its main job: the command overview and a few
# commands that need no device.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_TESTS=OFF
cmake --build "$build" -j "$(nproc)"
tarvex="$build/tarvex/tarvex"
set -x
"$tarvex" --help
"$tarvex" exchange-plan 0 1 4
"$tarvex" encoder-plan -o "$build/encoder-plan.json"
"$tarvex" encoder-reference
