#!/usr/bin/env bash
# The daemon test bed: a Debian image with systemd and the daemons kelvctl
# drives, built once per machine and booted as throwaway systemd containers.
#
#   testbed.sh image [bookworm|trixie|fresh]
#                                        build the image unless cached; prints its root
#   testbed.sh up NAME ROOT [--bind-ro=DIR]...
#                                        boot a bed over ROOT (a volatile overlay, private
#                                        network); prints "leader PID" once systemd is up,
#                                        then powers it off when standard input closes
#   testbed.sh exec LEADER CMD...        run CMD as root inside a running bed
#   testbed.sh verify ROOT UNITFILE...   systemd-analyze verify against the image
#   testbed.sh shell [bookworm|trixie]   boot a bed over the image and open a shell in it
#   testbed.sh packages [bookworm]       print the image's package list
#
# Nothing is left on the host: nspawn runs in its own cgroup (removed at
# shutdown) and its own mount namespace (a tmpfs on /run/systemd, since the host
# has no systemd as PID 1), and the daemons only ever bind inside the bed's own
# network namespace. The images live in /var/cache/kelvra-testbed/<suite>-<hash>,
# keyed by the package list and this recipe; one build runs at a time (flock).
set -euo pipefail

cache=${KELVRA_TESTBED_CACHE:-/var/cache/kelvra-testbed}
# Bump when the recipe below changes in a way that needs a fresh image.
recipe=5

# The runtimes of an AddressSanitizer/UndefinedBehaviorSanitizer build
# (scripts/sanitize.sh), so the kelvctl that a bed binds from such a build dir
# starts there too, under the bed's systemd.
sanitizer_runtimes=(libasan8 libubsan1)
# The daemons the suites drive, the tools their tests call inside, and the
# runtime libraries kelvctl links (its .deb pulls them in too; listing them keeps
# the install of the package offline-safe).
bookworm_packages=(
  nginx apache2 apache2-utils libapache2-mod-fcgid libapache2-mod-security2 modsecurity-crs
  php8.2-fpm php8.2-cli php8.2-mysql php8.2-opcache libfcgi-bin
  mariadb-server mariadb-client postgresql-15
  pdns-server pdns-backend-sqlite3 pdns-backend-pgsql pdns-backend-mysql
  postfix postfix-pgsql postfix-mysql dovecot-imapd dovecot-pop3d dovecot-lmtpd dovecot-pgsql dovecot-mysql rspamd
  proftpd-core proftpd-mod-crypto
  cron quota nftables fail2ban openssh-server goaccess sudo pebble rsync lftp sshpass
  redis-server mlmmj postsrsd dovecot-sieve dovecot-managesieved libnginx-mod-http-modsecurity
  netplan.io bind9-dnsutils pdns-tools swaks sqlite3 git unzip restic rclone needrestart
  # The assembled import source copies trees with rsync at both ends; setcap gives
  # its test a file capability to leave behind (src/imports).
  rsync libcap2-bin
  php8.2-curl php8.2-mbstring php8.2-xml php8.2-zip php8.2-pgsql php8.2-sqlite3 php8.2-intl
  # The JetBackup addon's suite signs a local apt repository of its own.
  gnupg apt-utils
  curl procps iproute2 openssl ca-certificates psmisc
  # A web node's default tools: Composer, the distribution's own (the node's
  # tool step installs it again as a no-op and owns it from then on).
  composer
  # The browser that takes the WordPress sites' thumbnails (src/wp).
  chromium
  # The YAML parser phpBB reads its installer file with, for the phpBB recipe's
  # installer file (src/recipes).
  php-symfony-yaml
  # Debian's Laravel framework and its environment reader, under the Laravel
  # recipe's skeleton fixture (src/recipes).
  php-laravel-framework
  # From the security suite: the PAM namespace module before 1.5.2-6+deb12u3
  # gives the session cage script too few arguments.
  libpam-modules
  libssl3 libre2-9 libyaml-0-2 libcurl4 libarchive13 libldns3 libcrypt1 libstdc++6
  "${sanitizer_runtimes[@]}"
)
# Debian 13 for the daemons whose Debian 12 versions are older than the system
# needs (Dovecot 2.4, MariaDB 11.8, PostgreSQL 17, a newer Postfix), and for
# restic's rest-server, which Debian 12 does not ship.
trixie_packages=(
  dovecot-imapd dovecot-pop3d dovecot-lmtpd dovecot-pgsql
  mariadb-server mariadb-client postgresql-17 postfix postfix-pgsql postsrsd valkey-server
  restic restic-rest-server
  curl procps iproute2 openssl ca-certificates
  "${sanitizer_runtimes[@]}"
)
# A fresh Debian 12 server for the join: systemd and kelvctl's runtime libraries
# only. What the join installs itself (the base set-up and the ftp role) is
# downloaded into apt's archive at build time and left there, so apt installs
# it inside the bed without a network.
fresh_packages=(
  procps iproute2 openssl ca-certificates curl
  # kelvctl's package depends on it (fuser, for the release gate's lock check).
  psmisc
  libssl3 libre2-9 libyaml-0-2 libcurl4 libarchive13 libldns3 libcrypt1 libstdc++6 libsqlite3-0
  "${sanitizer_runtimes[@]}"
)
fresh_downloads=(
  nftables fail2ban quota iputils-ping dnsutils unzip rsync proftpd-core proftpd-mod-crypto
)

