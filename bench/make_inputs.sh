#!/usr/bin/env bash
# Builds the benchmark inputs into bench/data/ (git-ignored). Deterministic:
# the same machine image gives the same bytes; bench/data/MANIFEST lists each
# input with its size, SHA-256 and where it came from.
#
#   bash bench/make_inputs.sh            build what is missing
#   bash bench/make_inputs.sh --force    rebuild everything
#
# Inputs:
#   corpus-canterbury, corpus-calgary, corpus-large, corpus-all
#       the files of ../shared/corpus/<name>/ concatenated in sorted name
#       order; corpus-all is every corpus folder (artificial, calgary,
#       canterbury, large, misc) in that order.
#   linux-text      40 MiB of the Linux kernel source of Debian's
#       linux-source package: regular files of the tarball in sorted path
#       order, files containing a NUL byte skipped, concatenated and cut at
#       40 MiB. The package is installed with apt-get when missing. If it
#       cannot be had, usr-text is built instead (text files of /usr/include
#       and /usr/share, same rule) and the script says so.
#   shared-libs     20 MiB of shared libraries: the regular files lib*.so*
#       directly in /usr/lib/<multiarch>/ (or /usr/lib), at most 4 MiB each so
#       that no single library dominates, in sorted name order, cut at 20 MiB.
#   adv-equal, adv-period2, adv-period1000, adv-near-repeats, adv-random
#       16 MiB each: one byte repeated; "ab" repeated; a random 1,000-byte
#       pattern repeated; a random 1,000-byte record repeated with 3 random
#       byte changes in each copy; random bytes (all seeded).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
data="$here/data"
corpus="${TAVIK_CORPUS:-$repo/../shared/corpus}"
force=0
[ "${1:-}" = "--force" ] && force=1

mkdir -p "$data"
export LC_ALL=C

need() { [ "$force" = 1 ] || [ ! -s "$data/$1" ]; }
note() { printf 'make_inputs: %s\n' "$*"; }

MiB=$((1024 * 1024))

# --- corpora -------------------------------------------------------------
if [ -d "$corpus" ]; then
  for name in canterbury calgary large; do
    if need "corpus-$name"; then
      find "$corpus/$name" -maxdepth 1 -type f -print0 | sort -z |
        xargs -0 cat > "$data/corpus-$name.tmp"
      mv "$data/corpus-$name.tmp" "$data/corpus-$name"
      note "corpus-$name: $(stat -c %s "$data/corpus-$name") bytes"
    fi
  done
  if need corpus-all; then
    : > "$data/corpus-all.tmp"
    for dir in $(find "$corpus" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort); do
      find "$corpus/$dir" -maxdepth 1 -type f -print0 | sort -z |
        xargs -0 cat >> "$data/corpus-all.tmp"
    done
    mv "$data/corpus-all.tmp" "$data/corpus-all"
    note "corpus-all: $(stat -c %s "$data/corpus-all") bytes"
  fi
else
  note "WARNING: no corpus at $corpus; corpus inputs skipped"
fi

# --- large real text -----------------------------------------------------
# Concatenates, in sorted path order, the regular files without a NUL byte
# read from a tar archive (argument 2) or from directories (arguments 2...),
# and cuts the result at $1 bytes.
concat_text() {
  python3 - "$@" <<'EOF'
import os, sys, tarfile

limit = int(sys.argv[1])
out_path = sys.argv[2]
sources = sys.argv[3:]
chunks, total = [], 0

def take(data):
    global total
    if b"\0" in data or total >= limit:
        return
    data = data[: limit - total]
    chunks.append(data)
    total += len(data)

if len(sources) == 1 and sources[0].endswith((".tar.xz", ".tar.gz", ".tar.bz2", ".tar")):
    tar = sources[0]
    # Pass 1: names and sizes; choose the sorted prefix, with room for the
    # files that will be skipped for holding a NUL byte.
    with tarfile.open(tar, "r|*") as t:
        files = sorted((m.name, m.size) for m in t if m.isreg())
    wanted, acc = set(), 0
    for name, size in files:
        if acc >= 2 * limit:
            break
        wanted.add(name)
        acc += size
    # Pass 2: read the chosen files.
    contents = {}
    with tarfile.open(tar, "r|*") as t:
        for m in t:
            if m.isreg() and m.name in wanted:
                contents[m.name] = t.extractfile(m).read()
    for name, _ in files:
        if name in contents:
            take(contents[name])
else:
    paths = []
    for root in sources:
        for dirpath, dirnames, filenames in os.walk(root):
            for f in filenames:
                p = os.path.join(dirpath, f)
                if os.path.isfile(p) and not os.path.islink(p):
                    paths.append(p)
    for p in sorted(paths, key=os.fsencode):
        if total >= limit:
            break
        try:
            with open(p, "rb") as fh:
                take(fh.read())
        except OSError:
            pass

with open(out_path, "wb") as fh:
    for c in chunks:
        fh.write(c)
print(total)
EOF
}

