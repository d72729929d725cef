#!/usr/bin/env python3
"""A seeded campaign of damaged, cut and spliced tagged files, read by every
reader: each must give the file's exact bytes or an error, and all of them
the same verdict.

    python3 bench/file_campaign.py [--changes N] [--splices M] [--seed S] [--jobs J] BUILD -- FILE [FILE ...]

BUILD is a build folder with tavik, tvk and the Python package (BUILD/python,
as the suite builds it). Each FILE's first 1,200,000 bytes (three blocks of
-b1, the last one short) are compressed tagged; a second version of each
changes bytes after its first block (two versions of one file, as a download
resumed against a changed file would meet). The damaged inputs:
  - N seeded edits of single files and of concatenations of two of them:
    a byte changed anywhere, a record deleted, copied, swapped with another,
    the file cut inside a record or at a record boundary, bytes inserted or
    dropped;
  - M seeded splices: the head of one file up to a record boundary and the
    tail of another (the other version of the same file, or another file);
    a record of one put in place of the other's record at the same place.
The readers: tavik.decompress (1 and 4 threads), TavikDecompressor fed in
pieces, TavikFile read, TavikFile seek to the middle and read, tavik.dask
read_bytes on the synchronous scheduler at two block sizes, `tvk -t` and
`tvk -dc` (4 threads), and, for single files, `tavik -d` (1 and 8 threads).

A reader is *silent* when it succeeds with bytes other than the original
content (0 is the target), apart from the two shapes a reader cannot tell
and reports as the file says: the first file whole and then bytes that
begin no file (tvk warns, status 2; the Python readers ignore them), the
first of two files alone (the second dropped whole), and a member cut right
after its header. The readers *disagree* on an input when
some succeed and some fail. An edit's original content is what the
undamaged input holds; a splice whose parts agree on every byte before the
splice is a version of its own, whose content is the spliced content.
"""
import argparse
import concurrent.futures
import io
import os
import random
import subprocess
import sys
import tempfile

HEAD = 1_200_000
UNIT = 1 << 19


def records(data, start=0):
    pos, out = start + 5, []
    while pos + 7 <= len(data):
        length = int.from_bytes(data[pos + 4:pos + 7], "big")
        if pos + 7 + length > len(data) or data[pos:pos + 4] == b"TVK2":
            break
        out.append((pos, pos + 7 + length))
        pos += 7 + length
    return out


def edits(files, rng, n):
    """(kind, bytes, expected content or None) for n seeded edits."""
    for _ in range(n):
        a = rng.choice(files)
        if rng.random() < 0.35:
            b = rng.choice(files)
            packed, content = a["packed"] + b["packed"], a["data"] + b["data"]
        else:
            packed, content = a["packed"], a["data"]
        recs = records(packed)
        first = recs  # the first member's records
        d = bytearray(packed)
        kind = rng.choice(["byte", "byte", "byte", "delete", "copy", "swap", "cut in record",
                           "cut at boundary", "insert", "drop"])
        if kind == "byte":
            d[rng.randrange(len(d))] ^= rng.randrange(1, 256)
        elif kind in ("delete", "copy", "swap", "cut at boundary") and len(first) >= 2:
            i, j = rng.randrange(len(first)), rng.randrange(len(first))
            s = [bytes(packed[x:y]) for x, y in first]
            tail = bytes(packed[first[-1][1]:])
            if kind == "delete":
                del s[i]
            elif kind == "copy":
                s.insert(j, s[i])
            elif kind == "swap":
                if i == j:
                    j = (i + 1) % len(s)
                s[i], s[j] = s[j], s[i]
            else:
                s, tail = s[:i + 1], b"" if i + 1 < len(s) or rng.random() < 0.5 else tail
                if i + 1 == len(first):
                    tail = tail[:rng.randrange(len(tail) + 1)] if tail else b""
            d = bytearray(packed[:5] + b"".join(s) + tail)
        elif kind == "cut in record":
            d = d[:rng.randrange(5, len(d))]
        elif kind == "insert":
            at = rng.randrange(len(d))
            d[at:at] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 16)))
        else:
            at = rng.randrange(len(d))
            del d[at:at + rng.randrange(1, 16)]
        d = bytes(d)
        two = len(packed) > len(a["packed"])
        yield kind, d, (content, a["data"] if two else None, len(a["packed"]) if two else None)


