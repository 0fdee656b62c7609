#!/usr/bin/env bash
# HTTP/2 load and memory figures on loopback, every server with the same
# throwaway certificate (a test CA and a P-256 server certificate made with
# openssl in a temporary directory) and TLS 1.3:
#
#   ours h2       our MCP server (the load server of bench/http_load.sh, with
#                 TLS), tools/call of "ping" on an initialised session, with
#                 h2load -c32 -m10 (32 connections, 10 streams each)
#   ours h1.1     the same calls over HTTP/1.1 over TLS, wrk -t2 -c32
#   nginx h2      nginx answering the same requests with a static body of
#                 the same size (87 bytes), with the same h2load command
#   nginx h1.1    the same nginx over HTTP/1.1 over TLS with wrk, for scale
#
# Each run lasts DURATION after a WARMUP. Before the load: resident memory
# per idle connection of our server, N (IDLE) connections that have each
# made one call and then wait, for HTTP/2 and for HTTP/1.1 over TLS; each
# on a server instance of its own, measured once it is warm (after a first
# round of 16 connections came and went), as (RSS with them - RSS before)
# / N. The load then runs on a fresh instance.
#
# With two or more CPUs the servers run on CPU 0 and the load generators on
# CPU 1 (taskset); PIN=0 shares both CPUs between them.
#
# PROFILE=perf or PROFILE=strace also records our server during its h2 run
# (perf record with DWARF call graphs / strace -c -f, for DURATION from the
# start of h2load's warm-up) and prints the top of it;
# the recording stays in PROFILE_DIR (default ./h2-profile).
#
# Usage: bench/http2_load.sh     (run by hand; needs h2load, wrk, nginx,
#                                 node, curl, openssl: scripts/setup)
# Environment: BUILD (build directory, default build/bench), DURATION (10s),
# WARMUP (2s), IDLE (500), PIN (1), PROFILE, PROFILE_DIR.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/bench}
DURATION=${DURATION:-10s}
WARMUP=${WARMUP:-2s}
IDLE=${IDLE:-500}
PIN=${PIN:-1}
PROFILE=${PROFILE:-}
PROFILE_DIR=${PROFILE_DIR:-$PWD/h2-profile}
TOKEN=bench-token
CLIENTS=32
STREAMS=10

for tool in h2load wrk nginx node curl openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)" >&2; exit 1; }
done
case $PROFILE in
  "" | perf | strace) ;;
  *) echo "PROFILE is perf or strace" >&2; exit 2 ;;
esac

# shellcheck source=bench/common.sh
. "$ROOT/bench/common.sh"
trap 'exit 130' INT TERM

SERVER=()
CLIENT=()
if [[ $PIN == 1 ]] && (($(nproc) >= 2)); then
  SERVER=(taskset -c 0)
  CLIENT=(taskset -c 1)
fi

# --- certificate ---------------------------------------------------------------
CA=$TMP/ca.pem CERT=$TMP/server.pem KEY=$TMP/server.key
{
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -keyout "$TMP/ca.key" -out "$CA" -subj /CN=zonewarden-bench-ca
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$KEY" -out "$TMP/server.csr" -subj /CN=localhost
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$TMP/san"
  openssl x509 -req -in "$TMP/server.csr" -CA "$CA" -CAkey "$TMP/ca.key" -CAcreateserial \
    -days 1 -extfile "$TMP/san" -out "$CERT"
} 2>/dev/null

