#!/usr/bin/env bash
# What one agent can take from the others, measured on the real executable
# against the Cloudflare API stand-in on loopback:
#   1. a read agent floods dns.zones (FLOOD concurrent calls, the API
#      answering in 1 s): an admin's single call, alone and during the
#      flood (goal: at most 10 % above alone);
#   2. request bodies: BODY_CONNS connections each send most of a 1 MB body
#      and stall: the service's RSS before, during and after;
#   3. answers: 3 HTTPS HTTP/2 connections x 100 streams of a tool whose
#      answer is about 1 MB (the benchmark server's bench.big), never read:
#      RSS before, during and after (goal: after within 8 MiB of before);
#   4. descriptors: the service under `ulimit -n 1024`, 256 dns.zones from
#      256 connections (API at 1 s) beside 1,000 connections without a
#      token: descriptors in use at the peak, the calls answered, /healthz,
#      a SIGHUP (which reads the token files again where the service
#      reloads them) and any "too many open files" in the log.
#
# Usage: bench/fairness.sh   (run by hand; needs curl, python3, openssl)
# Environment: BUILD (build directory, default build/release), PORT_BASE
# (19880), FLOOD (400), BODY_CONNS (200), PARTS
# (default "fair bodies answers descriptors").
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
PORT_BASE=${PORT_BASE:-19880}
FLOOD=${FLOOD:-400}
BODY_CONNS=${BODY_CONNS:-200}
PARTS=" ${PARTS:-fair bodies answers descriptors} "
part() { [[ $PARTS == *" $1 "* ]]; }
for tool in curl python3 openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
[[ -x $BUILD/zonewarden && -x $BUILD/cf_standin ]] ||
  cmake --build "$BUILD" --target zonewarden cf_standin -j2 >/dev/null

# shellcheck source=bench/common.sh
. "$ROOT/bench/common.sh"
chmod 0700 "$TMP"
printf 'cf-bench-token-%s\n' "$RANDOM$RANDOM" >"$TMP/cf.token"
chmod 0600 "$TMP/cf.token"
for d in tokens tokens/admin tokens/write tokens/read state; do mkdir -m 0700 "$TMP/$d"; done
"$BUILD/zonewarden" bootstrap-admin -admin-dir "$TMP/tokens/admin" -name victim -out "$TMP/victim.secret" >/dev/null
"$BUILD/zonewarden" bootstrap-admin -admin-dir "$TMP/tokens/read" -name flood -out "$TMP/flood.secret" >/dev/null
VICTIM=$(tr -d '\n' <"$TMP/victim.secret")
FLOODER=$(tr -d '\n' <"$TMP/flood.secret")
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$TMP/tls.key" -out "$TMP/tls.crt" 2>/dev/null
chmod 0600 "$TMP/tls.key"

stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
start_standin() {  # start_standin NAME ARGS...: sets BASE
  local name=$1; shift
  "$BUILD/cf_standin" -token-file "$TMP/cf.token" -threads 2 "$@" >"$TMP/$name.out" 2>"$TMP/$name.err" &
  PIDS+=($!); STANDIN_PID=$!
  for _ in $(seq 200); do grep -q '^base ' "$TMP/$name.out" 2>/dev/null && break; sleep 0.05; done
  BASE=$(awk '$1 == "base" {print $2}' "$TMP/$name.out")
  [[ -n $BASE ]] || { echo "stand-in $name did not start: $(cat "$TMP/$name.err")" >&2; exit 1; }
}
inflight() { local a=${BASE#*://}; curl -s "${BASE%%://*}://${a%%/*}/__standin/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["inFlight"])'; }
# start_service NAME PORT SCHEME [ULIMIT]: the real executable; sets ZW_PID, URL
start_service() {
  local name=$1 port=$2 scheme=$3 nofile=${4:-}
  local tls='"tls_cert":"","tls_key":""'
  [[ $scheme == https ]] && tls="\"tls_cert\":\"$TMP/tls.crt\",\"tls_key\":\"$TMP/tls.key\""
  cat >"$TMP/$name.json" <<JSON
{"listen":{"mcp_http":"127.0.0.1:$port",$tls},
 "tokens":{"admin_dir":"$TMP/tokens/admin","write_dir":"$TMP/tokens/write","read_dir":"$TMP/tokens/read"},
 "state_dir":"$TMP/state",
 "cloudflare":{"api_base":"$BASE","token_file":"$TMP/cf.token","budget":{"requests":1000000000,"seconds":1,"agent_share":1}}}
JSON
  chmod 0600 "$TMP/$name.json"
  if [[ -n $nofile ]]; then
    (ulimit -n "$nofile"; exec "$BUILD/zonewarden" -config "$TMP/$name.json") 2>"$TMP/$name.log" &
  else
    "$BUILD/zonewarden" -config "$TMP/$name.json" 2>"$TMP/$name.log" &
  fi
  PIDS+=($!); ZW_PID=$!
  URL=$scheme://127.0.0.1:$port
  for _ in $(seq 200); do curl -sk -o /dev/null "$URL/healthz" && return 0; sleep 0.05; done
  echo "service $name did not start: $(cat "$TMP/$name.log")" >&2
  exit 1
}
hdrs() {  # hdrs TOKEN [SID]
  printf -- '-H\nContent-Type: application/json\n-H\nAccept: application/json, text/event-stream\n'
  printf -- '-H\nAuthorization: Bearer %s\n-H\nMCP-Protocol-Version: 2025-06-18\n' "$1"
  [[ -n ${2:-} ]] && printf -- '-H\nMcp-Session-Id: %s\n' "$2"
  return 0
}
open_session() {  # open_session TOKEN
  local sid h
  mapfile -t h < <(hdrs "$1")
  sid=$(curl -sk -D - -o /dev/null "${h[@]}" "$URL/mcp" \
    -d '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' |
    tr -d '\r' | awk 'tolower($1) == "mcp-session-id:" {print $2}')
  [[ -n $sid ]] || { echo "initialize failed" >&2; exit 1; }
  echo "$sid"
}
ZONES_CALL='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"dns.zones","arguments":{}}}'
timed_call() {  # timed_call TOKEN SID: seconds for one dns.zones
  local h
  mapfile -t h < <(hdrs "$1" "$2")
  curl -sk -o "$TMP/timed.json" -w '%{time_total}' "${h[@]}" "$URL/mcp" -d "$ZONES_CALL"
  grep -q 'zone-1.example' "$TMP/timed.json" || { echo "dns.zones failed: $(cat "$TMP/timed.json")" >&2; exit 1; }
}
answered() { grep -l 'zone-1.example' "$TMP"/"$1"-*.json 2>/dev/null | wc -l; }
fds() { ls "/proc/$1/fd" | wc -l; }
port=$PORT_BASE

# --- 1. one agent floods, another calls ------------------------------------------
if part fair; then
  start_standin fair -zones 5 -delay-ms 1000
  start_service fair "$port" http
  vsid=$(open_session "$VICTIM"); fsid=$(open_session "$FLOODER")
  ALONE=$(timed_call "$VICTIM" "$vsid")
  zones_config "$URL" "$FLOODER" "$fsid" "$FLOOD" flood
  parallel_calls flood "$FLOOD" &
  FLOOD_PID=$!
  for _ in $(seq 400); do (( $(inflight) >= 128 )) && break; sleep 0.05; done
  sleep 0.5  # the flood's queue fills behind its share
  DURING=$(timed_call "$VICTIM" "$vsid")
  wait "$FLOOD_PID"
  FLOOD_OK=$(answered flood)
  for f in "$TMP"/flood-*.json; do grep -q 'zone-1.example' "$f" || echo "   not answered: $(head -c 300 "$f")"; done | sort | uniq -c | head -5
  stop "$ZW_PID"; stop "$STANDIN_PID"
  port=$((port + 1))
  printf '\n1. victim dns.zones with the API at 1 s: alone %.3f s, during a %d-call flood by another agent %.3f s (+%s %%; goal <= 10 %%); flood calls answered %d\n' \
    "$ALONE" "$FLOOD" "$DURING" "$(awk -v a="$ALONE" -v b="$DURING" 'BEGIN { printf "%.1f", 100 * (b - a) / a }')" "$FLOOD_OK"
fi

# --- 2. bodies held open ---------------------------------------------------------------
if part bodies; then
  start_standin bodies -zones 5
  start_service bodies "$port" http
  sid=$(open_session "$FLOODER")
  timed_call "$FLOODER" "$sid" >/dev/null
  out=$(python3 "$ROOT/bench/fairness.py" bodies "$ZW_PID" "$port" "$FLOODER" "$sid" "$BODY_CONNS")
  stop "$ZW_PID"; stop "$STANDIN_PID"
  port=$((port + 1))
  python3 -c 'import json,sys; r=json.loads(sys.argv[1]); print("2. %s connections x 1 MB bodies stalled: RSS %d KiB before, %d during, %d after (+%d KiB); %d answered 503 by the body budget, %d held open" % (sys.argv[2], r["before_kib"], r["during_kib"], r["after_kib"], r["after_kib"] - r["before_kib"], r["refused_503"], r["held_open"]))' "$out" "$BODY_CONNS"
fi

# --- 3. answers never read ------------------------------------------------------------
# Through the benchmark server's bench.big tool (about 1 MB per answer): the
# API's zone list answers are a page of 20 zones, far from a megabyte.
if part answers; then
  [[ -x $BUILD/mcp_loadserver_bench ]] || cmake --build "$BUILD" --target mcp_loadserver_bench -j2 >/dev/null
  "$BUILD/mcp_loadserver_bench" "$port" "$FLOODER" --tls "$TMP/tls.crt" "$TMP/tls.key" 2>"$TMP/answers.log" &
  PIDS+=($!); ZW_PID=$!
  URL=https://127.0.0.1:$port
  for _ in $(seq 200); do curl -sk -o /dev/null "$URL/healthz" && break; sleep 0.05; done
  sid=$(open_session "$FLOODER")
  out=$(python3 "$ROOT/bench/fairness.py" answers "$ZW_PID" "$port" "$FLOODER" "$sid" 3 100 bench.big)
  stop "$ZW_PID"
  port=$((port + 1))
  python3 -c 'import json,sys; r=json.loads(sys.argv[1]); print("3. 3 HTTP/2 connections x 100 answers of 1 MB never read: RSS %d KiB before, %d during, %d after (+%d KiB; goal <= 8192), %d once idle threads have left (+%d KiB)" % (r["before_kib"], r["during_kib"], r["after_kib"], r["after_kib"] - r["before_kib"], r["after_idle_kib"], r["after_idle_kib"] - r["before_kib"]))' "$out"
fi

# --- 4. descriptors under ulimit -n 1024 -------------------------------------------------
if part descriptors; then
  start_standin fds -zones 5 -delay-ms 1000
  start_service fds "$port" http 1024
  sid=$(open_session "$VICTIM")
  zones_config "$URL" "$VICTIM" "$sid" 256 fds
  parallel_calls fds 256 &
  CALLS_PID=$!
  for _ in $(seq 400); do (( $(inflight) >= 64 )) && break; sleep 0.05; done
  python3 "$ROOT/bench/fairness.py" strangers "$port" 1000 8 >"$TMP/strangers.json" &
  STRANGERS_PID=$!
  peak=0 healthy=0 probes=0
  sleep 1
  kill -HUP "$ZW_PID"
  while kill -0 "$STRANGERS_PID" 2>/dev/null; do
    n=$(fds "$ZW_PID"); (( n > peak )) && peak=$n
    probes=$((probes + 1))
    [[ $(curl -s -m 5 "$URL/healthz" || true) == *'"ok"'* ]] && healthy=$((healthy + 1))
    sleep 0.2
  done
  wait "$CALLS_PID"
  OK=$(answered fds)
  refusals=$(cat "$TMP"/fds-*.json | grep -c 'limit of open descriptors' || true)
  emfile=$(grep -ci 'too many open files' "$TMP/fds.log" || true)
  hup=$(grep -i 'sighup\|reload' "$TMP/fds.log" | tail -1 || true)
  for f in "$TMP"/fds-*.json; do grep -q 'zone-1.example' "$f" || echo "   not answered: $(head -c 300 "$f")"; done | sort | uniq -c | head -5
  stop "$ZW_PID"; stop "$STANDIN_PID"
  echo "4. ulimit -n 1024, 256 dns.zones (API at 1 s) beside 1,000 connections without a token: peak $peak descriptors; $OK of 256 calls answered, $refusals refused for descriptors; /healthz $healthy of $probes; 'too many open files' in the log: $emfile; strangers $(cat "$TMP/strangers.json")"
  echo "   SIGHUP during the flood: ${hup:-no line}"
fi
