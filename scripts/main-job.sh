#!/usr/bin/env bash
# The main job, run as root inside a bed of the daemon test bed (a real
# systemd on a private network; scripts/run.sh and the mainjob_bed suite boot
# it): kelvctl installed from its Debian package becomes a node, and the panel
# provisions it over the agent's HTTPS API with its client certificate, as it
# would in production. Every mutation is a task followed to its end; every
# step prints what it asked, what the node answered and what was checked.
#
#   main-job.sh DEB PANEL
#
# With MAINJOB_STEPS set (names of the verdicts below, e.g. "wordpress
# import"), only the set-up (the bed, the package, enrol, roles, the account
# and its site) and the steps named run: a step tried alone while it is
# being worked on.
#
# PANEL is the directory of what the panel's side needs and a bed cannot
# make (scripts/main-job-panel.sh makes it before the bed boots).
#
# The panel (and the CA that enrols the node, the backup server, the git
# server and the release repository on its side) lives in a network
# namespace of its own, 10.213.251.1, joined to the node (10.213.251.2) by a
# veth pair; a
# second namespace, 10.213.252.1, is an outside host the firewall keeps away
# from the agent. A step that cannot run here says which and why and the job
# goes on; a check that fails is reported as failed, never as done. The last
# lines are one verdict per step:
#   [ok] STEP (SECONDS s) TEXT  |  [not run] STEP: WHY  |  [FAILED] STEP: WHAT
# and the exit status is 1 when any step failed.
set -uo pipefail

deb=${1:?usage: main-job.sh DEB PANEL}
panel=${2:-}
[[ -z $panel ]] || panel=$(realpath "$panel")
node=web1.example.com
site=shop.example.com
acct=shop
panel_ip=10.213.251.1
node_ip=10.213.251.2
outside_ip=10.213.252.1
port=9443
work=/root/main-job
verdicts=()
failures=0

say() { printf '%s\n' "$*"; }
step() { printf '\n== %s\n' "$*"; }
now() { echo "$EPOCHREALTIME"; }
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }'; }
ok() { verdicts+=("[ok] $1 ($2 s) $3"); say "   -> ok: $3 ($2 s)"; }
notrun() { verdicts+=("[not run] $1: $2"); say "   -> not run: $2"; }
failed() { verdicts+=("[FAILED] $1: $2"); failures=$((failures + 1)); say "   -> FAILED: $2"; }
# PHP for the job's own small scripts below, which need nothing beyond its
# core (JSON, PCRE, files): php.ini applies as to any php run, but the
# extension modules of the CLI's conf.d are not loaded, which is most of what
# each of the job's many runs would cost.
jphp() { PHP_INI_SCAN_DIR= php "$@"; }
# A value out of a JSON document on standard input, by a dotted path.
jget() {
  jphp -r '$v = json_decode(stream_get_contents(STDIN), true);
    foreach (explode(".", $argv[1]) as $k) { if (!is_array($v) || !array_key_exists($k, $v)) exit(1); $v = $v[$k]; }
    echo is_scalar($v) ? $v : json_encode($v, JSON_UNESCAPED_SLASHES);' "$1"
}
# A JSON answer on one line, secrets hidden, a task record shown by its id
# and state, clipped for the screen.
brief() {
  jphp -r '$t = stream_get_contents(STDIN); $v = json_decode($t, true);
    if (!is_array($v) || $v === []) { $o = trim($t); } else {
      if (is_array($v["task"] ?? null)) $v["task"] = $v["task"]["id"] . " (" . $v["task"]["state"] . ")";
      array_walk_recursive($v, function (&$x, $k) { if (in_array($k, ["password", "token"], true) && $x !== "") $x = "<hidden>"; });
      $o = json_encode($v, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE); }
    echo strlen($o) > 400 ? substr($o, 0, 400) . " ..." : $o;'
}

# The warnings a task record (standard input; bare or as "task" of an answer)
# logged, one "   ! " line each; one already shown by an earlier call is
# counted, not repeated (every reconcile logs what this bed lacks again).
warnings() {
  touch "$work/warnings.seen"
  jphp -r '$v = json_decode(stream_get_contents(STDIN), true); $t = $v["log"] ?? ($v["task"]["log"] ?? []);
    $seen = file($argv[1], FILE_IGNORE_NEW_LINES); $again = 0;
    foreach ($t as $l) {
      if (($l["level"] ?? "") != "warning") continue;
      $w = trim($l["text"]); $key = md5(preg_replace("/[0-9]+/", "#", $w));
      if (in_array($key, $seen, true)) { $again++; continue; }
      $seen[] = $key; echo "   ! ", $w, "\n";
    }
    if ($again) echo "   ! (and ", $again, " warning(s) shown before)\n";
    file_put_contents($argv[1], implode("\n", $seen) . "\n");' "$work/warnings.seen"
}

# ----- the panel's side -------------------------------------------------------

panel_curl() {
  ip netns exec kbpanel curl -sS --max-time 120 --cacert "$work/panel/ca.crt" \
    --cert "$work/panel/panel.example.com.crt" --key "$work/panel/panel.example.com.key" \
    --resolve "$node:$port:$node_ip" "$@"
}

# call METHOD PATH [BODY]: one call of the panel; sets code and body.
call() {
  local method=$1 path=$2 data=${3:-}
  local args=(-X "$method" -o "$work/answer" -w '%{http_code}')
  [[ -n $data ]] && args+=(-H 'Content-Type: application/json' --data-binary "$data")
  say "   panel> $method $path${data:+ $(brief <<<"$data")}"
  code=$(panel_curl "${args[@]}" "https://$node:$port$path" 2>"$work/curl.err") || code=000
  body=$(cat "$work/answer" 2>/dev/null)
  [[ $code == 000 ]] && body=$(cat "$work/curl.err")
  say "   node < HTTP $code $(brief <<<"$body")"
}

# An operation the agent does not route answers the router's own 404.
unrouted() { [[ $code == 404 && $body == "404 page not found"* ]]; }

# mutate NAME METHOD PATH BODY: a mutation, followed as a task to its end.
# Succeeds when the task is done (result in $result); when the route is not
# there, or the task failed, the reason is in $why. The task's id is in $task.
mutate() {
  local name=$1 method=$2 path=$3 data=${4:-}
  result='' why='' task=''
  local sep='?'
  [[ $path == *'?'* ]] && sep='&'
  call "$method" "$path${sep}wait=50s" "$data"
  if unrouted; then
    why="$name is not on this node yet ($method $path is not routed)"
    return 1
  fi
  task=$(jget task.id <<<"$body" 2>/dev/null || jget task <<<"$body" 2>/dev/null || true)
  if [[ $code == 200 ]]; then
    result=$(jget result <<<"$body" 2>/dev/null || true)
    warnings <<<"$body"
    return 0
  fi
  if [[ $code != 202 || -z $task ]]; then
    why="$name answered HTTP $code: $(jget error.message <<<"$body" 2>/dev/null || brief <<<"$body")"
    return 1
  fi
  local state='' i
  for ((i = 0; i < 600; i++)); do
    panel_curl -o "$work/task" "https://$node:$port/v1/tasks/$task" 2>/dev/null
    state=$(jget state <"$work/task" 2>/dev/null || true)
    [[ $state == done || $state == failed || $state == cancelled ]] && break
    sleep 0.5
  done
  warnings <"$work/task"
  if [[ $state == done ]]; then
    result=$(jget result <"$work/task" 2>/dev/null || true)
    say "   task $task done: $(brief <<<"$result")"
    return 0
  fi
  say "   task $task ${state:-unfinished}: $(jget error <"$work/task" 2>/dev/null | brief)"
  why="task $task of $name ended ${state:-unfinished}: $(jget error.message <"$work/task" 2>/dev/null || echo 'no answer')"
  return 1
}

# provision STEP NAME METHOD PATH BODY: the mutation a step is timed on; t0
# (the caller's) is when it was asked. A failure is the step's.
provision() {
  local verdict=$1
  shift
  t0=$(now)
  mutate "$@" && return 0
  failed "$verdict" "$why"
  return 1
}

# ----- checks inside the node -------------------------------------------------

# get URL [curl args...]: the page as a visitor inside the bed fetches it;
# sets page and status.
get() {
  local url=$1
  shift
  status=$(curl -sS --max-time 20 -o "$work/page" -w '%{http_code}' "$@" "$url" 2>"$work/get.err") || status=000
  page=$(cat "$work/page" 2>/dev/null)
  [[ $status == 000 ]] && page=$(cat "$work/get.err")
  local shown
  shown=$(sed -n 's:.*<title>\(.*\)</title>.*:page titled "\1":p' <<<"$page" | head -n1)
  say "   curl $url -> HTTP $status: ${shown:-$(head -c 300 <<<"$page" | tr '\n' ' ')}"
}

