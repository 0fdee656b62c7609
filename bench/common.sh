# Sourced by the load scripts (bench/*_load.sh but the audit one): a
# temporary directory TMP and the background processes listed in PIDS, all
# gone on exit, and the nginx they compare against.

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

# zones_config BASE TOKEN SID N PREFIX: writes $TMP/PREFIX.cfg, a curl
# config of N dns.zones calls on the initialised session SID of the
# service at BASE (http[s]://host:port), answers to $TMP/PREFIX-1.json ...
# $TMP/PREFIX-N.json. Run it with parallel_calls PREFIX N.
zones_config() {
  local base=$1 token=$2 sid=$3 n=$4 prefix=$5 cfg=$TMP/$5.cfg i h
  : >"$cfg"
  for i in $(seq "$n"); do
    printf 'url = "%s/mcp"\n' "$base"
    for h in 'Content-Type: application/json' 'Accept: application/json, text/event-stream' \
             "Authorization: Bearer $token" 'MCP-Protocol-Version: 2025-06-18' "Mcp-Session-Id: $sid"; do
      printf 'header = "%s"\n' "$h"
    done
    printf 'data = "{\\"jsonrpc\\":\\"2.0\\",\\"id\\":%s,\\"method\\":\\"tools/call\\",\\"params\\":{\\"name\\":\\"dns.zones\\",\\"arguments\\":{}}}"\n' "$i"
    printf 'output = "%s/%s-%s.json"\n' "$TMP" "$prefix" "$i"
    if ((i < n)); then printf 'next\n'; fi
  done >>"$cfg"
}
# parallel_calls PREFIX N: the calls of $TMP/PREFIX.cfg at once, each on a
# connection of its own.
parallel_calls() {
  curl -sk --no-progress-meter -Z --parallel-immediate --parallel-max "$2" -K "$TMP/$1.cfg" 2>/dev/null || true
}
