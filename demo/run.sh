#!/usr/bin/env bash
# The main job, end to end on a fresh machine: builds the programs, makes sample
# firmware, starts two emulated devices, lists an image, updates both devices
# at once, shows the devices' boot checks, reads flash back and compares it
# with the image, asks the devices through the bench command line (vtl), runs
# a short production station over both devices (serial numbers and records),
# and stops the devices. Safe to run again; leaves no process
# behind.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh --programs
echo "== building the programs and the library (tests are built by scripts/test-all.sh)"
# A folder of its own: the test build's folder keeps its tests.
# Release: no debugging information to compile and link, so the build is quicker.
scripts/build.sh build-demo -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release -- vtlflash vtl-cli vtl-devsim vtl-mkimage vtl-ports vtl-station
bin=$root/build-demo/bin
work=$root/demo/work
rm -rf "$work"
mkdir -p "$work"

pids=()
cleanup() {
    # Only the jobs still running: an ended one's number may be another
    # program's by now.
    for pid in $(jobs -pr); do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT INT TERM

echo "== making sample firmware in demo/work"
python3 demo/make_payloads.py "$work"
mk() { echo "\$ vtl-mkimage $*"; "$bin/vtl-mkimage" "$@"; }
# A plain image.
mk build -o "$work/plain.img" --ota 0x40000,0x1000 \
    --section boot="$work/boot.bin",sram=0x20000000 --section app="$work/app_a.bin",sram=0x08000000
# Container: its second image starts at 0x40000 + 0x1800 = 0x41800, not 4 KiB aligned.
mk build -o "$work/main.img" --ota 0x40000,0x1800 \
    --section boot="$work/boot.bin",sram=0x20000000 --section app="$work/app_a.bin",sram=0x08000000 \
    --section net="$work/net.bin",sram=0x08100000
mk build -o "$work/second.img" --ota 0x40000,0x1800 \
    --section boot="$work/boot.bin",sram=0x20000000 --section app="$work/app_b.bin",sram=0x08000000
mk combine -o "$work/unaligned.cimg" "$work/main.img" "$work/second.img"
# Older form (two images one after the other): second image at 0x4F000 + 0x1000 = 0x50000.
mk build -o "$work/main2.img" --ota 0x4F000,0x1000 \
    --section boot="$work/boot.bin",sram=0x20000000 --section app="$work/app_a.bin",sram=0x08000000
mk build -o "$work/second2.img" --ota 0x4F000,0x1000 \
    --section boot="$work/boot.bin",sram=0x20000000 --section app="$work/app_b.bin",sram=0x08000000
mk combine -o "$work/aligned.cimg" --concat "$work/main2.img" "$work/second2.img"
mk info "$work/unaligned.cimg"

echo "== starting two emulated devices (their lines run at the real speed of the baud rate)"
for n in 1 2; do
    "$bin/vtl-devsim" --link "$work/dev$n" --flash "$work/flash$n.bin" --seed "$n" --line-timing \
        >"$work/dev$n.log" 2>&1 &
    pids+=($!)
done
for n in 1 2; do
    for _ in $(seq 200); do
        grep -q listening "$work/dev$n.log" 2>/dev/null && break
        sleep 0.05
    done
    grep -q listening "$work/dev$n.log" || { cat "$work/dev$n.log"; echo "device $n did not start"; exit 1; }
done
export VTL_PORT_1=$work/dev1 VTL_PORT_2=$work/dev2
echo "VTL_PORT_1=$VTL_PORT_1  VTL_PORT_2=$VTL_PORT_2"
echo "\$ vtl-ports"
"$bin/vtl-ports" || true

run() { echo "\$ vtlflash $*"; "$bin/vtlflash" "$@"; }
echo "== listing an image"
run -p -i "$work/unaligned.cimg"
echo
echo "== updating both devices at once (read-back and boot area checks on, boot image 1)"
# Standard output goes through tee: on a terminal the progress comes as plain
# lines, one a second per device, so it never mixes with the piped lines; the
# closing summaries follow on standard error.
run -u -c 1 -C 2 -k 3 -s 1 -i "$work/unaligned.cimg" | tee "$work/update.log"
[ "$(grep -c ':Update OK!' "$work/update.log")" -eq 2 ] || { echo "demo: an update failed"; exit 1; }

echo "== updating device 1 with the older combined form (second image 64 KiB aligned)"
run -u -c 1 -k 1 -s 1 -i "$work/aligned.cimg" | grep -E 'Start the ETF|4k block 15|Update OK|reboot'

echo "== the devices' boot checks"
sleep 0.2
for n in 1 2; do grep -i 'boot' "$work/dev$n.log" | sed "s/^/  device $n: /"; done

echo "== reading device 2's main image back and comparing it with the image"
plan=$("$bin/vtl-mkimage" info "$work/unaligned.cimg" | grep '^tool plan:')
main_off=$(($(echo "$plan" | sed -n 's/.*mainImageOffset \(0x[0-9A-Fa-f]*\).*/\1/p')))
main_len=$(($(echo "$plan" | sed -n 's/.*mainImageLength \(0x[0-9A-Fa-f]*\).*/\1/p')))
run -r -c 2 -a 0 -l "$main_len" -f "$work/readback.bin"
dd if="$work/unaligned.cimg" of="$work/expected.bin" iflag=skip_bytes,count_bytes \
    skip="$main_off" count="$main_len" status=none
if cmp "$work/readback.bin" "$work/expected.bin"; then
    echo "read back $main_len bytes: identical to the image's main image"
else
    echo "demo: read-back differs from the image"
    exit 1
fi

echo "== the bench command line: vtl (both devices answer, so each is named with --port)"
vtl() { echo "\$ vtl $*"; "$bin/vtl" "$@"; }
vtl ports
vtl --port "$work/dev2" info
vtl --port "$work/dev2" verify 0 "$work/expected.bin"
vtl --port "$work/dev2" --json read 0 4k "$work/first-sector.bin"

echo "== a production station over both devices: each unit identified, numbered and on record"
echo "\$ vtl-station --image plain.img -k 3 --port dev1 --port dev2 --serial-at 0x3ff000 ..."
"$bin/vtl-station" --image "$work/plain.img" -k 3 --plain \
    --port "$work/dev1" --port "$work/dev2" \
    --serial-at 0x3ff000 --serial-first 1000 --serial-journal "$work/serials.jsonl" \
    --record "$work/records.jsonl" --log-dir "$work/station-logs"
echo "records ($work/records.jsonl):"
python3 -c '
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    print("  %s unit %s serial %s %s, %d bytes in %.1f s" % (r["channel"].split("/")[-1],
          r["unit_id"], r["serial"], r["result"], r["bytes"], r["seconds"]))
' "$work/records.jsonl"
for n in 1 2; do
    echo "  device $n serial sector: $(od -An -tu4 -j $((0x3ff000)) -N4 "$work/flash$n.bin" | tr -d ' ')"
done

echo "== stopping the devices"
cleanup
pids=()
echo "demo finished"
