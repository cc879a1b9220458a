#!/usr/bin/env bash
# The node's package source inside a bed of the daemon test bed, which is
# offline: run as root in the bed, by scripts/main-job.sh and by bed tests
# (Bed::UseOfflinePackages, src/testsupport/bed.hpp). It sets up
#   - a local package source, file:/srv/kb-repo, for the node's
#     `updates.repo.url`, holding empty stand-ins of the web role's php8.5-*
#     packages (Debian 12 ships PHP 8.2, which the sites run) and of the mail
#     role's kelvra-imapsync;
#   - a stand-in WP-CLI phar there, with the node.yaml lines that pin it:
#     one that only says what it stands in for, or, given WPCLI_DIR (the
#     files of tests/wpcli), the WP-CLI stand-in of the WordPress tests
#     packed by its build.php;
#   - apt-get that skips 'update' and '--reinstall': offline, apt can only
#     install what the image holds (a role install reinstalls an engine that
#     is installed but not running);
#   - dpkg-query that reports the image's PowerDNS 4.7 on the 5.1 branch the
#     node runs, which this bed has no mirror of: the node then speaks to the
#     4.7 that really runs in that version's own forms.
# Each line it prints says what was put in place. Running it again is harmless.
#
#   bed-packages.sh [WPCLI_DIR]
set -euo pipefail
wpcli=${1:-}

repo=/srv/kb-repo
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$repo"
# standin NAME VERSION [EXECUTABLE]: an empty package, or one that ships
# EXECUTABLE as a script that only says what it stands in for.
standin() {
  local p=$1 v=$2 exe=${3:-} d=$work/$1
  mkdir -p "$d/DEBIAN" "$d/usr/share/doc/$p"
  printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: bed <bed@example.com>\nDescription: stand-in\n' \
    "$p" "$v" >"$d/DEBIAN/control"
  echo "$p stand-in" >"$d/usr/share/doc/$p/README"
  if [[ -n $exe ]]; then
    mkdir -p "$d$(dirname "$exe")"
    printf '#!/bin/sh\necho "%s stand-in"\n' "$p" >"$d$exe"
    chmod 0755 "$d$exe"
  fi
  dpkg-deb --root-owner-group -Zgzip --build "$d" "$repo/${p}_${v}_all.deb" >/dev/null
}
for p in php8.5-fpm php8.5-mysql php8.5-curl php8.5-gd php8.5-mbstring php8.5-xml php8.5-zip php8.5-intl; do
  standin "$p" 8.5.0-1
done
# The mail role's default tool, which the node's own mirror builds.
standin kelvra-imapsync 2.229-1 /usr/bin/imapsync
(cd "$repo" && : >Packages && for f in *.deb; do
  dpkg-deb -f "$f" >>Packages
  printf 'Filename: ./%s\nSize: %s\nSHA256: %s\n\n' "$f" "$(stat -c %s "$f")" "$(sha256sum "$f" | cut -d' ' -f1)" >>Packages
done)
echo "deb [trusted=yes] file:$repo ./" >/etc/apt/sources.list.d/kb-repo.list
/usr/bin/apt-get update -qq -o Dir::Etc::sourcelist=sources.list.d/kb-repo.list -o Dir::Etc::sourceparts=- \
  -o APT::Get::List-Cleanup=0 >/dev/null
echo "   the node's package source is file:$repo, holding empty stand-ins for the web role's php8.5-*"
echo "   packages (Debian 12 ships PHP 8.2, which the sites run) and for kelvra-imapsync (the mail role's tool)"

# The WP-CLI release cannot be fetched from here: a stand-in phar beside the
# packages, and the node.yaml lines that make the node fetch it and check it
# by its digests (wordpress.wp_cli_url, wp_cli_sha512, wp_cli_sha256).
if [[ -n $wpcli ]]; then
  php8.2 -d phar.readonly=0 "$wpcli/build.php" "$repo/wp-cli.phar" && chmod 0755 "$repo/wp-cli.phar"
else
  printf '<?php\necho "WP-CLI stand-in\\n";\n' >"$repo/wp-cli.phar"
fi
printf 'wordpress:\n  wp_cli_url: file://%s/wp-cli.phar\n  wp_cli_sha512: %s\n  wp_cli_sha256: %s\n' "$repo" \
  "$(sha512sum "$repo/wp-cli.phar" | cut -d' ' -f1)" "$(sha256sum "$repo/wp-cli.phar" | cut -d' ' -f1)" \
  >"$repo/wp-cli.yaml"
echo "   WP-CLI is a stand-in phar${wpcli:+ (the stand-in of the WordPress tests, from $wpcli)}, $repo/wp-cli.phar;"
echo "   $repo/wp-cli.yaml holds node.yaml's lines that pin it"

cat >/usr/local/sbin/apt-get <<'WRAPPER'
#!/bin/bash
# The bed is offline: apt works from what the image holds.
args=()
for a in "$@"; do
  case $a in
    update) exit 0 ;;
    --reinstall) ;;
    *) args+=("$a") ;;
  esac
done
exec /usr/bin/apt-get "${args[@]}"
WRAPPER
chmod 0755 /usr/local/sbin/apt-get
echo "   apt-get skips 'update' and '--reinstall' here: the bed is offline and installs from its image"

pdns=$(/usr/bin/dpkg-query -W -f '${Version}' pdns-server 2>/dev/null || true)
if [[ $pdns == 4.7.* ]]; then
  cat >/usr/local/bin/dpkg-query <<'WRAPPER'
#!/bin/sh
# The bed has no mirror of PowerDNS 5.1: its 4.7 is reported on that branch.
/usr/bin/dpkg-query "$@" | sed 's/\t4\.7\.[^\t]*$/\t5.1.0-1bed/'
WRAPPER
  chmod 0755 /usr/local/bin/dpkg-query
  echo "   dpkg-query reports the image's pdns-server $pdns on the 5.1 branch the node runs (no mirror of it here)"
fi