def splices(files, rng, n):
    for _ in range(n):
        a = rng.choice(files)
        kind = rng.choice(["version tail", "version record", "other tail", "other record"])
        if kind.startswith("version"):
            x, y, cx, cy = a["packed"], a["packed2"], a["data"], a["data2"]
        else:
            b = rng.choice([f for f in files if f is not a] or [a])
            x, y, cx, cy = a["packed"], b["packed"], a["data"], b["data"]
        if rng.random() < 0.5:
            x, y, cx, cy = y, x, cy, cx
        rx, ry = records(x), records(y)
        k = rng.randrange(min(len(rx), len(ry)))
        if kind.endswith("tail"):
            d = x[:rx[k][0]] + y[ry[k][0]:]
            # The content it would have if the parts agreed before the splice.
            agree = cx[:k * UNIT] == cy[:k * UNIT]
            content = cx[:k * UNIT] + cy[k * UNIT:] if agree else None
        else:
            d = x[:rx[k][0]] + y[ry[k][0]:ry[k][1]] + x[rx[k][1]:]
            agree = cx[:(k + 1) * UNIT] == cy[:(k + 1) * UNIT] and cx[(k + 1) * UNIT:] == cy[(k + 1) * UNIT:]
            content = cx if agree and cx[k * UNIT:(k + 1) * UNIT] == cy[k * UNIT:(k + 1) * UNIT] else None
        if d == x:
            content = cx
        yield "splice: " + kind, d, (content, None, None)


