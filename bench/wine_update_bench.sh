#!/usr/bin/env bash
# wine_update_bench.sh [WIN_BUILD] [LINUX_BUILD] [RUNS]: the rate of an update
# by vtlflash.exe under Wine against the rate of the Linux build's vtlflash,
# both at 921,600 baud against the same emulator (vtl-devsim with line
# timing: bytes cross the line no faster than its speed allows). The image
# is 1 MiB of random application bytes (nothing for the link to compress).
# Prints each run's rate, as the tool reports it (the update alone, without
# starting the process), the medians and their ratio. A benchmark, not a
# test: it judges nothing.
set -euo pipefail
win=$(realpath "${1:-build-win}")
linux=$(realpath "${2:-build}")
runs=${3:-3}
wine=${VTL_WINE:-/usr/lib/wine/wine64}
export WINEDEBUG=-all
work=$(mktemp -d /tmp/vtl-wine-bench-XXXXXX)
device=
cleanup() {
    [ -n "$device" ] && kill "$device" 2>/dev/null && wait "$device" 2>/dev/null
    "${wine%64}server64" -k >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
export WINEPREFIX=$work/prefix
"$wine" wineboot -i >/dev/null 2>&1

python3 -c "import random,sys; random.seed(1); sys.stdout.buffer.write(random.randbytes(8192))" >"$work/boot"
python3 -c "import random,sys; random.seed(2); sys.stdout.buffer.write(random.randbytes(1048576))" >"$work/app"
"$linux/bin/vtl-mkimage" build -o "$work/fw.img" --ota 0x180000,0x1000 \
    --section "boot=$work/boot,sram=0x20000000" --section "app=$work/app,sram=0x08000000" >/dev/null
"$linux/bin/vtl-devsim" --link "$work/dev" --flash "$work/flash" --line-timing >"$work/dev.log" 2>&1 &
device=$!
for _ in $(seq 500); do grep -q listening "$work/dev.log" && break; sleep 0.01; done
ln -sfn "$work/dev" "$WINEPREFIX/dosdevices/com5"

# The rate in KB/s from "updated N bytes in S s (R KB/s, ...)".
rate() { grep -o 'updated [0-9]* bytes in [0-9.]* s ([0-9.]* KB/s' | sed -E 's/.*\(([0-9.]+) KB\/s/\1/'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
: >"$work/linux.rates"
: >"$work/windows.rates"
for i in $(seq "$runs"); do
    # The device's flash is erased between runs, so every run writes it all.
    python3 -c "import sys; sys.stdout.buffer.write(b'\xff' * 4194304)" >"$work/flash"
    VTL_PORT_5=$work/dev "$linux/bin/vtlflash" -u -c 5 -b 921600 -k 1 -i "$work/fw.img" 2>&1 >/dev/null |
        rate | tee -a "$work/linux.rates" | sed "s/^/linux   run $i: /; s/$/ KB\/s/"
    python3 -c "import sys; sys.stdout.buffer.write(b'\xff' * 4194304)" >"$work/flash"
    (cd "$work" && "$wine" "$win/bin/vtlflash.exe" -u -c 5 -b 921600 -k 1 -i fw.img 2>&1 >/dev/null) |
        rate | tee -a "$work/windows.rates" | sed "s/^/windows run $i: /; s/$/ KB\/s (under Wine)/"
done
l=$(median <"$work/linux.rates")
w=$(median <"$work/windows.rates")
echo "update of 1 MiB at 921600 baud, medians of $runs: Linux $l KB/s, Windows under Wine $w KB/s," \
    "ratio $(awk -v w="$w" -v l="$l" 'BEGIN {printf "%.3f", w / l}')"
