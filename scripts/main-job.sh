#!/usr/bin/env bash
# Installs dependencies, builds tarvex and runs its main job, all 15 subcommands: the command
# overview, the compiler commands, the kernel commands with the stand-in SDK of testing/ (this
# machine has no SDK), the package commands, and the five device commands on the simulated device
# (this machine has no IPU). Every result a subcommand prints is held to its known value: the
# fixtures are deterministic.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_TESTS=OFF
cmake --build "$build" -j "${JOBS:-$(nproc)}"
tarvex="$build/tarvex/tarvex"
fixture="$build/testing/generators/tarvex-fixture"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A command's standard output is shown and kept in $out. `results` then holds what it printed, less
# its log records, to exactly the lines on its own standard input; `digest` holds a file that it
# wrote to its SHA-256.
out="$work/out"
results() {
  { set +x; } 2>/dev/null
  local printed
  printed=$(sed 's/\x1b\[[0-9;]*m//g' "$out" | grep -Ev '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z ' || true)
  if ! diff -u - <(printf '%s\n' "$printed") >&2; then
    echo "the command above printed other results than these (- expected, + printed)" >&2
    exit 1
  fi
  set -x
}
digest() {
  { set +x; } 2>/dev/null
  local got
  got=$(sha256sum "$1" | cut -d' ' -f1)
  if [ "$got" != "$2" ]; then
    echo "$1 has SHA-256 $got, expected $2" >&2
    exit 1
  fi
  set -x
}

set -x
"$tarvex" --help
"$tarvex" exchange-plan 0 1 4 | tee "$out"
results <<'EOF'
sender 0: 0x41800003 0x40a0008b 0x78600001 0x43a00000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000
receiver 1: 0x00000001 0x41800003 0x641c0000 0x6400c640 0x61780000 0x40a00008 0x43a00000 0x00000000 0x00000000
EOF
"$tarvex" encoder-plan -o "$work/encoder-plan.json" | tee "$out"
results <<EOF
ops=15 tensors=22 phases=17 allocations=388 tiles=64 exchangeLaunches=2 exchangeCycles=776 output=$work/encoder-plan.json
EOF
digest "$work/encoder-plan.json" 0ec75d1b1e6f0f74ca2afe0a30d18b947047ec4ad38134b56d04a26c284f611e
"$tarvex" encoder-reference | tee "$out"
results <<'EOF'
elements=2048 checksum=-508.963409424 min=-24.064968109 max=24.023117065
EOF

# Kernels: compile the source of vadd with the stand-in SDK, whose tools build a kernel object in
# which vadd refers to scale and to the undefined host_buffer; inspect the object, and link it
# into a tile image with host_buffer given.
"$fixture" kernel-sdk "$work/sdk"
printf 'kernel vadd\n' > "$work/vadd.src"
"$tarvex" kernel-compile --sdk "$work/sdk" "$work/vadd.src" "$work/kernel" | tee "$out"
object="$work/kernel/vadd.o"
cmp "$work/sdk/bin/object.o" "$object"
results <<EOF
object=$object
metadata=$work/kernel/vadd.json
sha256=$(sha256sum "$object" | cut -d' ' -f1)
defined=scale,vadd
relocations=[4]
EOF
TARVEX_LOG= "$tarvex" object-inspect "$object" | tee "$out"
results <<'EOF'
{
  "architecture": "Zoredivo",
  "sections": [
    ".text",
    ".data",
    ".rela.text",
    ".symtab",
    ".strtab",
    ".shstrtab"
  ],
  "defined_symbols": [
    "scale",
    "vadd"
  ],
  "undefined_symbols": [
    "host_buffer"
  ],
  "relocation_types": [
    4
  ]
}
EOF
"$tarvex" object-link "$object" --entry vadd --symbol host_buffer=0x60000 -o "$work/vadd.bin" | tee "$out"
results <<'EOF'
base=0x4c000 entry=0x4c000 bytes=20 symbols=3
EOF
# The 16 bytes of vadd with the addresses of scale (0x4c010, after them) and host_buffer patched
# in, then scale.
printf '\0\0\0\0\x10\xc0\x04\0\0\0\x06\0\0\0\0\0\x02\0\0\0' | cmp - "$work/vadd.bin"

# Packages without a device: build one from an ELF directory and one from a legacy IPUIMG image,
# then inspect both and extract a tile image from each.
"$fixture" elf-directory "$work/elf"
"$tarvex" package-elf-directory "$work/elf" -o "$work/elf.pkg" | tee "$out"
results <<EOF
tiles=1472 uniqueBlobs=204 externalSyncs=1 output=$work/elf.pkg
EOF
"$tarvex" package-inspect "$work/elf.pkg" | tee "$out"
results <<'EOF'
compiler=0.1.0 tiles=1472 blobs=204 uncompressedBytes=4294224 inputs=0 outputs=0 weights=0 entries=1 configWrites=0
EOF
"$tarvex" package-extract-tile "$work/elf.pkg" 5 -o "$work/tile5.bin" | tee "$out"
results <<EOF
physicalTile=5 bytes=37024 output=$work/tile5.bin
EOF
digest "$work/tile5.bin" e092080e72aa8921584d41c2ef735a293e12b4758af89da86326c77e636331e4
"$fixture" ipuimg "$work/app.ipuimg" "$work/app.manifest"
"$tarvex" package-import-ipuimg "$work/app.ipuimg" "$work/app.manifest" -o "$work/app.pkg" | tee "$out"
results <<EOF
tiles=16 blobs=5 calls=2 output=$work/app.pkg
EOF
"$tarvex" package-inspect "$work/app.pkg" | tee "$out"
results <<'EOF'
compiler=0.1.0 tiles=16 blobs=5 uncompressedBytes=20480 inputs=0 outputs=0 weights=0 entries=2 configWrites=0
EOF
"$tarvex" package-extract-tile "$work/app.pkg" 9 -o "$work/tile9.bin" | tee "$out"
results <<EOF
physicalTile=9 bytes=4096 output=$work/tile9.bin
EOF
digest "$work/tile9.bin" 0f510be9a7446ac1daae70a028d769ee35f8ba7936e627372ae50d7f932e557a

