#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds everything, builds (or
# reuses) the daemon test bed's image and runs every test. The bed's suites
# (CTest label "bed") boot systemd containers one at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
build=${BUILD_DIR:-build}
bash scripts/testbed.sh image bookworm >/dev/null
bash scripts/testbed.sh image trixie >/dev/null
bash scripts/testbed.sh image fresh >/dev/null
ctest --test-dir "$build" --output-on-failure -j "${JOBS:-$(nproc)}"
