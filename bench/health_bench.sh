#!/usr/bin/env bash
# GET /health through the proxy against nginx serving a static JSON file of the same shape,
# side by side in one run: wrk with 2 threads and 50 kept-alive connections for 10 s each.
# Prints requests/s and latency of both and the proxy's share of nginx's throughput.
#
#   bench/health_bench.sh [BUILD_DIR]
#
# TAPWISE_HEALTH_DURATION (default 10s) sets the length of each wrk run.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD="$(cd "${1:-build}" 2>/dev/null && pwd || echo "${1:-build}")"
DURATION="${TAPWISE_HEALTH_DURATION:-10s}"

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "health_bench: $tool is not installed"; exit 1; }
done
[[ -x "$BUILD/tapwise" ]] || { echo "health_bench: $BUILD/tapwise is not built"; exit 1; }

work=$(mktemp -d /tmp/tapwise-health-bench-XXXXXX)
chmod 755 "$work"  # nginx workers may run as another user
proxy_pid=""
nginx_pid=""
cleanup() {
  [[ -n "$proxy_pid" ]] && kill "$proxy_pid" 2>/dev/null && wait "$proxy_pid" 2>/dev/null
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
source bench/lib.sh  # the working directory is the repository root

# The proxy, from a link in a bin/ directory of its own so that no config.yaml of the
# repository applies; its working directory, HOME and database are temporary.
mkdir -p "$work/proxy/bin" "$work/proxy/home"
ln -s "$BUILD/tapwise" "$work/proxy/bin/tapwise"
proxy_port=$(free_port)
(cd "$work/proxy" && exec env -i PATH="$PATH" HOME="$work/proxy/home" PORT="$proxy_port" \
  DB_PATH="$work/proxy/requests.db" ./bin/tapwise) >"$work/proxy.out" 2>"$work/proxy.err" &
proxy_pid=$!

# nginx with a master and two workers under a temporary prefix, no access log.
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/html"
printf '{"status":"healthy","timestamp":"2026-01-01T12:00:00.123456789+01:00"}\n' \
  >"$work/nginx/html/health.json"
chmod -R a+rX "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  keepalive_timeout 75s;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health {
      default_type application/json;
      alias $work/nginx/html/health.json;
    }
  }
}
EOF
nginx -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" \
  -g 'daemon off;' &
nginx_pid=$!

proxy_url="http://127.0.0.1:$proxy_port/health"
nginx_url="http://127.0.0.1:$nginx_port/health"
wait_for "$proxy_url" -f || { echo "health_bench: the proxy did not start:"; tail -5 "$work/proxy.out" "$work/proxy.err"; exit 1; }
wait_for "$nginx_url" -f || { echo "health_bench: nginx did not start:"; cat "$work/nginx/logs/error.log"; exit 1; }
echo "proxy answer: $(curl -s "$proxy_url")"
echo "nginx answer: $(curl -s "$nginx_url")"

# Runs wrk against a URL, counting the established connections to `port` halfway through.
run_wrk() {  # name url port
  local out="$work/wrk-$1.txt"
  wrk -t2 -c50 -d"$DURATION" --latency "$2" >"$out" 2>&1 &
  local wrk_pid=$!
  sleep "$(( ${DURATION%s} / 2 ))"
  ss -Htn state established "( sport = :$3 )" 2>/dev/null | wc -l >"$work/conns-$1.txt"
  wait "$wrk_pid"
}

field() {  # file regex column
  awk -v re="$2" -v col="$3" '$0 ~ re { print $col; exit }' "$1"
}

report() {  # name
  local out="$work/wrk-$1.txt"
  local rps p50 p99 avg errors
  rps=$(field "$out" '^Requests/sec:' 2)
  avg=$(field "$out" '^ +Latency ' 2)
  p50=$(field "$out" '^ +50%' 2)
  p99=$(field "$out" '^ +99%' 2)
  errors=$(grep -E 'Socket errors|Non-2xx' "$out" | tr -s ' ' | paste -sd ';' -)
  printf '%-6s %12s req/s   latency avg %-9s p50 %-9s p99 %-9s open connections %s%s\n' \
    "$1" "$rps" "$avg" "$p50" "$p99" "$(cat "$work/conns-$1.txt")" "${errors:+   ($errors)}"
}

echo "wrk -t2 -c50 -d$DURATION, keep-alive, GET /health"
run_wrk proxy "$proxy_url" "$proxy_port"
run_wrk nginx "$nginx_url" "$nginx_port"
report proxy
report nginx
proxy_rps=$(field "$work/wrk-proxy.txt" '^Requests/sec:' 2)
nginx_rps=$(field "$work/wrk-nginx.txt" '^Requests/sec:' 2)
if [[ -n "$proxy_rps" && -n "$nginx_rps" ]]; then
  awk -v a="$proxy_rps" -v b="$nginx_rps" \
    'BEGIN { printf "proxy/nginx throughput ratio: %.2f\n", a / b }'
else
  echo "health_bench: wrk gave no figures:"
  cat "$work/wrk-proxy.txt" "$work/wrk-nginx.txt"
  exit 1
fi