log() { echo "[testbed] $*" >&2; }
die() { log "$*"; exit 1; }

# progress WHAT PROBE LOG CMD...: runs CMD (its output appended to LOG) and,
# every 15 s while it runs, logs "WHAT: <what PROBE prints> (<seconds> s)":
# how far a long step of the image build has got. Returns CMD's status.
progress() {
  local what=$1 probe=$2 out=$3 t0=$SECONDS i
  shift 3
  "$@" >>"$out" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    for ((i = 0; i < 15; i++)); do kill -0 "$pid" 2>/dev/null && sleep 1; done
    if kill -0 "$pid" 2>/dev/null; then log "$what: $("$probe" 2>/dev/null) ($((SECONDS - t0)) s)"; fi
  done
  wait "$pid"
}

packages_of() {
  case "$1" in
    bookworm) printf '%s\n' "${bookworm_packages[@]}" ;;
    trixie) printf '%s\n' "${trixie_packages[@]}" ;;
    fresh) printf '%s\n' "${fresh_packages[@]}" ;;
    *) die "unknown suite $1" ;;
  esac
}

# WordPress and MediaWiki (with what they depend on) stay in the archive:
# installing them would pull in libapache2-mod-php, which switches Apache's MPM
# under other suites. The recipes' bed copies their trees out of the packages.
bookworm_downloads=(wordpress mediawiki)

# Packages downloaded into the image's apt archive but not installed.
downloads_of() {
  case "$1" in
    bookworm) printf '%s\n' "${bookworm_downloads[@]}" ;;
    fresh) printf '%s\n' "${fresh_downloads[@]}" ;;
  esac
}

# The Debian release an image suite is built from.
release_of() {
  case "$1" in
    fresh) echo bookworm ;;
    *) echo "$1" ;;
  esac
}

image_key() {
  local suite=$1 hash
  hash=$( { echo "recipe $recipe"; packages_of "$suite" | sort; downloads_of "$suite" | sort | sed 's/^/download /'; } |
    sha256sum | cut -c1-12)
  echo "$suite-$hash"
}

# The Debian mirrors of the machine's own apt sources (one-line and deb822 forms):
# prints "URI SUITE" for every deb entry.
host_sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ } print $i, $(i+1) }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    awk '
      function flush() { if (deb && uri != "") { n = split(suites, s, " "); for (j = 1; j <= n; j++) print uri, s[j] } deb = 0; uri = ""; suites = "" }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      tolower($1) == "types:" { deb = ($0 ~ /[[:space:]]deb([[:space:]]|$)/) }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "suites:" { $1 = ""; suites = $0 }
      END { flush() }' "$f"
  done
}

