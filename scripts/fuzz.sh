#!/usr/bin/env bash
# Builds the fuzzers (clang, libFuzzer, AddressSanitizer and UBSan, in build-fuzz/) and runs each
# for a bounded time from its seed corpus. A crash or a broken rule fails the run; the input
# that did it is saved under out/fuzz/CHECK/ (add it to fuzz/regressions/CHECK/ once mended).
#   TONVIA_FUZZ_SECONDS   seconds per fuzzer (default 60)
#   TONVIA_FUZZ_SEED      libFuzzer's seed (default 1, so a run repeats the one before it on the
#                         same code; 0 picks a new one each time, for long runs by hand)
#   scripts/fuzz.sh [CHECK...]   only these (linkFrames linkTexts stateRestore httpRequest relayMessages)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${TONVIA_FUZZ_SECONDS:-60}
seed=${TONVIA_FUZZ_SEED:-1}
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(linkFrames linkTexts stateRestore httpRequest relayMessages)

targets=()
for check in "${checks[@]}"; do targets+=("tonvia_fuzz_$check"); done
CC=clang CXX=clang++ scripts/build.sh build-fuzz -DTONVIA_FUZZ=ON -DTONVIA_BUILD_PLUGIN=OFF \
  -DTONVIA_BUILD_TESTS=OFF -DTONVIA_BUILD_BENCHMARKS=OFF -- "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
for check in "${checks[@]}"; do
  out="out/fuzz/$check"
  rm -rf "$out"
  mkdir -p "$out/corpus"
  # New inputs the run finds go to a scratch corpus, so the repository's seeds stay small.
  dict=()
  [ -f "fuzz/$check.dict" ] && dict=(-dict="fuzz/$check.dict")
  echo "== fuzzing $check for $seconds s"
  if ! "build-fuzz/fuzz/tonvia_fuzz_$check" -max_total_time="$seconds" -seed="$seed" -timeout=10 -rss_limit_mb=4096 \
        -print_final_stats=1 -artifact_prefix="$out/" ${dict[@]+"${dict[@]}"} \
        "$out/corpus" "fuzz/corpus/$check" "fuzz/regressions/$check" >"$out/log" 2>&1; then
    tail -n 40 "$out/log"
    echo "fuzz: $check failed; the input is in $out/ (crash-*, timeout-* or oom-*)"
    failed+=("$check")
  else
    grep -E "^stat::number_of_executed_units|^stat::average_exec_per_sec|cov: " "$out/log" | tail -n 3
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: every check held"