linux_tarball() { ls /usr/src/linux-source-*.tar.xz 2>/dev/null | sort -V | tail -n 1; }

if need linux-text && { [ "$force" = 1 ] || [ ! -s "$data/usr-text" ]; }; then
  tarball=$(linux_tarball || true)
  if [ -z "$tarball" ] && command -v apt-get >/dev/null; then
    note "installing Debian's linux-source package (apt-get)"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null && SUDO=sudo
    { $SUDO apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq linux-source; } >/dev/null 2>&1 ||
      note "apt-get could not install linux-source"
    tarball=$(linux_tarball || true)
  fi
  if [ -n "$tarball" ]; then
    note "linux-text from $tarball (two passes over the archive, about 30 s)"
    concat_text $((40 * MiB)) "$data/linux-text.tmp" "$tarball" >/dev/null
    mv "$data/linux-text.tmp" "$data/linux-text"
    echo "$(basename "$tarball") $(dpkg-query -W -f '${Version}' "$(basename "$tarball" .tar.xz)" 2>/dev/null || true)" \
      > "$data/linux-text.source"
    rm -f "$data/usr-text"
  else
    note "WARNING: linux-source is not available; building usr-text instead:"
    note "         text files of /usr/include and /usr/share, sorted, cut at 40 MiB"
    concat_text $((40 * MiB)) "$data/usr-text.tmp" /usr/include /usr/share >/dev/null
    mv "$data/usr-text.tmp" "$data/usr-text"
    echo "fallback: /usr/include /usr/share" > "$data/usr-text.source"
  fi
fi

# --- large real binaries -------------------------------------------------
if need shared-libs; then
  libdir=/usr/lib
  if command -v gcc >/dev/null && [ -d "/usr/lib/$(gcc -print-multiarch 2>/dev/null)" ] &&
     [ -n "$(gcc -print-multiarch 2>/dev/null)" ]; then
    libdir="/usr/lib/$(gcc -print-multiarch)"
  fi
  find "$libdir" -maxdepth 1 -type f -name 'lib*.so*' -size -$((4 * 1024 + 1))k -print0 |
    sort -z | { xargs -0 cat 2>/dev/null || true; } | head -c $((20 * MiB)) > "$data/shared-libs.tmp"
  mv "$data/shared-libs.tmp" "$data/shared-libs"
  find "$libdir" -maxdepth 1 -type f -name 'lib*.so*' -size -$((4 * 1024 + 1))k -printf '%f %s\n' |
    sort | awk -v lim=$((20 * MiB)) -v dir="$libdir" \
      'BEGIN { print "from " dir ", sorted (file, bytes):" } t < lim { print; t += $2 }' \
    > "$data/shared-libs.source"
  note "shared-libs: $(stat -c %s "$data/shared-libs") bytes from $libdir"
fi

# --- adversarial shapes --------------------------------------------------
shapes=(adv-equal adv-period2 adv-period1000 adv-near-repeats adv-random)
missing=()
for s in "${shapes[@]}"; do need "$s" && missing+=("$s"); done
if [ ${#missing[@]} -gt 0 ]; then
  python3 - "$data" $((16 * MiB)) "${missing[@]}" <<'EOF'
import random, sys

data, size, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]

def repeat(unit):
    return (unit * (size // len(unit) + 1))[:size]

def near_repeats():
    rng = random.Random(1000)
    record = rng.randbytes(1000)
    out = bytearray()
    while len(out) < size:
        copy = bytearray(record)
        for _ in range(3):
            copy[rng.randrange(1000)] = rng.randrange(256)
        out += copy
    return bytes(out[:size])

makers = {
    "adv-equal": lambda: b"a" * size,
    "adv-period2": lambda: repeat(b"ab"),
    "adv-period1000": lambda: repeat(random.Random(999).randbytes(1000)),
    "adv-near-repeats": near_repeats,
    "adv-random": lambda: random.Random(1).randbytes(size),
}
for name in names:
    with open(f"{data}/{name}.tmp", "wb") as fh:
        fh.write(makers[name]())
    print(f"make_inputs: {name}: {size} bytes")
EOF
  for s in "${missing[@]}"; do mv "$data/$s.tmp" "$data/$s"; done
fi

# --- manifest ------------------------------------------------------------
(
  cd "$data"
  for f in corpus-canterbury corpus-calgary corpus-large corpus-all linux-text usr-text \
           shared-libs "${shapes[@]}"; do
    [ -f "$f" ] || continue
    printf '%s %d %s\n' "$f" "$(stat -c %s "$f")" "$(sha256sum "$f" | cut -c1-64)"
  done
) > "$data/MANIFEST"
note "inputs in $data (list: $data/MANIFEST)"
