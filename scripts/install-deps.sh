#!/usr/bin/env bash
# install-deps.sh [--programs]: installs the Debian packages that are
# missing, running apt-get update once, only if something is missing.
#
#   --programs  only what building the programs and the library needs (the
#               demo): a compiler, CMake, zlib, Python for the sample payloads,
#               toml++, nlohmann-json and OpenSSL for vtl-station
#   (default)   also the tests' GoogleTest, the benchmark library, and the
#               tools of the package check (pkg-config, man, dpkg-dev)
set -euo pipefail

# libtomlplusplus-dev, nlohmann-json3-dev, libssl-dev: vtl-station's channel
# file, its records and journal (JSON), and its image digest (SHA-256).
packages=(build-essential g++ cmake make zlib1g-dev python3 procps
          libtomlplusplus-dev nlohmann-json3-dev libssl-dev)
if [ "${1:-}" != "--programs" ]; then
    # qemu-system-misc and gcc-riscv64-unknown-elf: the QEMU device (its
    # firmware is built with the RISC-V cross compiler and run on QEMU's
    # sifive_u board). ser2net: the tests of ports on other machines.
    packages+=(libgtest-dev libgmock-dev libbenchmark-dev pkgconf man-db dpkg-dev
               qemu-system-misc gcc-riscv64-unknown-elf binutils-riscv64-unknown-elf ser2net)
fi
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
