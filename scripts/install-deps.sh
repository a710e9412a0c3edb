#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# they are missing. Runs apt-get update once, only if something is missing.
set -euo pipefail

# qemu-system-misc and gcc-riscv64-unknown-elf: the QEMU device (its firmware
# is built with the RISC-V cross compiler and run on QEMU's sifive_u board).
# ser2net: the tests of ports on other machines.
packages=(build-essential g++ cmake make libgtest-dev libgmock-dev libbenchmark-dev python3 procps
          qemu-system-misc gcc-riscv64-unknown-elf binutils-riscv64-unknown-elf ser2net)
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
fi