def readers(build, data, single):
    """{reader: bytes or None (an error)}."""
    import tavik
    import tavik.dask
    import dask
    out = {}

    def attempt(name, fn):
        try:
            out[name] = fn()
        except Exception:  # every failure is a verdict: an error
            out[name] = None

    attempt("decompress t1", lambda: tavik.decompress(data))
    attempt("decompress t4", lambda: tavik.decompress(data, threads=4))

    def pieces():
        dec = tavik.TavikDecompressor()
        got = []
        for at in range(0, len(data), 65_521):
            got.append(dec.decompress(data[at:at + 65_521]))
            if dec.eof:  # bytes that begin no file: the rest is unused_data
                return b"".join(got)
        got.append(dec.decompress(b"", end=True))
        if not dec.eof:
            raise EOFError("not at the end")
        return b"".join(got)

    attempt("decompressor", pieces)
    attempt("file read", lambda: tavik.TavikFile(io.BytesIO(data)).read())

    def seek_read():
        f = tavik.TavikFile(io.BytesIO(data))
        whole = f.seek(0, io.SEEK_END)
        f.seek(whole // 2)
        rest = f.read()
        f.seek(0)
        return f.read(whole // 2) + rest

    attempt("file seek", seek_read)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "x.tvk")
        with open(path, "wb") as f:
            f.write(data)
        for bs in (1, 700_000):
            def via_dask(bs=bs):
                _, blocks = tavik.dask.read_bytes(path, blocksize=bs)
                with dask.config.set(scheduler="sync"):
                    return b"".join(dask.compute(*blocks[0]))
            attempt("dask %d" % bs, via_dask)
        tvk = os.path.join(build, "tvk")
        r = subprocess.run([tvk, "-t", "-T4", path], capture_output=True)
        out["tvk -t"] = b"ok" if r.returncode in (0, 2) else None
        r = subprocess.run([tvk, "-dc", "-T4", path], capture_output=True)
        out["tvk -dc"] = r.stdout if r.returncode in (0, 2) else None
        out["tvk warned"] = r.returncode == 2
        if single:
            for t in (1, 8):
                o = os.path.join(tmp, "o%d" % t)
                r = subprocess.run([os.path.join(build, "tavik"), "-d", "-t%d" % t, path, o], capture_output=True)
                out["tavik -d t%d" % t] = open(o, "rb").read() if r.returncode == 0 else None
    return out


def judge(case):
    """(kind, outcome per reader, whether they disagree). Outcomes: error;
    exact (the original content); trailing (the first file's content, with
    the rest reported by tvk as bytes that begin no file, which the Python
    readers ignore); header (the content before a member that was cut right
    after its header, which no reader can tell from an empty file); silent
    (any other bytes with success: the target is none)."""
    build, kind, data, (content, first, first_size), single = case
    got = readers(build, data, single)
    warned = got.pop("tvk warned", False)
    cut_after_header = len(data) >= 5 and data[-5:-1] == b"TVK2" and 1 <= data[-1] <= 10
    outcomes = {}
    for k, v in got.items():
        if v is None:
            outcomes[k] = "error"
        elif k == "tvk -t":
            outcomes[k] = "ok"
        elif content is not None and v == content:
            outcomes[k] = "exact"
        elif warned and first is not None and v == first:
            outcomes[k] = "trailing"
        elif first is not None and v == first and len(data) == first_size:
            outcomes[k] = "member"  # the second file dropped whole: the first file alone
        elif cut_after_header and content is not None and content.startswith(v):
            outcomes[k] = "header"
        else:
            outcomes[k] = "silent"
    verdicts = {o == "error" for o in outcomes.values()}
    return kind, outcomes, len(verdicts) > 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--changes", type=int, default=10_000)
    ap.add_argument("--splices", type=int, default=1_000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("build")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    import tavik

    files = []
    for name in args.files:
        with open(name, "rb") as f:
            data = f.read(HEAD)
        if len(data) < 2 * UNIT + 1:
            continue
        data2 = bytearray(data)
        rng = random.Random(name)
        for i in range(UNIT + rng.randrange(UNIT), len(data2), 50_021):
            data2[i] ^= 0x20
        data2 = bytes(data2)
        files.append({"name": name, "data": data, "data2": data2,
                      "packed": tavik.compress(data, 1, check=True),
                      "packed2": tavik.compress(data2, 1, check=True)})
    rng = random.Random(args.seed)
    cases = []
    for kind, d, content in edits(files, rng, args.changes):
        cases.append((build, kind, d, content, len(records(d)) > 0 and d.count(b"TVK2") <= 1))
    for kind, d, content in splices(files, rng, args.splices):
        cases.append((build, kind, d, content, True))
    tally = {}
    silent_total = disagree_total = 0
    examples = []
    names = ["exact", "member", "trailing", "header", "error", "silent"]
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        for kind, outcomes, disagree in pool.map(judge, cases, chunksize=8):
            t = tally.setdefault(kind, dict.fromkeys(names + ["inputs", "disagree"], 0))
            t["inputs"] += 1
            t["disagree"] += disagree
            worst = max(outcomes.values(), key=lambda o: names.index(o) if o in names else -1)
            t[worst] += 1
            silent = "silent" in outcomes.values()
            silent_total += silent
            disagree_total += disagree
            if (silent or disagree) and len(examples) < 10:
                examples.append((kind, outcomes))
    print("inputs by their worst outcome over the readers")
    print("%-22s %7s %7s %7s %9s %7s %7s %7s %9s" % ("damage", "inputs", "exact", "member", "trailing", "header",
                                                    "error", "silent", "disagree"))
    for kind, t in sorted(tally.items()):
        print("%-22s %7d %7d %7d %9d %7d %7d %7d %9d" % (kind, t["inputs"], t["exact"], t["member"], t["trailing"],
                                                       t["header"], t["error"], t["silent"], t["disagree"]))
    print("%-22s %7d %55d %9d" % ("all", len(cases), silent_total, disagree_total))
    for e in examples:
        print("example:", e)
    return 1 if silent_total or disagree_total else 0


if __name__ == "__main__":
    sys.exit(main())
