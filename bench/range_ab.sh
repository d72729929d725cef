#!/usr/bin/env bash
# Times the range coder of two revisions against each other in one process
# (bench/range_ab.cpp): side a is REV_A's entropy/ folder, side b REV_B's.
# A revision is anything git names (a commit, a branch, HEAD~2), or "work"
# for the files as they are in the checkout, uncommitted changes included.
# The coded values come from the checkout's own sort and recoders, built in
# BUILD_DIR (default build/release, configured as Release if missing).
#
#   bench/range_ab.sh [-r ROUNDS] REV_A REV_B FILE...
#
# Example: bench/range_ab.sh -r 9 HEAD~1 work bench/data/linux-text
# The same code on both sides reads 0.97 .. 1.02 on a noisy machine; swap
# the sides to tell a difference of a few per cent from the order's.
set -euo pipefail

rounds=()
if [ "${1:-}" = "-r" ]; then
  rounds=(-r "$2")
  shift 2
fi
if [ $# -lt 3 ]; then
  echo "usage: bench/range_ab.sh [-r ROUNDS] REV_A REV_B FILE..." >&2
  exit 2
fi
rev_a=$1
rev_b=$2
shift 2

top=$(git rev-parse --show-toplevel)
build=${BUILD_DIR:-$top/build/release}
cxx=${CXX:-g++}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The entropy/ folder of a revision, in a folder of its own.
tree_of() {
  local rev=$1 dir=$2
  mkdir -p "$dir"
  if [ "$rev" = "work" ]; then
    cp -R "$top/entropy" "$dir/"
  else
    git -C "$top" archive "$rev" entropy | tar -x -C "$dir"
  fi
}
tree_of "$rev_a" "$work/a"
tree_of "$rev_b" "$work/b"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target tavik_core >/dev/null

flags=(-O3 -DNDEBUG -std=c++20)
for side in a b; do
  "$cxx" "${flags[@]}" -I "$work/$side" "-Dtavik=tavik_ab_$side" "-DTAVIK_AB_SIDE=$side" \
    -c "$top/bench/range_ab_coder.cpp" -o "$work/$side.o"
done
"$cxx" "${flags[@]}" -I "$top" -I "$top/bench" "$top/bench/range_ab.cpp" "$work/a.o" "$work/b.o" \
  "$build/libtavik.a" -lpthread -o "$work/range_ab"

echo "a: $rev_a    b: $rev_b"
"$work/range_ab" "${rounds[@]}" "$@"
