#!/usr/bin/env bash
# Sets up a fresh machine, checks the formatting, builds everything and runs every test: the
# normal build, then the AddressSanitizer+UBSan and ThreadSanitizer builds of the in-process
# suites, then each fuzzer for a bounded time.
# TONVIA_WINDOWS=0 skips the Windows build and its tests under Wine; TONVIA_SANITIZERS=0 skips
# the two sanitizer builds; TONVIA_FUZZ_SECONDS sets each fuzzer's
# time (default 60), and 0 skips the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage's time, and the total, in the log: what a cold or a warm machine spends where.
started=$(date +%s)
stage_started=$started
stage_done() {
  local now; now=$(date +%s)
  echo "== $1: $((now - stage_started)) s (total $((now - started)) s)"
  stage_started=$now
}

scripts/setup.sh
scripts/format.sh --check
stage_done "set-up and format check"

# The Windows build first: the normal build's tests run it under Wine beside the Linux one.
if [ "${TONVIA_WINDOWS:-1}" != "0" ]; then
  scripts/build-windows.sh build-windows
  stage_done "Windows build (MinGW-w64)"
  windows_build=$PWD/build-windows
else
  windows_build=
fi

scripts/build.sh build -DTONVIA_WINDOWS_BUILD="$windows_build"
stage_done "normal build"
(cd build && ctest --output-on-failure --timeout 600)
stage_done "normal tests"

if [ "${TONVIA_SANITIZERS:-1}" != "0" ]; then
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"

  scripts/build.sh build-asan -DTONVIA_SANITIZER=address -DTONVIA_BUILD_PLUGIN=OFF -DTONVIA_BUILD_BENCHMARKS=OFF -- tonvia_tests
  stage_done "AddressSanitizer build"
  (cd build-asan && ctest --output-on-failure --timeout 900)
  stage_done "AddressSanitizer tests"

  scripts/build.sh build-tsan -DTONVIA_SANITIZER=thread -DTONVIA_BUILD_PLUGIN=OFF -DTONVIA_BUILD_BENCHMARKS=OFF -- tonvia_tests
  stage_done "ThreadSanitizer build"
  (cd build-tsan && ctest --output-on-failure --timeout 900)
  stage_done "ThreadSanitizer tests"
fi

if [ "${TONVIA_FUZZ_SECONDS:-60}" != "0" ]; then
  scripts/fuzz.sh
  stage_done "fuzzers (build and runs)"
fi
