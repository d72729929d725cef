#!/usr/bin/env bash
# Builds tavik, compresses a file (by default a source file of this
# repository, or the one given), restores it and compares the result.
set -euo pipefail
# A name given relative to where the script was started from.
if [ $# -gt 0 ]; then
  shown="$1"
  input=$(realpath -- "$1")
else
  shown=cli/options.cpp
  input=""
fi
cd "$(dirname "$0")/.."
[ -n "$input" ] || input="$PWD/$shown"
bash scripts/setup.sh >/dev/null
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIK_BUILD_TESTS=OFF >/dev/null
ninja -C build/release tavik >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
./build/release/tavik -e "$input" "$work/packed.tvk"
./build/release/tavik -d "$work/packed.tvk" "$work/restored"
cmp "$input" "$work/restored"
printf '%s: %d bytes -> %d bytes compressed, restored bit for bit\n' \
  "$shown" "$(stat -c %s "$input")" "$(stat -c %s "$work/packed.tvk")"