# The mirror serving SUITE (the one whose sources name it), falling back to the
# mirror of bookworm (trixie is reached through the same mirror).
mirror_for() {
  local suite=$1 m
  m=$(host_sources | awk -v s="$suite" '$2 == s { print $1; exit }')
  [[ -n $m ]] || m=$(host_sources | awk '$2 == "bookworm" { print $1; exit }')
  [[ -n $m ]] || die "no Debian mirror in the machine's apt sources"
  echo "${m%/}"
}

security_mirror() {
  host_sources | awk '$2 ~ /-security$/ { print $1; exit }'
}

# ----- booting ---------------------------------------------------------------

cgroup_roots() {
  local d
  for d in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do
    [[ -d $d ]] && echo "$d"
  done
  # A pure cgroup2 host.
  [[ -f /sys/fs/cgroup/cgroup.controllers ]] && echo /sys/fs/cgroup
  return 0
}

# Removes a cgroup tree depth first, killing what is still in it.
remove_cgroup() {
  local dir=$1 i
  [[ -d $dir ]] || return 0
  for ((i = 0; i < 50; i++)); do
    local left
    left=$(find "$dir" -name cgroup.procs -exec cat {} + 2>/dev/null || true)
    [[ -z $left ]] && break
    # shellcheck disable=SC2086
    kill -9 $left 2>/dev/null || true
    sleep 0.1
  done
  find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true
  [[ ! -d $dir ]] || log "cgroup $dir still present"
}

nspawn_leader() {
  local nspawn=$1 kids
  kids=$(cat /proc/"$nspawn"/task/*/children 2>/dev/null || true)
  set -- $kids
  [[ $# -ge 1 ]] && echo "$1"
}

bed_exec() {
  local leader=$1
  shift
  nsenter -t "$leader" -a env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb "$@"
}

# bed_boot NAME ROOT LOG [nspawn args...]: starts nspawn in the background;
# sets bed_pid (nspawn: the wrapper execs it), bed_leader (the container's
# PID 1, nspawn's only child) and bed_cgroups. Waits, bounded, for
# is-system-running to say running or degraded.
bed_boot() {
  local name=$1 root=$2 logf=$3
  shift 3
  bed_cgroups=()
  local r
  for r in $(cgroup_roots); do
    mkdir -p "$r/kelvra-bed-$name"
    bed_cgroups+=("$r/kelvra-bed-$name")
  done
  local cgs="${bed_cgroups[*]}"
  # systemd 256 and later (Debian 13) refuse the host's hybrid cgroups: give
  # them the unified hierarchy alone.
  local version
  version=$(sed -n 's/^VERSION_ID="\{0,1\}\([0-9]*\).*/\1/p' "$root/etc/os-release" 2>/dev/null || true)
  if [[ -n $version && $version -ge 13 ]]; then export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1; fi
  # A volatile bed's root is an overlay over the image. Where the image lies
  # on an overlay already (most containers) that is as deep as the kernel
  # stacks overlays, and a test that lays one more inside the bed fails; so
  # elsewhere the image first gets an empty overlay of the bed's own, and such
  # a test fails on every machine alike.
  local layer=
  if [[ " $* " == *" --volatile=overlay "* && $(stat -f -c %T "$root") != overlayfs ]]; then layer=$root; fi
  # The wrapper enters the new cgroups, then a private mount namespace, then
  # becomes nspawn. SYSTEMD_NSPAWN_UNIFIED_HIERARCHY is passed through.
  KELVRA_BED_LAYER=$layer setsid bash -c '
    for cg in '"$cgs"'; do echo $$ > "$cg/cgroup.procs"; done
    exec unshare -m --propagation private bash -c "
      set -e
      mount -t tmpfs -o mode=755 tmpfs /run/systemd
      if [[ -n \$KELVRA_BED_LAYER ]]; then
        l=/run/systemd/kelvra-bed-layer
        mkdir -p \$l/up \$l/work
        mount -t overlay -o \"lowerdir=\$KELVRA_BED_LAYER,upperdir=\$l/up,workdir=\$l/work\" kelvra-bed-layer \"\$KELVRA_BED_LAYER\"
      fi
      unset KELVRA_BED_LAYER
      exec \"\$@\"" nspawn "$@"
  ' wrapper systemd-nspawn -D "$root" -M "$name" -b --register=no --keep-unit --console=pipe \
    --private-network "$@" </dev/null >"$logf" 2>&1 &
  bed_pid=$!
  bed_leader=
  local i
  for ((i = 0; i < 600; i++)); do
    kill -0 "$bed_pid" 2>/dev/null || { tail -n 30 "$logf" >&2; return 1; }
    # bash -> unshare -> bash -> nspawn all exec in place, so bed_pid is nspawn.
    if [[ $(cat /proc/"$bed_pid"/comm 2>/dev/null) == systemd-nspawn ]]; then
      bed_leader=$(nspawn_leader "$bed_pid" || true)
      if [[ -n $bed_leader ]] && [[ $(cat /proc/"$bed_leader"/comm 2>/dev/null) == systemd ]]; then
        break
      fi
    fi
    sleep 0.05
  done
  [[ -n $bed_leader ]] || { log "no container leader"; return 1; }
  local state=
  for ((i = 0; i < 600; i++)); do
    state=$(bed_exec "$bed_leader" systemctl is-system-running 2>/dev/null || true)
    case $state in
      running | degraded) return 0 ;;
    esac
    kill -0 "$bed_pid" 2>/dev/null || break
    sleep 0.1
  done
  log "bed $name did not come up (state: ${state:-none})"
  tail -n 30 "$logf" >&2
  return 1
}

