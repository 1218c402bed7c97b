#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every target at once for FUZZ_SECONDS (default 300),
# each starting from its committed seed corpus. New inputs go to build-fuzz/run/<target>/
# corpus, crashes to build-fuzz/run/<target>/crash-*; the committed corpus is never changed.
#
#   scripts/fuzz.sh                     # every target, 5 minutes each, in parallel
#   FUZZ_SECONDS=30 scripts/fuzz.sh dotenv config_yaml
#
# Exits non-zero when a target crashed, leaked or broke one of its checks. GCC 12's
# standard library needs clang 19 for std::expected. The same build checks clang's
# thread-safety annotations (base/thread_annotations.h): the store, whose writer carries
# them, is built with the targets, and a broken annotation fails the build.
set -euo pipefail

cd "$(dirname "$0")/.."

CLANG_VERSION="${CLANG_VERSION:-19}"
FUZZ_SECONDS="${FUZZ_SECONDS:-300}"
BUILD_DIR="${FUZZ_BUILD_DIR:-build-fuzz}"
JOBS="${JOBS:-$(nproc)}"
CC_BIN="clang-${CLANG_VERSION}"
CXX_BIN="clang++-${CLANG_VERSION}"

# The compiler comes with the fuzz set of the install script (make fuzz runs it first).
if ! command -v "$CXX_BIN" >/dev/null 2>&1; then
  TAPWISE_FUZZ_DEPS=1 ./scripts/install-deps.sh
fi

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/*_fuzz.cpp; do
    name="$(basename "$src" .cpp)"
    targets+=("${name%_fuzz}")
  done
fi

sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$CC_BIN" -DCMAKE_CXX_COMPILER="$CXX_BIN" -DTAPWISE_FUZZ=ON \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $sanitizers -fno-omit-frame-pointer" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $sanitizers -fno-omit-frame-pointer -Wthread-safety -Werror=thread-safety" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" >/dev/null
build_targets=(tapwise_store)
for t in "${targets[@]}"; do build_targets+=("${t}_fuzzer"); done
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${build_targets[@]}"

run_dir="$BUILD_DIR/run"
pids=()
for t in "${targets[@]}"; do
  work="$run_dir/$t"
  rm -rf "$work"
  mkdir -p "$work/corpus"
  echo "fuzz: $t for ${FUZZ_SECONDS}s (log: $work/log)"
  # The first corpus directory receives new inputs; the seeds are only read.
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
    "$BUILD_DIR/${t}_fuzzer" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=4096 \
    -max_len=262144 -print_final_stats=1 -artifact_prefix="$work/" \
    "$work/corpus" "fuzz/corpus/$t" >"$work/log" 2>&1 &
  pids+=($!)
done

failed=()
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  if wait "${pids[$i]}"; then
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$run_dir/$t/log" | grep -o '[0-9]*$' || true)"
    echo "fuzz: $t ran clean (${runs:-?} inputs)"
  else
    failed+=("$t")
    echo "fuzz: $t FAILED; see $run_dir/$t/log" >&2
    ls "$run_dir/$t"/crash-* "$run_dir/$t"/leak-* "$run_dir/$t"/timeout-* "$run_dir/$t"/oom-* \
      2>/dev/null || true
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzz: ${#failed[@]} target(s) failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran clean"
