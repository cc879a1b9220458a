#!/bin/sh
# Debian's lintian on the built package: no error and no warning, and every
# tag it still finds is one the package overrides with a reason.
#   packaging/lintian-check.sh <package.deb> [TAG,...]
# TAG,...: tags the build's own flags cause and lintian is not to report
# (a sanitized tree links kelvctl without position independence).
# (lintian counts overridden tags against --fail-on once they are shown, so
# the verdict and the list of overridden tags are two runs.)
set -u
deb=$1
set -- ${2:+--suppress-tags "$2"}
lintian --fail-on error,warning "$@" "$deb" ||
  { echo "lintian: errors or warnings on $deb" >&2; exit 1; }
out=$(lintian --fail-on none --show-overrides "$@" "$deb" 2>&1) || { printf '%s\n' "$out" >&2; exit 1; }
printf '%s\n' "$out"
left=$(printf '%s\n' "$out" | grep -v -e '^O: ' -e '^N: ' -e '^$' -e 'running with root privileges' || true)
[ -z "$left" ] || { echo "lintian: tags that are not overridden:" >&2; printf '%s\n' "$left" >&2; exit 1; }
printf '%s\n' "$out" | grep -q '^O: ' || { echo "lintian: the overrides were not applied" >&2; exit 1; }
exit 0
