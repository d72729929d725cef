#!/usr/bin/env bash
# Checks what tavik installs and packages, as a distribution's packager and
# an outside project meet it:
#   1. BUILD_DIR (a configured and built tree) installed into a temporary
#      prefix, whole and by component (runtime, library, development): the
#      file list, the soname, only tavik_ symbols exported, each with the
#      version node of the soname;
#   2. the same sources configured as debhelper does (prefix /usr and an
#      untyped -DCMAKE_INSTALL_LIBDIR=lib/<multiarch>, then the typed
#      -DCMAKE_INSTALL_LIBDIR:PATH=...): DESTDIR installs land in
#      usr/lib/<multiarch>, and the tree installed into a prefix outside /usr
#      works there;
#   3. against each installed tree: examples/c_roundtrip.c through
#      pkg-config, shared and static (the recipe of libtavik(3));
#      examples/cmake_consumer through find_package(tavik); and
#      examples/c_static_consumer, a project of C alone, with
#      tavik::tavik_static. Each round-trips a sample, and its compressed
#      bytes equal the installed executable's;
#   4. examples/cmake_consumer and examples/c_static_consumer with tavik's
#      sources built inside them (add_subdirectory), which build no tests and
#      install nothing of tavik's;
#   5. cpack -G TGZ of the debhelper-style build; debian/ against its
#      DESTDIR install: each installed file in one package's .install (or
#      in not-installed), the symbols file the library's exports, the
#      Multi-Arch fields, debian/changelog at the project's version (the
#      packages themselves: scripts/build_debs.sh);
#   6. file -m with the installed magic, the MIME type through
#      update-mime-database, the bash completion;
#   7. man -l and groff -ww render both pages without a warning (in a UTF-8
#      locale: the messages of tavik.1 are Japanese).
#   8. the Python package (python/) installed with pip, without network,
#      into a virtual environment against the tree of 1. (pkg-config); its
#      bytes equal the installed executable's, its metadata names the MIT
#      licence and holds LICENSE;
#   9. the library's ABI against the dump of the soname's latest release
#      (abi/, abi-compliance-checker): 100 % binary and source compatible.
# Usage: scripts/check_install.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: check_install.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_install: $*" >&2; exit 1; }
started=$SECONDS
# section NAME: the time of each part, printed at the end.
times=()
section() {
  [ -z "${section_name:-}" ] || times+=("$section_name $((SECONDS - section_start)) s")
  section_name=$1
  section_start=$SECONDS
}
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8

# lintian, dpkg-shlibdeps, file, update-mime-database.
TAVIK_FUZZ=0 TAVIK_PACKAGING_DEPS=1 TAVIK_ABI_DEPS=1 bash "$src/scripts/setup.sh"

