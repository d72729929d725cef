#!/usr/bin/env bash
# Builds and runs the whole test suite, warnings as errors throughout:
#   1. an optimised build and its tests, then the install check on it
#      (scripts/check_install.sh), then the Python package's tests (pytest,
#      python/tests) on the extension that build made;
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

# The Python the Python tests run on (the one of Debian's python3-pytest,
# python3-dask, ...), and the one the optimised build makes the extension for.
python=""
for candidate in /usr/bin/python3 python3; do
  if command -v "$candidate" >/dev/null && "$candidate" -c 'import pytest' 2>/dev/null; then
    python=$(command -v "$candidate")
    break
  fi
done
[ -n "$python" ] || { echo "no python3 with pytest (scripts/setup.sh installs it)" >&2; exit 1; }

step "optimised build"
run_suite build/test-release -DCMAKE_BUILD_TYPE=Release -DTAVIK_BUILD_TESTS=ON -DTAVIK_WERROR=ON -DTAVIK_SANITIZE=OFF \
  -DTAVIK_TSAN=OFF -DTAVIK_FUZZ=OFF -DTAVIK_PYTHON=ON -DPython3_EXECUTABLE="$python"
step_done

step "install check of the optimised build"
bash scripts/check_install.sh build/test-release
step_done

step "Python package on the optimised build (pytest)"
# From inside the build folder, so that the package imported is the one
# assembled there (BUILD/python/tavik), not the sources in python/. The suite
# fails when pytest fails, collects nothing, or runs nothing but skips.
repo=$PWD
release=$repo/build/test-release
(cd "$release" && PYTHONPATH="$release/python" TAVIK_EXE="$release/tavik" \
  "$python" -m pytest -p no:cacheprovider -q --junitxml="$release/python-tests.xml" \
  "$repo/python/tests")
"$python" - "$release/python-tests.xml" <<'EOF'
import sys
import xml.etree.ElementTree as ET
suite = ET.parse(sys.argv[1]).getroot()
suite = suite.find("testsuite") if suite.tag == "testsuites" else suite
ran = int(suite.get("tests")) - int(suite.get("skipped"))
print("pytest: %d tests ran, %s skipped" % (ran, suite.get("skipped")))
sys.exit(0 if ran > 0 else 1)
EOF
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
