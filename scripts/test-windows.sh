#!/usr/bin/env bash
# test-windows.sh [LINUX_BUILD_DIR]: the Windows build and its tests under
# Wine. Builds build-win (scripts/build-windows.sh, which also packs the zip),
# runs its unit tests under Wine in a Wine prefix of its own in a temporary
# folder, then the end-to-end tests (tests/windows/wine-e2e.sh), which need
# the Linux build's emulator (LINUX_BUILD_DIR, default build).
set -euo pipefail
cd "$(dirname "$0")/.."
linux=${1:-build}
start=$(date +%s)
scripts/build-windows.sh build-win
prefix=$(mktemp -d /tmp/vtl-wine-XXXXXX)
trap '/usr/lib/wine/wineserver64 -k >/dev/null 2>&1; rm -rf "$prefix"' EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
# One wine server for the whole run, rather than one started and stopped
# around each test program. No display is needed: the prefix is made
# without one.
/usr/lib/wine/wineserver64 -p >/dev/null 2>&1
"$wine" wineboot -i >/dev/null 2>&1 || true
echo "=== build-win: unit tests under Wine ==="
ctest --test-dir build-win --output-on-failure -j "$(nproc)"
if [ -x tests/windows/wine-e2e.sh ]; then
    echo "=== build-win: end-to-end under Wine ==="
    tests/windows/wine-e2e.sh build-win "$linux"
fi
echo "=== build-win: $(($(date +%s) - start)) s ==="
