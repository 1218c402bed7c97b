#!/usr/bin/env bash
# Installs what building, running and testing Tapwise needs, and nothing that is already there.
# Safe to run again: it calls apt-get only when a package is missing, and npm only when
# node_modules lacks a package or holds one at another version than its pin.
#
#   scripts/install-deps.sh            # the program, the tests and the browser tests
#   scripts/install-deps.sh --program  # only what building and running the program needs
set -euo pipefail

cd "$(dirname "$0")/.."

PROGRAM_ONLY=0
case "${1:-}" in
  "") ;;
  --program) PROGRAM_ONLY=1 ;;
  *)
    echo "usage: $0 [--program]" >&2
    exit 2
    ;;
esac

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libcurl4-openssl-dev libsimdjson-dev libyaml-cpp-dev
  libsqlite3-dev libpq-dev zlib1g-dev libssl-dev
)
if [[ "$PROGRAM_ONLY" -eq 0 ]]; then
  DEBIAN_PACKAGES+=(libgtest-dev libgmock-dev libbenchmark-dev sqlite3 curl chromium postgresql)
  # Node.js and npm often come from outside Debian (nodesource, nvm); take Debian's only when
  # absent.
  command -v node >/dev/null 2>&1 || DEBIAN_PACKAGES+=(nodejs)
  command -v npm >/dev/null 2>&1 || DEBIAN_PACKAGES+=(npm)
fi
if [[ "${TAPWISE_BENCH_DEPS:-0}" == "1" ]]; then
  DEBIAN_PACKAGES+=(wrk nginx linux-perf)
fi
if [[ "${TAPWISE_FUZZ_DEPS:-0}" == "1" ]]; then
  # clang 19: older clang cannot compile std::expected of GCC 12's standard library.
  DEBIAN_PACKAGES+=(clang-19 libclang-rt-19-dev llvm-19)
fi

as_root() {
  if [[ "$(id -u)" -eq 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "install-deps: need root or sudo to run: $*" >&2
    exit 1
  fi
}

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "install-deps: installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser and client-library tests run from tests/js with packages pinned in its lockfile.
if [[ "$PROGRAM_ONLY" -eq 0 && -f tests/js/package.json ]]; then
  # The packages that are missing or not at their pinned version.
  stale=$(node -e '
    const p = require("./tests/js/package.json");
    for (const [name, pinned] of Object.entries({...p.dependencies, ...p.devDependencies})) {
      let installed;
      try { installed = require("./tests/js/node_modules/" + name + "/package.json").version; } catch {}
      if (installed !== pinned) console.log(name);
    }')
  if [[ -n "$stale" ]]; then
    echo "install-deps: installing npm packages in tests/js"
    (cd tests/js && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
