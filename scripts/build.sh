#!/usr/bin/env bash
# Configures and builds kelvctl into ${BUILD_DIR:-build}.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S . -B "$build" -G Ninja "$@"
fi
cmake --build "$build" -j "${JOBS:-$(nproc)}"