# Waits (bounded) until the URL answers HTTP 200 with TEXT in the page.
answers() {
  local url=$1 text=$2 i
  shift 2
  for ((i = 0; i < 40; i++)); do
    status=$(curl -s --max-time 5 -o "$work/page" -w '%{http_code}' "$@" "$url" 2>/dev/null) || status=000
    [[ $status == 200 ]] && grep -q -- "$text" "$work/page" && break
    sleep 0.25
  done
  get "$url" "$@"
  [[ $status == 200 && $page == *"$text"* ]]
}

# ----- the steps ----------------------------------------------------------------

prepare() {
  step "the bed: the node's network, the panel's and an outsider's namespaces"
  rm -rf "$work" && mkdir -p "$work"
  hostname "$node"
  ip netns add kbpanel && ip netns add kboutside || return 1
  ip link add kb-node type veth peer name kb-panel netns kbpanel &&
    ip addr add "$node_ip/30" dev kb-node && ip link set kb-node up &&
    ip -n kbpanel addr add "$panel_ip/30" dev kb-panel && ip -n kbpanel link set kb-panel up &&
    ip -n kbpanel link set lo up || return 1
  ip link add kb-node2 type veth peer name kb-out netns kboutside &&
    ip addr add 10.213.252.2/30 dev kb-node2 && ip link set kb-node2 up &&
    ip -n kboutside addr add "$outside_ip/30" dev kb-out && ip -n kboutside link set kb-out up &&
    ip -n kboutside route add default via 10.213.252.2 || return 1
  printf '%s\t%s www.%s\n' "$node_ip" "$site" "$site" >>/etc/hosts
  say "   node $node $node_ip, panel and CA $panel_ip, outsider $outside_ip; $site points at the node"
  # The server runs sshd, and the provider logs in with a key, which lets the
  # node turn password logins off.
  mkdir -p -m 0700 /root/.ssh
  ssh-keygen -q -t ed25519 -N '' -C admin@provider -f "$work/admin_key" || return 1
  install -m 0600 "$work/admin_key.pub" /root/.ssh/authorized_keys
  systemctl start ssh.service || return 1
  say "   sshd $(systemctl is-active ssh.service); root logs in with the provider's key ($(ssh-keygen -lf "$work/admin_key.pub" | cut -d' ' -f2))"
  # The bed is offline: the node's package source, apt and dpkg-query as
  # scripts/bed-packages.sh sets them up (the bed tests share it).
  # WP-CLI is the WordPress tests' stand-in when the panel's side carries it.
  bash "$(dirname "${BASH_SOURCE[0]}")/bed-packages.sh" ${panel:+"$panel/wpcli"} || return 1
}

install_package() {
  step "apt-get install $(basename "$deb")"
  apt-get install -y -q "$deb" >"$work/apt.log" 2>&1 || { tail -n 20 "$work/apt.log"; return 1; }
  say "   $(dpkg-query -W -f '${Package} ${Version}' kelvra-agent) installed: $(command -v kelvctl), $(systemctl is-enabled kelvra-agent.service 2>&1) kelvra-agent.service"
  # The node's own settings before it joins: its address, the PHP its sites
  # default to, Debian's MariaDB series and the local package source (the bed
  # is offline), the bed's ACME CA (pebble, started later) and, since the
  # bed's fail2ban has no python3-systemd to read the journal with, none of
  # the watchers that read it (the ssh and mail ones); WP-CLI, a web node's
  # tool, from the stand-in beside the local packages.
  cat >/etc/kelvra/node.yaml <<EOF
hostname: $node
roles: []
webserver: nginx
ipv4: $node_ip
ips:
  - address: $node_ip
    type: shared
default_php: "82"
database:
  series: "10.11"
updates:
  repo:
    url: file:/srv/kb-repo
acme_email: ops@example.com
test_fleet: true
acme:
  profile: internal
  internal_directory: https://localhost:14000/dir
  hostname_cert: "off"
firewall:
  watch:
    disabled:
      - sshd
      - dovecot
      - postfix
      - postfix-sasl
      - rspamd
$(cat /srv/kb-repo/wp-cli.yaml)
EOF
}

enrol() {
  local t0
  t0=$(now)
  step "kelvctl ca init; kelvctl ca serve on $panel_ip:$port (the panel's network)"
  kelvctl ca init --cn "Kelvra Root" || return 1
  systemd-run -q --unit=kb-ca --collect ip netns exec kbpanel kelvctl ca serve --listen "$panel_ip:$port" \
    --host "$panel_ip" || return 1
  local i
  for ((i = 0; i < 100; i++)); do journalctl -u kb-ca -o cat | grep -q 'CA serving' && break; sleep 0.1; done
  journalctl -u kb-ca -o cat | tail -n 3
  step "kelvctl ca issue-client --cn panel.example.com --ou admin"
  kelvctl ca issue-client --cn panel.example.com --ou admin --out "$work/panel" || return 1
  step "the panel asks the CA for a join token: POST https://$panel_ip:$port/tokens"
  local token
  token=$(ip netns exec kbpanel curl -sS --max-time 10 --cacert "$work/panel/ca.crt" \
    --cert "$work/panel/panel.example.com.crt" --key "$work/panel/panel.example.com.key" \
    -X POST "https://$panel_ip:$port/tokens" -d '{"node":"web1","ttl_seconds":600}' | jget token) || return 1
  say "   token ${token%%.*}.<hidden>"
  step "kelvctl agent join $panel_ip --token-stdin --port $port"
  echo "$token" | kelvctl agent join "$panel_ip" --token-stdin --port "$port" || return 1
  openssl verify -CAfile /etc/kelvra/agent/ca.crt /etc/kelvra/agent/node.crt || return 1
  say "   kelvra-agent.service: $(systemctl is-active kelvra-agent.service), main PID $(systemctl show -p MainPID --value kelvra-agent.service)"
  step "the panel's first call: GET /v1/node/capabilities"
  for ((i = 0; i < 50; i++)); do
    panel_curl -o /dev/null "https://$node:$port/v1/node/capabilities" 2>/dev/null && break
    sleep 0.1
  done
  call GET /v1/node/capabilities
  [[ $code == 200 ]] || return 1
  ok enrol "$(since "$t0")" "node $node enrolled; kelvra-agent.service answers the panel over mTLS"
}

# role_add ROLE [OPTIONS]: installs one role as the panel does (OPTIONS: more
# JSON members of the call). What the install's programs printed is in the
# agent's journal, copied to $work/role.log when it fails.
role_add() {
  local role=$1 options=${2:+,$2} cursor
  : >"$work/role.log"
  cursor=$(journalctl -n0 --show-cursor | sed -n 's/^-- cursor: //p')
  mutate node.role.add POST /v1/node/roles "{\"role\":\"$role\"$options}" && return 0
  journalctl -u kelvra-agent.service -o cat --after-cursor="$cursor" >"$work/role.log" 2>/dev/null
  return 1
}

