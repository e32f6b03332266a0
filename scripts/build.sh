#!/usr/bin/env bash
# Configures and builds. BUILD_DIR (default build) and SANITIZE=1 choose the tree and the build kind;
# WERROR=1 makes every warning in our own code an error.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
SANITIZE=${SANITIZE:-0}
WERROR=${WERROR:-0}
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "$SANITIZE" = "1" ]; then
  args+=(-DKESTRIO_SANITIZE=ON)
fi
if [ "$WERROR" = "1" ]; then
  args+=(-DKESTRIO_WERROR=ON)
else
  args+=(-DKESTRIO_WERROR=OFF)
fi
cmake -S . -B "$BUILD_DIR" "${args[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
