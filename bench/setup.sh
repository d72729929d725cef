#!/usr/bin/env bash
# Installs the peers the benchmark compares tavik with (bzip3 is for the
# many-core table), and the kernel source it takes its
# large text from, from Debian's packages when missing. Safe to
# run again: it installs nothing already there.
set -euo pipefail

need=()
for pkg in bzip2 xz-utils zstd gzip lbzip2 pbzip2 bzip3 linux-source; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -eq 0 ]; then
  echo "setup: all peers present"
  exit 0
fi
echo "setup: installing ${need[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO apt-get update -qq
# One by one, so that a package that cannot be had does not stop the others.
for pkg in "${need[@]}"; do
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$pkg" >/dev/null ||
    echo "setup: could not install $pkg"
done
