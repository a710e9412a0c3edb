#!/usr/bin/env bash
# package-check.sh [BUILD_DIR]: makes the Debian package of a configured and
# built tree (cpack -G DEB), installs it with dpkg, checks that the installed
# programs, man pages, pkg-config file and CMake package work, and removes
# the package again. Installing needs root; without it only the package is
# made and its contents listed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir=$(cd "${1:-build}" && pwd)

(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls -t "$dir"/vtlflash_*.deb | head -n1)
echo "package: $deb"
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\):/  \1:/p'

if [ "$(id -u)" -ne 0 ]; then
    dpkg-deb --contents "$deb"
    echo "package-check: not root, the package was not installed"
    exit 0
fi
if [ "$(dpkg-query -W -f='${Status}' vtlflash 2>/dev/null)" = "install ok installed" ]; then
    echo "package-check: a vtlflash package is installed already; leaving it alone"
    exit 0
fi

work=$(mktemp -d)
cleanup() {
    dpkg --purge vtlflash >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
dpkg -i "$deb" >/dev/null

fail() { echo "package-check: $*" >&2; exit 1; }
# From a neutral folder and PATH, so nothing of the build tree is used.
cd "$work"
version=$(env -i PATH=/usr/bin:/bin vtlflash -v) || fail "vtlflash -v failed"
[[ "$version" == "Vantrel demo version: "*"Vantrel lib version: vtl "* ]] ||
    fail "unexpected vtlflash -v output: $version"
echo "$version" | sed 's/^/  /'
for program in vtl-mkimage vtl-devsim vtl-ports; do
    command -v "$program" >/dev/null || fail "$program is not installed"
done
for page in vtlflash vtl-mkimage vtl-devsim vtl-ports; do
    man -w "$page" >/dev/null 2>&1 || fail "man page $page is not installed"
    warnings=$(MANWIDTH=80 man --warnings=all "$page" 2>&1 >/dev/null) || fail "man $page failed"
    [ -z "$warnings" ] || fail "man page $page: $warnings"
done
pkg-config --exists vtl || fail "pkg-config does not know vtl"
cc -o pc_consumer "$root/tests/package/consumer.c" $(pkg-config --cflags --libs vtl) ||
    fail "a program does not build with pkg-config's flags"
./pc_consumer >/dev/null || fail "the pkg-config-built program does not run"
cmake -S "$root/tests/package" -B cmake_consumer >/dev/null || fail "find_package(vtl) failed"
cmake --build cmake_consumer >/dev/null || fail "a program does not build with vtl::vtl"
cmake_consumer/vtl_consumer | grep -q '^vtl ' || fail "the CMake-built program does not run"
echo "package-check: installed, programs, man pages, pkg-config and CMake package work; removed"
