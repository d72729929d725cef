#!/usr/bin/env bash
# Builds and runs the whole test suite: an optimised build, then a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, both with warnings as
# errors; then the fuzz targets (replay of the seed corpus and a bounded run).
# Every suite has a build folder of its own (build/test-*), configured afresh
# each time, and a suite that runs no test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs"
}

echo "== optimised build"
run_suite build/test-release -DCMAKE_BUILD_TYPE=Release -DTAVIK_TESTS=ON -DTAVIK_SANITIZE=OFF \
  -DTAVIK_FUZZ=OFF
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build/test-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_TESTS=ON \
  -DTAVIK_SANITIZE=ON -DTAVIK_FUZZ=OFF
if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz targets"
  run_suite build/test-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DTAVIK_FUZZ=ON -DTAVIK_TESTS=OFF -DTAVIK_SANITIZE=OFF
fi
