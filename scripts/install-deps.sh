#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the main job need.
# Idempotent: runs apt-get only when a package is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  # The linker of the test executables (CMakeLists.txt: KELVRA_USE_LLD), and
  # the one of kelvctl, which packs its relative relocations (src/app/CMakeLists.txt).
  lld lld-16
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libre2-dev libyaml-dev libboost1.81-dev
  libcurl4-openssl-dev libarchive-dev zlib1g-dev libldns-dev libcrypt-dev libidn2-dev
  # Names compared in one normal form, case-folded NFC (src/base/namefold.cpp):
  # the library libidn2 already links.
  libunistring-dev
  # bsdtar: a second reader of the account archives in their tests (src/archive).
  libarchive-tools
  # zip and unzip: the round trips of the file manager's archives (src/files).
  zip unzip
  # The webmail's SQLite store: online copies through the library (src/dbserver),
  # its schema through the client (src/webapps).
  libsqlite3-dev sqlite3
  # DMARC aggregate reports (src/mailsec).
  libpugixml-dev
  # The Plesk backup manifest's strict XML parser (src/foreign).
  libexpat1-dev
  # The Postfix queue listing's JSON lines (src/mailsec).
  nlohmann-json3-dev
  # xmllint: the LiteSpeed Enterprise configuration must parse (src/web).
  libxml2-utils
  # named-checkzone: the oracle of the zone-file import and export tests (src/zone).
  bind9-utils
  # The visitor reports' log analyser (src/stats): a tool run per site, no daemon.
  goaccess
  # Copies of database exports to customer backup destinations (src/db).
  rclone
  # The node backups' runner (src/backup).
  restic
  # The SMTP relay the panel watch's alert mails are tested against (src/backup, src/smtp).
  python3-aiosmtpd
  # zstd-compressed foreign panel backups, and their test fixtures (src/foreign).
  zstd
  # The release archives' unpackers, and the tools the staging tests build archives with (src/appengine).
  zip unzip xz-utils bzip2
  # The signatures' oracle: keys and signatures the update chain verifies (src/update).
  minisign
  # An HTTP/2 server on loopback: the update downloads' refusal texts over it (src/update).
  nghttp2-server
  clang curl util-linux procps iproute2 nftables
  # The coverage-guided fuzz pass (scripts/fuzz-smoke.sh): a clang that takes
  # libstdc++'s std::expected, and its libFuzzer.
  clang-16 libclang-rt-16-dev
  # Journal files from export-format fixtures for the journal reader's and the
  # mail statistics' tests (src/logtail, src/stats); no service is started.
  systemd-journal-remote
  # crontab -u for the account cron tests (it works without the daemon).
  cron
  # quotaon, repquota and setquota for the file worker's quota tests (src/files).
  quota
  # mkfs.xfs: an XFS image, loop-mounted in a private mount namespace, where
  # the restore points' and copies' block cloning (FICLONE) is tested (src/appengine).
  xfsprogs
  # sshd -t and sshd -T for the SSH drop-in tests (the daemon is never started
  # here), and ssh-keygen as the key oracle.
  openssh-server openssh-client
  # The daemon test bed (scripts/testbed.sh): builds and boots its image. Never
  # with recommends: one of them edits /etc/nsswitch.conf.
  systemd-container debootstrap
  # The package's policy check (the kelvctl_lintian test), and man(1), which
  # checks the manual page the build writes (src/app).
  lintian man-db
  # The Go dialect's oracle test (tests/oracle): Go's standard library and yaml.v3.
  golang-go golang-gopkg-yaml.v3-dev
  # The unit suites with the clock a year ahead (scripts/clock-ahead.sh): its
  # libfaketime, preloaded.
  faketime
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "[install-deps] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # No package may start a service on this machine (cron is a daemon; only
  # its crontab tool is wanted here).
  policy=/usr/sbin/policy-rc.d
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The API description's test (src/apispec) runs the OpenAPI 3.1 validator
# @seriousme/openapi-schema-validator and the linter @redocly/cli (which wants
# node 20.19 or later) from the build tree, installed from the npm registry at
# the versions scripts/tools/package-lock.json pins; once there they run
# offline. Debian's node and npm when the machine has none.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "[install-deps] installing: nodejs npm"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm
fi
top=$(cd "$(dirname "$0")/.." && pwd)
tools=${BUILD_DIR:-build}/tools
[[ $tools == /* ]] || tools=$top/$tools  # a build directory given relative to the checkout, or absolute
if ! cmp -s "$top/scripts/tools/package-lock.json" "$tools/package-lock.json" ||
  [[ ! -x $tools/node_modules/.bin/validate-api || ! -x $tools/node_modules/.bin/redocly ]]; then
  echo "[install-deps] installing the build tools into $tools"
  mkdir -p "$tools"
  cp "$top/scripts/tools/package.json" "$top/scripts/tools/package-lock.json" "$tools/"
  npm ci --prefix "$tools" --no-audit --no-fund
fi

# The PAM namespace module of libpam-modules before 1.5.2-6+deb12u3 gives the
# session cage script four arguments instead of six; the isolation tests want
# the mended one.
if v=$(dpkg-query -W -f='${Version}' libpam-modules 2>/dev/null) &&
  dpkg --compare-versions "$v" lt 1.5.2-6+deb12u3; then
  echo "[install-deps] upgrading libpam-modules $v"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends libpam-modules
fi
