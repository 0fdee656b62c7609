# Sourced by the load scripts (bench/*_load.sh but the audit one) and the DNS
# ones: a temporary directory TMP and the background processes listed in
# PIDS, all gone on exit, the nginx they compare against, and the stand-in,
# service and session helpers below.

TMP=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

# Writes $TMP/nginx.conf: one worker, everything kept under $TMP, no access
# log, keep-alive without a request limit, and one server with the listen
# directive $1 ("127.0.0.1:8080", "127.0.0.1:8443 ssl http2") answering
# every request 200 with the JSON body $2 (nginx string syntax). Lines in
# $3 go into the http block as they are (TLS settings).
write_nginx_conf() {
  cat >"$TMP/nginx.conf" <<CONF
worker_processes 1;
pid $TMP/nginx.pid;
error_log $TMP/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $TMP/body;
  proxy_temp_path $TMP/proxy;
  fastcgi_temp_path $TMP/fastcgi;
  uwsgi_temp_path $TMP/uwsgi;
  scgi_temp_path $TMP/scgi;
  keepalive_requests 1000000;
${3:-}
  server {
    listen $1;
    location / {
      default_type application/json;
      return 200 '$2';
    }
  }
}
CONF
}

# calls_config BASE TOKEN SID N PREFIX TOOL ARGS: writes $TMP/PREFIX.cfg, a
# curl config of N calls of TOOL with the arguments ARGS (JSON) on the
# initialised session SID of the service at BASE (http[s]://host:port),
# answers to $TMP/PREFIX-1.json ... $TMP/PREFIX-N.json. Run it with
# parallel_calls PREFIX N.
calls_config() {
  local base=$1 token=$2 sid=$3 n=$4 prefix=$5 tool=$6 args=$7 cfg=$TMP/$5.cfg i h body
  : >"$cfg"
  for i in $(seq "$n"); do
    printf 'url = "%s/mcp"\n' "$base"
    for h in 'Content-Type: application/json' 'Accept: application/json, text/event-stream' \
             "Authorization: Bearer $token" 'MCP-Protocol-Version: 2025-06-18' "Mcp-Session-Id: $sid"; do
      printf 'header = "%s"\n' "$h"
    done
    body=$(printf '{"jsonrpc":"2.0","id":%s,"method":"tools/call","params":{"name":"%s","arguments":%s}}' "$i" "$tool" "$args")
    body=${body//\\/\\\\}
    printf 'data = "%s"\n' "${body//\"/\\\"}"
    printf 'output = "%s/%s-%s.json"\n' "$TMP" "$prefix" "$i"
    if ((i < n)); then printf 'next\n'; fi
  done >>"$cfg"
}
# zones_config BASE TOKEN SID N PREFIX: calls_config of N dns.zones calls.
zones_config() { calls_config "$@" dns.zones '{}'; }
# parallel_calls PREFIX N: the calls of $TMP/PREFIX.cfg at once, each on a
# connection of its own.
parallel_calls() {
  curl -sk --no-progress-meter -Z --parallel-immediate --parallel-max "$2" -K "$TMP/$1.cfg" 2>/dev/null || true
}

# start_standin NAME ARGS...: starts the Cloudflare API stand-in with the
# token of $TMP/cf.token and ARGS, its output in $TMP/NAME.out and .err;
# waits for its base URL and sets BASE, CA (with TLS), STANDIN_ADDR
# (host:port) and STANDIN_PID. Needs BUILD.
# shellcheck disable=SC2034  # the variables are the sourcing script's
start_standin() {
  local name=$1; shift
  "$BUILD/cf_standin" -token-file "$TMP/cf.token" "$@" >"$TMP/$name.out" 2>"$TMP/$name.err" &
  PIDS+=($!); STANDIN_PID=$!
  for _ in $(seq 100); do
    grep -q '^base ' "$TMP/$name.out" 2>/dev/null && break
    sleep 0.05
  done
  BASE=$(awk '$1 == "base" {print $2}' "$TMP/$name.out")
  CA=$(awk '$1 == "ca" {print $2}' "$TMP/$name.out")
  [[ -n $BASE ]] || { echo "stand-in $name did not start: $(cat "$TMP/$name.err")" >&2; exit 1; }
  STANDIN_ADDR=${BASE#*://}; STANDIN_ADDR=${STANDIN_ADDR%%/*}
}

# wait_healthz PORT LOG: waits until http://127.0.0.1:PORT/healthz answers;
# otherwise shows LOG (the service's errors) and exits.
wait_healthz() {
  for _ in $(seq 100); do
    curl -fs -o /dev/null "http://127.0.0.1:$1/healthz" && return 0
    sleep 0.05
  done
  echo "service on port $1 did not start: $(cat "$2")" >&2
  exit 1
}

# agent_token FILE: writes a new random agent token to FILE (0600).
agent_token() {
  head -c 32 /dev/urandom | base64 | tr -d '\n=' | tr '+/' '-_' >"$1"
  chmod 0600 "$1"
}

# mcp_session PORT TOKEN: initialises an MCP session at
# http://127.0.0.1:PORT/mcp as TOKEN; prints its id.
mcp_session() {
  local sid
  sid=$(curl -s -D - -o /dev/null -H "Authorization: Bearer $2" -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' -H 'MCP-Protocol-Version: 2025-06-18' "http://127.0.0.1:$1/mcp" \
    -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"b","version":"1"}}}' |
    tr -d '\r' | awk 'tolower($1) == "mcp-session-id:" {print $2}')
  [[ -n $sid ]] || { echo "initialize failed on port $1" >&2; exit 1; }
  echo "$sid"
}
