#!/usr/bin/env bash
# setup-corpus.sh [DIR]: installs the firmware corpus of the update benchmark
# (bench/update_bench.py) and puts one flat binary per firmware into DIR
# (default build/bench-corpus): microcontroller firmware that Debian ships.
# Not run by CI; run it once before the benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/bench-corpus}

packages=(firmware-microbit-micropython hackrf-firmware firmware-ath9k-htc ubertooth-firmware)
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

mkdir -p "$dir"
# The micro:bit's Intel HEX holds its flash and one record far above it (the
# chip's configuration registers), which is left out.
hex=/usr/share/firmware-microbit-micropython/firmware.hex
high=$(objdump -h -I ihex "$hex" | awk '$2 ~ /^\.sec/ && $4 ~ /^1/ {print $2}')
objcopy -I ihex -O binary ${high:+--remove-section=$high} "$hex" "$dir/microbit-micropython.bin"
cp /usr/share/hackrf/hackrf_one_usb.bin "$dir/hackrf-one.bin"
cp /lib/firmware/ath9k_htc/htc_9271-1.4.0.fw "$dir/ath9k-htc-9271.bin"
cp /usr/share/ubertooth/firmware/bluetooth_rxtx.dfu "$dir/ubertooth-rxtx.bin"
ls -l "$dir"
