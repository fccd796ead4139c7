#!/usr/bin/env bash
# Installs dependencies, builds tarvex and runs its main job, all 15 subcommands: the command
# overview, the compiler commands, the kernel commands with the stand-in SDK of testing/ (this
# machine has no SDK), the package commands, and the five device commands on the simulated device
# (this machine has no IPU).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_TESTS=OFF
cmake --build "$build" -j "${JOBS:-$(nproc)}"
tarvex="$build/tarvex/tarvex"
set -x
"$tarvex" --help
"$tarvex" exchange-plan 0 1 4
"$tarvex" encoder-plan -o "$build/encoder-plan.json"
"$tarvex" encoder-reference

fixture="$build/testing/generators/tarvex-fixture"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Kernels: compile the source of vadd with the stand-in SDK, whose tools build a kernel object in
# which vadd refers to scale and to the undefined host_buffer; inspect the object, and link it
# into a tile image with host_buffer given.
"$fixture" kernel-sdk "$work/sdk"
printf 'kernel vadd\n' > "$work/vadd.src"
"$tarvex" kernel-compile --sdk "$work/sdk" "$work/vadd.src" "$work/kernel" > "$work/kernel.out"
cat "$work/kernel.out"
object="$work/kernel/vadd.o"
cmp "$work/sdk/bin/object.o" "$object"
grep -qx "object=$object" "$work/kernel.out"
grep -qx "metadata=$work/kernel/vadd.json" "$work/kernel.out"
grep -qx "sha256=$(sha256sum "$object" | cut -d' ' -f1)" "$work/kernel.out"
grep -qx 'defined=scale,vadd' "$work/kernel.out"
grep -qx 'relocations=\[4\]' "$work/kernel.out"
TARVEX_LOG= "$tarvex" object-inspect "$object" > "$work/vadd.json"
cat "$work/vadd.json"
diff - "$work/vadd.json" <<'EOF'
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
"$tarvex" object-link "$object" --entry vadd --symbol host_buffer=0x60000 -o "$work/vadd.bin" > "$work/link.out"
cat "$work/link.out"
grep -qx 'base=0x4c000 entry=0x4c000 bytes=20 symbols=3' "$work/link.out"
# The 16 bytes of vadd with the addresses of scale (0x4c010, after them) and host_buffer patched
# in, then scale.
printf '\0\0\0\0\x10\xc0\x04\0\0\0\x06\0\0\0\0\0\x02\0\0\0' | cmp - "$work/vadd.bin"

# Packages without a device: build one from an ELF directory and one from a legacy IPUIMG image,
# then inspect both and extract a tile image from each.
"$fixture" elf-directory "$work/elf"
"$tarvex" package-elf-directory "$work/elf" -o "$work/elf.pkg"
"$tarvex" package-inspect "$work/elf.pkg"
"$tarvex" package-extract-tile "$work/elf.pkg" 5 -o "$work/tile5.bin"
"$fixture" ipuimg "$work/app.ipuimg" "$work/app.manifest"
"$tarvex" package-import-ipuimg "$work/app.ipuimg" "$work/app.manifest" -o "$work/app.pkg"
"$tarvex" package-inspect "$work/app.pkg"
"$tarvex" package-extract-tile "$work/app.pkg" 9 -o "$work/tile9.bin"

# The device runs. This machine has no IPU: every one runs on the simulated device that tests use
# (tarvex-sim, the program linked against the device model of testing/sim), which writes a trace of
# what it saw. A protocol rule the host broke, or a descriptor or mapping it left behind, fails the
# job.
sim="$build/testing/tarvex-sim"
runs=0
simulated() {
  runs=$((runs + 1))
  trace="$work/trace-$runs"
  TARVEX_SIM_TRACE="$trace" "$sim" "$@"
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
  simulated device-probe > "$work/probe.out"
cat "$work/probe.out"
grep -qx 'ccsr=0x00000001 autoloader=0x0000a5a5 gs1=9029 gs2=7 attach=PASS' "$work/probe.out"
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
  tile-state=60:0:1" simulated run-diagnostic "$run/output.tvx" "$run/boot.elf" "$run/config.bin" result \
  > "$run/diagnostic.out"
cat "$run/diagnostic.out"
grep -qx 'binding=result slice=0 physicalTile=5 value=42' "$run/diagnostic.out"
grep -qx 'binding=result slice=1 physicalTile=60 value=7' "$run/diagnostic.out"

# An output run: the simulated application writes four bytes into the data page during the last
# of the eight credits.
TARVEX_SIM="page-write=0:0x40:74767831@credit:8" simulated run-output "$run/output.tvx" "$run/boot.elf" \
  "$run/config.bin" -o "$run/output.bin"
[ "$(cat "$run/output.bin")" = tvx1 ]

# A host call whose reply the simulated application copies from its input page to its output page
# after the call's credit.
printf 'sixteen bytes!!\n' > "$run/in.bin"
TARVEX_SIM="page-copy=0:0:1:0:16@credit:2" simulated host-run "$run/host.tvx" "$run/boot.elf" "$run/config.bin" \
  echo --input echo="$run/in.bin" --output echo="$run/out.bin"
cmp "$run/in.bin" "$run/out.bin"

{ set +x; } 2>/dev/null
echo "main job passed: all 15 subcommands ran: exchange-plan, encoder-plan and encoder-reference;" \
  "kernel-compile, object-inspect and object-link with the stand-in SDK; package-elf-directory," \
  "package-import-ipuimg, package-inspect and package-extract-tile; then device-probe, load," \
  "run-diagnostic, run-output and host-run on the simulated device ($runs runs, no violation or leak)"
