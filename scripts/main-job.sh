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

# Packages without a device: build one from an ELF directory and one from a legacy IPUIMG image,
# then inspect both and extract a tile image from each.
fixture="$build/testing/generators/tarvex-fixture"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$fixture" elf-directory "$work/elf"
"$tarvex" package-elf-directory "$work/elf" -o "$work/elf.pkg"
"$tarvex" package-inspect "$work/elf.pkg"
"$tarvex" package-extract-tile "$work/elf.pkg" 5 -o "$work/tile5.bin"
"$fixture" ipuimg "$work/app.ipuimg" "$work/app.manifest"
"$tarvex" package-import-ipuimg "$work/app.ipuimg" "$work/app.manifest" -o "$work/app.pkg"
"$tarvex" package-inspect "$work/app.pkg"
"$tarvex" package-extract-tile "$work/app.pkg" 9 -o "$work/tile9.bin"
