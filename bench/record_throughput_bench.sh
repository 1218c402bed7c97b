#!/usr/bin/env bash
# Small POST /v1/messages requests, every one recorded, through the proxy against nginx as a
# plain reverse proxy, both in front of the same fake upstream (build/fake_anthropic), side
# by side in one run: wrk with 4 threads and 50 kept-alive connections. Prints requests/s
# and latency of both, their ratio, and how many rows the proxy's history holds afterwards.
#
#   bench/record_throughput_bench.sh [BUILD_DIR]
#
# TAPWISE_RECORD_DURATION (default 10s) sets the length of each wrk run; TAPWISE_RECORD_PERF=1
# records a CPU profile of the proxy during its run (perf) and prints its top entries;
# TAPWISE_RECORD_STDERR names a file for the proxy's standard error (its log lines);
# TAPWISE_RECORD_ENV adds settings to the proxy's environment ("RECORD_COMMIT_WAIT=0 ...");
# TAPWISE_RECORD_KB pads each prompt to about that many KB with an earlier turn of history,
# as a session's later requests carry it (default: a short sentence alone);
# TAPWISE_RECORD_KB_NEW=1 puts the padding in the new user turn instead (what the full-text
# index takes: the worst case for the indexing stage).
#
# The derived data (facts, sessions, search) is written after the records: during the
# proxy's run a session read every 0.2 s measures how long it waits for it (a read waits
# until the derived data of everything written before it is in, at most 250 ms, then says
# "pending"), and after the run the time until a read finds it caught up; then the same for
# a search (the full-text index is written by a thread of its own, after the other derived
# data).
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD="$(cd "${1:-build}" 2>/dev/null && pwd || echo "${1:-build}")"
DURATION="${TAPWISE_RECORD_DURATION:-10s}"

for tool in wrk nginx curl python3 sqlite3; do
  command -v "$tool" >/dev/null || { echo "record_throughput_bench: $tool is not installed"; exit 1; }
done
for bin in tapwise fake_anthropic; do
  [[ -x "$BUILD/$bin" ]] || { echo "record_throughput_bench: $BUILD/$bin is not built"; exit 1; }
done

work=$(mktemp -d /tmp/tapwise-record-bench-XXXXXX)
chmod 755 "$work"  # nginx workers may run as another user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
source bench/lib.sh  # the working directory is the repository root

"$BUILD/fake_anthropic" >"$work/fake.out" &
pids+=($!)
for _ in $(seq 50); do grep -q '^PORT' "$work/fake.out" && break; sleep 0.1; done
fake_port=$(awk '/^PORT/ { print $2 }' "$work/fake.out")
[[ -n "$fake_port" ]] || { echo "record_throughput_bench: the fake upstream did not start"; exit 1; }

mkdir -p "$work/proxy/bin" "$work/proxy/home"
ln -s "$BUILD/tapwise" "$work/proxy/bin/tapwise"
proxy_port=$(free_port)
(cd "$work/proxy" && exec env -i PATH="$PATH" HOME="$work/proxy/home" PORT="$proxy_port" \
  DB_PATH="$work/proxy/requests.db" ANTHROPIC_FORWARD_URL="http://127.0.0.1:$fake_port" \
  ${TAPWISE_RECORD_ENV:-} ./bin/tapwise) >"$work/proxy.out" 2>"${TAPWISE_RECORD_STDERR:-$work/proxy.err}" &
proxy_pid=$!
pids+=($proxy_pid)

nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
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
  upstream fake { server 127.0.0.1:$fake_port; keepalive 64; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://fake;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
EOF
chmod -R a+rX "$work/nginx"
nginx -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" \
  -g 'daemon off;' &
pids+=($!)

proxy_url="http://127.0.0.1:$proxy_port/v1/messages"
nginx_url="http://127.0.0.1:$nginx_port/v1/messages"
wait_for "http://127.0.0.1:$proxy_port/health" || { echo "record_throughput_bench: the proxy did not start"; tail -5 "$work/proxy.out"; exit 1; }
wait_for "http://127.0.0.1:$nginx_port/" || { echo "record_throughput_bench: nginx did not start"; exit 1; }

cat >"$work/post.lua" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["anthropic-version"] = "2023-06-01"
wrk.headers["X-Claude-Code-Session-Id"] = "bench-session"
local pad = string.rep("lorem ipsum ", math.floor(${TAPWISE_RECORD_KB:-0} * 1024 / 12))
local history = ''
local new = pad
if "${TAPWISE_RECORD_KB_NEW:-0}" ~= "1" then
  history = '{"role":"user","content":"' .. pad .. '"},{"role":"assistant","content":"Noted."},'
  new = ''
end
wrk.body = '{"model":"claude-bench","max_tokens":64,"messages":[' .. history .. '{"role":"user","content":"Say hello in one short sentence. ' .. new .. '"}]}'
EOF

sessions_url="http://127.0.0.1:$proxy_port/api/sessions?limit=1"
# One session read: its time in ms, and "pending" when it answered before catching up.
read_sessions() {
  local ms
  ms=$(curl -s -o "$work/read.json" -w '%{time_total}' "$sessions_url" | awk '{ printf "%.1f", $1 * 1000 }')
  if grep -q '"pending"' "$work/read.json"; then echo "$ms pending"; else echo "$ms"; fi
}
# A word no prompt holds: the answer says whether the index is behind whatever it finds, and
# the probe stays cheap (a word in every prompt makes each probe count every row).
search_url="http://127.0.0.1:$proxy_port/api/requests?q=notinanyprompt&limit=1&summary=true"
search_pending() {
  curl -s "$search_url" | grep -q '"pending"'
}
sample_reads() {  # until the file $work/stop-reads exists
  while [[ ! -f "$work/stop-reads" ]]; do read_sessions >>"$work/reads.txt"; sleep 0.2; done
}

run_wrk() {  # name url
  wrk -t4 -c50 -d"$DURATION" --latency -s "$work/post.lua" "$2" >"$work/wrk-$1.txt" 2>&1
}

field() {  # file regex column
  awk -v re="$2" -v col="$3" '$0 ~ re { print $col; exit }' "$1"
}

report() {  # name
  local out="$work/wrk-$1.txt" errors
  errors=$(grep -E 'Socket errors|Non-2xx' "$out" | tr -s ' ' | paste -sd ';' -)
  printf '%-6s %12s req/s   latency avg %-9s p50 %-9s p99 %-9s%s\n' "$1" \
    "$(field "$out" '^Requests/sec:' 2)" "$(field "$out" '^ +Latency ' 2)" \
    "$(field "$out" '^ +50%' 2)" "$(field "$out" '^ +99%' 2)" "${errors:+   ($errors)}"
}

echo "wrk -t4 -c50 -d$DURATION, keep-alive, POST /v1/messages (small, recorded)"
if [[ "${TAPWISE_RECORD_PERF:-0}" == "1" ]] && command -v perf >/dev/null; then
  perf record -F 999 -g -p "$proxy_pid" -o "$work/perf.data" >/dev/null 2>&1 &
  perf_pid=$!
  run_wrk proxy "$proxy_url"
  kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null
else
  sample_reads &
  sampler=$!
  run_wrk proxy "$proxy_url"
  ended=$(date +%s%N)
  touch "$work/stop-reads"; wait "$sampler"
  while read_sessions | grep -q pending; do :; done
  caught_up_ms=$(( ($(date +%s%N) - ended) / 1000000 ))
  while search_pending; do :; done
  search_caught_up_ms=$(( ($(date +%s%N) - ended) / 1000000 ))
fi
run_wrk nginx "$nginx_url"
report proxy
report nginx
if [[ -f "$work/reads.txt" ]]; then
  sort -n "$work/reads.txt" | awk -v caught="$caught_up_ms" '
    { t[NR] = $1; if ($2 == "pending") p++ }
    END { if (NR == 0) exit
          i50 = int(NR * 0.5) + 1; if (i50 > NR) i50 = NR
          i99 = int(NR * 0.99) + 1; if (i99 > NR) i99 = NR
          printf "derived data: session reads during the load waited p50 %s ms, p99 %s ms (%d reads, %d past the bound); caught up %s ms after the load ended\n", t[i50], t[i99], NR, p, caught }'
  echo "full-text index: a search found it caught up $search_caught_up_ms ms after the load ended"
fi
sleep 1
echo "rows recorded: $(sqlite3 "$work/proxy/requests.db" 'SELECT COUNT(*), COUNT(response) FROM requests' 2>&1 | tr '|' ' ') (requests, with response)"
proxy_rps=$(field "$work/wrk-proxy.txt" '^Requests/sec:' 2)
nginx_rps=$(field "$work/wrk-nginx.txt" '^Requests/sec:' 2)
if [[ -n "$proxy_rps" && -n "$nginx_rps" ]]; then
  awk -v a="$proxy_rps" -v b="$nginx_rps" 'BEGIN { printf "proxy/nginx throughput ratio: %.2f\n", a / b }'
else
  echo "record_throughput_bench: wrk gave no figures:"; cat "$work/wrk-proxy.txt" "$work/wrk-nginx.txt"; exit 1
fi
if [[ -f "$work/perf.data" ]]; then
  echo "profile of the proxy (self time, top 30):"
  perf report -i "$work/perf.data" --no-children --sort dso,symbol --stdio -g none 2>/dev/null |
    grep -E '^ +[0-9.]+%' | head -30 | cut -c1-110
  echo "busiest threads, by name (recorder: the records; facts: their facts; search-N: the index):"
  perf report -i "$work/perf.data" --no-children --sort comm --stdio -g none 2>/dev/null |
    grep -E '^ +[0-9.]+%' | head -6 | cut -c1-60
fi