# --- servers -------------------------------------------------------------------
if [[ ! -x $BUILD/mcp_loadserver_bench ]] || [[ -n ${REBUILD:-} ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DZW_TESTS=OFF -DZW_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target mcp_loadserver_bench -j2 >/dev/null
fi

# nginx cannot listen on port 0 and tell which it got: ask the kernel for a
# free one and hand it over (a race only with whatever binds it meanwhile).
NGINX_PORT=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')
# The answer ours gives to the call, newline included.
ANSWER='{"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\\"ok\\":true}"}]}}\n'
write_nginx_conf "127.0.0.1:$NGINX_PORT ssl http2" "$ANSWER" "  ssl_certificate $CERT;
  ssl_certificate_key $KEY;
  ssl_protocols TLSv1.3;
  ssl_prefer_server_ciphers on;"
"${SERVER[@]}" nginx -c "$TMP/nginx.conf" -g 'daemon off;' &
PIDS+=($!)

CURL=(curl -s --cacert "$CA")
# Waits for /healthz to answer over TLS on port $1.
wait_port() {
  for _ in $(seq 100); do
    [[ -n $1 ]] && "${CURL[@]}" -o /dev/null "https://127.0.0.1:$1/healthz" && return 0
    sleep 0.1
  done
  echo "nothing answers on port ${1:-?}" >&2
  exit 1
}
# Starts a fresh instance of our server on a free port; sets OURS_PID and
# OURS_PORT. Each figure gets its own, so that none counts on memory another
# left in the heap.
start_ours() {
  local log=$TMP/ours-$1.log
  "${SERVER[@]}" "$BUILD/mcp_loadserver_bench" 0 "$TOKEN" --tls "$CERT" "$KEY" 2>"$log" &
  OURS_PID=$!
  PIDS+=("$OURS_PID")
  OURS_PORT=
  for _ in $(seq 100); do
    OURS_PORT=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -1)
    [[ -n $OURS_PORT ]] && break
    kill -0 "$OURS_PID" 2>/dev/null || { cat "$log" >&2; exit 1; }
    sleep 0.1
  done
  wait_port "$OURS_PORT"
}
stop_ours() { kill "$OURS_PID"; wait "$OURS_PID" 2>/dev/null || true; }
start_ours check
wait_port "$NGINX_PORT"

# What each server agrees to over TLS, as curl sees it: "1.1" or "2", and
# the TLS version and cipher.
handshake() {
  "${CURL[@]}" -v --http2 -o /dev/null "https://127.0.0.1:$1/healthz" 2>&1 |
    sed -n 's/^\* SSL connection using \(.*\)$/\1/p'
}
http_version() { "${CURL[@]}" --http2 -o /dev/null -w '%{http_version}' "https://127.0.0.1:$1/healthz"; }
OURS_H2=$(http_version "$OURS_PORT")
echo "ours:  $(handshake "$OURS_PORT"), HTTP/$OURS_H2 offered h2"
echo "nginx: $(handshake "$NGINX_PORT"), HTTP/$(http_version "$NGINX_PORT") offered h2"
[[ $OURS_H2 == 2 ]] || echo "warning: our server does not negotiate h2; its h2 figures will be missing" >&2
stop_ours

# --- sessions ------------------------------------------------------------------
MCP_HEADERS=(-H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream'
  -H "Authorization: Bearer $TOKEN" -H 'MCP-Protocol-Version: 2025-06-18')
# Opens an initialised session on our server and prints its id.
open_session() {
  local url="https://127.0.0.1:$OURS_PORT/mcp" sid
  sid=$("${CURL[@]}" -D - -o /dev/null -X POST "$url" "${MCP_HEADERS[@]}" \
    -d '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' |
    tr -d '\r' | awk 'tolower($1) == "mcp-session-id:" {print $2}')
  [[ -n $sid ]] || { echo "initialize failed" >&2; exit 1; }
  "${CURL[@]}" -o /dev/null -X POST "$url" "${MCP_HEADERS[@]}" -H "Mcp-Session-Id: $sid" \
    -d '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  echo "$sid"
}
close_session() {
  "${CURL[@]}" -o /dev/null -X DELETE "https://127.0.0.1:$OURS_PORT/mcp" "${MCP_HEADERS[@]}" -H "Mcp-Session-Id: $1"
}

# --- memory per idle connection ----------------------------------------------------
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# Holds $2 idle connections of protocol $1 (h2, h1) on session $3 until
# they all answered, runs $4, then lets them go.
with_idle() {
  local fifo=$TMP/idle-$1-$2 pid line
  mkfifo "$fifo"
  "${CLIENT[@]}" node "$ROOT/bench/idle_conns.mjs" "$1" "$OURS_PORT" "$CA" "$2" "$3" "$TOKEN" >"$fifo" &
  pid=$!
  read -r line <"$fifo" || true
  [[ $line == "ready $2" ]] || echo "warning: $1: of $2 idle connections only ${line#ready } answered 200" >&2
  sleep 1
  eval "$4"
  kill "$pid"; wait "$pid" 2>/dev/null || true
}
declare -A IDLE_KIB IDLE_FROM IDLE_TO
idle_memory() {
  start_ours "idle-$1"
  local sid; sid=$(open_session)
  with_idle "$1" 16 "$sid" ":"
  sleep 1
  IDLE_FROM[$1]=$(rss_kib "$OURS_PID")
  with_idle "$1" "$IDLE" "$sid" "IDLE_TO[$1]=\$(rss_kib $OURS_PID)"
  IDLE_KIB[$1]=$(awk -v a="${IDLE_TO[$1]}" -v b="${IDLE_FROM[$1]}" -v n="$IDLE" 'BEGIN { printf "%.1f", (a - b) / n }')
  close_session "$sid"
  stop_ours
}
idle_memory h1
if [[ $OURS_H2 == 2 ]]; then idle_memory h2; fi

# --- load ----------------------------------------------------------------------
ROWS=()
declare -A RPS
CALL_BODY=$TMP/call.json
printf '%s' '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ping","arguments":{}}}' >"$CALL_BODY"

# Starts recording our server for the measured run when PROFILE asks.
profile_start() {
  [[ -n $PROFILE ]] || return 0
  mkdir -p "$PROFILE_DIR"
  local secs=${DURATION%s}
  case $PROFILE in
    perf) perf record -q -F 499 --call-graph dwarf,16384 -p "$OURS_PID" -o "$PROFILE_DIR/perf.data" -- sleep "$secs" \
      2>"$PROFILE_DIR/perf.log" & ;;
    strace) timeout -s INT "$secs" strace -c -f -p "$OURS_PID" -o "$PROFILE_DIR/strace.txt" 2>/dev/null & ;;
  esac
  PROFILER=$!
  PIDS+=("$PROFILER")
}
profile_end() {
  [[ -n $PROFILE ]] || return 0
  wait "$PROFILER" 2>/dev/null || true
}

