#!/usr/bin/env bash
# build-windows.sh [BUILD_DIR]: the Windows build, cross-compiled on Debian
# with MinGW-w64 (cmake/mingw-w64.cmake): installs what is missing
# (install-deps.sh --windows), configures and builds into BUILD_DIR
# (build-win), and packs BUILD_DIR/vtlflash-VERSION-win64.zip: the .exe
# files, vtl.dll with its import library and header, README-windows.txt and
# the licences. The unit tests are built too; run them under Wine with
# `ctest --test-dir build-win` (tests/windows/wine-e2e.sh runs the end-to-end
# ones).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-win}
scripts/install-deps.sh --windows

launcher=()
if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"

version=$(sed -n 's/^project(vtlflash VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=vtlflash-$version-win64
stage=$dir/$name
rm -rf "$stage" "$dir/$name.zip"
mkdir -p "$stage/include/vtl" "$stage/lib" "$stage/licences"
programs=(vtlflash vtl-mkimage vtl-ports)
for p in "${programs[@]}"; do
    cp "$dir/bin/$p.exe" "$stage/"
done
for optional in vtl vtl-station; do
    if [ -f "$dir/bin/$optional.exe" ]; then cp "$dir/bin/$optional.exe" "$stage/"; fi
done
cp "$dir/bin/vtl.dll" "$stage/"
cp "$dir/lib/static/libvtl.dll.a" "$stage/lib/"
cp vtl/api/vtl.def "$stage/lib/"
cp vtl/include/vtl/vtl.h "$stage/include/vtl/"
x86_64-w64-mingw32-strip "$stage"/*.exe "$stage/vtl.dll"
cp scripts/README-windows.txt "$stage/README-windows.txt"
cp debian/copyright "$stage/LICENCE.txt"
# Linked in statically: zlib, and MinGW-w64's C++ runtime and winpthreads.
cp /usr/share/doc/libz-mingw-w64/copyright "$stage/licences/zlib.txt"
cp /usr/share/doc/mingw-w64-common/copyright "$stage/licences/mingw-w64.txt"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$stage/licences/gcc-runtime.txt"
# Windows' own line ends in the text files.
for t in "$stage/README-windows.txt" "$stage/LICENCE.txt" "$stage"/licences/*.txt; do
    sed -i 's/\r*$/\r/' "$t"
done
(cd "$dir" && zip -qr "$name.zip" "$name")
echo "$dir/$name.zip"
