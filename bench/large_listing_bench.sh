#!/usr/bin/env bash
# GET /api/requests?limit=100000 on a large history: the proxy's peak memory (VmHWM) before
# and after the listing, and its time. The history is built with sqlite3 straight into the
# proxy's database: TAPWISE_LISTING_ROWS rows (default 100000) of about
# TAPWISE_LISTING_ROW_KB KiB each (default 20, so about 2 GB).
#
#   bench/large_listing_bench.sh [BUILD_DIR]
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD="$(cd "${1:-build}" 2>/dev/null && pwd || echo "${1:-build}")"
ROWS="${TAPWISE_LISTING_ROWS:-100000}"
ROW_KB="${TAPWISE_LISTING_ROW_KB:-20}"

for tool in curl python3 sqlite3; do
  command -v "$tool" >/dev/null || { echo "large_listing_bench: $tool is not installed"; exit 1; }
done
[[ -x "$BUILD/tapwise" ]] || { echo "large_listing_bench: $BUILD/tapwise is not built"; exit 1; }

work=$(mktemp -d /tmp/tapwise-listing-bench-XXXXXX)
proxy_pid=""
cleanup() {
  [[ -n "$proxy_pid" ]] && kill "$proxy_pid" 2>/dev/null && wait "$proxy_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start_proxy() {
  (cd "$work" && exec env -i PATH="$PATH" HOME="$work" PORT="$port" DB_PATH="$work/requests.db" \
    "$BUILD/tapwise") >"$work/proxy.out" 2>&1 &
  proxy_pid=$!
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/health" && return 0; sleep 0.1; done
  echo "large_listing_bench: the proxy did not start"; tail -5 "$work/proxy.out"; exit 1
}
hwm() { awk '/^VmHWM/ { print $2 }' "/proc/$proxy_pid/status"; }

start_proxy  # creates the schema
kill "$proxy_pid"; wait "$proxy_pid" 2>/dev/null; proxy_pid=""
echo "building $ROWS rows of about $ROW_KB KiB..."
sqlite3 "$work/requests.db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $ROWS)
INSERT INTO requests (id, timestamp, method, endpoint, headers, body, user_agent, content_type,
  model, original_model, routed_model, response)
SELECT printf('row%07d', i), strftime('%Y-%m-%dT%H:%M:%SZ', 1700000000 + i, 'unixepoch'), 'POST',
  '/v1/messages', '{}',
  '{"messages":[{"role":"user","content":"' || hex(randomblob($ROW_KB * 512)) || '"}]}',
  'bench', 'application/json', 'claude', 'claude', 'claude',
  '{"statusCode":200,"headers":{},"responseTime":1,"isStreaming":false,"completedAt":""}'
FROM n;
SQL
echo "history file: $(du -h "$work/requests.db" | cut -f1)"
start_proxy
before=$(hwm)
start_s=$(date +%s.%N)
bytes=$(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port/api/requests?limit=100000")
end_s=$(date +%s.%N)
after=$(hwm)
awk -v b="$before" -v a="$after" -v n="$bytes" -v t0="$start_s" -v t1="$end_s" 'BEGIN {
  printf "GET /api/requests?limit=100000: %.0f MB sent in %.1f s; proxy peak memory %.1f MiB before, %.1f MiB after\n",
    n / 1e6, t1 - t0, b / 1024, a / 1024 }'
