#!/usr/bin/env bash
# How much the history grows over an append-only client session: 50 turns, each adding 10 KB
# to the conversation, sent through the proxy (in front of build/fake_anthropic) as the client
# sends them: the whole conversation first, then the same system prompt and tools (20 KB).
# Prints the bytes sent, the growth of the history's files (requests.db and requests.db-facts
# with their WALs, after the proxy has closed them), and the growth as a share of the bytes
# sent.
#
#   bench/body_growth_bench.sh [BUILD_DIR]
#
# TAPWISE_GROWTH_BINARY runs another tapwise binary (an earlier build, for a before and after).
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD="$(cd "${1:-build}" 2>/dev/null && pwd || echo "${1:-build}")"
BINARY="${TAPWISE_GROWTH_BINARY:-$BUILD/tapwise}"
TURNS=50
TURN_BYTES=10240

for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "body_growth_bench: $tool is not installed"; exit 1; }
done
for bin in "$BINARY" "$BUILD/fake_anthropic"; do
  [[ -x "$bin" ]] || { echo "body_growth_bench: $bin is not built"; exit 1; }
done

work=$(mktemp -d /tmp/tapwise-growth-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  [[ -n "${TAPWISE_GROWTH_KEEP:-}" ]] && ls -la "$work/proxy" || true; rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
source bench/lib.sh  # the working directory is the repository root

"$BUILD/fake_anthropic" >"$work/fake.out" &
pids+=($!)
for _ in $(seq 50); do grep -q '^PORT' "$work/fake.out" && break; sleep 0.1; done
fake_port=$(awk '/^PORT/ { print $2 }' "$work/fake.out")
[[ -n "$fake_port" ]] || { echo "body_growth_bench: the fake upstream did not start"; exit 1; }

mkdir -p "$work/proxy/bin" "$work/proxy/home"
ln -s "$BINARY" "$work/proxy/bin/tapwise"
proxy_port=$(free_port)
db="$work/proxy/requests.db"

# Runs the proxy until the function given has run, then stops it (its store closes).
with_proxy() {
  (cd "$work/proxy" && exec env -i PATH="$PATH" HOME="$work/proxy/home" PORT="$proxy_port" \
    DB_PATH="$db" ANTHROPIC_FORWARD_URL="http://127.0.0.1:$fake_port" ./bin/tapwise) \
    >"$work/proxy.out" 2>&1 &
  local pid=$!
  wait_for "http://127.0.0.1:$proxy_port/health" -f || { echo "body_growth_bench: the proxy did not start"; exit 1; }
  "$@"
  kill -TERM "$pid"
  wait "$pid"
}

# The history with its facts (their own file since schema version 13, inside it before), and
# their logs.
files_size() { cat "$db" "$db-wal" "$db-facts" "$db-facts-wal" 2>/dev/null | wc -c; }

with_proxy true
empty=$(files_size)

send_session() {
  python3 - "$proxy_port" "$TURNS" "$TURN_BYTES" >"$work/sent" <<'PY'
import json, sys, urllib.request
port, turns, turn_bytes = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
words = "the quick brown fox reads the diff and explains what changed in the module "
system = [{"type": "text", "text": (words * 200)[:12000]}]
tools = [{"name": "Tool%d" % i, "description": (words * 20)[:800],
          "input_schema": {"type": "object", "properties": {}}} for i in range(10)]
messages, sent = [], 0
for turn in range(turns):
    role = "user" if turn % 2 == 0 else "assistant"
    text = ("turn %d: " % turn) + (words * (turn_bytes // len(words) + 1))
    messages.append({"role": role, "content": text[:turn_bytes - 40]})
    if role == "assistant":
        messages.append({"role": "user", "content": "go on"})
    body = json.dumps({"model": "claude-sonnet-4-5", "messages": messages, "system": system,
                       "tools": tools, "metadata": {"user_id": "user_bench_session_1"},
                       "max_tokens": 1024}).encode()
    req = urllib.request.Request("http://127.0.0.1:%d/v1/messages" % port, data=body,
                                 headers={"Content-Type": "application/json",
                                          "X-Api-Key": "sk-bench", "Anthropic-Version": "2023-06-01"})
    urllib.request.urlopen(req).read()
    sent += len(body)
print(sent)
PY
}
with_proxy send_session
sent=$(cat "$work/sent")
after=$(files_size)
growth=$((after - empty))
python3 -c "
sent, growth = $sent, $growth
print('%d turns of %d bytes, %.2f MB sent; the history grew %.2f MB: %.1f%% of the bytes sent'
      % ($TURNS, $TURN_BYTES, sent / 1e6, growth / 1e6, 100.0 * growth / sent))
print('target: growth at most 10%% of the bytes sent: %s' % ('met' if growth * 10 <= sent else 'MISSED'))
"
