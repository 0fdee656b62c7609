#!/usr/bin/env bash
# Cloudflare API requests per unit of DNS work, through the real zonewarden
# against the Cloudflare API stand-in (which answers after DELAY_MS, 100 ms,
# like a distant API): an ensure dry-run and its confirmation on a warm zone
# cache, an ensure that finds the record as asked, CALLS (64) dns.zones calls
# at once and CALLS identical dns.records.list calls at once. Prints the
# stand-in's request count for each; the service runs with its default
# "cloudflare" settings (zone cache 600 s, no read cache).
#
# Usage: bench/dns_economy.sh        (needs curl and python3; BUILD defaults
# to build/release with zonewarden and cf_standin built)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
CALLS=${CALLS:-64}
DELAY_MS=${DELAY_MS:-100}
PORT=${PORT:-18991}

# shellcheck source=bench/common.sh
. "$ROOT/bench/common.sh"
chmod 0700 "$TMP"
for d in tokens tokens/write tokens/read state; do mkdir -m 0700 "$TMP/$d"; done
"$BUILD/zonewarden" bootstrap-admin -admin-dir "$TMP/tokens/admin" -name root -out "$TMP/root.secret" >/dev/null
agent_token "$TMP/tokens/write/agent.token"
TOKEN=$(cat "$TMP/tokens/write/agent.token")
printf 'cf-bench-%s\n' "$RANDOM$RANDOM" >"$TMP/cf.token"
chmod 0600 "$TMP/cf.token"

start_standin standin -threads 4 -zones 1 -delay-ms "$DELAY_MS"

cat >"$TMP/config.json" <<JSON
{"listen":{"mcp_http":"127.0.0.1:$PORT"},
 "tokens":{"admin_dir":"$TMP/tokens/admin","write_dir":"$TMP/tokens/write","read_dir":"$TMP/tokens/read"},
 "state_dir":"$TMP/state",
 "cloudflare":{"api_base":"$BASE","token_file":"$TMP/cf.token"}}
JSON
chmod 0600 "$TMP/config.json"
"$BUILD/zonewarden" -config "$TMP/config.json" 2>"$TMP/serve.log" &
PIDS+=($!)
wait_healthz "$PORT" "$TMP/serve.log"

requests() { curl -fs "http://$STANDIN_ADDR/__standin/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["requests"])'; }
H=(-H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json'
   -H 'Accept: application/json, text/event-stream' -H 'MCP-Protocol-Version: 2025-06-18')
SID=$(mcp_session "$PORT" "$TOKEN")
# call TOOL ARGS: the tool's answer text.
call() {
  curl -s "${H[@]}" -H "Mcp-Session-Id: $SID" "http://127.0.0.1:$PORT/mcp" \
    -d "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"$1\",\"arguments\":$2}}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["content"][0]["text"])'
}
# cost CMD...: runs it; prints the API requests it took.
cost() {
  local before after
  before=$(requests)
  "$@" >"$TMP/last.out"
  after=$(requests)
  echo $((after - before))
}
ensure='{"zone":"zone-1.example","type":"A","name":"app","content":"192.0.2.7","proxied":false,"ttl":300}'
cold=$(cost call dns.records.ensure "$ensure")
dry=$(cost call dns.records.ensure "$ensure")
digest=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["confirm"])' "$TMP/last.out")
confirm=$(cost call dns.records.ensure "${ensure%\}},\"confirm\":\"$digest\"}")
grep -q '"wrote":true' "$TMP/last.out" || { echo "the confirmation did not write: $(cat "$TMP/last.out")" >&2; exit 1; }
unchanged=$(cost call dns.records.ensure "$ensure")
grep -q '"unchanged":true' "$TMP/last.out" || { echo "not unchanged: $(cat "$TMP/last.out")" >&2; exit 1; }

# CALLS calls of one tool at once on the session, each on its own connection.
parallel() {
  calls_config "http://127.0.0.1:$PORT" "$TOKEN" "$SID" "$CALLS" par "$1" "$2"
  parallel_calls par "$CALLS"
}
ok() { { grep -l "$1" "$TMP"/par-*.json 2>/dev/null || true; } | wc -l; }
zones=$(cost parallel dns.zones '{}')
zonesOK=$(ok 'zone-1.example')
list=$(cost parallel dns.records.list '{"zone":"zone-1.example"}')
listOK=$(ok '192.0.2.7')

echo "API requests (the stand-in's count), API latency $DELAY_MS ms:"
echo "  ensure, cold zone cache (zone search + record list): $cold"
echo "  ensure dry-run + confirmation, warm zone cache: $((dry + confirm)) (dry-run $dry, confirmation $confirm)"
echo "  ensure that finds the record as asked: $unchanged"
echo "  $CALLS dns.zones calls at once: $zones ($zonesOK answered with the zone)"
echo "  $CALLS identical dns.records.list calls at once: $list ($listOK answered with the record)"
# A request the stand-in saw its client drop (libcurl then sends it again on
# a new connection) counts among the figures above.
abandoned=$(curl -fs "http://$STANDIN_ADDR/__standin/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["abandoned"])')
echo "  of all these, requests dropped by the client and sent again: $abandoned"
