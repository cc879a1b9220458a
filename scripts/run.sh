#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds kelvctl and its Debian
# package, and runs the main job (scripts/main-job.sh) in a bed of the daemon
# test bed: a throwaway systemd container on a private network, so nothing of
# this machine is touched. The bed is powered off and removed at the end.
# MAINJOB_STEPS (e.g. "wordpress") runs the set-up and only the steps named
# (scripts/main-job.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
phase() { echo; echo "[main job $1/7] $2"; }

phase 1 "installing the build and test-bed dependencies (scripts/install-deps.sh)"
bash scripts/install-deps.sh
phase 2 "building kelvctl (scripts/build.sh)"
bash scripts/build.sh
phase 3 "making the Debian package (cmake --build $build --target package)"
cmake --build "$build" --target package >/dev/null
deb=$(ls -1t "$build"/kelvra-agent_*.deb | head -n1)
build=$(realpath "$build")
echo "$(realpath "$deb")"
echo "+ kelvctl version"
"$build/src/app/kelvctl" version

phase 4 "the test bed's Debian 12 image (built once and cached: debootstrap, then $(bash scripts/testbed.sh packages | wc -l) packages)"
root=$(bash scripts/testbed.sh image bookworm)
echo "image $root"

phase 5 "the panel's side the bed cannot make (scripts/main-job-panel.sh): rest-server, the API validator, the generated client, fixtures"
bash scripts/main-job-panel.sh "$build" "$build/mainjob-panel"

phase 6 "booting a bed over the image"
name=mainjob-$$
coproc BED { bash scripts/testbed.sh up "$name" "$root" --bind-ro="$PWD/scripts" --bind-ro="$build"; }
leader=
read -r _ leader _ <&"${BED[0]}" || true
[[ -n $leader ]] || { echo "the bed did not boot" >&2; exit 1; }
bed_pid=$BED_PID

phase 7 "the main job inside the bed"
status=0
bash scripts/testbed.sh exec "$leader" env MAINJOB_STEPS="${MAINJOB_STEPS:-}" \
  bash "$PWD/scripts/main-job.sh" "$(realpath "$deb")" "$build/mainjob-panel" ||
  status=$?

echo
echo "+ stopping the bed"
exec {BED[1]}>&-
wait "$bed_pid" || true
left=$(ls -d /sys/fs/cgroup/kelvra-bed-"$name" /sys/fs/cgroup/*/kelvra-bed-"$name" 2>/dev/null || true)
if [[ -z $left ]] && ! pgrep -f "systemd-nspawn .* -M $name " >/dev/null; then
  echo "the bed is gone: no container, no cgroup left on this machine"
else
  echo "left behind: ${left:-a systemd-nspawn process}" >&2
  status=1
fi
exit "$status"
