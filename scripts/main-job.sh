#!/usr/bin/env bash
# The main job, run inside a private mount namespace by scripts/run.sh: a CA,
# a node enrolled with a join token, and calls made with the panel's client
# certificate. /etc/kelvra, /var/lib/kelvra and /run/kelvra are tmpfs here.
set -euo pipefail
bin=$1
port=9443
ca=/var/lib/kelvra/ca
work=$(mktemp -d)
trap 'kill $ca_pid ${agent_pid:-} 2>/dev/null || true; rm -rf "$work"' EXIT
step() { echo; echo "+ $*"; }

step "kelvctl ca init"
"$bin" ca init --cn "Kelvra Root"
step "kelvctl ca serve --listen 127.0.0.1:$port --host localhost  (background)"
"$bin" ca serve --listen 127.0.0.1:$port --host localhost >"$work/ca.log" 2>&1 &
ca_pid=$!
for _ in $(seq 50); do grep -q "CA serving" "$work/ca.log" && break; sleep 0.1; done
cat "$work/ca.log"

step "kelvctl ca issue-client --cn panel.example.com --ou admin --out $work/panel"
"$bin" ca issue-client --cn panel.example.com --ou admin --out "$work/panel"
panel=(--cacert "$work/panel/ca.crt" --cert "$work/panel/panel.example.com.crt" --key "$work/panel/panel.example.com.key")

step "curl GET /healthz"
curl -sS --cacert "$work/panel/ca.crt" "https://localhost:$port/healthz"
step "curl POST /tokens (the panel asks for a join token for node web1)"
token=$(curl -sS "${panel[@]}" -X POST "https://localhost:$port/tokens" -d '{"node":"web1","ttl_seconds":600}' |
  sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
echo "token ${token%.*}.<pin>"

if "$bin" agent status >/dev/null 2>&1 || "$bin" agent 2>&1 | grep -q "agent join"; then
  step "kelvctl agent join 127.0.0.1 --token-stdin"
  echo "$token" | "$bin" agent join 127.0.0.1 --token-stdin --port $port || true
else
  # Until the agent command lands: the same enrolment over the CA protocol.
  step "enrol web1.example.com: POST /join with the token and a certificate request"
  mkdir -p -m 0750 /etc/kelvra/agent
  openssl ecparam -name prime256v1 -genkey -noout -out /etc/kelvra/agent/node.key 2>/dev/null
  chmod 0600 /etc/kelvra/agent/node.key
  openssl req -new -key /etc/kelvra/agent/node.key -subj "/OU=node/CN=web1.example.com" \
    -addext "subjectAltName=DNS:web1.example.com" -out "$work/node.csr" 2>/dev/null
  body=$(printf '{"token":"%s","csr":"%s"}' "$token" "$(awk '{printf "%s\\n", $0}' "$work/node.csr")")
  curl -sS --cacert "$work/panel/ca.crt" -X POST "https://localhost:$port/join" -d "$body" >"$work/join.json"
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); open("/etc/kelvra/agent/node.crt","w").write(d["cert"]); open("/etc/kelvra/agent/ca.crt","w").write(d["ca"]); print("not_after", d["not_after"], "renew_at", d["renew_at"])' "$work/join.json"
fi
step "openssl verify the node certificate"
openssl verify -CAfile /etc/kelvra/agent/ca.crt /etc/kelvra/agent/node.crt
openssl x509 -noout -subject -enddate -in /etc/kelvra/agent/node.crt
step "kelvctl ca issued"
"$bin" ca issued

if "$bin" agent 2>&1 | grep -q "agent serve"; then
  step "kelvctl agent serve (background)"
  "$bin" agent serve --listen 127.0.0.1:8443 >"$work/agent.log" 2>&1 &
  agent_pid=$!
  sleep 1
  cat "$work/agent.log"
  step "curl GET /v1/node.capabilities with the panel's certificate"
  curl -sS "${panel[@]}" --resolve web1.example.com:8443:127.0.0.1 "https://web1.example.com:8443/v1/node.capabilities" || true
else
  step "agent serve is not in this build yet: the API calls are skipped"
fi
step "CA log"
cat "$work/ca.log"
