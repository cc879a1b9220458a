#!/usr/bin/env bash
# The main job, run as root inside a bed of the daemon test bed (a real
# systemd on a private network; scripts/run.sh and the mainjob_bed suite boot
# it): kelvctl installed from its Debian package becomes a node, and the panel
# provisions it over the agent's HTTPS API with its client certificate, as it
# would in production. Every mutation is a task followed to its end; every
# step prints what it asked, what the node answered and what was checked.
#
#   main-job.sh DEB
#
# The panel (and the CA that enrols the node) lives in a network namespace of
# its own, 10.213.251.1, joined to the node (10.213.251.2) by a veth pair; a
# second namespace, 10.213.252.1, is an outside host the firewall keeps away
# from the agent. A step that cannot run here says which and why and the job
# goes on; a check that fails is reported as failed, never as done. The last
# lines are one verdict per step:
#   [ok] STEP (SECONDS s) TEXT  |  [not run] STEP: WHY  |  [FAILED] STEP: WHAT
# and the exit status is 1 when any step failed.
set -uo pipefail

deb=${1:?usage: main-job.sh DEB}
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
# A value out of a JSON document on standard input, by a dotted path.
jget() {
  php -r '$v = json_decode(stream_get_contents(STDIN), true);
    foreach (explode(".", $argv[1]) as $k) { if (!is_array($v) || !array_key_exists($k, $v)) exit(1); $v = $v[$k]; }
    echo is_scalar($v) ? $v : json_encode($v, JSON_UNESCAPED_SLASHES);' "$1"
}
# A JSON answer on one line, secrets hidden, a task record shown by its id
# and state, clipped for the screen.
brief() {
  php -r '$t = stream_get_contents(STDIN); $v = json_decode($t, true);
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
  php -r '$v = json_decode(stream_get_contents(STDIN), true); $t = $v["log"] ?? ($v["task"]["log"] ?? []);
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
  call "$method" "$path?wait=50s" "$data"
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
  bash "$(dirname "${BASH_SOURCE[0]}")/bed-packages.sh" || return 1
  # The node speaks postsrsd 2's socketmap; Debian 12 has postsrsd 1.10,
  # which serves TCP lookups instead. A stand-in answers on postsrsd 2's
  # socket, rewriting no address.
  local srs
  srs=$(/usr/bin/dpkg-query -W -f '${Version}' postsrsd 2>/dev/null)
  if [[ $srs == 1.* ]]; then
    cat >"$work/srs.php" <<'PHP'
<?php
// Every lookup answers NOTFOUND, one netstring request per connection as Postfix asks.
$path = $argv[1];
@unlink($path);
$srv = stream_socket_server("unix://$path", $errno, $errstr) or exit("$path: $errstr\n");
chmod($path, 0666);
while (true) {
  if (!($c = @stream_socket_accept($srv, -1))) continue;
  for ($in = ''; strpos($in, ',') === false && ($b = fread($c, 512)) !== false && $b !== '';) $in .= $b;
  fwrite($c, "9:NOTFOUND ,");
  fclose($c);
}
PHP
    systemd-run -q --unit=kb-srs --collect php "$work/srs.php" /var/spool/postfix/srs || return 1
    say "   postsrsd is $srs here: a stand-in serves postsrsd 2's socketmap (/var/spool/postfix/srs), rewriting nothing"
  fi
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
  if [[ -n ${have_site:-} ]]; then database; else notrun database "needs the site"; fi
  if [[ -n ${have_site:-} ]]; then zone; else notrun zone "needs the site"; fi
  if [[ -n ${have_site:-} ]]; then mailbox; else notrun mailbox "needs the site"; fi
  if [[ -n ${have_site:-} ]]; then certificate; else notrun certificate "needs the site"; fi
  firewall
  if [[ -n ${have_site:-} ]]; then suspension; else notrun suspend "needs the site"; fi
fi

step "what the main job did"
printf '%s\n' "${verdicts[@]}"
((failures == 0))