# Powers the bed off (bounded), kills what is left, removes its cgroups.
bed_down() {
  local i
  if [[ -n ${bed_pid:-} ]] && kill -0 "$bed_pid" 2>/dev/null; then
    if [[ -n ${bed_leader:-} ]]; then
      timeout 10 nsenter -t "$bed_leader" -a systemctl poweroff --no-block >/dev/null 2>&1 || true
    fi
    for ((i = 0; i < 300; i++)); do
      kill -0 "$bed_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$bed_pid" 2>/dev/null; then
      log "bed did not power off in 30 s; killing it"
      kill -9 "$bed_pid" 2>/dev/null || true
      [[ -n ${bed_leader:-} ]] && kill -9 "$bed_leader" 2>/dev/null || true
    fi
    wait "$bed_pid" 2>/dev/null || true
  fi
  local cg
  for cg in "${bed_cgroups[@]}"; do remove_cgroup "$cg"; done
  bed_pid=
}

cmd_up() {
  local name=$1 root=$2
  shift 2
  [[ -d $root/etc ]] || die "no image at $root"
  logf=${TMPDIR:-/tmp}/kelvra-bed-$name.log
  # A bed runs over a volatile overlay, whose root is a small tmpfs. The
  # fresh server's root is a copy of the image on the host's disk instead, so
  # its free space is a real server's (the join checks it).
  copy=
  local volatile=--volatile=overlay
  if grep -qx 'suite fresh' "$root/.kelvra-image" 2>/dev/null; then
    copy=/var/tmp/kelvra-bed-$name.root
    rm -rf "$copy"
    cp -a --reflink=auto "$root" "$copy" || die "copying the image to $copy failed"
    root=$copy volatile=--volatile=no
  fi
  trap 'bed_down; rm -f "$logf"; if [[ -n $copy ]]; then rm -rf "$copy"; fi' EXIT
  trap 'exit 1' TERM INT HUP
  local t0=$EPOCHREALTIME
  bed_boot "$name" "$root" "$logf" "$volatile" "$@" || exit 1
  # The bed is offline: a fetch that fails fails at once. apt would otherwise
  # retry each file with growing pauses (about 8 s), as every reconcile's
  # attempt to install virt-what does here.
  bed_exec "$bed_leader" sh -c 'echo "Acquire::Retries \"0\";" > /etc/apt/apt.conf.d/00kelvra-bed-offline' ||
    die "bed $name: writing its apt setting failed"
  log "bed $name up in $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }') s (console: $logf)"
  echo "leader $bed_leader nspawn $bed_pid"
  # Stay until the owner closes our standard input (or dies).
  cat >/dev/null || true
}

# ----- the image -------------------------------------------------------------

