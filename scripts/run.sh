#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds kelvctl and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
build=${BUILD_DIR:-build}
bin="$build/src/app/kelvctl"
echo "+ kelvctl version"
"$bin" version
echo "+ kelvctl help"
"$bin" help
