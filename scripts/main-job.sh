#!/usr/bin/env bash
# The main job, run inside private mount and host-name namespaces by
# scripts/run.sh: a CA, a node enrolled with a join token, the agent serving
# its API, and calls made with the panel's client certificate (a read, and a
# mutation followed as a task). /etc/kelvra, /var/lib/kelvra and /run/kelvra
# are tmpfs here; this machine's own state is never touched.
set -euo pipefail
bin=$1
ca_port=9443
agent_port=8443
node=web1.example.com
work=$(mktemp -d)
trap 'kill ${ca_pid:-} ${agent_pid:-} 2>/dev/null || true; rm -rf "$work"' EXIT
step() { echo; echo "+ $*"; }

hostname "$node"
# No unit manager is driven here: a stand-in systemctl records what join asks of it.
mkdir -p "$work/bin"
cat >"$work/bin/systemctl" <<'SH'
#!/bin/sh
echo "(stand-in) systemctl $*" >&2
SH
chmod +x "$work/bin/systemctl"
export PATH="$work/bin:$PATH"
printf 'hostname: %s\nroles: []\n' "$node" >/etc/kelvra/node.yaml

step "kelvctl ca init"
"$bin" ca init --cn "Kelvra Root"
step "kelvctl ca serve --listen 127.0.0.1:$ca_port --host localhost  (background)"
"$bin" ca serve --listen 127.0.0.1:$ca_port --host localhost >"$work/ca.log" 2>&1 &
ca_pid=$!
for _ in $(seq 50); do grep -q "CA serving" "$work/ca.log" && break; sleep 0.1; done
cat "$work/ca.log"

step "kelvctl ca issue-client --cn panel.example.com --ou admin --out $work/panel"
"$bin" ca issue-client --cn panel.example.com --ou admin --out "$work/panel"
panel=(--cacert "$work/panel/ca.crt" --cert "$work/panel/panel.example.com.crt" --key "$work/panel/panel.example.com.key")

step "curl GET /healthz"
curl -sS --cacert "$work/panel/ca.crt" "https://localhost:$ca_port/healthz"
step "curl POST /tokens (the panel asks for a join token for node web1)"
token=$(curl -sS "${panel[@]}" -X POST "https://localhost:$ca_port/tokens" -d '{"node":"web1","ttl_seconds":600}' |
  sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
echo "token ${token%.*}.<pin>"

step "kelvctl agent join 127.0.0.1 --token-stdin --port $ca_port"
echo "$token" | "$bin" agent join 127.0.0.1 --token-stdin --port $ca_port
step "openssl verify the node certificate"
openssl verify -CAfile /etc/kelvra/agent/ca.crt /etc/kelvra/agent/node.crt
openssl x509 -noout -subject -enddate -in /etc/kelvra/agent/node.crt
step "kelvctl agent status"
"$bin" agent status
step "kelvctl ca issued"
"$bin" ca issued

step "kelvctl agent serve --listen 127.0.0.1:$agent_port  (background)"
"$bin" agent serve --listen 127.0.0.1:$agent_port >"$work/agent.log" 2>&1 &
agent_pid=$!
for _ in $(seq 50); do grep -q "agent listening" "$work/agent.log" && break; sleep 0.1; done
cat "$work/agent.log"
api="https://$node:$agent_port"
call=(curl -sS "${panel[@]}" --resolve "$node:$agent_port:127.0.0.1" -w '\n(HTTP %{http_code})\n')

step "curl GET /v1/node/capabilities  (a read)"
"${call[@]}" "$api/v1/node/capabilities"
step "curl GET /v1/node/capabilities without a client certificate  (refused in the handshake)"
curl -sS --cacert "$work/panel/ca.crt" --resolve "$node:$agent_port:127.0.0.1" "$api/v1/node/capabilities" 2>&1 || true
step "curl POST /v1/node/security/denylist  (a mutation: it becomes a task)"
answer=$("${call[@]}" -X POST "$api/v1/node/security/denylist" -d '{"serials":"0BAD:C0DE"}')
echo "$answer"
task=$(echo "$answer" | sed -n 's/.*"task": *"\([^"]*\)".*/\1/p')
step "follow task $task: GET /v1/tasks/$task until it is finished"
for _ in $(seq 50); do
  state=$("${call[@]}" "$api/v1/tasks/$task" | sed -n 's/.*"state": *"\([^"]*\)".*/\1/p')
  [ "$state" = done ] || [ "$state" = failed ] && break
  sleep 0.1
done
"${call[@]}" "$api/v1/tasks/$task"
[ "$state" = done ]
step "curl GET /v1/node/security/denylist  (the list the mutation wrote)"
"${call[@]}" "$api/v1/node/security/denylist"

step "stop the agent with SIGTERM (it drains first)"
kill -TERM "$agent_pid"
wait "$agent_pid"
echo "agent exited with status $?"
agent_pid=
cat "$work/agent.log"
step "CA log"
cat "$work/ca.log"
