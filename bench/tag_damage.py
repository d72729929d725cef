#!/usr/bin/env python3
"""How often damage to a tagged file (-c) passes for success, against untagged files.

    python3 bench/tag_damage.py [--changes N] [--seed S] [--jobs J] TAVIK -- FILE [FILE ...]

Compresses each FILE at -b1 twice, tagged (-c) and untagged, and decompresses
damaged copies of both with TAVIK -d -t1:
  - N seeded single-byte changes anywhere in the file (default 1000 per file);
  - one changed byte in each field: the file header's block factor (every
    other value 1..10 and two others), and in every record each of its seven
    header bytes (run-length flag, primary index, payload length) and, tagged,
    two bytes of its tag;
  - every record deleted, every record copied in after itself, every pair of
    neighbouring records swapped and as many random pairs;
  - the file cut at every record boundary, after the first record's and up
    to the last one's; and the cut right after the file header, counted
    apart: it leaves the file of an empty input, tagged or not, which no
    reader can tell from damage.
Counts, per kind of damage: silent (status 0, other bytes than the input:
the target is 0 for tagged files), refused (status 1), harmless (status 0,
the input exactly) and anything else (a signal, another status).
"""
import argparse
import concurrent.futures
import os
import random
import subprocess
import sys
import tempfile

KINDS = ["any byte", "block factor", "record header", "tag", "record deleted",
         "record duplicated", "records swapped", "cut at a record boundary", "cut after the header"]


def records(data):
    pos, out = 5, []
    while pos + 7 <= len(data):
        length = int.from_bytes(data[pos + 4:pos + 7], "big")
        out.append((pos, pos + 7 + length))
        pos += 7 + length
    return out


def changed(data, pos, rng, value=None):
    d = bytearray(data)
    d[pos] = value if value is not None else d[pos] ^ rng.randrange(1, 256)
    return bytes(d)


def damages(packed, tagged, rng, changes):
    """(kind, damaged bytes) for one compressed file."""
    recs = records(packed)
    header = packed[:5]
    body = [packed[a:b] for a, b in recs]
    for _ in range(changes):
        yield "any byte", changed(packed, rng.randrange(len(packed)), rng)
    for v in [f for f in range(1, 11) if f != packed[4]] + [0, rng.randrange(11, 256)]:
        yield "block factor", changed(packed, 4, rng, v)
    for a, b in recs:
        for k in range(7):
            for _ in range(2):
                yield "record header", changed(packed, a + k, rng)
        if tagged:
            for _ in range(2):
                yield "tag", changed(packed, b - 24 + rng.randrange(24), rng)
    n = len(body)
    for i in range(n):
        yield "record deleted", header + b"".join(body[:i] + body[i + 1:])
        yield "record duplicated", header + b"".join(body[:i + 1] + body[i:])
    pairs = [(i, i + 1) for i in range(n - 1)] + [tuple(sorted(rng.sample(range(n), 2))) for _ in range(n - 1)]
    for i, j in pairs:
        order = list(range(n))
        order[i], order[j] = order[j], order[i]
        yield "records swapped", header + b"".join(body[k] for k in order)
    for a, b in recs[:-1]:
        yield "cut at a record boundary", packed[:b]
    yield "cut after the header", packed[:5]


def judge(tavik, tmp, index, data, original):
    bad = os.path.join(tmp, f"bad{index}.tvk")
    out = os.path.join(tmp, f"out{index}")
    with open(bad, "wb") as f:
        f.write(data)
    if os.path.exists(out):
        os.remove(out)
    r = subprocess.run([tavik, "-d", "-t1", bad, out], capture_output=True, timeout=600)
    restored = open(out, "rb").read() if os.path.exists(out) else b""
    if r.returncode == 0:
        return "harmless" if restored == original else "silent"
    return "refused" if r.returncode == 1 else "other"


def main():
    argv = sys.argv[1:]
    if "--" not in argv:
        sys.exit(__doc__)
    split = argv.index("--")
    parser = argparse.ArgumentParser()
    parser.add_argument("--changes", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("tavik")
    args = parser.parse_args(argv[:split])
    files = argv[split + 1:]
    outcomes = ["silent", "refused", "harmless", "other"]
    tally = {(t, k): dict.fromkeys(outcomes, 0) for t in (True, False) for k in KINDS}
    examples = []
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for index, name in enumerate(files):
            original = open(name, "rb").read()
            for tagged in (True, False):
                packed_path = os.path.join(tmp, "p.tvk")
                subprocess.run([args.tavik, "-e", "-b1", *(["-c"] if tagged else []), name, packed_path],
                               check=True)
                packed = open(packed_path, "rb").read()
                rng = random.Random(args.seed * 1000 + index)
                work = list(damages(packed, tagged, rng, args.changes))
                results = pool.map(lambda p: judge(args.tavik, tmp, p[0], p[1][1], original),
                                   enumerate(work))
                for (kind, data), result in zip(work, results):
                    tally[(tagged, kind)][result] += 1
                    if tagged and result in ("silent", "other") and len(examples) < 20:
                        examples.append((name, kind, result))
            print(f"{name}: {len(records(packed))} records", file=sys.stderr)
    for tagged in (True, False):
        print(f"\n{'Tagged (-c)' if tagged else 'Untagged'} files, {len(files)} files at -b1:\n")
        print("| damage | trials | silent (status 0, wrong bytes) | refused | harmless | other |")
        print("|---|---:|---:|---:|---:|---:|")
        total = dict.fromkeys(outcomes, 0)
        for kind in KINDS:
            t = tally[(tagged, kind)]
            n = sum(t.values())
            if n == 0:
                continue
            if kind == KINDS[-1]:
                print(f"| all of the above | {sum(total.values())} | {total['silent']} | "
                      f"{total['refused']} | {total['harmless']} | {total['other']} |")
            print(f"| {kind} | {n} | {t['silent']} | {t['refused']} | {t['harmless']} | {t['other']} |")
            for o in outcomes:
                total[o] += t[o]
    for e in examples:
        print("tagged, not refused:", *e, file=sys.stderr)


if __name__ == "__main__":
    main()