sov=$(sed -n 's/^set(TAVIK_SOVERSION \([0-9][0-9]*\))$/\1/p' "$src/CMakeLists.txt")
version=$(sed -n 's/^project(tavik VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
[ -n "$sov" ] && [ -n "$version" ] || fail "no TAVIK_SOVERSION or project VERSION in CMakeLists.txt"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# quiet COMMAND...: runs it, its output shown only when it fails.
quiet() {
  "$@" > "$work/quiet.log" 2>&1 || { cat "$work/quiet.log" >&2; fail "failed: $*"; }
}
cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }
# Scratch configurations: no tests, and no reminder of a version that
# include/tavik.h has not caught up with yet.
configure() { quiet cmake -Wno-dev -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"; }

# check_tree PREFIX LIBDIR: the installed files, the soname and the symbols.
check_tree() {
  local p=$1 lib=$2 f soname symbols
  for f in bin/tavik "$lib/libtavik.so.$version" "$lib/libtavik.so.$sov" "$lib/libtavik.so" \
           "$lib/libtavik.a" include/tavik.h "$lib/pkgconfig/tavik.pc" \
           "$lib/cmake/tavik/tavikConfig.cmake" "$lib/cmake/tavik/tavikConfigVersion.cmake" \
           "$lib/cmake/tavik/tavikTargets.cmake" share/man/man1/tavik.1 share/man/man3/libtavik.3 \
           share/doc/tavik/LICENSE share/doc/tavik/README.md \
           share/bash-completion/completions/tavik share/file/magic/tavik \
           share/mime/packages/tavik.xml \
           bin/tvk bin/untvk bin/tvkcat share/man/man1/tvk.1 share/man/man1/untvk.1 \
           share/bash-completion/completions/tvk share/bash-completion/completions/untvk; do
    [ -e "$p/$f" ] || fail "$p: missing $f"
  done
  soname=$(objdump -p "$p/$lib/libtavik.so" | awk '$1 == "SONAME" { print $2 }')
  [ "$soname" = "libtavik.so.$sov" ] || fail "soname is '$soname', not libtavik.so.$sov"
  # Every defined dynamic symbol is a tavik_ function under TAVIK_<sov> or
  # a later node of the same soname, TAVIK_<sov>.<minor> (each node itself
  # shows as an absolute symbol of that name); the first release's functions
  # stay under TAVIK_<sov>.
  symbols=$(nm -D --defined-only --with-symbol-versions "$p/$lib/libtavik.so.$sov" | awk '{ print $3 }')
  grep -qx "tavik_compress@@TAVIK_$sov" <<<"$symbols" || fail "tavik_compress is not exported as tavik_compress@@TAVIK_$sov"
  grep -qx "tavik_split_plan@@TAVIK_$sov.1" <<<"$symbols" || fail "tavik_split_plan is not exported as tavik_split_plan@@TAVIK_$sov.1"
  f=$(grep -vx -e "tavik_[a-z0-9_]*@@TAVIK_$sov\(\.[0-9]*\)\?" -e "TAVIK_$sov\(\.[0-9]*\)\?" <<<"$symbols" || true)
  [ -z "$f" ] || fail "exported besides tavik_*@@TAVIK_$sov[.n]: $f"
  # The pkg-config file and the CMake package name no folder of the build
  # and no library of this machine by its path.
  f=$(grep -rl -e "$src" -e "$build" -e '/libdivsufsort\.so' "$p/$lib/pkgconfig" "$p/$lib/cmake" || true)
  [ -z "$f" ] || fail "names the source or build folder or a library's path: $f"
}

# check_consumers PREFIX LIBDIR NAME: the examples built against the tree.
check_consumers() {
  local p=$1 lib=$2 name=$3 out=$work/$3 static_libs
  mkdir -p "$out"
  export PKG_CONFIG_PATH=$p/$lib/pkgconfig
  [ "$(pkg-config --variable=includedir tavik)" -ef "$p/include" ] ||
    fail "$name: tavik.pc's includedir $(pkg-config --variable=includedir tavik) is not $p/include"
  [ "$(pkg-config --modversion tavik)" = "$version" ] || fail "$name: tavik.pc's version is not $version"
  [ "$(pkg-config --variable=prefix tavik)" = "$p" ] || fail "$name: tavik.pc's prefix is not $p itself"
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -Werror -o "$out/c_shared" "$src/examples/c_roundtrip.c" \
    $(pkg-config --cflags --libs tavik)
  LD_LIBRARY_PATH=$p/$lib "$out/c_shared" "$work/sample" "$out/c_shared.tvk" >/dev/null
  cmp "$out/c_shared.tvk" "$work/expected.tvk" || fail "$name: the C example's bytes differ from the executable's"
  # The static recipe of libtavik(3): libtavik.a, then what the pkg-config
  # file says a static link needs; the shared library is not needed at all.
  # shellcheck disable=SC2046
  cc -std=c99 -o "$out/c_static" "$src/examples/c_roundtrip.c" $(pkg-config --cflags tavik) \
    -Wl,-Bstatic -ltavik -Wl,-Bdynamic -Wl,--as-needed $(pkg-config --static --libs tavik)
  if readelf -d "$out/c_static" | grep -q 'NEEDED.*libtavik'; then
    fail "$name: the static recipe still needs libtavik.so"
  fi
  "$out/c_static" "$work/sample" "$out/c_static.tvk" >/dev/null
  cmp "$out/c_static.tvk" "$work/expected.tvk" || fail "$name: the static C example's bytes differ"
  unset PKG_CONFIG_PATH

  # C++ through find_package(tavik), the shared library.
  configure -S "$src/examples/cmake_consumer" -B "$out/cmake" -DCMAKE_PREFIX_PATH="$p"
  quiet cmake --build "$out/cmake"
  "$out/cmake/cmake_roundtrip" "$work/sample" "$out/cmake.tvk" >/dev/null
  cmp "$out/cmake.tvk" "$work/expected.tvk" || fail "$name: the CMake example's bytes differ"
  # The shared library alone needs no libdivsufsort.pc (pkg-config finds
  # none here).
  mkdir -p "$work/no-pc"
  PKG_CONFIG_LIBDIR=$work/no-pc configure -S "$src/examples/cmake_consumer" -B "$out/cmake-no-pc" \
    -DCMAKE_PREFIX_PATH="$p"
  quiet cmake --build "$out/cmake-no-pc"
  # C alone, the static library.
  configure -S "$src/examples/c_static_consumer" -B "$out/c_cmake" -DCMAKE_PREFIX_PATH="$p"
  quiet cmake --build "$out/c_cmake"
  if readelf -d "$out/c_cmake/c_roundtrip" | grep -q 'NEEDED.*libtavik'; then
    fail "$name: tavik::tavik_static links libtavik.so"
  fi
  "$out/c_cmake/c_roundtrip" "$work/sample" "$out/c_cmake.tvk" >/dev/null
  cmp "$out/c_cmake.tvk" "$work/expected.tvk" || fail "$name: the C-only CMake example's bytes differ"
}

# --- 1. BUILD_DIR, installed whole and by component (and 3., its consumers).
section "build folder"
prefix=$work/prefix
libdir=$(cache_value "$build" CMAKE_INSTALL_LIBDIR)
quiet cmake --install "$build" --prefix "$prefix"
check_tree "$prefix" "$libdir"
(cd "$prefix" && find . ! -type d | sort) > "$work/all.list"
for component in runtime library development; do
  quiet cmake --install "$build" --prefix "$work/component-$component" --component "$component"
  (cd "$work/component-$component" && find . ! -type d | sort) > "$work/$component.list"
done
sort -u "$work/runtime.list" "$work/library.list" "$work/development.list" |
  cmp -s - "$work/all.list" || fail "the components together are not the whole install"
printf './%s/libtavik.so.%s\n' "$libdir" "$sov" "$libdir" "$version" | sort |
  cmp -s - "$work/library.list" || fail "the library component is not the shared library alone: $(cat "$work/library.list")"
f=$(grep -v -e '^\./bin/' -e '^\./share/' "$work/runtime.list" || true)
[ -z "$f" ] || fail "the runtime component holds $f"
f=$(grep -e '^\./bin/' -e "\.so\.$sov" "$work/development.list" || true)
[ -z "$f" ] || fail "the development component holds $f"

# A sample input: the sources of the project, a few blocks of real text.
cat "$src"/api/*.cpp "$src"/include/tavik.h "$src"/man/* > "$work/sample"
while [ "$(stat -c %s "$work/sample")" -lt 1500000 ]; do
  cat "$work/sample" "$work/sample" > "$work/sample2" && mv "$work/sample2" "$work/sample"
done
"$prefix/bin/tavik" -e "$work/sample" "$work/expected.tvk"
# tvk --no-check writes tavik -e's bytes; tvkcat, a link, restores them.
"$prefix/bin/tvk" --no-check -c "$work/sample" > "$work/tvk.tvk"
cmp "$work/tvk.tvk" "$work/expected.tvk" || fail "tvk --no-check's bytes differ from tavik -e's"
"$prefix/bin/tvkcat" "$work/tvk.tvk" | cmp - "$work/sample" || fail "tvkcat does not restore the sample"
check_consumers "$prefix" "$libdir" build-dir

# --- 2. Configured as debhelper does, installed outside /usr (and 3., its
# consumers).
section "debhelper-style build"
deb=$work/deb-build
configure -S "$src" -B "$deb" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
  -DTAVIK_BUILD_TESTS=OFF
quiet cmake --build "$deb" --parallel "$jobs"
for typed in untyped typed; do
  if [ "$typed" = typed ]; then
    configure -S "$src" -B "$deb" -DCMAKE_INSTALL_LIBDIR:PATH="lib/$multiarch"
    quiet ninja -C "$deb"
    ! grep -q 'Building\|Linking' "$work/quiet.log" || fail "the typed library folder rebuilt objects"
  fi
  [ "$(cache_value "$deb" CMAKE_INSTALL_LIBDIR)" = "lib/$multiarch" ] ||
    fail "$typed CMAKE_INSTALL_LIBDIR became $(cache_value "$deb" CMAKE_INSTALL_LIBDIR)"
  quiet env DESTDIR=$work/destdir-$typed cmake --install "$deb"
  [ -e "$work/destdir-$typed/usr/lib/$multiarch/libtavik.so.$sov" ] ||
    fail "$typed: DESTDIR install has no usr/lib/$multiarch/libtavik.so.$sov"
  (cd "$work/destdir-$typed" && find . | sort) > "$work/destdir-$typed.list"
  f=$(grep -v '^\./usr\(/\|$\)\|^\.$' "$work/destdir-$typed.list" || true)
  [ -z "$f" ] || fail "$typed: DESTDIR install outside usr/: $f"
done
cmp -s "$work/destdir-untyped.list" "$work/destdir-typed.list" ||
  fail "the typed and untyped library folder install different files"
# Installed in /usr, tavik.pc gives what libzstd.pc gives: no system folder
# (its --cflags are libdivsufsort's, of Requires.private).
f=$(PKG_CONFIG_PATH=$work/destdir-typed/usr/lib/$multiarch/pkgconfig pkg-config --libs tavik)
[ "$(echo $f)" = -ltavik ] || fail "pkg-config --libs tavik of /usr gives '$f', not -ltavik"
f=$(PKG_CONFIG_PATH=$work/destdir-typed/usr/lib/$multiarch/pkgconfig pkg-config --cflags tavik)
[[ " $f " != *" -I/usr/include "* ]] || fail "pkg-config --cflags tavik of /usr gives -I/usr/include"
deb_prefix=$work/opt/tavik
quiet cmake --install "$deb" --prefix "$deb_prefix"
check_tree "$deb_prefix" "lib/$multiarch"
check_consumers "$deb_prefix" "lib/$multiarch" debian-libdir

# --- 4. Built inside another project: C++ with tavik::tavik, the static
# library unless BUILD_SHARED_LIBS is on; C alone with tavik::tavik_static.
# tavik adds no executable, test or install rule there, and the consumer
# sees include/ but not tavik's source root.
section "add_subdirectory"
for consumer in cmake_consumer:cmake_roundtrip:OFF cmake_consumer:cmake_roundtrip:ON \
                c_static_consumer:c_roundtrip:OFF; do
  IFS=: read -r project program shared <<<"$consumer"
  dir=$work/subdir-$project-$shared
  configure -S "$src/examples/$project" -B "$dir" -DTAVIK_SOURCE_DIR="$src" -DBUILD_SHARED_LIBS="$shared"
  quiet cmake --build "$dir" --parallel "$jobs"
  "$dir/$program" "$work/sample" "$dir.tvk" >/dev/null
  cmp "$dir.tvk" "$work/expected.tvk" || fail "the add_subdirectory example $project's bytes differ"
  needed=no
  readelf -d "$dir/$program" | grep -q "NEEDED.*libtavik\.so\.$sov" && needed=yes
  [ "$needed" = "$( [ "$shared" = ON ] && [ "$project" = cmake_consumer ] && echo yes || echo no)" ] ||
    fail "$project nested with BUILD_SHARED_LIBS=$shared: libtavik.so.$sov needed: $needed"
  [ ! -e "$dir/tavik/tests" ] || fail "tavik inside another project builds its tests"
  for f in tavik tvk untvk python; do
    [ ! -e "$dir/tavik/$f" ] || fail "tavik inside another project builds $f"
  done
  # The include flags of the consumer's own object.
  f=$(awk -v obj="CMakeFiles/$program.dir/" 'index($0, "build " obj) == 1 { on = 1; next }
        /^build / { on = 0 } on && $1 == "INCLUDES" { print }' "$dir/build.ninja")
  [[ "$f" == *"-I$src/include"* ]] || fail "$project is not given $src/include: $f"
  [[ " $f " != *" -I$src "* && " $f " != *" -isystem $src "* ]] ||
    fail "$project is given tavik's source root: $f"
  quiet cmake --install "$dir" --prefix "$dir-prefix"
  [ ! -e "$dir-prefix" ] || fail "tavik inside another project installs: $(find "$dir-prefix" ! -type d)"
done

# --- 5. The TGZ archive, and debian/ against the install tree (the .debs
# themselves: scripts/build_debs.sh, too slow for this suite).
section "packages"
(cd "$deb" && cpack -G TGZ) > "$work/cpack.log" 2>&1 || fail "cpack: $(cat "$work/cpack.log")"
[ -e "$deb/tavik-$version-Linux.tar.gz" ] || fail "cpack made no tavik-$version-Linux.tar.gz"
tar -tzf "$deb/tavik-$version-Linux.tar.gz" | sed 's|^[^/]*/||' > "$work/tgz.list"
for f in bin/tavik include/tavik.h "lib/$multiarch/libtavik.so.$sov" share/doc/tavik/LICENSE; do
  grep -qx "$f" "$work/tgz.list" || fail "the TGZ archive lacks $f"
done
# The archive unpacks anywhere: its tavik.pc finds the prefix from its own
# folder.
mkdir -p "$work/tgz" && tar -xzf "$deb/tavik-$version-Linux.tar.gz" -C "$work/tgz"
f=$(PKG_CONFIG_PATH=$(echo "$work"/tgz/*/lib/"$multiarch"/pkgconfig) pkg-config --variable=includedir tavik)
[ "$f" -ef "$(echo "$work"/tgz/*/include)" ] || fail "the TGZ archive's tavik.pc gives includedir $f"
debian_version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
[ "${debian_version%-*}" = "$version" ] || fail "debian/changelog is at $debian_version, the project at $version"
# Multi-Arch as Debian's libraries and programs have it.
for want in libtavik$sov:same libtavik-dev:same tavik:foreign; do
  [ "$(awk -v p="${want%:*}" '$1 == "Package:" { cur = $2 } cur == p && $1 == "Multi-Arch:" { print $2 }' \
       "$src/debian/control")" = "${want#*:}" ] || fail "debian/control: ${want%:*} is not Multi-Arch: ${want#*:}"
done
# The symbols file names exactly what the library exports, each under its
# node.
nm -D --defined-only --with-symbol-versions "$deb_prefix/lib/$multiarch/libtavik.so.$sov" |
  awk '{ s = $3; sub(/@@/, "@", s); if (s !~ /@/) s = s "@" s; print s }' | sort > "$work/exported.list"
awk 'substr($0, 1, 1) == " " { print $1 }' "$src/debian/libtavik$sov.symbols" | sort |
  diff "$work/exported.list" - > "$work/symbols.diff" ||
  fail "debian/libtavik$sov.symbols and the exports differ (< exported only, > listed only): $(cat "$work/symbols.diff")"
# Every file of the DESTDIR install goes to exactly one package (or to
# debian/not-installed), and every line of a .install file takes a file.
(cd "$work/destdir-typed" && find . ! -type d | sed 's|^\./||' | sort) > "$work/installed.list"
: > "$work/claimed.list"
for list in "$src"/debian/*.install "$src/debian/not-installed"; do
  while read -r pattern; do
    case $pattern in ''|'#'*) continue ;; esac
    # shellcheck disable=SC2086
    matched=$(cd "$work/destdir-typed" && for m in $pattern; do [ -e "$m" ] && find "$m" ! -type d; done)
    [ -n "$matched" ] || fail "$(basename "$list"): $pattern takes no installed file"
    printf '%s\n' "$matched" >> "$work/claimed.list"
  done < "$list"
done
sort "$work/claimed.list" | uniq -d > "$work/twice.list"
[ ! -s "$work/twice.list" ] || fail "files in two Debian packages: $(cat "$work/twice.list")"
sort "$work/claimed.list" | diff "$work/installed.list" - > "$work/claimed.diff" ||
  fail "installed files debian/ puts in no package (<), or claims uninstalled (>): $(cat "$work/claimed.diff")"

# --- 6. file(1), the MIME type, the bash completion.
section "magic/MIME/completion"
magic=$prefix/share/file/magic/tavik
"$prefix/bin/tavik" -e -b7 "$src/LICENSE" "$work/b7.tvk"
"$prefix/bin/tavik" -e -c -b3 "$src/LICENSE" "$work/b3c.tvk"
for case in "expected.tvk:tavik compressed data, block size 2 x 512 KiB" \
            "b7.tvk:tavik compressed data, block size 7 x 512 KiB" \
            "b3c.tvk:tavik compressed data, block size 3 x 512 KiB, tagged"; do
  f=${case%%:*}
  [ "$(file -b -m "$magic" "$work/$f")" = "${case#*:}" ] || fail "file -m: $f is '$(file -b -m "$magic" "$work/$f")'"
  [ "$(file -b -m "$magic:/usr/share/misc/magic" "$work/$f")" = "${case#*:}" ] ||
    fail "file -m with the system's magic: $f is '$(file -b -m "$magic:/usr/share/misc/magic" "$work/$f")'"
done
[ "$(file -b --mime-type -m "$magic" "$work/expected.tvk")" = application/x-tavik ] || fail "file --mime-type"
printf 'TVK2\013' > "$work/not.tvk"
! file -b -m "$magic" "$work/not.tvk" | grep -q tavik || fail "file -m takes block factor 11 for tavik"
mkdir -p "$work/mime/packages"
cp "$prefix/share/mime/packages/tavik.xml" "$work/mime/packages/"
mime_out=$(XDG_DATA_DIRS=$work update-mime-database "$work/mime" 2>&1)
[ -z "$mime_out" ] || fail "update-mime-database: $mime_out"
grep -qx '50:application/x-tavik:\*\.tvk' "$work/mime/globs2" || fail "no *.tvk glob for application/x-tavik"
grep -q 'application/x-tavik' "$work/mime/magic" || fail "no magic for application/x-tavik"
completion=$(cd "$work" && bash -c '
  source "$1"
  complete -p tavik >/dev/null
  try() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tavik; echo "${COMPREPLY[*]}"; }
  try tavik -
  try tavik -b1
  try tavik -d -v expected
  try tavik -e sample ""
  try tavik -e sample out ""' _ "$prefix/share/bash-completion/completions/tavik")
expected_completion=$(printf '%s\n' '-e -d -b -s -c -v -t -?' '-b1 -b10' expected.tvk)
line4=$(sed -n 4p <<<"$completion")
[ "$(sed -n 1,3p <<<"$completion")" = "$expected_completion" ] &&
  [[ "$line4 " == "sample.tvk "* && " $line4 " == *" sample "* ]] &&
  [ -z "$(sed -n 5p <<<"$completion")" ] || fail "bash completion gave: $completion"

# --- 7. The man pages.
section "man pages"
for page in "$prefix/share/man/man1/tavik.1" "$prefix/share/man/man1/tvk.1" "$prefix/share/man/man3/libtavik.3"; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man -l $page: $warnings"
  warnings=$(groff -k -Tutf8 -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff $page: $warnings"
done
# --- 8. The Python package through pip, against the tree of 1.
section "Python package"
py=/usr/bin/python3
[ -x "$py" ] || py=$(command -v python3)
quiet "$py" -m venv --system-site-packages "$work/venv"
(cd "$src" && PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig quiet "$work/venv/bin/pip" install \
  --no-build-isolation --no-index --no-deps ./python)
rm -rf "$src/python/build" "$src/python/tavik.egg-info"
(cd "$work" && "$work/venv/bin/python" - "$work/sample" "$work/expected.tvk" <<'EOF'
import sys
import tavik
data = open(sys.argv[1], "rb").read()
expected = open(sys.argv[2], "rb").read()
assert tavik.compress(data, check=False) == expected, "tavik.compress differs from the executable"
assert tavik.decompress(expected) == data, "tavik.decompress does not restore the file"
from importlib import metadata
assert metadata.metadata("tavik")["License"] == "MIT", "the licence is not MIT"
assert any(str(f).endswith(".dist-info/LICENSE") for f in metadata.files("tavik")), "no LICENSE in the wheel"
EOF
) || fail "the pip-installed Python package's bytes differ from the executable's"

# --- 9. The ABI against the dumps of the soname's releases
# (abi/libtavik.so.SOVERSION-VERSION.dump, made by abi-dumper from a build
# of -O2 -g, as here): a change that breaks binary or source compatibility
# with any of them fails until it comes with a new soname (libtavik(3),
# SONAME AND ABI). Optimised, so that abi-dumper leaves out which registers
# a function keeps its parameters in: those follow the function's body, not
# its interface, and a change of the body alone failed the check.
section "ABI"
dumps=$(ls "$src/abi/libtavik.so.$sov-"*.dump 2>/dev/null | sort -V)
[ -n "$dumps" ] || fail "no ABI dump abi/libtavik.so.$sov-*.dump for soname $sov"
baseline=$(tail -1 <<<"$dumps")
abi=$work/abi-build
configure -S "$src" -B "$abi" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_BUILD_TESTS=OFF \
  -DTAVIK_BUILD_PROGRAMS=OFF -DTAVIK_PYTHON=OFF -DTAVIK_INSTALL=OFF -DTAVIK_BUILD_SHARED=ON
quiet cmake --build "$abi" --target tavik_shared --parallel "$jobs"
quiet abi-dumper "$abi/libtavik.so.$version" -lver "$version" -public-headers "$src/include" \
  -o "$work/current.dump"
for dump in $dumps; do
  abi-compliance-checker -l libtavik -old "$dump" -new "$work/current.dump" \
    -report-path "$work/abi.html" > "$work/abi.log" 2>&1 || true
  grep -qx 'Binary compatibility: 100%' "$work/abi.log" && grep -qx 'Source compatibility: 100%' "$work/abi.log" ||
    fail "the ABI of libtavik.so.$sov breaks that of $(basename "$dump"): $(grep -i 'compatibility' "$work/abi.log")"
done

section ""
echo "check_install: install trees (build folder and Debian library folder), components, symbols," \
  "pkg-config, find_package, C-only static and add_subdirectory consumers, TGZ archive," \
  "debian/ against the install, ABI against $(basename -a $dumps | tr '\n' ' ') file(1) magic, MIME type, bash completion, man pages, the Python package: all good in $((SECONDS - started)) s ($(IFS=,; echo "${times[*]}" | sed 's/,/, /g'))"
