#!/usr/bin/env bash
# Builds the Debian packages of debian/ as Debian builds them, from a copy of
# the work tree (its tracked files and the new ones git does not ignore) in
# OUT_DIR/tavik-VERSION, and checks them with lintian --pedantic:
#   dpkg-buildpackage -us -uc -b    libtavik3, libtavik-dev, tavik,
#                                   python3-tavik (and their -dbgsym)
# The packages and the .changes land in OUT_DIR. The build needs what
# debian/control's Build-Depends names (scripts/setup.sh installs it with
# TAVIK_DEBIAN_DEPS=1); the suite runs at build time unless
# DEB_BUILD_OPTIONS=nocheck. Lintian may report initial-upload-closes-no-bugs
# only, at warning level or above.
# Usage: scripts/build_debs.sh [OUT_DIR]   (default build/debs)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$src/build/debs}
TAVIK_FUZZ=0 TAVIK_PACKAGING_DEPS=1 TAVIK_DEBIAN_DEPS=1 bash "$src/scripts/setup.sh"
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
upstream=${version%-*}
rm -rf "$out"
mkdir -p "$out/tavik-$upstream"
out=$(cd "$out" && pwd)
(cd "$src" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"; done |
  tar -cf - --null -T -) | tar -xf - -C "$out/tavik-$upstream"
# Every core for the build and the suite unless DEB_BUILD_OPTIONS says.
case " ${DEB_BUILD_OPTIONS:-} " in
  *" parallel="*) ;;
  *) export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$(nproc)" ;;
esac
# Debian's own tools and Python only, as on a Debian machine (not a Python
# of the user's that comes first on PATH).
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
(cd "$out/tavik-$upstream" && dpkg-buildpackage -us -uc -b) > "$out/build.log" 2>&1 ||
  { tail -50 "$out/build.log" >&2; echo "build_debs: dpkg-buildpackage failed (log: $out/build.log)" >&2; exit 1; }
changes=$(ls "$out"/tavik_"$version"_*.changes)
lintian --pedantic --tag-display-limit 0 "$changes" 2>&1 | grep -v 'running with root privileges' |
  tee "$out/lintian.log" || true
bad=$(grep '^[EW]: ' "$out/lintian.log" | grep -v ' initial-upload-closes-no-bugs' || true)
[ -z "$bad" ] || { echo "build_debs: lintian: $bad" >&2; exit 1; }
echo "build_debs: $(cd "$out" && ls ./*.deb | tr '\n' ' ')in $out; lintian --pedantic: $(grep -c . "$out/lintian.log" || true) tags, none an error or a warning but initial-upload-closes-no-bugs"