roles() {
  local t0 role installed=() missing
  t0=$(now)
  step "give the node its roles: POST /v1/node/roles for db, dns, mail, web"
  for role in db dns mail web; do
    local options=''
    [[ $role == dns ]] && options='"dns_mode":"primary"'
    if role_add "$role" "$options"; then
      installed+=("$role")
      continue
    fi
    missing=$(sed -n 's|^.*Failed to fetch .*/\([^/_]*\)_[^/ ]*  .*$|\1|p' "$work/role.log" | sort -u | paste -sd' ' -)
    if [[ -n $missing ]]; then
      notrun "role $role" "needs packages this offline bed's image does not hold: $missing"
    else
      failed "role $role" "$why"
    fi
  done
  if [[ " ${installed[*]} " == *" dns "* ]]; then
    # The nameservers the node's new zones name, as the panel sets them.
    mutate dns.nameserver.set PUT /v1/dns/nameservers '{"nameservers":"ns1.example.com ns2.example.com"}' ||
      failed roles "$why"
  fi
  call GET /v1/node/capabilities
  ((${#installed[@]})) || return 1
  ok roles "$(since "$t0")" "roles ${installed[*]} installed"
}

has_role() { grep -A8 '^roles:' /etc/kelvra/node.yaml | grep -qE "^ *- $1\$"; }

account() {
  local t0
  step "create a hosting account with limits: POST /v1/accounts"
  provision account account.add POST /v1/accounts \
    "{\"account\":\"$acct\",\"cpu_percent\":100,\"memory_mb\":512,\"disk_mb\":2048,\"php_workers\":4}" || return 1
  local secs
  secs=$(since "$t0")
  say "   getent passwd $acct: $(getent passwd "$acct")"
  [[ $(jget state <<<"$result") == active && $(jget memory_mb <<<"$result") == 512 ]] ||
    { failed account "the answer does not show an active account with 512 MB"; return 1; }
  id "$acct" >/dev/null 2>&1 || { failed account "no unix user $acct"; return 1; }
  ok account "$secs" "account $acct (cpu 100%, mem 512 MB, disk 2048 MB, 4 PHP workers), unix user $(id -u "$acct")"
}

docroot=/home/$acct/domains/$site/public_html

domain() {
  local t0
  step "add $site to $acct with PHP: POST /v1/domains, then the site through nginx and php-fpm"
  provision domain domain.add POST /v1/domains "{\"domain\":\"$site\",\"account\":\"$acct\",\"no_ssl\":true}" || return 1
  install -o "$acct" -g "$acct" -m 0644 /dev/stdin "$docroot/info.php" <<'PHP'
<?php
echo "PHP ", PHP_VERSION, " as unix user ", posix_getpwuid(posix_geteuid())['name'], " (", PHP_SAPI, ")\n";
PHP
  if ! answers "http://$site/info.php" "as unix user $acct"; then
    failed domain "http://$site/info.php did not answer PHP as $acct"
    return 1
  fi
  local secs
  secs=$(since "$t0")
  say "   served by $(curl -sI "http://$site/" | tr -d '\r' | sed -n 's/^Server: //Ip'), pool $(systemctl list-units --no-legend 'kelvra-php*' | awk '{print $1}' | paste -sd, -)"
  ok domain "$secs" "$site answers: $(head -n1 <<<"$page")"
}

database() {
  local t0
  step "create a database and its user: POST /v1/databases, then the site's PHP connects with the credentials"
  provision database db.add POST /v1/databases "{\"account\":\"$acct\",\"name\":\"app\"}" || return 1
  local secs dbname user pass host
  secs=$(since "$t0")
  dbname=$(jget database <<<"$result") user=$(jget user <<<"$result") pass=$(jget password <<<"$result")
  host=$(jget host <<<"$result")
  [[ -n $dbname && -n $user && -n $pass ]] || { failed database "the answer holds no credentials"; return 1; }
  # The credentials go where a customer's application keeps them: a file of
  # the account's own, readable by its PHP pool only.
  install -o "$acct" -g "$acct" -m 0600 /dev/stdin "$docroot/../db.ini" <<EOF
host = "${host:-localhost}"
name = "$dbname"
user = "$user"
password = "$pass"
EOF
  install -o "$acct" -g "$acct" -m 0644 /dev/stdin "$docroot/db.php" <<'PHP'
<?php
$c = parse_ini_file(__DIR__ . '/../db.ini');
$db = new mysqli($c['host'], $c['user'], $c['password'], $c['name']);
$db->query('CREATE TABLE IF NOT EXISTS visits (at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)');
$db->query('INSERT INTO visits () VALUES ()');
$n = $db->query('SELECT COUNT(*) FROM visits')->fetch_row()[0];
echo "connected to ", $db->server_info, " as ", $db->query('SELECT CURRENT_USER()')->fetch_row()[0],
  "; ", $c['name'], ".visits holds ", $n, " row(s)\n";
PHP
  if ! answers "http://$site/db.php" "connected to"; then
    failed database "the site's PHP did not connect with the returned credentials"
    return 1
  fi
  ok database "$secs" "database $dbname, user $user; db.php: $(head -n1 <<<"$page")"
}

zone() {
  local t0
  t0=$(now)
  step "the zone of $site, served by PowerDNS"
  if ! has_role dns; then
    notrun zone "the node has no dns role (see role dns)"
    return 1
  fi
  call GET "/v1/dns/zones/$site"
  if [[ $code != 200 ]]; then
    failed zone "the node holds no zone $site (HTTP $code)"
    return 1
  fi
  call GET "/v1/dns/zones/$site/records"
  unrouted && say "   (dns.record.list is not on this node yet; the zone's records are shown by dig)"
  local a mx
  a=$(dig +short +time=2 @127.0.0.1 "$site" A)
  mx=$(dig +short +time=2 @127.0.0.1 "$site" MX)
  say "   dig @127.0.0.1 $site A  -> ${a:-(nothing)}"
  say "   dig @127.0.0.1 $site MX -> ${mx:-(nothing)}"
  say "   dig @127.0.0.1 www.$site A -> $(dig +short +time=2 @127.0.0.1 "www.$site" A)"
  [[ $a == "$node_ip" ]] || { failed zone "PowerDNS answers ${a:-nothing} for $site A, not $node_ip"; return 1; }
  if has_role mail; then
    [[ -n $mx ]] || { failed zone "PowerDNS answers no MX for $site"; return 1; }
    ok zone "$(since "$t0")" "PowerDNS answers $site A $a and MX ${mx//$'\n'/, }"
  else
    ok zone "$(since "$t0")" "PowerDNS answers $site A $a; no MX, the node has no mail role (see role mail)"
  fi
}

# What Postfix and Dovecot logged last: what a failed delivery shows.
mail_log() {
  journalctl -q -n 8 -o cat -u postfix@-.service -u dovecot.service 2>/dev/null | sed 's/^/   | /'
}

mailbox() {
  local t0 address=info@$site
  step "add a mailbox, deliver to it over SMTP and read it back over IMAP"
  t0=$(now)
  if ! mutate mailbox.add POST /v1/mailboxes "{\"address\":\"$address\",\"quota_mb\":100}"; then
    if [[ $why == *"is not routed"* ]]; then
      notrun mailbox "$why"
    elif ! has_role mail; then
      notrun mailbox "the node has no mail role (see role mail): $why"
    else
      failed mailbox "$why"
    fi
    return 1
  fi
  local secs pass
  secs=$(since "$t0")
  pass=$(jget password <<<"$result")
  [[ -n $pass ]] || { failed mailbox "the answer holds no password"; return 1; }
  # A temporary refusal (4xx: the spam filter still starting after the
  # reconcile) is tried again, as a sending server would, for a bounded while.
  local i sent=''
  for ((i = 1; i <= 30; i++)); do
    swaks --server 127.0.0.1:25 --from "panel@example.com" --to "$address" --header "Subject: hello from the main job" \
      --body "delivered over SMTP on loopback" >"$work/swaks.log" 2>&1 && { sent=1; break; }
    grep -q '^<\*\* *4[0-9][0-9] ' "$work/swaks.log" || break
    say "   swaks: $(grep -m1 '^<\*\* *4' "$work/swaks.log") (try $i; trying again)"
    sleep 1
  done
  [[ -n $sent ]] || { tail -n 5 "$work/swaks.log"; mail_log; failed mailbox "SMTP delivery to $address was refused"; return 1; }
  say "   swaks: $(grep -m1 '<- *250 .*queued' "$work/swaks.log" || tail -n 1 "$work/swaks.log")"
  local msg=''
  for ((i = 0; i < 40; i++)); do
    msg=$(curl -sS --max-time 5 -u "$address:$pass" "imap://127.0.0.1/INBOX;UID=1" 2>/dev/null) && [[ -n $msg ]] && break
    sleep 0.25
  done
  say "   imap INBOX;UID=1: $(grep -m1 '^Subject:' <<<"$msg")"
  [[ $msg == *"delivered over SMTP on loopback"* ]] ||
    { mail_log; failed mailbox "the message did not arrive in INBOX over IMAP"; return 1; }
  ok mailbox "$secs" "mailbox $address; a message delivered over SMTP was read back over IMAP"
}

pebble() {
  # The bed's ACME CA: pebble with a listener certificate for localhost that
  # the node trusts, validating HTTP-01 on port 80. The public DNS it asks is
  # pebble-challtestsrv, which points every name at the node.
  local d=$work/pebble
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/ca.key" -out "$d/ca.pem" -days 7 \
    -subj "/CN=Bed ACME listener CA" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
    2>/dev/null || return 1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/srv.key" -out "$d/srv.csr" \
    -subj /CN=localhost 2>/dev/null || return 1
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$d/srv.ext"
  openssl x509 -req -in "$d/srv.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 7 -out "$d/srv.pem" \
    -extfile "$d/srv.ext" 2>/dev/null || return 1
  cp "$d/ca.pem" /usr/local/share/ca-certificates/kb-acme-listener.crt && update-ca-certificates >/dev/null 2>&1
  cat >"$d/pebble.json" <<EOF
{"pebble": {"listenAddress": "127.0.0.1:14000", "managementListenAddress": "127.0.0.1:15000",
 "certificate": "$d/srv.pem", "privateKey": "$d/srv.key", "httpPort": 80, "tlsPort": 443,
 "ocspResponderURL": "", "externalAccountBindingRequired": false}}
EOF
  systemd-run -q --unit=kb-challtestsrv --collect /usr/bin/pebble-challtestsrv -defaultIPv4 "$node_ip" \
    -defaultIPv6 "" -dns01 127.0.0.1:8053 -http01 "" -https01 "" -tlsalpn01 "" -management 127.0.0.1:8055 || return 1
  systemd-run -q --unit=kb-pebble --collect --setenv=PEBBLE_VA_NOSLEEP=1 --setenv=PEBBLE_WFE_NONCEREJECT=0 \
    /usr/bin/pebble -config "$d/pebble.json" -dnsserver 127.0.0.1:8053 || return 1
  local i
  for ((i = 0; i < 100; i++)); do
    curl -sf -o "$work/pebble-root.pem" https://localhost:15000/roots/0 && return 0
    sleep 0.1
  done
  journalctl -u kb-pebble -o cat | tail -n 5
  return 1
}

certificate() {
  local t0
  step "issue $site a certificate from pebble (HTTP-01 through nginx): POST /v1/ssl/$site/issue"
  if ! pebble; then
    failed certificate "pebble did not start in the bed"
    return 1
  fi
  say "   pebble serves ACME on https://localhost:14000/dir; its DNS (pebble-challtestsrv) points $site at $node_ip"
  provision certificate ssl.issue POST "/v1/ssl/$site/issue" "{}" || return 1
  local secs
  secs=$(since "$t0")
  say "   $(openssl x509 -in "/etc/kelvra/ssl/$site/fullchain.pem" -noout -subject -issuer -ext subjectAltName 2>&1 | tr '\n' ' ')"
  if ! answers "https://$site/info.php" "as unix user $acct" --cacert "$work/pebble-root.pem"; then
    failed certificate "https://$site/ did not verify against pebble's root alone"
    return 1
  fi
  ok certificate "$secs" "https://$site verified with pebble's root as the only trust anchor"
}

firewall() {
  local t0
  t0=$(now)
  step "the firewall the node applied: GET /v1/node/firewall and kelvctl firewall show"
  call GET /v1/node/firewall
  # The summary of `kelvctl firewall show`; the ruleset it prints after it is
  # the one loaded, checked below.
  kelvctl firewall show | sed '/^$/Q' | sed 's/^/   | /'
  local rules
  rules=$(nft list ruleset 2>&1)
  say "   nft: $(grep -m1 -E "$port" <<<"$rules" | sed 's/^[[:space:]]*//')"
  # TCP reachability of the agent's port: the panel is let through, an
  # outsider is not, though the outsider reaches the web server's port 80.
  local from_panel from_outside web_outside
  reach() { ip netns exec "$1" timeout 3 bash -c "exec 3<>/dev/tcp/$node_ip/$2" 2>/dev/null && echo open || echo closed; }
  from_panel=$(reach kbpanel "$port") from_outside=$(reach kboutside "$port") web_outside=$(reach kboutside 80)
  say "   port $port from the panel $panel_ip: $from_panel; from $outside_ip: $from_outside (port 80 from $outside_ip: $web_outside)"
  [[ $code == 200 ]] || { failed firewall "GET /v1/node/firewall answered HTTP $code"; return 1; }
  [[ $from_panel == open ]] || { failed firewall "the panel could not reach the agent's port"; return 1; }
  [[ $web_outside == open ]] || { failed firewall "the outside host reaches nothing of the node (port 80 closed)"; return 1; }
  [[ $from_outside == closed ]] || { failed firewall "an outside address reached the agent's port"; return 1; }
  ok firewall "$(since "$t0")" "nftables ruleset loaded; port $port open to $panel_ip only ($outside_ip reaches port 80, not $port)"
}

suspension() {
  local t0
  t0=$(now)
  step "suspend $acct: the site answers with the suspended page; then unsuspend"
  provision suspend account.suspend POST "/v1/accounts/$acct/suspend" '{"reason":"payment"}' || return 1
  get "http://$site/info.php"
  local suspended=$status
  [[ $suspended == 503 && $page != *"as unix user"* ]] || { failed suspend "the suspended site answered HTTP $suspended"; return 1; }
  mutate account.unsuspend POST "/v1/accounts/$acct/unsuspend" '{}' || { failed suspend "$why"; return 1; }
  if ! answers "http://$site/info.php" "as unix user $acct"; then
    failed suspend "the site did not come back after unsuspend"
    return 1
  fi
  ok suspend "$(since "$t0")" "suspended: HTTP 503 with the suspended page; unsuspended: the site answers again"
}

# ----- the rest of the system ---------------------------------------------------

# The panel's side that cannot be made in the bed (scripts/main-job-panel.sh
# makes it on the machine that boots the bed): restic's rest-server of the
# Debian 13 image, the API validator with the runtime it needs, the panel's
# program built on the generated client, and the fixtures of the update and
# import suites.
need_panel() {
  local f
  for f in "$@"; do
    [[ -e $panel/$f ]] || { failed "$verdict" "the panel's side has no $f (scripts/main-job-panel.sh makes it)"; return 1; }
  done
}

# The visits db.php has counted.
visits() { curl -s --max-time 10 "http://$site/db.php" | sed -n 's/.*visits holds \([0-9]*\) row.*/\1/p'; }

node_backup() {
  local t0 verdict=node-backup d=$work/backup-server
  t0=$(now)
  step "node backup: restic to the real rest-server on the panel's side ($panel_ip), a site file removed and restored from the snapshot"
  need_panel restic-rest-server || return 1
  # The backup server: rest-server append-only with private repositories,
  # TLS from a CA of the panel's own, one login for this node.
  mkdir -p "$d/repos"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/ca.key" -out "$d/ca.pem" -days 2 \
    -subj "/CN=Backup server CA" 2>/dev/null &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/server.key" -out "$d/server.csr" \
      -subj "/CN=$panel_ip" 2>/dev/null &&
    printf 'subjectAltName=IP:%s\n' "$panel_ip" >"$d/ext" &&
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
      -extfile "$d/ext" -out "$d/server.pem" 2>/dev/null || { failed $verdict "the backup server's TLS pair"; return 1; }
  local login pass repo_pass
  login=web1 pass=$(openssl rand -hex 16) repo_pass=$(openssl rand -hex 16)
  htpasswd -B -b -c "$d/htpasswd" "$login" "$pass" 2>/dev/null || { failed $verdict "htpasswd"; return 1; }
  systemd-run -q --unit=kb-rest-server --collect ip netns exec kbpanel "$panel/restic-rest-server" --path "$d/repos" \
    --listen "$panel_ip:8000" --append-only --private-repos --htpasswd-file "$d/htpasswd" --tls \
    --tls-cert "$d/server.pem" --tls-key "$d/server.key" || { failed $verdict "rest-server did not start"; return 1; }
  local i
  for ((i = 0; i < 100; i++)); do
    ip netns exec kbpanel curl -s -o /dev/null --cacert "$d/ca.pem" "https://$panel_ip:8000/" && break
    sleep 0.1
  done
  say "   $("$panel/restic-rest-server" --version 2>&1 | head -n1) serves https://$panel_ip:8000 (append-only, private repositories, TLS); login $login"
  t0=$(now)
  role_add backup || { failed $verdict "$why"; return 1; }
  mutate backup.configure PUT /v1/backup \
    "{\"target\":\"rest-append-only\",\"endpoint\":\"https://$panel_ip:8000\",\"repo\":\"$login\",\"ca_cert\":\"$d/ca.pem\"}" ||
    { failed $verdict "$why"; return 1; }
  mutate backup.credential PUT /v1/backup/credential \
    "{\"repo_password\":\"$repo_pass\",\"rest_user\":\"$login\",\"rest_password\":\"$pass\"}" ||
    { failed $verdict "$why"; return 1; }
  mutate backup.init POST /v1/backup/init '{}' || { failed $verdict "$why"; return 1; }
  mutate backup.node POST /v1/backup/node '{}' || { failed $verdict "$why"; return 1; }
  call GET '/v1/backup/snapshots?node=true&last=1'
  local snap
  snap=$(jphp -r '$v = json_decode(stream_get_contents(STDIN), true); $s = $v["snapshots"] ?? $v;
    if (is_array($s) && isset($s[0])) echo $s[0]["short_id"] ?? $s[0]["id"] ?? "";' <<<"$body")
  [[ -n $snap ]] || { failed $verdict "no node snapshot is listed"; return 1; }
  say "   the server holds $(find "$d/repos/$login/snapshots" -type f 2>/dev/null | wc -l) snapshot(s) of $login; newest $snap"
  # A file of the site lost, and put back from the snapshot.
  rm -f "$docroot/info.php"
  get "http://$site/info.php"
  [[ $status == 404 ]] || { failed $verdict "the removed info.php still answered HTTP $status"; return 1; }
  mutate backup.restore.node POST /v1/backup/restore \
    "{\"snapshot\":\"$snap\",\"path\":\"$docroot/info.php\",\"in_place\":true}" || { failed $verdict "$why"; return 1; }
  answers "http://$site/info.php" "as unix user $acct" ||
    { failed $verdict "info.php did not come back from snapshot $snap"; return 1; }
  say "   restored: $(stat -c '%U %a %s bytes' "$docroot/info.php") $docroot/info.php"
  local secs
  secs=$(since "$t0")
  # The doctor's probe of the target: does it refuse deletes?
  local ao
  ao=$(kelvctl doctor --json 2>/dev/null | jphp -r '$v = json_decode(stream_get_contents(STDIN), true);
    foreach ($v["checks"] ?? [] as $c) if ($c["id"] === "node.security.backup-immutable")
      { echo $c["ok"] ? "ok" : "not ok", ": ", $c["detail"]; break; }')
  say "   the doctor's append-only probe (backup immutability): ${ao:-(no row)}"
  [[ $ao == "ok: "*"refuses deletes"* ]] || { failed $verdict "the append-only probe did not find the server refusing deletes: ${ao:-no row}"; return 1; }
  ok $verdict "$secs" "snapshot $snap on rest-server at $panel_ip; info.php removed and restored from it; append-only probe: ${ao#*: }"
}

customer_backup() {
  local t0 verdict=customer-backup
  t0=$(now)
  step "customer backup: $acct backs itself up through the account socket, a file and the database are damaged, verified and restored"
  local as=(runuser -u "$acct" -- kelvctl)
  local before
  before=$(visits)
  say "   $acct> kelvctl userbackup create"
  "${as[@]}" userbackup create >"$work/ub.out" 2>&1 || { sed 's/^/   | /' "$work/ub.out"; failed $verdict "userbackup create failed"; return 1; }
  sed 's/^/   | /' "$work/ub.out"
  local id
  id=$(sed -n 's/^backup  *\([a-z0-9]*-[0-9TZ]*\).*/\1/p' "$work/ub.out" | head -n1)
  [[ -n $id ]] || { failed $verdict "the backup names no id"; return 1; }
  local tar=/home/$acct/backups/$id.tar
  # The damage: info.php overwritten, the database dropped.
  echo 'broken' >"$docroot/info.php"
  mysql --protocol=socket -e "DROP DATABASE ${acct}_app" || { failed $verdict "could not drop the database"; return 1; }
  say "   damaged: info.php overwritten, the database ${acct}_app dropped"
  # The administrator checks the account against the backup's manifest.
  call GET "/v1/backup/restore/verify?account=$acct&file=$tar"
  [[ $code == 200 && $(jget ok <<<"$body") != 1 && $(jget missing <<<"$body") -ge 1 ]] ||
    { failed $verdict "the verification did not see the damage (HTTP $code)"; return 1; }
  say "   the verification finds $(jget missing <<<"$body") item(s) of the backup missing: $(jphp -r '$v = json_decode(stream_get_contents(STDIN), true);
    foreach ($v["checks"] ?? [] as $c) if (!($c["found"] ?? true)) echo $c["kind"], " ", $c["name"], " ";' <<<"$body")"
  say "   $acct> kelvctl userbackup restore --id $id"
  "${as[@]}" userbackup restore --id "$id" >"$work/ubr.out" 2>&1 ||
    { sed 's/^/   | /' "$work/ubr.out"; failed $verdict "userbackup restore failed"; return 1; }
  sed 's/^/   | /' "$work/ubr.out" | head -n 20
  grep -q 'checksum verified' "$work/ubr.out" || { failed $verdict "the restore did not verify the backup's checksum"; return 1; }
  answers "http://$site/info.php" "as unix user $acct" || { failed $verdict "info.php is not whole again"; return 1; }
  local after
  after=$(visits)
  [[ -n $after && -n $before && $after -gt $before ]] ||
    { failed $verdict "the visits table is not back (before ${before:-?}, after ${after:-?})"; return 1; }
  call GET "/v1/backup/restore/verify?account=$acct&file=$tar"
  [[ $code == 200 && $(jget ok <<<"$body") == 1 ]] || { failed $verdict "the restored account does not verify"; return 1; }
  ok $verdict "$(since "$t0")" "backup $id through the account socket; damage found by the verification, restored, checksum verified, site and visits ($before rows then) whole again"
}

git_deploy() {
  local t0 verdict=git-deploy g=$work/git app=app.example.com
  t0=$(now)
  step "git deployment: a bare repository served over SSH on the panel's side, $app deployed from it, a second commit pushed and deployed"
  # The panel's git server: a user of its own and an sshd of its own in the
  # panel's network namespace, a bare repository with one commit.
  id kbgit >/dev/null 2>&1 || useradd --system --create-home --home-dir /srv/kb-git --shell /bin/sh --password '*' kbgit ||
    return 1
  mkdir -p "$g" && ssh-keygen -q -t ed25519 -N '' -f "$g/host_key" <<<y >/dev/null 2>&1
  cat >"$g/sshd_config" <<EOF
ListenAddress $panel_ip:22
HostKey $g/host_key
PidFile $g/sshd.pid
AuthorizedKeysFile /srv/kb-git/.ssh/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowUsers kbgit
EOF
  su -s /bin/sh kbgit -c 'rm -rf ~/site.git && git init -q --bare -b main ~/site.git' || return 1
  # The developer pushes as root into the git user's repository.
  printf '[safe]\n\tdirectory = /srv/kb-git/site.git\n' >"$g/.gitconfig"
  rm -rf "$g/work" && git init -q -b main "$g/work" &&
    git -C "$g/work" config user.email dev@example.com && git -C "$g/work" config user.name Developer || return 1
  commit() {
    printf '<!doctype html><title>%s</title><p>deployed commit %s</p>\n' "$1" "$1" >"$g/work/index.html"
    git -C "$g/work" add index.html && git -C "$g/work" commit -q -m "$1" &&
      HOME=$g git -C "$g/work" push -q /srv/kb-git/site.git main 2>&1
  }
  commit "first release" || { failed $verdict "the first commit"; return 1; }
  systemd-run -q --unit=kb-git-sshd --collect ip netns exec kbpanel /usr/sbin/sshd -D -f "$g/sshd_config" ||
    { failed $verdict "the panel's sshd did not start"; return 1; }
  say "   ssh://kbgit@$panel_ip/srv/kb-git/site.git holds $(git -C "$g/work" log --oneline | wc -l) commit(s)"
  printf '%s\t%s\n' "$node_ip" "$app" >>/etc/hosts
  provision $verdict domain.add POST /v1/domains "{\"domain\":\"$app\",\"account\":\"$acct\",\"no_ssl\":true,\"no_mail\":true}" ||
    return 1
  # The account's deploy key, let in by the git server.
  mutate git.key.add POST "/v1/accounts/$acct/git/keys" '{"label":"deploy"}' || { failed $verdict "$why"; return 1; }
  local pub
  pub=$(jphp -r '$v = json_decode($argv[1], true); echo $v["key"]["public"] ?? $v["public"] ?? "";' "$result")
  [[ $pub == ssh-* ]] || { failed $verdict "git.key.add returned no public key"; return 1; }
  install -d -o kbgit -g kbgit -m 0700 /srv/kb-git/.ssh && install -o kbgit -g kbgit -m 0600 /dev/stdin \
    /srv/kb-git/.ssh/authorized_keys <<<"$pub"
  mutate git.clone POST "/v1/accounts/$acct/git" \
    "{\"name\":\"site\",\"remote\":\"ssh://kbgit@$panel_ip/srv/kb-git/site.git\",\"key\":\"deploy\"}" ||
    { failed $verdict "$why"; return 1; }
  mutate git.deploy.configure POST "/v1/accounts/$acct/git/site/deploy/configure" \
    "{\"root\":\"domains/$app/app\",\"keep\":3}" || { failed $verdict "$why"; return 1; }
  mutate git.deploy POST "/v1/accounts/$acct/git/site/deploy" '{}' || { failed $verdict "$why"; return 1; }
  mutate domain.docroot.set POST "/v1/domains/$app/docroot" "{\"path\":\"domains/$app/app/current\",\"confirm\":true}" ||
    { failed $verdict "$why"; return 1; }
  answers "http://$app/" "deployed commit first release" || { failed $verdict "$app does not show the first release"; return 1; }
  commit "second release" || { failed $verdict "the second commit"; return 1; }
  local head
  head=$(git -C "$g/work" rev-parse --short HEAD)
  say "   pushed $head (second release)"
  mutate git.deploy POST "/v1/accounts/$acct/git/site/deploy" '{}' || { failed $verdict "$why"; return 1; }
  answers "http://$app/" "deployed commit second release" || { failed $verdict "$app does not show the second release"; return 1; }
  say "   releases: $(ls "/home/$acct/domains/$app/app/releases" | paste -sd' ' -); current -> $(readlink "/home/$acct/domains/$app/app/current")"
  ok $verdict "$(since "$t0")" "$app deployed from ssh://kbgit@$panel_ip over its deploy key; commit $head pushed and deployed, the page shows it"
}

files() {
  local t0 verdict=files rel=domains/$site/public_html
  t0=$(now)
  step "files: an upload through the agent's transfer stream, a listing, an archive extracted, a file to the wastebasket and back"
  mkdir -p "$work/upload/docs" && printf 'uploaded through the transfer stream\n' >"$work/upload/docs/readme.txt" &&
    printf '<?php echo "extracted and served\\n";\n' >"$work/upload/docs/hello.php" &&
    tar -czf "$work/docs.tar.gz" -C "$work/upload" docs || return 1
  say "   panel> POST /v1/files/$acct/upload?path=$rel/docs.tar.gz ($(stat -c %s "$work/docs.tar.gz") bytes)"
  code=$(panel_curl -o "$work/answer" -w '%{http_code}' -X POST --data-binary @"$work/docs.tar.gz" \
    "https://$node:$port/v1/files/$acct/upload?path=$rel/docs.tar.gz" 2>"$work/curl.err") || code=000
  body=$(cat "$work/answer" 2>/dev/null)
  say "   node < HTTP $code $(brief <<<"$body")"
  [[ $code == 200 && $(jget complete <<<"$body") == 1 ]] || { failed $verdict "the upload answered HTTP $code"; return 1; }
  cmp -s "$work/docs.tar.gz" "/home/$acct/$rel/docs.tar.gz" || { failed $verdict "the uploaded file differs"; return 1; }
  mutate files.extract POST "/v1/files/$acct/extract" "{\"path\":\"$rel/docs.tar.gz\"}" || { failed $verdict "$why"; return 1; }
  call GET "/v1/files/$acct?path=$rel/docs"
  local names
  names=$(jphp -r '$v = json_decode(stream_get_contents(STDIN), true); foreach ($v["entries"] ?? [] as $e) echo $e["name"], " ";' <<<"$body")
  say "   listing of $rel/docs: $names"
  [[ $names == *hello.php* && $names == *readme.txt* ]] || { failed $verdict "the listing lacks the extracted files"; return 1; }
  answers "http://$site/docs/hello.php" "extracted and served" || { failed $verdict "the extracted PHP is not served"; return 1; }
  mutate files.remove DELETE "/v1/files/$acct/entries?path=$rel/docs/readme.txt" || { failed $verdict "$why"; return 1; }
  [[ ! -e /home/$acct/$rel/docs/readme.txt ]] || { failed $verdict "readme.txt is still in place"; return 1; }
  call GET "/v1/files/$acct/trash"
  local tid
  tid=$(jget trash_id <<<"$result")
  jphp -r '$v = json_decode(stream_get_contents(STDIN), true);
    foreach ($v["items"] ?? [] as $e) if ($e["id"] === $argv[1] && $e["from"] === $argv[2]) exit(0); exit(1);' \
    "$tid" "$rel/docs/readme.txt" <<<"$body" || { failed $verdict "the wastebasket does not hold readme.txt"; return 1; }
  mutate files.trash.restore POST "/v1/files/$acct/trash/restore" "{\"id\":\"$tid\"}" || { failed $verdict "$why"; return 1; }
  answers "http://$site/docs/readme.txt" "uploaded through the transfer stream" ||
    { failed $verdict "readme.txt did not come back from the wastebasket"; return 1; }
  ok $verdict "$(since "$t0")" "docs.tar.gz uploaded through the stream, extracted and listed; readme.txt to the wastebasket ($tid) and back"
}

logs_stats() {
  local t0 verdict=logs-stats
  t0=$(now)
  step "logs and statistics: the site's access log followed through the log stream, the statistics pass, the metrics endpoint"
  say "   panel> GET /v1/logs/follow?source=web-access&domain=$site (the log stream, followed while pages are fetched)"
  : >"$work/follow.out"
  panel_curl -N --max-time 60 -o "$work/follow.out" \
    "https://$node:$port/v1/logs/follow?source=web-access&domain=$site&lines=0" 2>"$work/follow.err" &
  local follower=$! i
  # The follower is the background shell of panel_curl; its curl (which ip
  # netns exec became) is what holds the stream, so that is what is stopped:
  # a curl left behind keeps following for its whole minute, and the agent's
  # restart by the update below waits for the stream to end.
  unfollow() { kill $(pgrep -P "$follower") "$follower" 2>/dev/null; wait "$follower" 2>/dev/null; }
  for ((i = 0; i < 100; i++)); do grep -aq '"ready":true' "$work/follow.out" && break; sleep 0.1; done
  grep -aq '"ready":true' "$work/follow.out" || { unfollow; failed $verdict "the log stream sent no ready frame: $(head -c 300 "$work/follow.out" "$work/follow.err")"; return 1; }
  local n
  for n in 1 2 3 4 5; do curl -s -o /dev/null -A "main-job/$n" "http://$site/info.php?visit=$n"; done
  curl -s -o /dev/null -A main-job "http://$site/no-such-page"
  for ((i = 0; i < 100; i++)); do grep -aq 'visit=5' "$work/follow.out" && break; sleep 0.1; done
  unfollow
  local seen
  seen=$(grep -ao 'info.php?visit=[0-9]' "$work/follow.out" | sort -u | wc -l)
  grep -ao '{[^{}]*visit=5[^{}]*}' "$work/follow.out" | head -n1 | sed 's/^/   stream| /'
  ((seen == 5)) || { failed $verdict "the log stream showed $seen of the 5 fetches"; return 1; }
  say "   the stream showed the 5 fetches as they were made"
  mutate stats.collect POST /v1/stats/collect '{}' || { failed $verdict "$why"; return 1; }
  call GET "/v1/stats/web?domain=$site&resolution=day"
  local hits
  hits=$(jphp -r '$v = json_decode(stream_get_contents(STDIN), true); $n = 0;
    array_walk_recursive($v, function ($x, $k) use (&$n) { if ($k === "hits" || $k === "requests") $n += (int)$x; }); echo $n;' <<<"$body")
  say "   statistics of $site: $hits request(s) counted"
  ((hits >= 6)) || { failed $verdict "the statistics count ${hits:-no} requests for $site"; return 1; }
  code=$(panel_curl -o "$work/metrics" -w '%{http_code}' "https://$node:$port/metrics" 2>/dev/null) || code=000
  say "   panel> GET /metrics -> HTTP $code, $(grep -c '^# TYPE' "$work/metrics" 2>/dev/null) metric families"
  grep -E '^kelvra_(build_info|up|tasks|accounts)' "$work/metrics" | head -n 4 | sed 's/^/   metrics| /'
  [[ $code == 200 ]] && grep -q '^# TYPE ' "$work/metrics" || { failed $verdict "/metrics answered HTTP $code without Prometheus text"; return 1; }
  ok $verdict "$(since "$t0")" "5 fetches seen live on the log stream; statistics count $hits requests for $site; /metrics: $(grep -c '^# TYPE' "$work/metrics") families"
}

doctor() {
  local t0 verdict=doctor
  t0=$(now)
  step "kelvctl doctor: the node's rows and verdicts"
  kelvctl doctor >"$work/doctor.out" 2>&1
  local rc=$?
  sed 's/^/   | /' "$work/doctor.out"
  # The same checks as the panel reads them.
  call GET /v1/node/doctor
  [[ $code == 200 ]] || { failed $verdict "GET /v1/node/doctor answered HTTP $code"; return 1; }
  local tally
  tally=$(jphp -r '$v = json_decode(stream_get_contents(STDIN), true); $c = $v["checks"] ?? [];
    $ok = count(array_filter($c, fn ($x) => $x["ok"] ?? false));
    $bad = array_map(fn ($x) => $x["name"] . " (" . $x["detail"] . ")", array_filter($c, fn ($x) => !($x["ok"] ?? false)));
    printf("%d rows, %d ok%s", count($c), $ok, $bad ? "; not ok: " . implode(", ", $bad) : "");' <<<"$body")
  local rows
  rows=$(grep -cE '^\[.*(ok|warn|FAIL).*\] ' "$work/doctor.out")
  [[ $tally == "$rows rows"* ]] || { failed $verdict "kelvctl doctor printed $rows rows, the API $tally"; return 1; }
  ok $verdict "$(since "$t0")" "kelvctl doctor (exit $rc): $tally"
}

import_da() {
  local t0 verdict=import user=dana domain=dana.example tar=$panel/user.admin.dana.tar
  t0=$(now)
  step "import: a DirectAdmin user backup (the import suites' fixture) uploaded by the panel and imported into a new account"
  need_panel user.admin.dana.tar mail-password || return 1
  printf '%s\t%s www.%s\n' "$node_ip" "$domain" "$domain" >>/etc/hosts
  say "   panel> POST /v1/import/uploads?name=user.admin.$user.tar ($(stat -c %s "$tar") bytes, through the upload stream)"
  code=$(panel_curl -o "$work/answer" -w '%{http_code}' -X POST --data-binary @"$tar" \
    "https://$node:$port/v1/import/uploads?name=user.admin.$user.tar" 2>"$work/curl.err") || code=000
  body=$(cat "$work/answer" 2>/dev/null)
  say "   node < HTTP $code $(brief <<<"$body")"
  local upload
  upload=$(jget id <<<"$body" 2>/dev/null)
  [[ $code == 200 && -n $upload ]] || { failed $verdict "the upload answered HTTP $code"; return 1; }
  provision $verdict import.directadmin POST /v1/import/directadmin "{\"upload\":\"$upload\"}" || return 1
  local secs
  secs=$(since "$t0")
  jphp -r '$v = json_decode($argv[1], true);
    foreach ($v["checks"] ?? [] as $c) printf("   check %-9s %-28s %s %s\n", $c["resource"] ?? "", $c["name"] ?? "", $c["status"] ?? "", $c["detail"] ?? "");' "$result"
  [[ $(jget ok <<<"$result") == 1 ]] || { failed $verdict "the import's own verification is not ok"; return 1; }
  id "$user" >/dev/null 2>&1 || { failed $verdict "no unix user $user"; return 1; }
  answers "http://$domain/" "<h1>da</h1>" || { failed $verdict "$domain does not serve the imported site"; return 1; }
  local dbs
  dbs=$(mysql --protocol=socket -N -e "SELECT table_schema FROM information_schema.tables WHERE table_schema LIKE '${user}\\_%' AND table_name = 't'")
  say "   databases of $user holding the dump's table t: ${dbs:-none}"
  [[ -n $dbs ]] || { failed $verdict "the imported database is not there"; return 1; }
  local msg
  msg=$(curl -sS --max-time 10 -u "info@$domain:$(cat "$panel/mail-password")" "imap://127.0.0.1/INBOX;UID=1" 2>&1)
  say "   imap info@$domain INBOX;UID=1: $(grep -m1 '^Subject:' <<<"$msg" || head -c 200 <<<"$msg")"
  [[ $msg == *"hello"* ]] || { failed $verdict "the imported mailbox does not answer over IMAP with its message"; return 1; }
  ok $verdict "$secs" "account $user from a DirectAdmin backup: $domain serves, database ${dbs//$'\n'/, } holds the dump, info@$domain logs in over IMAP and holds its mail"
}

api_description() {
  local t0 verdict=api
  t0=$(now)
  step "the API description: the node's OpenAPI document, the validator, one call through the generated client"
  need_panel node/validate-api panel-client || return 1
  say "   kelvctl agent spec --write --dir $work/api"
  kelvctl agent spec --write --dir "$work/api" | sed 's/^/   | /'
  [[ -s $work/api/openapi.yaml ]] || { failed $verdict "kelvctl agent spec wrote no document"; return 1; }
  say "   $(grep -c 'operationId:' "$work/api/openapi.yaml") operations; $(sed -n 's/^openapi: *//p' "$work/api/openapi.yaml" | head -n1 | sed 's/^/OpenAPI /')"
  "$panel/node/validate-api" "$work/api/openapi.yaml" >"$work/validate.out" 2>&1
  sed 's/^/   validate-api| /' "$work/validate.out" | head -n 5
  grep -q '"valid": true' "$work/validate.out" || { failed $verdict "the validator does not accept the document"; return 1; }
  say "   panel> panel-client domain.list (the generated client over mTLS)"
  ip netns exec kbpanel "$panel/panel-client" -node "https://$node:$port" -connect "$node_ip:$port" \
    -ca "$work/panel/ca.crt" -cert "$work/panel/panel.example.com.crt" -key "$work/panel/panel.example.com.key" \
    >"$work/client.out" 2>&1
  local rc=$?
  sed 's/^/   panel-client| /' "$work/client.out"
  ((rc == 0)) && grep -q "^$site account=$acct" "$work/client.out" ||
    { failed $verdict "the generated client's domain.list did not list $site"; return 1; }
  ok $verdict "$(since "$t0")" "openapi.yaml ($(grep -c 'operationId:' "$work/api/openapi.yaml") operations) valid by @seriousme/openapi-schema-validator; domain.list through the generated Go client lists $site"
}

# The product repository of the panel's side (the update suites' signed
# release repository, which is the application mirror too) served over HTTP
# from the panel's network (the signatures are the trust, not the
# transport), and the node pointed at it: its product packages and its
# application catalogue checked against the repository's root key, apt's
# index against the archive key. Once; a failure is $verdict's.
panel_repo() {
  local repo=$panel/update-repo i
  systemctl is-active -q kb-update-repo.service && return 0
  systemd-run -q --unit=kb-update-repo --collect ip netns exec kbpanel php -S "$panel_ip:8081" -t "$repo" ||
    { failed $verdict "the repository's web server did not start"; return 1; }
  for ((i = 0; i < 100; i++)); do curl -sf -o /dev/null "http://$panel_ip:8081/dists/stable/Release" && break; sleep 0.1; done
  install -m 0644 "$panel/update-keyring.gpg" /usr/share/keyrings/kelvra-archive-keyring.gpg
  jphp -r '$f = "/etc/kelvra/node.yaml"; $t = file_get_contents($f);
    $t = preg_replace("|^( +)repo:\n( +)url: [^\n]*\n|m", "\$1repo:\n\$2url: " . $argv[1] . "\n\$2trust_roots:\n\$2  - \"" . $argv[2] . "\"\n", $t, 1, $n);
    if ($n != 1) exit(1); file_put_contents($f, $t);' "http://$panel_ip:8081" "$(cat "$panel/update-root.key")" ||
    { failed $verdict "node.yaml has no updates.repo to point at the repository"; return 1; }
  # apt refreshes the product channel's own source only: the bed has no
  # mirror of Debian or of the node's other sources.
  cat >/usr/local/sbin/apt-get <<'WRAPPER'
#!/bin/bash
# The bed is offline: apt works from what the image holds, and its update
# reads the product channel's source (kelvra.sources) alone.
args=()
for a in "$@"; do
  case $a in
    update)
      [[ -e /etc/apt/sources.list.d/kelvra.sources ]] || exit 0
      exec /usr/bin/apt-get update -qq -o Dir::Etc::sourcelist=sources.list.d/kelvra.sources \
        -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0 ;;
    --reinstall) ;;
    *) args+=("$a") ;;
  esac
done
exec /usr/bin/apt-get "${args[@]}"
WRAPPER
}

wordpress() {
  local t0 verdict=wordpress blog=blog.example.com title="Kelvra Blog"
  local root=/home/$acct/domains/blog.example.com/public_html
  t0=$(now)
  step "WordPress: wp install for $blog of $acct through the application engine, from the signed catalogue on the panel's side; HTTPS, its card, a restore point rolled back"
  need_panel update-repo/apps/stable/catalog-1.json update-root.key update-keyring.gpg || return 1
  panel_repo || return 1
  mutate app.mirror.sync POST /v1/apps/mirror/sync '{}' || { failed $verdict "$why"; return 1; }
  say "   the node's catalogue: $(jphp -r '$v = json_decode(file_get_contents("/var/lib/kelvra/apps/catalog-1.json"), true);
    foreach ($v["apps"] ?? [] as $k => $a) echo $k, " ", $a["versions"][0]["version"] ?? "?", " (", $a["versions"][0]["file"] ?? "", ") ";' 2>&1)"
  printf '%s\t%s www.%s\n' "$node_ip" "$blog" "$blog" >>/etc/hosts
  provision $verdict domain.add POST /v1/domains "{\"domain\":\"$blog\",\"account\":\"$acct\",\"no_ssl\":true,\"no_mail\":true}" ||
    return 1
  systemctl is-active -q kb-pebble.service || pebble || { failed $verdict "pebble did not start in the bed"; return 1; }
  mutate ssl.issue POST "/v1/ssl/$blog/issue" '{}' || { failed $verdict "$why"; return 1; }
  mutate wp.install POST /v1/wordpress \
    "{\"domain\":\"$blog\",\"title\":\"$title\",\"admin_email\":\"owner@$blog\"}" || { failed $verdict "$why"; return 1; }
  local version db
  version=$(jget version <<<"$result") db=$(jget database <<<"$result")
  [[ -n $version && -n $db ]] || { failed $verdict "wp install named no version or database"; return 1; }
  say "   WordPress $version in $root, administrator $(jget admin_user <<<"$result"), database $(jget database <<<"$result"), PHP $(jget php <<<"$result")"
  # The login page over HTTPS, trusting pebble's root alone.
  local cert=(--cacert "$work/pebble-root.pem")
  answers "https://$blog/wp-login.php" 'id="user_login"' "${cert[@]}" ||
    { failed $verdict "https://$blog/wp-login.php does not show WordPress's login form"; return 1; }
  [[ $page == *"&lsaquo; $title"* ]] || { failed $verdict "the login page does not name the site $title"; return 1; }
  call GET "/v1/wordpress?account=$acct"
  jphp -r '$v = json_decode(stream_get_contents(STDIN), true);
    foreach ($v as $s) if ($s["domain"] === $argv[1] && $s["version"] === $argv[2]) exit(0); exit(1);' \
    "$blog" "$version" <<<"$body" || { failed $verdict "wp list does not show $blog on WordPress $version"; return 1; }
  mutate wp.inspect POST /v1/wordpress/inspect "{\"site\":\"$blog\"}" || { failed $verdict "$why"; return 1; }
  call GET "/v1/wordpress/sites?account=$acct"
  local card
  card=$(jphp -r '$v = json_decode(stream_get_contents(STDIN), true);
    foreach ($v as $s) if ($s["domain"] === $argv[1] && isset($s["card"])) { $c = $s["card"];
      printf("core %s, PHP %s, TLS %s, %d plugin(s), %d theme(s)", $c["core_version"] ?? "?", $c["php"] ?? "?",
        !empty($c["ssl"]) ? "yes" : "no", count($c["plugins"] ?? []), count($c["themes"] ?? [])); exit(0); } exit(1);' \
    "$blog" <<<"$body") || { failed $verdict "the site list shows no card for $blog"; return 1; }
  say "   the card of $blog: $card"
  [[ $card == "core $version,"* ]] || { failed $verdict "the card of $blog does not show WordPress $version"; return 1; }
  # A restore point, the site changed in its database and files, rolled back.
  mutate wp.snapshot.create POST /v1/wordpress/snapshots "{\"site\":\"$blog\",\"note\":\"before the main job's change\"}" ||
    { failed $verdict "$why"; return 1; }
  local point
  point=$(jget id <<<"$result")
  [[ -n $point ]] || { failed $verdict "the restore point has no id"; return 1; }
  say "   restore point $point: $(jget files <<<"$result") files, $(jget bytes <<<"$result") bytes, database $(jget database <<<"$result")"
  mysql --protocol=socket -e "UPDATE \`$db\`.wp_options SET option_value = 'Defaced' WHERE option_name = 'blogname'" ||
    { failed $verdict "could not change the site's title in its database"; return 1; }
  rm -f "$root/readme.html"
  answers "https://$blog/wp-login.php" "&lsaquo; Defaced" "${cert[@]}" || { failed $verdict "the changed title is not shown"; return 1; }
  say "   changed: the title is Defaced, readme.html removed"
  mutate wp.snapshot.restore POST /v1/wordpress/snapshots/restore "{\"snapshot\":\"$point\",\"site\":\"$blog\"}" ||
    { failed $verdict "$why"; return 1; }
  answers "https://$blog/wp-login.php" "&lsaquo; $title" "${cert[@]}" ||
    { failed $verdict "the title did not come back with restore point $point"; return 1; }
  answers "https://$blog/readme.html" "WordPress" "${cert[@]}" ||
    { failed $verdict "readme.html did not come back with restore point $point"; return 1; }
  ok $verdict "$(since "$t0")" "WordPress $version on https://$blog from the signed catalogue; login page over HTTPS; wp list and its card ($card); restore point $point rolled back the title and readme.html"
}

signed_update() {
  local t0 verdict=update repo=$panel/update-repo
  t0=$(now)
  step "signed update: the update suites' signed repository on the panel's side serves a newer kelvctl; kelvctl update verifies and installs it"
  need_panel update-repo update-root.key update-keyring.gpg update-version || return 1
  local next
  next=$(cat "$panel/update-version")
  panel_repo || return 1
  say "   http://$panel_ip:8081: $(sed -n 's/^Package: //p' "$repo/dists/stable/main/binary-amd64/Packages" | paste -sd' ' -) $next, its InRelease clear-signed, its manifest and latest statement minisigned"
  call GET /v1/versions
  local before
  before=$(jget kelvctl <<<"$body")
  say "   the agent runs kelvctl ${before:-?}; dpkg has $(dpkg-query -W -f '${Package} ${Version}' kelvra-agent 2>/dev/null)"
  say "   kelvctl update --now"
  kelvctl update --now >"$work/update.out" 2>&1
  local rc=$?
  grep -v '^(Reading database' "$work/update.out" | sed 's/^/   | /' 
  ((rc == 0)) || { failed $verdict "kelvctl update failed: $(tail -n1 "$work/update.out")"; return 1; }
  grep -q 'verified the signed manifest' "$work/update.out" && grep -q 'SHA-512 matches the signed manifest' "$work/update.out" ||
    { failed $verdict "the update did not show the signature and digest checks"; return 1; }
  local after=''
  for ((i = 0; i < 100; i++)); do
    panel_curl -o "$work/versions" "https://$node:$port/v1/versions" 2>/dev/null &&
      after=$(jget kelvctl <"$work/versions" 2>/dev/null) && [[ $after == "$next" ]] && break
    sleep 0.2
  done
  call GET /v1/versions
  [[ $after == "$next" ]] || { failed $verdict "the agent answers kelvctl ${after:-nothing}, not $next"; return 1; }
  ok $verdict "$(since "$t0")" "kelvctl $before -> $next from the signed repository at $panel_ip (manifest signature and SHA-512 verified); the agent answers $next"
}

# ----- the job ------------------------------------------------------------------

if ! prepare; then
  failed bed "the bed's network or the stand-in packages could not be set up"
elif ! install_package; then
  failed package "apt-get install of $deb failed"
elif ! enrol; then
  failed enrol "the node did not join, or its agent does not answer the panel"
else
  roles
  account && have_account=1
  if [[ -n ${have_account:-} ]]; then domain && have_site=1; else notrun domain "needs the account"; fi
  # FUNCTION:VERDICT, in order; "site" when the step needs the site.
  for s in database:database:site zone:zone:site mailbox:mailbox:site certificate:certificate:site firewall:firewall \
    suspension:suspend:site node_backup:node-backup:site customer_backup:customer-backup:site \
    git_deploy:git-deploy:site files:files:site logs_stats:logs-stats:site doctor:doctor signed_update:update \
    wordpress:wordpress:site import_da:import api_description:api:site; do
    IFS=: read -r fn name needs <<<"$s"
    [[ -z ${MAINJOB_STEPS:-} || " $MAINJOB_STEPS " == *" $name "* ]] || continue
    if [[ -n $needs && -z ${have_site:-} ]]; then notrun "$name" "needs the site"; else "$fn"; fi
  done
fi

step "what the main job did"
printf '%s\n' "${verdicts[@]}"
((failures == 0))
