#!/usr/bin/env bash
# Installs what building and testing tavik needs, from Debian's packages,
# when it is missing. Safe to run again: it installs nothing already there.
#   TAVIK_FUZZ=0        leave out clang (only scripts/test.sh's ThreadSanitizer
#                       and fuzz steps need it)
#   TAVIK_BENCH_DEPS=1  add Google Benchmark and the compressors bench/ compares
#   TAVIK_PACKAGING_DEPS=1  add what scripts/check_install.sh needs to build
#                       and check the packages: dpkg-shlibdeps, lintian,
#                       file and shared-mime-info
#   TAVIK_DEBIAN_DEPS=1  add what scripts/build_debs.sh needs: the Build-Depends
#                       of debian/control (debhelper, dh-python, every Python
#                       3 version's headers) and lintian
#   TAVIK_ABI_DEPS=1    add abi-dumper and abi-compliance-checker, which
#                       scripts/check_install.sh compares the library's ABI with
#   TAVIK_PYTHON=0      leave out Python and the packages of the Python binding's
#                       tests (pytest, fsspec, pandas, Dask and dask.distributed)
set -euo pipefail

need=()
# Installed, not merely known to dpkg (a removed package keeps a status entry).
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q ' installed$'; }
want() {
  local pkg
  for pkg in "$@"; do have "$pkg" || need+=("$pkg"); done
}

# Building, the tests (GoogleTest), the suffix sorter.
want g++ cmake ninja-build libgtest-dev libgmock-dev libdivsufsort-dev
# scripts/check_install.sh: objdump and nm, pkg-config for the C example,
# man and groff for the man pages.
want binutils pkg-config man-db groff-base
if [ "${TAVIK_FUZZ:-1}" = 1 ]; then
  # Unversioned names: whichever clang Debian ships, with its sanitizer
  # (ThreadSanitizer, libFuzzer) runtime.
  want clang libclang-rt-dev
fi
if [ "${TAVIK_PACKAGING_DEPS:-0}" = 1 ]; then
  want dpkg-dev lintian file shared-mime-info
fi
if [ "${TAVIK_DEBIAN_DEPS:-0}" = 1 ]; then
  want dpkg-dev debhelper dh-python python3-all-dev python3-setuptools pkgconf lintian \
    libgtest-dev libgmock-dev python3-pytest python3-fsspec python3-dask python3-pandas
fi
if [ "${TAVIK_ABI_DEPS:-0}" = 1 ]; then
  want abi-dumper abi-compliance-checker
fi
if [ "${TAVIK_PYTHON:-1}" = 1 ]; then
  # python/: the extension module's headers, its tests, and what the fsspec
  # and Dask parts are tested with.
  want python3-dev python3-setuptools python3-pip python3-venv python3-pytest python3-fsspec \
    python3-pandas python3-dask python3-distributed
fi
if [ "${TAVIK_BENCH_DEPS:-0}" = 1 ]; then
  want libbenchmark-dev bzip2 xz-utils zstd gzip lbzip2 pbzip2
fi

if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
