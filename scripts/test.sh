#!/usr/bin/env bash
# Builds and runs the whole test suite: an optimised build, then a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, both with warnings as
# errors; then the fuzz targets (replay of the seed corpus and a bounded run).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== optimised build"
run_suite build/release -DCMAKE_BUILD_TYPE=Release
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_SANITIZE=ON
if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz targets"
  run_suite build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DTAVIK_FUZZ=ON -DTAVIK_TESTS=OFF
fi