# The device runs. This machine has no IPU: every one runs on the simulated device that tests use
# (tarvex-sim, the program linked against the device model of testing/sim), which writes a trace of
# what it saw. A protocol rule the host broke, or a descriptor or mapping it left behind, fails the
# job.
sim="$build/testing/tarvex-sim"
runs=0
simulated() {
  runs=$((runs + 1))
  trace="$work/trace-$runs"
  TARVEX_SIM_TRACE="$trace" "$sim" "$@" | tee "$out"
  if grep -E '^(violation: |leaked )' "$trace" >&2; then
    echo "the simulated device saw the faults above during: tarvex $*" >&2
    exit 1
  fi
}
{ set +x; } 2>/dev/null
echo "== device runs on the simulated device (no IPU here) =="
set -x
"$fixture" device-run "$work/run"
run="$work/run"

# Probe the device: it shows the registers the device holds, and only reads them.
TARVEX_SIM="register=0x2000:0x1 register=0x2068:0xa5a5 register=0x302c:0x12345 register=0x3030:0xffff0007" \
  simulated device-probe
results <<'EOF'
ccsr=0x00000001 autoloader=0x0000a5a5 gs1=9029 gs2=7 attach=PASS
EOF
if grep -E '^write ' "$trace" >&2; then
  echo "device-probe wrote to the device" >&2
  exit 1
fi

# Load the ELF directory's package, then check what the device received against the package: the
# SHA-256 of a few loaded tiles (their frames' payload, the image padded with zeros to at least
# 0x4134 bytes and then to whole 992-byte frames) against the tiles package-extract-tile writes.
# The tiles are of many sizes; those from 66 on in steps of three keep a gap before their data, in
# a batch after the first.
simulated load "$work/elf.pkg" "$run/boot.elf" "$run/config.bin"
results <<'EOF'
tiles=1472 entry=elf-directory releases=2 directLoad=PASS
EOF
for tile in 5 66 129 195 387 705 1023 1470 1471; do
  "$tarvex" package-extract-tile "$work/elf.pkg" "$tile" -o "$work/tile.bin" > /dev/null
  size=$(stat -c %s "$work/tile.bin")
  padded=$(( (size > 0x4134 ? size : 0x4134) ))
  padded=$(( (padded + 991) / 992 * 992 ))
  want=$({ cat "$work/tile.bin"; head -c $((padded - size)) /dev/zero; } | sha256sum | cut -d' ' -f1)
  got=$(sed -n "s/^loaded tile $tile frames=[0-9]* sha256=//p" "$trace")
  if [ "$want" != "$got" ]; then
    echo "tile $tile on the simulated device has sha256 ${got:-none}, package-extract-tile gives $want" >&2
    exit 1
  fi
done

# A diagnostic run: the simulated application stops its completion tile 2 ms after the release
# with the completion word and two result words stored.
TARVEX_SIM="tile-state=5:0:3@release+2000 tile-word=5:0x60000:1 tile-word=5:0x60100:0x2a tile-word=60:0x60104:7
  tile-state=60:0:1" simulated run-diagnostic "$run/output.tvx" "$run/boot.elf" "$run/config.bin" result
results <<'EOF'
binding=result slice=0 physicalTile=5 value=42
binding=result slice=1 physicalTile=60 value=7
EOF

# An output run: the simulated application writes four bytes into the data page during the last
# of the eight credits.
TARVEX_SIM="page-write=0:0x40:74767831@credit:8" simulated run-output "$run/output.tvx" "$run/boot.elf" \
  "$run/config.bin" -o "$run/output.bin"
results <<EOF
entry=main outputBytes=4 output=$run/output.bin directOutput=EXPERIMENTAL
EOF
[ "$(cat "$run/output.bin")" = tvx1 ]

# A host call whose reply the simulated application copies from its input page to its output page
# after the call's credit.
printf 'sixteen bytes!!\n' > "$run/in.bin"
TARVEX_SIM="page-copy=0:0:1:0:16@credit:2" simulated host-run "$run/host.tvx" "$run/boot.elf" "$run/config.bin" \
  echo --input echo="$run/in.bin" --output echo="$run/out.bin"
results <<'EOF'
hostCalls=1 directHostRun=PASS
EOF
cmp "$run/in.bin" "$run/out.bin"

{ set +x; } 2>/dev/null
echo "main job passed: all 15 subcommands ran and printed their known results: exchange-plan," \
  "encoder-plan and encoder-reference; kernel-compile, object-inspect and object-link with the stand-in" \
  "SDK; package-elf-directory, package-import-ipuimg, package-inspect and package-extract-tile; then" \
  "device-probe, load, run-diagnostic, run-output and host-run on the simulated device ($runs runs, no" \
  "violation or leak)"
