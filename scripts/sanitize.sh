#!/usr/bin/env bash
# Builds the program and its tests with a sanitizer in a build directory of its own and runs
# the unit and process-level suites there (the browser and client-library tests under
# tests/js are left to make test).
#
#   scripts/sanitize.sh address   # AddressSanitizer with UndefinedBehaviorSanitizer, build-asan/
#   scripts/sanitize.sh thread    # ThreadSanitizer, build-tsan/
#
# Every report, from a test binary or from a proxy a test started, goes to a file under
# <build>/sanitizer-logs; the run fails when a test failed or any report was written.
# SANITIZE_TESTS (a ctest -R pattern) and SANITIZE_EXCLUDE (-E) narrow the run.
set -euo pipefail
cd "$(dirname "$0")/.."

kind="${1:?usage: sanitize.sh address|thread}"
case "$kind" in
  address) build="${SANITIZE_BUILD_DIR:-build-asan}" ;;
  thread) build="${SANITIZE_BUILD_DIR:-build-tsan}" ;;
  *) echo "sanitize.sh: unknown sanitizer $kind" >&2; exit 2 ;;
esac
jobs="${JOBS:-$(nproc)}"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAPWISE_SANITIZE="$kind" -DTAPWISE_TESTS=ON
cmake --build "$build" -j "$jobs"

logs="$(cd "$build" && pwd)/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"
supp="$(pwd)/scripts/sanitizer"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0:log_path=$logs/asan"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:log_path=$logs/tsan"

exclude='^js_'
[[ -n "${SANITIZE_EXCLUDE:-}" ]] && exclude="$exclude|$SANITIZE_EXCLUDE"
select=()
[[ -n "${SANITIZE_TESTS:-}" ]] && select=(-R "$SANITIZE_TESTS")

start=$(date +%s)
status=0
# Address-space randomisation off: ThreadSanitizer of GCC 12 cannot map its shadow memory
# under the wide randomisation of current kernels.
(cd "$build" && setarch "$(uname -m)" -R ctest -j "$jobs" --output-on-failure --timeout 900 \
  -E "$exclude" "${select[@]}") || status=$?
echo "sanitize.sh: $kind run took $(($(date +%s) - start)) s"

shopt -s nullglob
reports=("$logs"/*)
if ((${#reports[@]} > 0)); then
  echo "sanitize.sh: ${#reports[@]} sanitizer report(s):" >&2
  for report in "${reports[@]}"; do
    echo "==== $report" >&2
    cat "$report" >&2
  done
  status=1
fi
exit "$status"
