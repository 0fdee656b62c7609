#!/usr/bin/env bash
# What the audit trail costs a tool call, and how fast a trail is checked.
#
# The built service (not a stand-in) on 127.0.0.1, with one admin token:
# POST tools/call of "ping" on an initialised session, wrk --latency with
# CLIENTS connections each (default 1, 16 and 64) for DURATION after a
# WARMUP: without an audit section, with the trail on a disk path
# (DISK_DIR), and with it on tmpfs (TMPFS_DIR), the three side by side in
# the same run. Each trail is then checked with `zonewarden audit-verify`.
# Last, audit_verify_bench writes a trail of ENTRIES entries and times the
# check in-process and through the command, and times durable writes on
# both file systems.
#
# Usage: bench/audit_load.sh      (run by hand; needs wrk and curl)
# Environment: BUILD (build directory, default build/rel), DURATION (10s),
# WARMUP (2s), PORT (18790), DISK_DIR (/var/tmp), TMPFS_DIR (/dev/shm),
# ENTRIES (100000), CLIENTS ("1 16 64"), VERIFY_BENCH (1; 0 skips the
# timing of audit-verify).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/rel}
DURATION=${DURATION:-10s}
WARMUP=${WARMUP:-2s}
PORT=${PORT:-18790}
DISK_DIR=${DISK_DIR:-/var/tmp}
TMPFS_DIR=${TMPFS_DIR:-/dev/shm}
ENTRIES=${ENTRIES:-100000}
CLIENTS=${CLIENTS:-1 16 64}
VERIFY_BENCH=${VERIFY_BENCH:-1}

for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install wrk curl)" >&2; exit 1; }
done
if [[ ! -x $BUILD/zonewarden ]] || [[ $VERIFY_BENCH != 0 && ! -x $BUILD/audit_verify_bench ]] ||
  [[ -n ${REBUILD:-} ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZW_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target zonewarden audit_verify_bench -j2 >/dev/null
fi
BIN=$BUILD/zonewarden

TMP=$(mktemp -d)
DISK_TMP=$(mktemp -d "$DISK_DIR/zw-audit-bench.XXXXXX")
SHM_TMP=$(mktemp -d "$TMPFS_DIR/zw-audit-bench.XXXXXX")
SERVER=
cleanup() {
  [[ -z $SERVER ]] || kill "$SERVER" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$TMP" "$DISK_TMP" "$SHM_TMP"
}
trap cleanup EXIT

# --- the host: token directories, one admin, a state directory, a key -------
mkdir -m 0700 -p "$TMP/tokens/write" "$TMP/tokens/read" "$TMP/state"
"$BIN" bootstrap-admin -admin-dir "$TMP/tokens/admin" -name bench -out "$TMP/admin.secret" >/dev/null
TOKEN=$(cat "$TMP/admin.secret")
head -c 32 /dev/urandom >"$TMP/audit.key"
chmod 0600 "$TMP/audit.key"

# Writes a config.json with the trail $1 (none when empty) and prints its path.
config() {
  local path=$TMP/config-$RANDOM.json audit=""
  [[ -z $1 ]] || audit=",\"audit\":{\"trail\":\"$1\",\"key_file\":\"$TMP/audit.key\"}"
  cat >"$path" <<CONF
{"listen":{"mcp_http":"127.0.0.1:$PORT"},
 "tokens":{"admin_dir":"$TMP/tokens/admin","write_dir":"$TMP/tokens/write","read_dir":"$TMP/tokens/read"},
 "state_dir":"$TMP/state"$audit}
CONF
  chmod 0600 "$path"
  echo "$path"
}

# An initialised streamable session; prints its id.
session() {
  local url="http://127.0.0.1:$PORT/mcp" sid
  sid=$(curl -s -D - -o /dev/null -X POST "$url" -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' -H "Authorization: Bearer $TOKEN" \
    -d '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}' |
    tr -d '\r' | awk 'tolower($1) == "mcp-session-id:" {print $2}')
  [[ -n $sid ]] || { echo "initialize failed" >&2; exit 1; }
  echo "$sid"
}

ROWS=()
declare -A RPS
# Serves with trail $2 (none when empty) and measures with $3 clients; $1
# names the row.
round() {
  local name=$1 trail=$2 clients=$3 cfg sid out rps p50 p99 lines verify
  local WRK=(wrk -t$((clients < 2 ? 1 : 2)) -c"$clients" --latency)
  rm -f "$trail"
  cfg=$(config "$trail")
  "$BIN" -config "$cfg" 2>"$TMP/$name.log" &
  SERVER=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$PORT/healthz" && break; sleep 0.1; done
  sid=$(session)
  "${WRK[@]}" -d"$WARMUP" -s "$ROOT/bench/wrk/call.lua" "http://127.0.0.1:$PORT/mcp" -- "$sid" "$TOKEN" >/dev/null
  out=$("${WRK[@]}" -d"$DURATION" -s "$ROOT/bench/wrk/call.lua" "http://127.0.0.1:$PORT/mcp" -- "$sid" "$TOKEN")
  kill "$SERVER"; wait "$SERVER" 2>/dev/null || true; SERVER=
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if grep -q 'Non-2xx' <<<"$out"; then echo "warning: $name: responses that were not 2xx" >&2; fi
  lines=-; verify=-
  if [[ -n $trail ]]; then
    lines=$(wc -l <"$trail")
    verify=$("$BIN" audit-verify -trail "$trail" >/dev/null 2>&1 && echo intact || echo BROKEN)
  fi
  ROWS+=("$name|$clients|$rps|$p50|$p99|$lines|$verify")
  RPS[$name/$clients]=$rps
}

for c in $CLIENTS; do
  round "off" "" "$c"
  round "disk" "$DISK_TMP/audit.log" "$c"
  round "tmpfs" "$SHM_TMP/audit.log" "$c"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
printf '\n%-6s  %7s  %12s  %9s  %9s  %9s  %-12s  %s\n' trail clients requests/s p50 p99 entries audit-verify /off
for row in "${ROWS[@]}"; do
  IFS='|' read -r n c r p5 p9 l v <<<"$row"
  printf '%-6s  %7s  %12s  %9s  %9s  %9s  %-12s  %s\n' "$n" "$c" "$r" "$p5" "$p9" "$l" "$v" \
    "$(ratio "$r" "${RPS[off/$c]}")"
done
[[ $VERIFY_BENCH == 0 ]] && exit 0

# --- checking a trail ----------------------------------------------------------
echo
echo "disk ($DISK_DIR):"
KEEP=1 "$BUILD/audit_verify_bench" "$ENTRIES" "$DISK_TMP"
start=$(date +%s.%N)
"$BIN" audit-verify -trail "$DISK_TMP/audit-bench.log"
end=$(date +%s.%N)
awk -v n="$ENTRIES" -v a="$start" -v b="$end" \
  'BEGIN { printf "zonewarden audit-verify: %d entries in %.3f s: %.0f entries/s (process included)\n", n, b - a, n / (b - a) }'
echo "tmpfs ($TMPFS_DIR):"
"$BUILD/audit_verify_bench" "$ENTRIES" "$SHM_TMP"