build_image() {
  local suite=$1 key root work
  key=$(image_key "$suite")
  root=$cache/$key
  if [[ -f $root/.kelvra-image ]]; then
    touch "$root/.kelvra-image" 2>/dev/null || true  # in use: kept when old images are pruned
    echo "$root"
    return 0
  fi
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock -n 9 || { log "another build of an image runs; waiting for it"; flock 9; }
  if [[ -f $root/.kelvra-image ]]; then echo "$root"; return 0; fi
  command -v debootstrap >/dev/null || die "debootstrap is not installed (scripts/install-deps.sh)"
  command -v systemd-nspawn >/dev/null || die "systemd-nspawn is not installed (scripts/install-deps.sh)"
  local t0=$SECONDS mirror release
  release=$(release_of "$suite")
  mirror=$(mirror_for "$release")
  work=$cache/.build-$key
  rm -rf "$work"
  mkdir -p "$work"
  log "debootstrap $release from $mirror into $work"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus "$release" "$work" "$mirror" \
    >"$cache/.build-$key.log" 2>&1 || { tail -n 30 "$cache/.build-$key.log" >&2; die "debootstrap failed"; }
  log "debootstrap done in $((SECONDS - t0)) s"

  # apt sources: the same mirrors the machine uses.
  local sec
  sec=$(security_mirror)
  {
    echo "Types: deb"
    echo "URIs: $mirror"
    echo "Suites: $release $release-updates"
    echo "Components: main"
    echo "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
    if [[ -n $sec ]]; then
      echo
      echo "Types: deb"
      echo "URIs: ${sec%/}"
      echo "Suites: $release-security"
      echo "Components: main"
      echo "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
    fi
  } >"$work/etc/apt/sources.list.d/debian.sources"
  : >"$work/etc/apt/sources.list"
  echo kelvra-bed >"$work/etc/hostname"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\tkelvra-bed\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$work/etc/hosts"
  echo force-unsafe-io >"$work/etc/dpkg/dpkg.cfg.d/kelvra-unsafe-io"
  cat >"$work/etc/dpkg/dpkg.cfg.d/kelvra-nodoc" <<'EOF'
path-exclude /usr/share/doc/*
path-include /usr/share/doc/*/copyright
path-exclude /usr/share/man/*
path-exclude /usr/share/info/*
path-exclude /usr/share/locale/*
path-include /usr/share/locale/locale.alias
EOF
  cat >"$work/etc/apt/apt.conf.d/90kelvra" <<'EOF'
APT::Install-Recommends "false";
APT::Install-Suggests "false";
Acquire::Languages "none";
EOF
  # Postfix asks no questions and delivers locally only.
  cat >"$work/var/cache/debconf/kelvra.preseed" <<'EOF'
postfix postfix/main_mailer_type select Local only
postfix postfix/mailname string kelvra-bed
postfix postfix/protocols select ipv4
EOF
  chroot "$work" debconf-set-selections /var/cache/debconf/kelvra.preseed
  # No unit of the image runs apt or periodic maintenance by itself.
  local u
  for u in apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer fstrim.timer \
    man-db.timer systemd-tmpfiles-clean.timer apt-daily.service apt-daily-upgrade.service; do
    ln -sf /dev/null "$work/etc/systemd/system/$u"
  done

  # Download on the host's network (no package script runs), then install with
  # the bed booted on its private network, so a postinst that starts a daemon
  # binds only inside the bed.
  cp /etc/resolv.conf "$work/etc/resolv.conf"
  local pkgs downloads
  mapfile -t pkgs < <(packages_of "$suite")
  mapfile -t downloads < <(downloads_of "$suite")
  log "downloading ${#pkgs[@]} packages and ${#downloads[@]} to keep in the archive"
  chroot "$work" apt-get update -qq >>"$cache/.build-$key.log" 2>&1 || die "apt-get update failed in the image"
  downloaded() { echo "$(find "$work/var/cache/apt/archives" -maxdepth 1 -name '*.deb' | wc -l) packages downloaded"; }
  progress "downloading" downloaded "$cache/.build-$key.log" \
    chroot "$work" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --download-only "${pkgs[@]}" "${downloads[@]}" ||
    { tail -n 30 "$cache/.build-$key.log" >&2; die "download failed"; }
  log "download done at $((SECONDS - t0)) s; booting the image to install"

  local logf=$cache/.build-$key.console
  bed_cgroups=()
  trap 'bed_down' EXIT
  bed_boot "build-$$" "$work" "$logf" || die "the image did not boot"
  installed() { bed_exec "$bed_leader" dpkg-query -W -f '${db:Status-Abbrev}\n' | grep -c '^ii'; }
  local before
  before=$(installed)
  set_up() { echo "$(($(installed) - before)) of $(find "$work/var/cache/apt/archives" -maxdepth 1 -name '*.deb' | wc -l) packages set up"; }
  progress "installing" set_up "$cache/.build-$key.log" \
    bed_exec "$bed_leader" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-download \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "${pkgs[@]}" ||
    { tail -n 40 "$cache/.build-$key.log" >&2; die "install failed"; }
  log "install done at $((SECONDS - t0)) s"
  local keep=${#downloads[@]}
  bed_exec "$bed_leader" env KEEP_ARCHIVE="$keep" bash -s >>"$cache/.build-$key.log" 2>&1 <<'EOF' || die "image settings failed"
set -e
# Services start only when a test asks for them: the bed boots in about a second.
for u in $(systemctl list-unit-files --state=enabled --type=service,socket,timer --no-legend | awk '{print $1}'); do
  case $u in
    systemd-*|dbus*|getty*|console-getty*|cron.service|e2scrub*) ;;
    *) systemctl disable "$u" >/dev/null 2>&1 || true ;;
  esac
done
systemctl stop nginx apache2 php8.2-fpm mariadb postgresql pdns postfix dovecot rspamd proftpd fail2ban ssh redis-server postsrsd 2>/dev/null || true
# Listen addresses stay on loopback.
if [ -f /etc/postfix/main.cf ]; then postconf -e inet_interfaces=loopback-only; fi
if [ -f /etc/powerdns/pdns.conf ]; then
  sed -i 's/^#\? *local-address=.*/local-address=127.0.0.1/' /etc/powerdns/pdns.conf
  grep -q '^local-address=' /etc/powerdns/pdns.conf || echo 'local-address=127.0.0.1' >> /etc/powerdns/pdns.conf
fi
if [ -d /etc/ssh/sshd_config.d ]; then echo 'ListenAddress 127.0.0.1' > /etc/ssh/sshd_config.d/kelvra-bed.conf; fi
# needrestart stays installed for the suites that run it, but its apt hook
# goes: no other suite's apt run restarts services behind its back.
rm -f /etc/apt/apt.conf.d/99needrestart
if [ "$KEEP_ARCHIVE" = 0 ]; then apt-get clean; fi
# The bed is offline: apt can install only what the image holds, installed or
# waiting in its archive, so its indexes keep just those packages. Every apt
# run then reads a few hundred entries instead of Debian's sixty thousand, a
# twentieth of a second where it took one to two seconds of CPU (and the
# reconciles of every suite run apt). A package the image lacks is "Unable to
# locate" at once, as before it failed to fetch.
keep=$(mktemp)
{ dpkg-query -W -f '${Package}\n'; find /var/cache/apt/archives -maxdepth 1 -name '*.deb' -printf '%f\n' | sed 's/_.*//'; } |
  sort -u >"$keep"
for f in /var/lib/apt/lists/*_Packages; do
  [ -f "$f" ] || continue
  awk -v keep="$keep" 'BEGIN { while ((getline l < keep) > 0) k[l] = 1; RS = ""; ORS = "\n\n" }
    match($0, /^Package: [^\n]*/) { if (substr($0, 10, RLENGTH - 9) in k) print }' "$f" >"$f.kept"
  mv "$f.kept" "$f"
