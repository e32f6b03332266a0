#!/usr/bin/env bash
# Configures and builds. BUILD_DIR (default build) and SANITIZE=1 choose the tree and the build kind.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
SANITIZE=${SANITIZE:-0}
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "$SANITIZE" = "1" ]; then
  args+=(-DKESTRIO_SANITIZE=ON)
fi
cmake -S . -B "$BUILD_DIR" "${args[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
