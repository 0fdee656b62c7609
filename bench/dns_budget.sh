#!/usr/bin/env bash
# The request budget under load: AGENTS write agents (10) in a tight loop of
# dns.records.ensure dry-runs through the real zonewarden against the
# Cloudflare API stand-in, with a budget of REQUESTS per WINDOW seconds
# (200 per 10) for DURATION seconds (30). Prints the stand-in's request count
# in each WINDOW-second slice of the run (never over the budget), the 429s it
# answered, and each agent's calls that went through against an equal share.
# The budget's own cost per call is build/release/dns_budget_bench's.
#
# Usage: bench/dns_budget.sh        (needs curl and python3; BUILD defaults
# to build/release with zonewarden and cf_standin built)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
AGENTS=${AGENTS:-10}
REQUESTS=${REQUESTS:-200}
WINDOW=${WINDOW:-10}
DURATION=${DURATION:-30}
PORT=${PORT:-18990}

# shellcheck source=bench/common.sh
. "$ROOT/bench/common.sh"
chmod 0700 "$TMP"
for d in tokens tokens/write tokens/read state; do mkdir -m 0700 "$TMP/$d"; done
"$BUILD/zonewarden" bootstrap-admin -admin-dir "$TMP/tokens/admin" -name root -out "$TMP/root.secret" >/dev/null
for i in $(seq "$AGENTS"); do
  head -c 32 /dev/urandom | base64 | tr -d '\n=' | tr '+/' '-_' >"$TMP/tokens/write/agent$i.token"
  chmod 0600 "$TMP/tokens/write/agent$i.token"
done
printf 'cf-bench-%s\n' "$RANDOM$RANDOM" >"$TMP/cf.token"
chmod 0600 "$TMP/cf.token"

"$BUILD/cf_standin" -token-file "$TMP/cf.token" -threads 2 -zones 1 >"$TMP/standin.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^base ' "$TMP/standin.out" && break; sleep 0.05; done
BASE=$(awk '$1 == "base" {print $2}' "$TMP/standin.out")
ADDR=${BASE#*://}; ADDR=${ADDR%%/*}

cat >"$TMP/config.json" <<JSON
{"listen":{"mcp_http":"127.0.0.1:$PORT"},
 "tokens":{"admin_dir":"$TMP/tokens/admin","write_dir":"$TMP/tokens/write","read_dir":"$TMP/tokens/read"},
 "state_dir":"$TMP/state",
 "cloudflare":{"api_base":"$BASE","token_file":"$TMP/cf.token",
               "budget":{"requests":$REQUESTS,"seconds":$WINDOW,"agent_share":0.5}}}
JSON
chmod 0600 "$TMP/config.json"
"$BUILD/zonewarden" -config "$TMP/config.json" 2>"$TMP/serve.log" &
PIDS+=($!)
for _ in $(seq 100); do curl -fs -o /dev/null "http://127.0.0.1:$PORT/healthz" && break; sleep 0.05; done

stats() { curl -fs "http://$ADDR/__standin/stats" | python3 -c 'import json,sys; s=json.load(sys.stdin); print(s["requests"], s.get("limited", 0))'; }

# One agent's loop: a session, then dry-runs until the end; counts answers.
agent_loop() {
  local token=$1 out=$2 end=$3 ok=0 refused=0 other=0 sid body
  local h=(-H "Authorization: Bearer $token" -H 'Content-Type: application/json'
           -H 'Accept: application/json, text/event-stream' -H 'MCP-Protocol-Version: 2025-06-18')
  sid=$(curl -s -D - -o /dev/null "${h[@]}" "http://127.0.0.1:$PORT/mcp" \
    -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"b","version":"1"}}}' |
    tr -d '\r' | awk 'tolower($1) == "mcp-session-id:" {print $2}')
  body='{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"dns.records.ensure","arguments":{"zone":"zone-1.example","type":"A","name":"app","content":"192.0.2.1","proxied":false,"ttl":300}}}'
  while (( $(date +%s) < end )); do
    local r
    r=$(curl -s "${h[@]}" -H "Mcp-Session-Id: $sid" "http://127.0.0.1:$PORT/mcp" -d "$body")
    if [[ $r == *dry_run* ]]; then ((ok += 1)); elif [[ $r == *budget\ spent* ]]; then ((refused += 1)); else ((other += 1)); fi
  done
  echo "$ok $refused $other" >"$out"
}

start=$(( $(date +%s) + 1 ))
end=$(( start + DURATION ))
while (( $(date +%s) < start )); do sleep 0.05; done
for i in $(seq "$AGENTS"); do
  agent_loop "$(cat "$TMP/tokens/write/agent$i.token")" "$TMP/agent$i.count" "$end" &
  PIDS+=($!)
done
# The stand-in's count at each slice's end (slices of WINDOW seconds).
prev=$(stats | cut -d' ' -f1)
slices=()
for ((t = start + WINDOW; t <= end; t += WINDOW)); do
  while (( $(date +%s) < t )); do sleep 0.05; done
  now=$(stats | cut -d' ' -f1)
  slices+=($((now - prev)))
  prev=$now
done
wait "${PIDS[@]:2}" 2>/dev/null || true
limited=$(stats | cut -d' ' -f2)

echo "budget $REQUESTS requests per $WINDOW s, $AGENTS agents, ${DURATION} s of dry-run loops"
echo "stand-in requests per ${WINDOW}-second slice: ${slices[*]} (budget $REQUESTS); 429 answers: $limited"
total=0
for i in $(seq "$AGENTS"); do read -r ok _ _ <"$TMP/agent$i.count"; total=$((total + ok)); done
for i in $(seq "$AGENTS"); do
  read -r ok refused other <"$TMP/agent$i.count"
  awk -v i="$i" -v ok="$ok" -v r="$refused" -v o="$other" -v t="$total" -v n="$AGENTS" \
    'BEGIN { printf "agent%-3d through %4d (%.1f%% of an equal share), refused %5d, other %d\n", i, ok, t ? 100 * ok * n / t : 0, r, o }'
done
grep -c 'cloudflare: request budget\|cloudflare: agent' "$TMP/serve.log" | sed 's/^/budget log lines: /'
