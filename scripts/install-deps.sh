#!/usr/bin/env bash
# install-deps.sh [--programs|--windows]: installs the Debian packages that
# are missing, running apt-get update once, only if something is missing.
#
#   --programs  only what building the programs and the library needs (the
#               demo): a compiler, CMake, zlib, libdeflate (the frames'
#               CRC-32), OpenSSL (TLS of network
#               ports; vtl-station's image digest), toml++ and nlohmann-json
#               (vtl-station's channel file, records and journal), cpp-httplib
#               and pkg-config (vtl-station's dashboard), libsqlite3 and libpq
#               (the line database: vtl-station --db, vtl-db), Python for the
#               sample payloads
#   --windows   only what the Windows build needs (scripts/build-windows.sh):
#               the MinGW-w64 cross compiler with posix threads, zlib for
#               MinGW, GoogleTest's sources, nlohmann-json (header-only), Wine
#               to run the tests, zip to pack
#   (default)   also the tests' GoogleTest, the benchmark library, the
#               PostgreSQL server the line database's tests start (postgresql),
#               the tools of the package check (dpkg-dev, debhelper, fakeroot,
#               lintian, pkg-config, man) and clang-format
set -euo pipefail

packages=(build-essential g++ cmake make zlib1g-dev libdeflate-dev libssl-dev python3 procps
          libtomlplusplus-dev nlohmann-json3-dev libcpp-httplib-dev pkgconf
          libsqlite3-dev libpq-dev)
windows=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest nlohmann-json3-dev wine64 zip
         cmake make)
if [ "${1:-}" = "--windows" ]; then
    packages=("${windows[@]}")
elif [ "${1:-}" != "--programs" ]; then
    # The Windows build and its tests under Wine run in CI too.
    packages+=("${windows[@]}")
    # qemu-system-misc and gcc-riscv64-unknown-elf: the QEMU device (its
    # firmware is built with the RISC-V cross compiler and run on QEMU's
    # sifive_u board). ser2net: the tests of ports on other machines; openssl
    # makes their TLS certificates at test time; socat stands as a standard TLS
    # terminator in front of ser2net in one of them; netbase has /etc/services
    # for service names in URLs. debhelper, fakeroot, lintian: the package check.
    # chromium: the dashboard's page tried in a headless browser.
    # clang-format (14 on Debian 12): the house style check before the build.
    packages+=(clang-format libgtest-dev libgmock-dev libbenchmark-dev pkgconf man-db
               dpkg-dev debhelper fakeroot lintian
               qemu-system-misc gcc-riscv64-unknown-elf binutils-riscv64-unknown-elf ser2net
               openssl netbase socat chromium postgresql)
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
