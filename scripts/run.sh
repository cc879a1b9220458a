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
echo "+ main job in private mount and host-name namespaces (tmpfs over /etc/kelvra, /var/lib/kelvra, /run/kelvra)"
unshare -mu bash -c '
  set -e
  mount --make-rprivate /
  for d in /etc/kelvra /var/lib/kelvra /run/kelvra; do mkdir -p "$d"; mount -t tmpfs -o mode=0755 tmpfs "$d"; done
  exec bash scripts/main-job.sh "$0"
' "$(realpath "$bin")"
