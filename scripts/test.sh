#!/usr/bin/env bash
# Builds and runs the whole test suite, warnings as errors throughout:
#   1. an optimised build and its tests, then the install check on it
#      (scripts/check_install.sh);
#   2. a build under AddressSanitizer and UndefinedBehaviorSanitizer and its
#      tests;
#   3. a build under ThreadSanitizer (clang) and the tests of the worker
#      threads (ctest label "threads": the engine in-process, the executable
#      at several -t, the C API);
#   4. the fuzz targets: replay of the seed corpus and a bounded run of each.
# Every suite has a build folder of its own (build/test-*), configured afresh
# each time, and a suite that runs no test fails. Any sanitizer report fails
# its test. The time of every step is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

# The sanitizer suites run their heaviest tests on smaller inputs and fewer
# trials (each test reads TAVIK_TEST_SCALE; 1, the default, is the full size).
sanitizer_scale=${TAVIK_SANITIZER_SCALE:-4}

times=()
step_start=$SECONDS
step() {
  echo "== $1"
  step_name=$1
  step_start=$SECONDS
}
step_done() {
  times+=("$(printf '%5ds  %s' $((SECONDS - step_start)) "$step_name")")
}

# run_suite DIR CMAKE_ARGS... [-- CTEST_ARGS...]
run_suite() {
  local dir=$1; shift
  local configure=() select=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do configure+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  select=("$@")
  rm -f "$dir/CMakeCache.txt"
  cmake -S . -B "$dir" -G Ninja "${configure[@]}" >/dev/null
  ninja -C "$dir"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" "${select[@]}"
}

step "optimised build"
run_suite build/test-release -DCMAKE_BUILD_TYPE=Release -DTAVIK_BUILD_TESTS=ON -DTAVIK_WERROR=ON -DTAVIK_SANITIZE=OFF \
  -DTAVIK_TSAN=OFF -DTAVIK_FUZZ=OFF
step_done

step "install check of the optimised build"
bash scripts/check_install.sh build/test-release
step_done

step "AddressSanitizer + UndefinedBehaviorSanitizer build"
TAVIK_TEST_SCALE=$sanitizer_scale ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build/test-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_BUILD_TESTS=ON -DTAVIK_WERROR=ON \
  -DTAVIK_SANITIZE=ON -DTAVIK_TSAN=OFF -DTAVIK_FUZZ=OFF
step_done

step "ThreadSanitizer build: the thread tests"
# halt_on_error: the first race ends the process with status 66, so a race
# fails its test even where the test looks only at the output.
TAVIK_TEST_SCALE=$sanitizer_scale TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" \
  run_suite build/test-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DTAVIK_BUILD_TESTS=ON -DTAVIK_WERROR=ON -DTAVIK_TSAN=ON -DTAVIK_SANITIZE=OFF -DTAVIK_FUZZ=OFF -- -L threads
step_done

if [ -f fuzz/CMakeLists.txt ]; then
  step "fuzz targets"
  run_suite build/test-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DTAVIK_FUZZ=ON -DTAVIK_BUILD_TESTS=OFF -DTAVIK_WERROR=ON -DTAVIK_SANITIZE=OFF -DTAVIK_TSAN=OFF
  step_done
fi

echo "== all suites passed; time per step:"
printf '%s\n' "${times[@]}"
