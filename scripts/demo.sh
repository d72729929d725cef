#!/usr/bin/env bash
# Builds tavik, compresses a file (by default a source file of this
# repository, or the one given), restores it and compares the result.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIK_TESTS=OFF >/dev/null
ninja -C build/release tavik >/dev/null

input="${1:-container/driver.cpp}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
./build/release/tavik -e "$input" "$work/packed.tvk"
./build/release/tavik -d "$work/packed.tvk" "$work/restored"
cmp "$input" "$work/restored"
printf '%s: %d bytes -> %d bytes compressed, restored bit for bit\n' \
  "$input" "$(stat -c %s "$input")" "$(stat -c %s "$work/packed.tvk")"
