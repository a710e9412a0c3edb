#!/usr/bin/env bash
# package-check.sh [OUT_DIR]: builds the Debian packages (libvtl2,
# libvtl-dev, vtlflash) once, with dpkg-buildpackage from a copy of the
# source tree, and checks them as a user meets them:
#   - lintian reports no error and no warning;
#   - the three packages install; the installed vtlflash -v runs and names
#     the library version the libvtl2 package carries; vtlflash takes
#     libvtl.so.2 from the system's library folder; every installed program
#     has a manual page that man renders without a warning, and libvtl-dev
#     has libvtl(3), naming every function of the symbols file;
#   - a C program builds against the installed library with pkg-config's
#     flags, and one with CMake's find_package(vtl); both run;
#   - after the purge nothing the packages brought is left: no file, no
#     folder, no entry in the dynamic linker's cache.
# It works in a temporary folder (the build's output lands beside the copy)
# and leaves the source tree untouched; with OUT_DIR the three packages are
# copied there once they pass. Installing and purging run as root (through
# sudo for another user), the build and lintian as the caller. A machine with
# any of the three packages installed already is refused, so that the check
# never removes what someone installed on purpose.
set -euo pipefail
out=${1:+$(mkdir -p "$1" && cd "$1" && pwd)}
cd "$(dirname "$0")/.."
root=$(pwd)
packages=(vtlflash libvtl-dev libvtl2)

fail() { echo "package-check: $*" >&2; exit 1; }
# Installs and purges go through apt, as a user's would; other installs on
# the machine may hold dpkg's lock for a while.
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
apt_get() {
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get -q -y -o DPkg::Lock::Timeout=600 "$@"
}
started=$SECONDS
stage() { echo "package-check: $1 ($((SECONDS - started)) s)"; }

for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    case "$status" in
        "" | *not-installed) ;;
        *) fail "$p is on this machine already ($status); purge it first" ;;
    esac
done

