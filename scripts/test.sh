#!/usr/bin/env bash
# Builds everything and runs the whole test suite.  With SANITIZE=1 the
# tree is built with AddressSanitizer and UBSan in its own directory and
# every test runs except the slow whole-program scenes (label e2e), which
# the plain pass runs.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SANITIZE:-0}" = 1 ]; then
  build=${BUILD_DIR:-build-sanitize}
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEX_SANITIZE=ON \
        -DKORVEX_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)"
  cd "$build"
  # The raster library keeps caches for the life of the process.  The two
  # tests of what happens when memory runs out are left to the plain pass:
  # the sanitizer's own allocator and shadow memory answer them first.
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j"$(nproc)" --timeout 900 -LE e2e \
          -E '^(HostMessages\.LevelsAndPrefixes|KorvexRuns\.UnallocatableLutIsAClearError)$'
  exit 0
fi
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600
