#!/usr/bin/env python3
"""How often one changed payload byte passes for success.

    python3 bench/silent_damage.py [--trials N] [--seed S] TAVIK [TAVIK ...] -- FILE [FILE ...]

Compresses each FILE at -b1 with the first executable, then for N seeded
trials per file changes one byte inside the payload of an inner record (not
the last one) and decompresses the result with every executable given.
Counts, per executable, the runs that end with status 0 but restore other
bytes than the input (silent damage), the runs refused with status 1, and
the runs that restore the input exactly (the change did not matter).
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile


def records(data):
    pos, out = 5, []
    while pos + 7 <= len(data):
        length = int.from_bytes(data[pos + 4:pos + 7], "big")
        out.append((pos, length))
        pos += 7 + length
    return out


def main():
    argv = sys.argv[1:]
    if "--" not in argv:
        sys.exit(__doc__)
    split = argv.index("--")
    parser = argparse.ArgumentParser()
    parser.add_argument("--trials", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("exes", nargs="+")
    args = parser.parse_args(argv[:split])
    files = argv[split + 1:]
    tally = {exe: {"silent": 0, "refused": 0, "same": 0} for exe in args.exes}
    with tempfile.TemporaryDirectory() as tmp:
        packed_path, bad, out = (os.path.join(tmp, n) for n in ("p.tvk", "bad.tvk", "out"))
        for index, name in enumerate(files):
            original = open(name, "rb").read()
            subprocess.run([args.exes[0], "-e", "-b1", name, packed_path], check=True)
            packed = open(packed_path, "rb").read()
            inner = records(packed)[:-1]
            if not inner:
                sys.exit(f"{name}: needs at least two blocks at -b1")
            rng = random.Random(args.seed * 1000 + index)
            for _ in range(args.trials):
                pos, length = rng.choice(inner)
                at = pos + 7 + rng.randrange(length)
                damaged = bytearray(packed)
                damaged[at] ^= rng.randrange(1, 256)
                open(bad, "wb").write(damaged)
                for exe in args.exes:
                    if os.path.exists(out):
                        os.remove(out)
                    r = subprocess.run([exe, "-d", bad, out], capture_output=True)
                    restored = open(out, "rb").read() if os.path.exists(out) else b""
                    if r.returncode == 0 and restored == original:
                        tally[exe]["same"] += 1
                    elif r.returncode == 0:
                        tally[exe]["silent"] += 1
                    else:
                        tally[exe]["refused"] += 1
    total = args.trials * len(files)
    print(f"| executable | silent (status 0, wrong bytes) | refused | unchanged output |")
    print(f"|---|---:|---:|---:|")
    for exe in args.exes:
        t = tally[exe]
        print(f"| {exe} | {t['silent']} ({100.0 * t['silent'] / total:.1f} %) | {t['refused']} | {t['same']} |")


if __name__ == "__main__":
    main()
