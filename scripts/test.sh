#!/usr/bin/env bash
# Installs the dependencies, builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test in parallel. Extra arguments go to ctest (for example -L unit or -R Registry).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export BUILD_DIR=${BUILD_DIR:-build-asan}
# Warnings are errors here, so that none comes back unnoticed.
SANITIZE=${SANITIZE:-1} WERROR=${WERROR:-1} bash scripts/build.sh
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The font library's lifetime allocations (see the file); our own leaks are still reported.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}
jobs=$(nproc)
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$jobs" "$@"
