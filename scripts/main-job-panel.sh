#!/usr/bin/env bash
# The panel's side of the main job that a bed cannot make for itself, made on
# this machine into a directory the bed then reads (scripts/run.sh and the
# mainjob_bed suite run it before the job):
#
#   main-job-panel.sh BUILD_DIR OUT_DIR
#
#   restic-rest-server   restic's rest-server, the backup server's program, from
#                        the Debian 13 image (Debian 12 ships none)
#   node/                the JavaScript runtime of the API validator (the build's
#                        tools/, scripts/install-deps.sh) with the libraries it
#                        links beyond the C and C++ runtimes, and validate-api,
#                        which runs the validator with them
#   panel-client         the panel's program over the client `kelvctl agent
#                        client --write` generates (tests/bed/mainjob_panel)
#   user.admin.dana.tar  a DirectAdmin user backup of the import suites' fixture
#                        library (tests/bed/mainjob_fixtures.cpp); the password of
#                        its mailbox info@dana.example is in mail-password
#   update-repo/         the update suites' signed release repository carrying
#                        the next release of the build's package, with its trust
#                        root (update-root.key), archive key (update-keyring.gpg)
#                        and version (update-version); it is the node's
#                        application mirror too: its signed catalogue,
#                        apps/stable/catalog-1.json, carries WordPress as
#                        apps/wordpress-<version>.tar.gz
#   wpcli/               the WP-CLI stand-in's sources (tests/wpcli), which the
#                        bed packs into the phar the node pins
# WordPress is Debian's wordpress package tree from the bed's Debian 12 image
# (scripts/wordpress-tree.sh), packed once per image and package into
# BUILD_DIR/mainjob-wordpress/; the next release of the build's package is
# made once per package into BUILD_DIR/mainjob-next-release/. Nothing here
# runs a daemon; nothing outside OUT_DIR, these caches and the panel
# program's scratch sources beside Go's cache (removed once built) is written.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:?usage: main-job-panel.sh BUILD_DIR OUT_DIR}")
out=${2:?usage: main-job-panel.sh BUILD_DIR OUT_DIR}
rm -rf "$out" && mkdir -p "$out"
out=$(realpath "$out")

trixie=$(bash scripts/testbed.sh image trixie)
install -m 0755 "$trixie/usr/bin/restic-rest-server" "$out/restic-rest-server"

validator=$build/tools/node_modules/.bin/validate-api
[[ -x $validator ]] || { echo "main-job-panel: $validator is missing: run scripts/install-deps.sh" >&2; exit 1; }
node=$(command -v node)
mkdir -p "$out/node/lib"
install -m 0755 "$(realpath "$node")" "$out/node/node"
# The libraries node links that a bed may lack (the bed has the C and C++
# runtimes and OpenSSL of the same Debian release).
ldd "$node" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | while read -r lib; do
  case $(basename "$lib") in
    libc.so.* | libm.so.* | libdl.so.* | libpthread.so.* | librt.so.* | libstdc++.so.* | libgcc_s.so.*) ;;
    *) cp -L "$lib" "$out/node/lib/" ;;
  esac
done
# The validator is named from here, so it is found wherever a bed sees the
# build directory (at its own path, or elsewhere for a checkout under /home).
cat >"$out/node/validate-api" <<SH
#!/bin/sh
# The API validator of the build's tools, run by the runtime beside it.
here=\$(dirname "\$0")
LD_LIBRARY_PATH=\$here/lib exec "\$here/node" "\$here/$(realpath --relative-to="$out/node" "$validator")" "\$@"
SH
chmod 0755 "$out/node/validate-api"

# Built from a scratch copy at the same path for every build directory and
# clone, taken under a lock: Go's build cache keys a package by its directory
# as well as its sources, so a second clone's build is then served from the
# cache instead of compiling the client again (-trimpath would make the path
# not count too, but compiles the standard library anew for its own flags).
# The copy sits beside Go's own cache, in the caller's home, not in a
# directory other users may write.
src=$(go env GOCACHE)/../kelvra-mainjob-panel-src
mkdir -p "$(dirname "$src")"
(
  flock 9
  rm -rf "$src" && mkdir -p "$src/internal/agent"
  "$build/src/app/kelvctl" agent client --write --dir "$src/internal/agent" >/dev/null
  cp src/apispec/testdata/panel/go.mod "$src/go.mod"
  cp src/apispec/testdata/panel/types.go "$src/internal/agent/types.go"
  cp tests/bed/mainjob_panel/main.go "$src/main.go"
  cp tests/bed/mainjob_panel/internal/agent/transport.go "$src/internal/agent/transport.go"
  (cd "$src" && CGO_ENABLED=0 GOFLAGS=-mod=mod go build -o "$out/panel-client" .)
  rm -rf "$src"
) 9>"$src.lock"

mkdir -p "$out/wpcli"
cp tests/wpcli/wp.php tests/wpcli/build.php "$out/wpcli/"

bookworm=$(bash scripts/testbed.sh image bookworm)
# Keyed by the package itself as well as the image: an image built again
# under the same recipe on a later day may hold a newer point release.
wpdeb=$(ls "$bookworm"/var/cache/apt/archives/wordpress_*.deb 2>/dev/null | head -n1)
[[ -n $wpdeb ]] || { echo "[main job] the bed's image holds no wordpress package" >&2; exit 1; }
cache=$build/mainjob-wordpress/$(basename "$bookworm")-$(basename "$wpdeb" .deb)
if ! ls "$cache"/wordpress-*.tar.gz >/dev/null 2>&1; then
  rm -rf "$build/mainjob-wordpress" && mkdir -p "$cache/tree"
  # shellcheck source=wordpress-tree.sh
  source scripts/wordpress-tree.sh
  wpversion=$(unpack_wordpress "$cache/tree/wordpress" "$bookworm")
  # gzip's fastest level: the archive is unpacked once, on the bed's own
  # disk, and the default level spends seconds more for a little less.
  tar --owner=0 --group=0 -I 'gzip -1' -cf "$cache/wordpress-$wpversion.tar.gz" -C "$cache/tree" wordpress
  rm -rf "$cache/tree"
fi
wparchive=$(ls "$cache"/wordpress-*.tar.gz | head -n1)
wpversion=$(basename "$wparchive" .tar.gz)
wpversion=${wpversion#wordpress-}

openssl rand -hex 12 >"$out/mail-password"
deb=$(ls -1t "$build"/kelvra-agent_*.deb | head -n1)
"$build/tests/bed/mainjob-fixtures" "$out" "$(openssl passwd -6 -stdin <"$out/mail-password")" "$deb" \
  "$wparchive" "$wpversion" "$build/mainjob-next-release" >/dev/null
echo "[main job] the panel's side is in $out"
