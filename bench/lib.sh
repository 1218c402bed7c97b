# Shell helpers shared by the benchmark scripts; sourced, not run.

# A loopback port free at the moment of asking.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 10 s for url to answer (with curl's extra flags, e.g. -f for a success status);
# fails when it never does.
wait_for() {  # url [curl flags...]
  local url=$1
  shift
  for _ in $(seq 100); do
    curl -s "$@" -o /dev/null "$url" && return 0
    sleep 0.1
  done
  return 1
}
