#!/usr/bin/env bash
# Installs what building and testing tavik needs, from Debian's packages,
# when it is missing. Safe to run again: it installs nothing already there.
set -euo pipefail

need=()
have() { dpkg -s "$1" >/dev/null 2>&1; }
for pkg in g++ cmake ninja-build libgtest-dev libgmock-dev libdivsufsort-dev; do
  have "$pkg" || need+=("$pkg")
done
if [ "${TAVIK_FUZZ:-1}" = 1 ]; then
  # Unversioned names: whichever clang Debian ships, with its sanitizer and
  # fuzzer runtime.
  for pkg in clang libclang-rt-dev; do
    have "$pkg" || need+=("$pkg")
  done
fi
if [ "${TAVIK_BENCH_DEPS:-0}" = 1 ]; then
  for pkg in libbenchmark-dev bzip2 xz-utils zstd gzip lbzip2 pbzip2; do
    have "$pkg" || need+=("$pkg")
  done
fi

if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