work=$(mktemp -d)
installed=0
cleanup() {
    if ((installed)); then apt_get purge "${packages[@]}" >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# The tree as git sees it (tracked files and new ones not ignored), without
# any build folder.
mkdir "$work/src"
git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$work/src"

# One optimised build of what the packages hold (debian/rules leaves the
# tests out); no debug symbol packages, which nothing here uses.
(cd "$work/src" &&
    DEB_BUILD_OPTIONS="nocheck noautodbgsym parallel=$(nproc)" \
        dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) ||
    { tail -n 40 "$work/build.log" >&2; fail "dpkg-buildpackage failed (last lines above)"; }
changes=$(ls "$work"/vtlflash_*.changes)
debs=()
for p in "${packages[@]}"; do
    debs+=("$(ls "$work/${p}_"*.deb)")
done
stage "built $(cd "$work" && echo "${debs[@]##*/}")"

lintian --fail-on error,warning --display-info "$changes" ||
    fail "lintian reports errors or warnings (above)"
stage "lintian: no error, no warning"

# Every path the packages will bring that is not on the machine now must be
# gone again after the purge.
new_paths="$work/new-paths"
for deb in "${debs[@]}"; do
    dpkg-deb --fsys-tarfile "$deb" | tar -t
done | sed 's|^\./|/|; s|/$||' | sort -u | while read -r path; do
    [ -z "$path" ] || [ -e "$path" ] || [ -L "$path" ] || echo "$path"
done >"$new_paths"

installed=1
apt_get install --no-install-recommends "${debs[@]}" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "the packages do not install"; }
stage "installed"

# From a neutral folder and PATH, so nothing of the source tree is used.
cd "$work"
lib_version=$(dpkg-query -W -f='${Version}' libvtl2)
lib_version=${lib_version%%+*}
# The library names itself "vtl VERSION", perhaps followed by more words.
names_library() { [[ "$1" == "vtl $lib_version" || "$1" == "vtl $lib_version "* ]]; }
version=$(env -i PATH=/usr/bin:/bin vtlflash -v) || fail "vtlflash -v failed"
[[ "$version" == "Vantrel demo version: "*$'\n'"Vantrel lib version: "* ]] &&
    names_library "${version##*Vantrel lib version: }" ||
    fail "vtlflash -v does not name library $lib_version: $version"
echo "$version" | sed 's/^/  /'
system_lib=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libvtl.so.2
taken=$(ldd /usr/bin/vtlflash | sed -n 's/^[[:space:]]*libvtl\.so\.2 => \([^ ]*\) .*/\1/p')
[ -n "$taken" ] && [ "$(readlink -f "$taken")" = "$(readlink -f "$system_lib")" ] ||
    fail "vtlflash does not take libvtl.so.2 from $system_lib (but '$taken')"
programs=$(dpkg -L vtlflash | sed -n 's|^/usr/bin/||p')
[ -n "$programs" ] || fail "the vtlflash package holds no program"
for program in $programs; do
    man -w "$program" >/dev/null 2>&1 || fail "$program has no manual page"
    warnings=$(MANWIDTH=80 man --warnings=all "$program" 2>&1 >/dev/null) || fail "man $program failed"
    [ -z "$warnings" ] || fail "manual page of $program: $warnings"
done
echo "  programs, each with its manual page:" $programs
dpkg -L libvtl-dev | grep -q '/man3/libvtl\.3' || fail "the libvtl-dev package holds no libvtl(3)"
warnings=$(MANWIDTH=80 man --warnings=all 3 libvtl 2>&1 >/dev/null) || fail "man 3 libvtl failed"
[ -z "$warnings" ] || fail "manual page libvtl(3): $warnings"
for function in $(sed -n 's/^ \(VTL_[A-Za-z0-9]*\)@Base.*/\1/p' "$root/debian/libvtl2.symbols"); do
    MANWIDTH=200 man 3 libvtl 2>/dev/null | grep -q "$function" || fail "libvtl(3) does not name $function"
done
bench_version=$(env -i PATH=/usr/bin:/bin vtl --version) || fail "vtl --version failed"
names_library "${bench_version##*library: }" ||
    fail "vtl --version does not name library $lib_version: $bench_version"
completion=/usr/share/bash-completion/completions/vtl
dpkg -L vtlflash | grep -qx "$completion" || fail "the vtlflash package holds no $completion"
bash -c "source $completion && complete -p vtl" >/dev/null ||
    fail "$completion does not set up completion for vtl"

cc -o pc_consumer "$root/tests/package/consumer.c" $(pkg-config --cflags --libs vtl) ||
    fail "a program does not build with pkg-config's flags"
names_library "$(./pc_consumer)" || fail "the pkg-config-built program does not run"
cmake -S "$root/tests/package" -B cmake_consumer >/dev/null || fail "find_package(vtl) failed"
cmake --build cmake_consumer >/dev/null || fail "a program does not build with vtl::vtl"
names_library "$(cmake_consumer/vtl_consumer)" || fail "the CMake-built program does not run"
stage "vtlflash -v, vtl --version, man pages, bash completion, pkg-config and CMake package work"

apt_get purge "${packages[@]}" >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log" >&2; fail "the packages do not purge"; }
installed=0
left=$(while read -r path; do [ ! -e "$path" ] && [ ! -L "$path" ] || echo "$path"; done <"$new_paths")
[ -z "$left" ] || fail "left behind after the purge:"$'\n'"$left"
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ -z "$status" || "$status" == *not-installed ]] || fail "$p is still known to dpkg: $status"
done
! ldconfig -p | grep -q 'libvtl\.so' || fail "libvtl is still in the dynamic linker's cache"
stage "purged; nothing left behind"
if [ -n "$out" ]; then
    cp "${debs[@]}" "$out/"
    echo "package-check: the packages are in $out"
fi
