#!/usr/bin/env bash
# Installs a configured and built tree into a temporary prefix and checks the
# installed files as an outside user would meet them:
#   - the file list (executable, shared library with its soname, static
#     library, header, pkg-config file, CMake package, man pages);
#   - only tavik_ symbols exported by the shared library;
#   - examples/c_roundtrip.c built with cc through pkg-config, and
#     examples/cmake_consumer/ through find_package(tavik), each linked
#     against the installed tree only; each round-trips a file and its
#     compressed bytes equal the installed executable's;
#   - the Python package (python/) installed with pip into a virtual
#     environment against the installed tree (pkg-config), without network;
#     its bytes equal the installed executable's;
#   - man -l renders both pages without a warning (in a UTF-8 locale: the
#     messages of tavik.1 are Japanese).
# Usage: scripts/check_install.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: check_install.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "check_install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

for f in bin/tavik lib/libtavik.so.2 lib/libtavik.so lib/libtavik.a include/tavik.h \
         lib/pkgconfig/tavik.pc lib/cmake/tavik/tavikConfig.cmake \
         lib/cmake/tavik/tavikConfigVersion.cmake lib/cmake/tavik/tavikTargets.cmake \
         share/man/man1/tavik.1 share/man/man3/libtavik.3; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
soname=$(objdump -p "$prefix/lib/libtavik.so" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libtavik.so.2 ] || fail "soname is '$soname', not libtavik.so.2"
others=$(nm -D --defined-only "$prefix/lib/libtavik.so.2" | awk '{ print $3 }' | grep -v '^tavik_' || true)
[ -z "$others" ] || fail "symbols other than tavik_ exported: $others"

# A sample input: the sources of the project, a few blocks of real text.
cat "$src"/api/*.cpp "$src"/include/tavik.h "$src"/man/* > "$work/sample"
while [ "$(stat -c %s "$work/sample")" -lt 1500000 ]; do
  cat "$work/sample" "$work/sample" > "$work/sample2" && mv "$work/sample2" "$work/sample"
done
"$prefix/bin/tavik" -e "$work/sample" "$work/expected.tvk"

# C through pkg-config, against the shared library.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/c_roundtrip" "$src/examples/c_roundtrip.c" \
  $(pkg-config --cflags --libs tavik)
LD_LIBRARY_PATH=$prefix/lib "$work/c_roundtrip" "$work/sample" "$work/c.tvk"
cmp "$work/c.tvk" "$work/expected.tvk" || fail "the C example's bytes differ from the executable's"
# The same program linked statically: libtavik.a named by its path (-ltavik
# would pick the shared library), then everything else the pkg-config file
# says a static link needs (its Libs.private), and nothing more.
static_libs=$(pkg-config --static --libs-only-l --libs-only-other tavik | sed 's/-ltavik\( \|$\)//')
# shellcheck disable=SC2046,SC2086
cc -std=c99 -o "$work/c_roundtrip_static" "$src/examples/c_roundtrip.c" \
  $(pkg-config --cflags tavik) "$prefix/lib/libtavik.a" $static_libs
"$work/c_roundtrip_static" "$work/sample" "$work/c_static.tvk"
cmp "$work/c_static.tvk" "$work/expected.tvk" || fail "the static C example's bytes differ"

# C++ through find_package(tavik).
cmake -S "$src/examples/cmake_consumer" -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/cmake_roundtrip" "$work/sample" "$work/cmake.tvk"
cmp "$work/cmake.tvk" "$work/expected.tvk" || fail "the CMake example's bytes differ from the executable's"

# Python: pip against the installed libtavik, found through pkg-config, in a
# virtual environment that sees the system's setuptools (no network).
py=/usr/bin/python3
[ -x "$py" ] || py=$(command -v python3)
"$py" -m venv --system-site-packages "$work/venv"
(cd "$src" && "$work/venv/bin/pip" install -q --no-build-isolation --no-index --no-deps \
  ./python) || fail "pip install ./python against the installed tree failed"
rm -rf "$src/python/build" "$src/python/tavik.egg-info"
(cd "$work" && "$work/venv/bin/python" - "$work/sample" "$work/expected.tvk" <<'EOF'
import sys
import tavik
data = open(sys.argv[1], "rb").read()
expected = open(sys.argv[2], "rb").read()
assert tavik.compress(data) == expected, "tavik.compress differs from the executable"
assert tavik.decompress(expected) == data, "tavik.decompress does not restore the file"
EOF
) || fail "the pip-installed Python package's bytes differ from the executable's"

# The man pages.
for page in "$prefix/share/man/man1/tavik.1" "$prefix/share/man/man3/libtavik.3"; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man -l $page: $warnings"
  warnings=$(groff -k -Tutf8 -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff $page: $warnings"
done
echo "check_install: installed tree, pkg-config and find_package(tavik) examples, the Python package through pip, man pages: all good"