done
rm -f "$keep" /var/cache/apt/*.bin
apt-cache gencaches >/dev/null
# systemd runs every generator on each daemon-reload, and the suites reload
# hundreds of times. Masked are those with nothing to make in this container:
# disks, boot and kernel command lines (cryptsetup ... run); init scripts
# (sysv: every daemon here ships a unit of its own, and the one script
# without, hwclock.sh, is of a unit Debian masks); mounts (fstab: the image's
# fstab has no entries, and a suite that writes one reads it back itself);
# consoles (getty: a bed is entered through nsenter, never logged in to); and
# networks (netplan: it only renders /etc/netplan into files netplan apply and
# try render themselves before they reload, and wants networkd started at
# boot, where a bed starts it when a test asks). The daemons' own generators,
# whose units the suites start (postgresql@, postfix@), stay.
for g in systemd-cryptsetup systemd-veritysetup systemd-integritysetup systemd-gpt-auto systemd-hibernate-resume \
  systemd-debug systemd-system-update systemd-tpm2 systemd-rc-local systemd-run systemd-sysv systemd-fstab \
  systemd-getty netplan; do
  for n in "$g-generator" "$g"; do
    if [ -e "/lib/systemd/system-generators/$n" ] || [ -e "/usr/lib/systemd/system-generators/$n" ]; then
      mkdir -p /etc/systemd/system-generators
      ln -sf /dev/null "/etc/systemd/system-generators/$n"
    fi
  done
done
rm -f /etc/resolv.conf
: > /etc/machine-id
EOF
  bed_down
  trap - EXIT
  printf 'suite %s\nkey %s\nbuilt %s\nseconds %s\n' "$suite" "$key" "$(date -u +%FT%TZ)" "$((SECONDS - t0))" \
    >"$work/.kelvra-image"
  packages_of "$suite" >>"$work/.kelvra-image"
  mv "$work" "$root"
  # Branches with other package lists may still use older images: of the
  # others, the two used last stay, older ones go.
  local old
  ls -1dt "$cache/$suite"-*/.kelvra-image 2>/dev/null | tail -n +4 | while read -r old; do
    rm -rf "$(dirname "$old")"
  done
  log "image $key built in $((SECONDS - t0)) s ($(du -sh "$root" | cut -f1))"
  echo "$root"
}

