#!/usr/bin/env bash
# The conversation listing on a synthetic tree of 500 logs (about 500 MB): the first and the
# repeated GET /api/conversations against `cat` of the same bytes to /dev/null in the same
# run, and the peak resident memory. Measured through the running proxy when the build has
# one that starts, and in-process through the endpoint's operation when the build has
# conversations_bench.
#
#   bench/conversations_bench.sh [BUILD_DIR]
#
# TAPWISE_CONVERSATIONS_DATA (default /tmp/tapwise-conversations-bench) keeps the generated
# tree between runs; TAPWISE_CONVERSATIONS_FILES and TAPWISE_CONVERSATIONS_MB size it.
set -uo pipefail
BUILD="$(cd "${1:-build}" 2>/dev/null && pwd || echo "${1:-build}")"
cd "$(dirname "$0")/.."
DATA="${TAPWISE_CONVERSATIONS_DATA:-/tmp/tapwise-conversations-bench}"
FILES="${TAPWISE_CONVERSATIONS_FILES:-500}"
MB="${TAPWISE_CONVERSATIONS_MB:-500}"
ROOT="$DATA/home/.claude/projects"

if [[ "$(cat "$DATA/params" 2>/dev/null)" != "$FILES $MB" ]]; then
  rm -rf "$DATA"
  mkdir -p "$ROOT"
  python3 bench/gen_conversations.py "$ROOT" --files "$FILES" --megabytes "$MB" || exit 1
  echo "$FILES $MB" >"$DATA/params"
fi

now_ns() { date +%s%N; }
ms_since() { echo $(( ($(now_ns) - $1) / 1000000 )); }
cat_all() { find "$ROOT" -name '*.jsonl' -type f -print0 | xargs -0 cat >/dev/null; }
status_mb() { awk -v k="$2:" '$1 == k { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
verdict() { if (( $1 )); then echo "met"; else echo "MISSED"; fi; }

bytes=$(find "$ROOT" -name '*.jsonl' -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
count=$(find "$ROOT" -name '*.jsonl' -type f | wc -l)
cat_all  # page cache warm for both sides
start=$(now_ns); cat_all; raw_ms=$(ms_since "$start")
(( raw_ms > 0 )) || raw_ms=1
echo "tree: $count files, $(( bytes / 1000000 )) MB; cat to /dev/null: $raw_ms ms"

status=0
proxy_ran=0
if [[ -x "$BUILD/tapwise" ]] && command -v curl >/dev/null; then
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  work=$(mktemp -d)
  (cd "$work" && HOME="$DATA/home" PORT="$port" exec "$BUILD/tapwise") >"$work/proxy.log" 2>&1 &
  pid=$!
  url="http://127.0.0.1:$port"
  for _ in $(seq 100); do
    curl -sf -o /dev/null "$url/health" && break
    sleep 0.1
  done
  if curl -sf -o /dev/null "$url/health"; then
    proxy_ran=1
    rss=$(status_mb "$pid" VmRSS)
    first=$(curl -s -o /dev/null -w '%{time_total}' "$url/api/conversations?limit=50")
    again=()
    for _ in $(seq 10); do
      again+=("$(curl -s -o /dev/null -w '%{time_total}' "$url/api/conversations?limit=50")")
    done
    hwm=$(status_mb "$pid" VmHWM)
    first_ms=$(awk -v t="$first" 'BEGIN { printf "%d", t * 1000 }')
    median_ms=$(printf '%s\n' "${again[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.1f", a[int((NR + 1) / 2)] * 1000 }')
    echo "through the proxy (GET /api/conversations, curl):"
    echo "  first listing:    $first_ms ms ($(awk -v a="$first_ms" -v b="$raw_ms" 'BEGIN { printf "%.2f", a / b }') x cat; target <= 3x: $(verdict $(( first_ms <= 3 * raw_ms ))))"
    echo "  repeated listing: $median_ms ms median of 10 (target < 50 ms: $(verdict "$(awk -v m="$median_ms" 'BEGIN { print (m < 50) }')"))"
    echo "  proxy memory:     $rss MB before, $hwm MB peak VmHWM (target < 200 MB: $(verdict "$(awk -v m="$hwm" 'BEGIN { print (m < 200) }')"))"
  else
    echo "proxy did not start; its output:"
    tail -5 "$work/proxy.log"
  fi
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -rf "$work"
fi

if [[ -x "$BUILD/conversations_bench" ]]; then
  echo "in-process (ConversationHandlers::GetConversations over the log reader):"
  "$BUILD/conversations_bench" --root "$ROOT" --raw-ms "$raw_ms" | sed 's/^/  /' || status=1
elif (( ! proxy_ran )); then
  echo "neither $BUILD/tapwise nor $BUILD/conversations_bench is built"
  status=1
fi
exit $status
