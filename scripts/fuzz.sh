#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for SECONDS
# seconds (default 30) on a copy of its seed corpus.  Does nothing without
# clang.  Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ not found: fuzz harnesses skipped"
  exit 0
fi
build=${FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DKORVEX_FUZZ=ON -DKORVEX_BUILD_TESTS=OFF -DKORVEX_BUILD_BENCH=OFF >/dev/null
harnesses=(cli kv document envi lut lut_file units)
cmake --build "$build" -j"$(nproc)" --target "${harnesses[@]/#/fuzz_}"
for h in "${harnesses[@]}"; do
  corpus="$build/corpus/$h"
  mkdir -p "$corpus"
  cp -n fuzz/corpus/"$h"/* "$corpus"/ 2>/dev/null || true
  echo "fuzz_$h: ${seconds} s"
  # The parsers report every refused input; keep that in a log and show
  # only the totals, or the end of the log when the harness fails.
  log="$build/fuzz_$h.log"
  if ! "$build/fuzz/fuzz_$h" -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 \
       "$corpus" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz_$h failed; its log: $log"
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" || true
done
