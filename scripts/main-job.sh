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

# The device runs, on the simulated device that tests use (this machine has no IPU): load the ELF
# directory's package, then serve a host call whose reply the simulated application copies from
# its input page to its output page after the call's credit.
sim="$build/testing/tarvex-sim"
"$fixture" device-run "$work/run"
"$sim" load "$work/elf.pkg" "$work/run/boot.elf" "$work/run/config.bin"
printf 'sixteen bytes!!\n' > "$work/run/in.bin"
TARVEX_SIM="page-copy=0:0:1:0:16@credit:2" "$sim" host-run "$work/run/host.tvx" "$work/run/boot.elf" \
  "$work/run/config.bin" echo --input echo="$work/run/in.bin" --output echo="$work/run/out.bin"
cmp "$work/run/in.bin" "$work/run/out.bin"