# systemd-analyze verify of unit files (and drop-ins, FOO.service.d/x.conf)
# against an image, so the binaries that ExecStart names resolve there. The
# files are copied to the image's /run/systemd/system on a tmpfs of a private
# mount namespace: the image itself is never written. Complaints name the
# files as given.
cmd_verify() {
  local root=$1
  shift
  [[ -d $root/etc ]] || die "no image at $root"
  local f
  for f in "$@"; do [[ -f $f ]] || die "no unit file $f"; done
  unshare -m --propagation private bash -s "$root" "$@" <<'VERIFY'
set -uo pipefail
root=$1; shift
mount -t tmpfs -o mode=755 tmpfs "$root/run" && mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" || exit 1
dir=$root/run/systemd/system
mkdir -p "$dir"
units=() subst=()
for f in "$@"; do
  parent=$(basename "$(dirname "$f")")
  if [[ $parent == *.d ]]; then
    mkdir -p "$dir/$parent" && cp -- "$f" "$dir/$parent/"
    subst+=(-e "s|$dir/$parent/$(basename "$f")|$f|g")
  else
    cp -- "$f" "$dir/" && units+=("$(basename "$f")")
    subst+=(-e "s|$dir/$(basename "$f")|$f|g")
  fi
done
((${#units[@]})) || exit 0
systemd-analyze verify --man=no --root="$root" "${units[@]}" 2>&1 | sed "${subst[@]}"
exit "${PIPESTATUS[0]}"
VERIFY
}

cmd=${1:-}
shift || true
case $cmd in
  image) build_image "${1:-bookworm}" ;;
  up) [[ $# -ge 2 ]] || die "usage: testbed.sh up NAME ROOT [nspawn args]"; cmd_up "$@" ;;
  exec) leader=$1; shift; bed_exec "$leader" "$@" ;;
  verify) [[ $# -ge 1 ]] || die "usage: testbed.sh verify ROOT UNITFILE..."; cmd_verify "$@" ;;
  packages) packages_of "${1:-bookworm}" ;;
  key) image_key "${1:-bookworm}" ;;
  shell)
    root=$(build_image "${1:-bookworm}")
    coproc BED { cmd_up "shell-$$" "$root"; }
    read -r _ leader _ <&"${BED[0]}"
    bed_exec "$leader" bash -l || true
    exec {BED[1]}>&-
    wait "$BED_PID" || true
    ;;
  *) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
