#!/usr/bin/env bash
# Load figures for the DNS tools on loopback: dns.zones through the whole
# MCP service (admission, streamable endpoint, dispatcher, tool, shared
# libcurl client) against the Cloudflare API stand-in, over plain HTTP and
# HTTPS.
#
# For each: calls/s, p50 and p99 at 1, 16 and 256 concurrent clients (wrk,
# WARMUP then DURATION each), and the stand-in's new connections and TLS
# handshakes per 1,000 calls during the measured run. At one client, the
# stand-in's own p50 (wrk straight at its GET /zones) for the service's
# added cost. Then, against a stand-in that answers after 1 s, the wall
# time of 64 and of 256 concurrent calls (curl --parallel). Last, the
# resident memory of the real zonewarden executable idle after start, and
# of the benchmark server after the load.
#
# Then dns.records.ensure over plain HTTP: its dry-run (a new record) and
# its unchanged answer (a record that matches) at 1 and 16 clients, with
# the API requests per call that the stand-in counted.
#
# Usage: bench/dns_load.sh        (run by hand; needs wrk, curl, python3)
# Environment: BUILD (build directory, default build/bench-dns), DURATION
# (10s), WARMUP (2s), PORT_BASE (18880), REBUILD (set: build again), PARTS
# (the parts to run, default "zones ensure slow idle").
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/bench-dns}
DURATION=${DURATION:-10s}
WARMUP=${WARMUP:-2s}
PORT_BASE=${PORT_BASE:-18880}
TOKEN=bench-token
CLIENTS=(1 16 256)
PARTS=" ${PARTS:-zones ensure slow idle} "
part() { [[ $PARTS == *" $1 "* ]]; }

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

