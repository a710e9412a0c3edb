#!/usr/bin/env bash
# Runs every test from a fresh machine: installs what is missing, checks the
# house style and the include layers (scripts/check-layers.py), then builds
# and runs the suite three times: a plain build (then its Debian package is
# made, installed, checked and removed, and the Windows build is made and
# tested under Wine), a build with AddressSanitizer +
# UndefinedBehaviorSanitizer, and the threaded tests built with
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# Fast checks before any build: the house style and the include layers.
echo "=== style (clang-format) and include layers ==="
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
scripts/check-layers.py

jobs=$(nproc)
run_suite() {
    local dir=$1 label=$2
    shift 2
    echo "=== $dir: build ==="
    scripts/build.sh "$dir" "$@"
    echo "=== $dir: tests ${label:+(label $label)} ==="
    if [ -n "$label" ]; then
        ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L "$label"
    else
        ctest --test-dir "$dir" --output-on-failure -j "$jobs"
    fi
}

# Only the sanitized builds read these.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1

run_suite build ""
echo "=== build: Debian package, installed and removed again ==="
scripts/package-check.sh
echo "=== build-win: the Windows build, tested under Wine ==="
scripts/test-windows.sh build
run_suite build-asan "" -DVTL_SANITIZE=address,undefined
run_suite build-tsan threaded -DVTL_SANITIZE=thread
echo "=== all tests passed ==="