# h2load: adds a row "server protocol rps mean-latency". Arguments: server,
# then h2load's own (URL and headers).
measure_h2() {
  local server=$1 out rps mean failed; shift
  [[ $server == ours ]] && profile_start
  out=$("${CLIENT[@]}" h2load --npn-list=h2 -c"$CLIENTS" -m"$STREAMS" -D "$DURATION" --warm-up-time="$WARMUP" \
    -d "$CALL_BODY" -H 'content-type: application/json' "$@" 2>&1) || true
  [[ $server == ours ]] && profile_end
  rps=$(awk '/^finished in/ {print $4}' <<<"$out")
  mean=$(awk '/^time for request:/ {print $6}' <<<"$out")
  failed=$(awk '/^requests:/ {print $10 + $12}' <<<"$out")
  if [[ -z $rps ]] || ! grep -q '^status codes: .* 0 3xx, 0 4xx, 0 5xx' <<<"$out" || [[ ${failed:-1} != 0 ]]; then
    echo "warning: $server h2: $(grep -E '^(requests|status codes):|No protocol|error' <<<"$out" | tr '\n' ' ')" >&2
  fi
  ROWS+=("$server|h2|${rps:-n/a}|${mean:-n/a}")
  RPS[$server/h2]=${rps:-0}
}
# wrk: the same row for HTTP/1.1 over TLS. Arguments: server, then wrk's own.
measure_h1() {
  local server=$1 out rps mean bad; shift
  "${CLIENT[@]}" wrk -t2 -c"$CLIENTS" -d"$WARMUP" "$@" >/dev/null
  out=$("${CLIENT[@]}" wrk -t2 -c"$CLIENTS" -d"$DURATION" "$@")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  mean=$(awk '$1 == "Latency" {print $2}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  [[ -z $bad ]] || echo "warning: $server h1.1: $bad responses were not 2xx" >&2
  ROWS+=("$server|h1.1 TLS|$rps|$mean")
  RPS[$server/h1]=$rps
}

# nginx gets the very same requests, session header and all.
start_ours load
SID=$(open_session)
H2_HEADERS=(-H 'accept: application/json, text/event-stream' -H "authorization: Bearer $TOKEN"
  -H "mcp-session-id: $SID" -H 'mcp-protocol-version: 2025-06-18')
if [[ $OURS_H2 == 2 ]]; then
  measure_h2 ours "${H2_HEADERS[@]}" "https://127.0.0.1:$OURS_PORT/mcp"
else
  ROWS+=("ours|h2|n/a|n/a"); RPS[ours/h2]=0
fi
measure_h1 ours -s "$ROOT/bench/wrk/call.lua" "https://127.0.0.1:$OURS_PORT/mcp" -- "$SID" "$TOKEN"
measure_h2 nginx "${H2_HEADERS[@]}" "https://127.0.0.1:$NGINX_PORT/mcp"
measure_h1 nginx -s "$ROOT/bench/wrk/call.lua" "https://127.0.0.1:$NGINX_PORT/mcp" -- "$SID" "$TOKEN"
close_session "$SID"

# --- report --------------------------------------------------------------------
echo
echo "tools/call ping over TLS 1.3, $CLIENTS connections, h2 with $STREAMS streams each (h2load), h1.1 with wrk;"
echo "$DURATION after $WARMUP warm-up${SERVER[*]:+; servers on CPU 0, load on CPU 1}${PROFILE:+; ours h2 under $PROFILE}"
printf '%-6s  %-9s  %12s  %12s\n' server protocol requests/s mean-latency
for row in "${ROWS[@]}"; do
  IFS='|' read -r s p r m <<<"$row"
  printf '%-6s  %-9s  %12s  %12s\n' "$s" "$p" "$r" "$m"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo
echo "ours h2 / nginx h2:        $(ratio "${RPS[ours/h2]}" "${RPS[nginx/h2]}")  (goal >= 0.5)"
echo "ours h2 / ours h1.1 TLS:   $(ratio "${RPS[ours/h2]}" "${RPS[ours/h1]}")  (goal >= 1.0)"
idle_line() {
  [[ -n ${IDLE_KIB[$1]:-} ]] || { echo "n/a"; return; }
  echo "${IDLE_KIB[$1]} KiB (RSS ${IDLE_FROM[$1]} -> ${IDLE_TO[$1]} KiB)"
}
echo "RSS per idle connection, $IDLE connections:"
echo "  h2:       $(idle_line h2)  (goal < 32)"
echo "  h1.1 TLS: $(idle_line h1)"

case $PROFILE in
  perf)
    report() { perf report -i "$PROFILE_DIR/perf.data" --no-children --stdio -g none "$@" 2>/dev/null |
      grep -v '^#' | grep -v '^$' | cut -c1-150 | sed 's/[ -]*$//'; }
    echo; echo "perf, our server during its h2 run, self time by library:"
    report --sort dso | head -10
    echo "and by function (top 25):"
    report --sort dso,symbol | head -25 ;;
  strace)
    echo; echo "strace -c, our server during its h2 run:"
    head -20 "$PROFILE_DIR/strace.txt" ;;
esac