if [[ ! -x $BUILD/dns_loadserver_bench || ! -x $BUILD/cf_standin || -n ${REBUILD:-} ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DZW_TESTS=ON -DZW_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target dns_loadserver_bench cf_standin zonewarden -j2 >/dev/null
fi

# shellcheck source=bench/common.sh
. "$ROOT/bench/common.sh"
chmod 0700 "$TMP"

# The Cloudflare token the stand-in accepts and the service reads (0600).
printf 'cf-bench-token-%s\n' "$RANDOM$RANDOM" >"$TMP/cf.token"
chmod 0600 "$TMP/cf.token"
CF_TOKEN=$(tr -d '\n' <"$TMP/cf.token")

stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# start_service PORT: the benchmark server with the DNS tools at $BASE.
start_service() {
  local port=$1
  # A budget far above what a run spends: this measures the service, not the budget.
  printf '{"cloudflare":{"api_base":"%s","token_file":"%s","budget":{"requests":1000000000,"seconds":1,"agent_share":1}}}\n' "$BASE" "$TMP/cf.token" >"$TMP/config.json"
  chmod 0600 "$TMP/config.json"
  "$BUILD/dns_loadserver_bench" "$port" "$TOKEN" "$TMP/config.json" ${CA:+"$CA"} 2>"$TMP/service.err" &
  PIDS+=($!); SERVICE_PID=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/healthz" && return 0
    sleep 0.05
  done
  echo "service on port $port did not start: $(cat "$TMP/service.err")" >&2
  exit 1
}

H=(-H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream'
   -H "Authorization: Bearer $TOKEN" -H 'MCP-Protocol-Version: 2025-06-18')
open_session() {
  local sid
  sid=$(curl -s -D - -o /dev/null "${H[@]}" "http://127.0.0.1:$1/mcp" \
    -d '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' |
    tr -d '\r' | awk 'tolower($1) == "mcp-session-id:" {print $2}')
  [[ -n $sid ]] || { echo "initialize failed on port $1" >&2; exit 1; }
  echo "$sid"
}
zones_call() {
  curl -s "${H[@]}" -H "Mcp-Session-Id: $2" "http://127.0.0.1:$1/mcp" \
    -d '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"dns.zones","arguments":{}}}'
}

# The stand-in's counters "connections handshakes requests". The query is
# a connection (and a handshake) of its own, counted in the answer.
standin_stats() {
  curl -s ${CA:+--cacert "$CA"} "${BASE%%://*}://$STANDIN_ADDR/__standin/stats" |
    python3 -c "import json,sys; s=json.load(sys.stdin); print(s['connections'], s['handshakes'], s['requests'])"
}
# wrk's latency text (850.00us, 1.20ms, 1.01s) in milliseconds.
to_ms() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000; printf "%.3f", n }'; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

ROWS=()
declare -A AFTER_LOAD_RSS
declare -A P50
# measure MODE CLIENTS SID PORT [TOOL ARGUMENTS]
measure() {
  local mode=$1 c=$2 sid=$3 port=$4 t=2
  (( c < 2 )) && t=1
  local wrk=(wrk -t"$t" -c"$c" --latency -s "$ROOT/bench/wrk/call.lua" "http://127.0.0.1:$port/mcp" -- "$sid" "$TOKEN"
             "${5:-dns.zones}" "${6:-{\}}")
  "${wrk[0]}" "${wrk[@]:1:3}" -d"$WARMUP" "${wrk[@]:4}" >/dev/null
  local conns0 hs0 req0 conns1 hs1 req1 out
  read -r conns0 hs0 req0 < <(standin_stats)
  out=$("${wrk[0]}" "${wrk[@]:1:3}" -d"$DURATION" "${wrk[@]:4}")
  read -r conns1 hs1 req1 < <(standin_stats)
  local conns hs reqs calls rps p50 p99
  # Less the second query's own connection and handshake.
  conns=$((conns1 - conns0 - 1)); reqs=$((req1 - req0)); hs=0
  [[ $mode == https ]] && hs=$((hs1 - hs0 - 1))
  calls=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  P50[$mode/$c]=$p50
  local per1k hsper1k
  per1k=$(awk -v a="$conns" -v b="$calls" 'BEGIN { printf "%.2f", (b > 0) ? 1000 * a / b : 0 }')
  hsper1k=$(awk -v a="$hs" -v b="$calls" 'BEGIN { printf "%.2f", (b > 0) ? 1000 * a / b : 0 }')
  [[ $mode == https ]] || hsper1k=-
  ROWS+=("$mode|$c|$rps|$p50|$p99|$conns|$per1k|$hsper1k|$reqs/$calls")
}

# --- dns.zones under load, plain HTTP and HTTPS ------------------------------
port=$PORT_BASE
MODES=(http https)
part zones || MODES=()
for mode in "${MODES[@]}"; do
  tls=(); [[ $mode == https ]] && tls=(-tls-dir "$TMP/ca-$mode")
  [[ $mode == https ]] && mkdir -m 0700 "$TMP/ca-$mode"
  CA=
  start_standin "$mode" -zones 5 "${tls[@]}"
  start_service "$port"
  sid=$(open_session "$port")
  zones_call "$port" "$sid" | grep -q 'zone-1.example' || { echo "dns.zones failed: $(zones_call "$port" "$sid")" >&2; exit 1; }
  for c in "${CLIENTS[@]}"; do measure "$mode" "$c" "$sid" "$port"; done
  zones_call "$port" "$sid" | grep -q 'zone-1.example' || { echo "dns.zones failed after the load" >&2; exit 1; }
  AFTER_LOAD_RSS[$mode]=$(rss_kib "$SERVICE_PID")
  if [[ $mode == http ]]; then
    # The stand-in's own time for one GET /zones at one client.
    out=$(wrk -t1 -c1 -d"$DURATION" --latency -H "Authorization: Bearer $CF_TOKEN" "$BASE/zones")
    DIRECT_P50=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  fi
  stop "$SERVICE_PID"; stop "$STANDIN_PID"
  port=$((port + 1))
done

# --- dns.records.ensure: dry-run and unchanged, plain HTTP ----------------------
ENSURE_ROWS=()
if part ensure; then
  CA=
  cat >"$TMP/ensure-seed.json" <<'JSON'
{"zones": [{"name": "example.com", "records": [
  {"type": "A", "name": "same.example.com", "content": "192.0.2.50", "proxied": false, "ttl": 300}]}]}
JSON
  start_standin ensure -seed "$TMP/ensure-seed.json" -zones 4
  start_service "$port"
  sid=$(open_session "$port")
  declare -A ENSURE_ARGS=(
    [dry-run]='{"zone":"example.com","type":"A","name":"new","content":"192.0.2.60","proxied":false,"ttl":300}'
    [unchanged]='{"zone":"example.com","type":"A","name":"same","content":"192.0.2.50","proxied":false,"ttl":300}')
  declare -A ENSURE_WANT=([dry-run]='dry_run' [unchanged]='unchanged')
  for kind in dry-run unchanged; do
    check=$(curl -s "${H[@]}" -H "Mcp-Session-Id: $sid" "http://127.0.0.1:$port/mcp" \
      -d '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"dns.records.ensure","arguments":'"${ENSURE_ARGS[$kind]}"'}}')
    grep -q "${ENSURE_WANT[$kind]}" <<<"$check" || { echo "ensure $kind failed: $check" >&2; exit 1; }
    for c in 1 16; do
      ROWS_BEFORE=${#ROWS[@]}
      measure http "$c" "$sid" "$port" dns.records.ensure "${ENSURE_ARGS[$kind]}"
      ENSURE_ROWS+=("$kind|${ROWS[$ROWS_BEFORE]}")
      unset "ROWS[$ROWS_BEFORE]"
    done
  done
  stop "$SERVICE_PID"; stop "$STANDIN_PID"
  port=$((port + 1))
fi

# --- a stand-in that answers after one second --------------------------------
declare -A WALL OKS
if part slow; then
CA=
start_standin slow -zones 5 -delay-ms 1000
start_service "$port"
sid=$(open_session "$port")
for n in 64 256; do
  zones_config "http://127.0.0.1:$port" "$TOKEN" "$sid" "$n" "slow-$n"
  start=$(date +%s.%N)
  parallel_calls "slow-$n" "$n"
  end=$(date +%s.%N)
  WALL[$n]=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
  OKS[$n]=$(grep -l 'zone-1.example' "$TMP"/slow-"$n"-*.json 2>/dev/null | wc -l)
done
stop "$SERVICE_PID"; stop "$STANDIN_PID"
fi

# --- the real executable, idle ------------------------------------------------
if part idle; then
start_standin idle -zones 5
for d in tokens tokens/write tokens/read state; do mkdir -m 0700 "$TMP/$d"; done
"$BUILD/zonewarden" bootstrap-admin -admin-dir "$TMP/tokens/admin" -name bench -out "$TMP/admin.secret" >/dev/null
port=$((port + 1))
cat >"$TMP/service.json" <<JSON
{"listen":{"mcp_http":"127.0.0.1:$port"},
 "tokens":{"admin_dir":"$TMP/tokens/admin","write_dir":"$TMP/tokens/write","read_dir":"$TMP/tokens/read"},
 "state_dir":"$TMP/state",
 "cloudflare":{"api_base":"$BASE","token_file":"$TMP/cf.token","budget":{"requests":1000000000,"seconds":1,"agent_share":1}}}
JSON
chmod 0600 "$TMP/service.json"
"$BUILD/zonewarden" -config "$TMP/service.json" 2>"$TMP/zonewarden.err" &
PIDS+=($!); ZW_PID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/healthz" && break; sleep 0.05; done
sleep 1
IDLE_RSS=$(rss_kib "$ZW_PID")
IDLE_ANON=$(awk '/^RssAnon/ {print $2}' "/proc/$ZW_PID/status")
fi

# --- report --------------------------------------------------------------------
if (( ${#ROWS[@]} )); then
  printf '\n%-5s  %7s  %9s  %8s  %8s  %9s  %14s  %14s  %s\n' api clients calls/s p50-ms p99-ms new-conns conns/1k-calls handshakes/1k api-requests/calls
  for row in "${ROWS[@]}"; do
    IFS='|' read -r m c r p5 p9 nc pk hk rq <<<"$row"
    printf '%-5s  %7s  %9s  %8s  %8s  %9s  %14s  %14s  %s\n' "$m" "$c" "$r" "$p5" "$p9" "$nc" "$pk" "$hk" "$rq"
  done
fi
if (( ${#ENSURE_ROWS[@]} )); then
  printf '\ndns.records.ensure (http)\n%-9s  %7s  %9s  %8s  %8s  %s\n' answer clients calls/s p50-ms p99-ms api-requests/calls
  for row in "${ENSURE_ROWS[@]}"; do
    IFS='|' read -r k m c r p5 p9 nc pk hk rq <<<"$row"
    printf '%-9s  %7s  %9s  %8s  %8s  %s (%s per call)\n' "$k" "$c" "$r" "$p5" "$p9" "$rq" \
      "$(awk -v q="$rq" 'BEGIN { split(q, a, "/"); printf "%.2f", (a[2] > 0) ? a[1] / a[2] : 0 }')"
  done
fi
if part zones; then
  echo
  echo "stand-in alone, GET /zones at 1 client: p50 ${DIRECT_P50} ms"
  echo "service added at 1 client (p50 dns.zones - p50 stand-in): $(awk -v a="${P50[http/1]}" -v b="$DIRECT_P50" 'BEGIN { printf "%.3f", a - b }') ms  (goal < 0.3)"
  echo "RSS of the benchmark server after the load: http ${AFTER_LOAD_RSS[http]:-?} KiB, https ${AFTER_LOAD_RSS[https]:-?} KiB"
fi
if part slow; then
  echo "1-second API: 64 concurrent calls ${WALL[64]} s (${OKS[64]} answered), 256 concurrent calls ${WALL[256]} s (${OKS[256]} answered)  (goal < 1.5 s)"
fi
if part idle; then
  echo "idle RSS of zonewarden with the DNS tools: ${IDLE_RSS} KiB, of which private ${IDLE_ANON} KiB  (goal < 12288)"
fi
