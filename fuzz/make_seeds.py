#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/seeds/.

    python3 fuzz/make_seeds.py path/to/tavik

The compressed seeds are made by the given tavik executable, so run this
again (and commit the result) when the compressed format's payload changes.
The damaged seeds are derived from them by hand-written edits. Inputs that a
fuzz session found are kept beside these under names of their own and are
not touched here.
"""
import os
import random
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
UNIT = 1 << 19


def prose(n):
    words = b"the quick brown fox jumps over a lazy dog while sorting every rotation".split()
    rng = random.Random(7)
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
    return bytes(out[:n])


def int_table():
    return b"".join(struct.pack("<I", 3 * k) for k in range(800))


def noise(n, seed):
    return random.Random(seed).randbytes(n)


def compress(tavik, data, options):
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "in"), os.path.join(d, "out")
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run([tavik, "-e", *options, src, dst], check=True)
        with open(dst, "rb") as f:
            return f.read()


def be24(v):
    return bytes([(v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF])


def write(folder, name, data):
    path = os.path.join(HERE, "seeds", folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def main():
    tavik = sys.argv[1]
    text = prose(3000)
    valid = {
        "empty.tvk": compress(tavik, b"", []),
        "one_byte.tvk": compress(tavik, b"x", []),
        "prose_b1.tvk": compress(tavik, text, ["-b1"]),
        "prose_b10.tvk": compress(tavik, text[:500], ["-b10"]),
        "noise.tvk": compress(tavik, noise(700, 1), []),
        "int_table.tvk": compress(tavik, int_table(), ["-s"]),
        "periodic.tvk": compress(tavik, (b"abcab" * 2000)[:8192], []),
        # a full block (repeated text, cheap to decode), then a short one
        "two_records.tvk": compress(tavik, (text[:1000] * (UNIT // 1000 + 1))[:UNIT] + text[:300],
                                    ["-b1"]),
    }
    for name, data in valid.items():
        write("decompress", name, data)

    good = valid["prose_b1.tvk"]
    payload_len = int.from_bytes(good[9:12], "big")
    damaged = {
        "bad_magic.tvk": b"TVK1" + good[4:],
        "factor_0.tvk": good[:4] + b"\x00" + good[5:],
        "factor_11.tvk": good[:4] + b"\x0b" + good[5:],
        "magic_only.tvk": good[:4],
        "cut_in_record_header.tvk": good[:9],
        "cut_in_payload.tvk": good[:12 + payload_len // 2],
        "payload_too_long.tvk": good[:5] + b"\x00\x00\x00\x00\xff\xff\xff" + good[12:],
        "primary_beyond_block.tvk": good[:6] + be24(0x7FFFFF) + good[9:],
        "rle_flag_2.tvk": b"\x02".join([good[:5], good[6:]]),
        "trailing_bytes.tvk": good + b"\x01\x00\x00\x00\x00\x00\x05hello",
        "empty_payload.tvk": good[:5] + b"\x00" * 7,
        "payload_flipped.tvk": good[:20] + bytes([good[20] ^ 0x40]) + good[21:],
    }
    for name, data in damaged.items():
        write("decompress", name, data)

    # Round-trip seeds: a mode byte (bit 0: -s, bit 1: repeat to 8 KiB), then data.
    raw = {
        "empty": b"",
        "prose": b"\x00" + text,
        "prose_ls": b"\x01" + text[:1500],
        "periodic_5": b"\x02" + b"abcab",
        "periodic_2_ls": b"\x03" + b"\x00\xff",
        "periodic_1100": b"\x02" + noise(1100, 2),
        "int_table": b"\x00" + int_table(),
        "noise": b"\x00" + noise(500, 3),
        "every_byte": b"\x00" + bytes(range(256)),
        "all_equal": b"\x00" + b"a" * 9000,
    }
    for name, data in raw.items():
        write("roundtrip", name, data)

    # Tagged files (-c): whole, damaged by hand, and in pieces for the
    # record-boundary search (a seed byte for the streaming pieces first).
    few_bytes = b"".join(bytes([97 + k]) * UNIT for k in range(2)) + text[:400]
    tagged = compress(tavik, few_bytes, ["-b1", "-c"])
    short = compress(tavik, text, ["-b1", "-c"])
    ends, pos = [], 5
    while pos < len(tagged):
        pos += 7 + int.from_bytes(tagged[pos + 4:pos + 7], "big")
        ends.append(pos)
    write("decompress", "tagged_three_records.tvk", tagged)
    write("decompress", "tagged_short.tvk", short)
    write("decompress", "tagged_cut_at_record.tvk", tagged[:ends[1]])
    write("decompress", "tagged_records_swapped.tvk",
          tagged[:5] + tagged[ends[0]:ends[1]] + tagged[5:ends[0]] + tagged[ends[1]:])
    write("decompress", "tagged_crc_flipped.tvk", short[:-6] + bytes([short[-6] ^ 1]) + short[-5:])
    pieces = {
        "whole": tagged,
        "records": tagged[5:],
        "from_inside": tagged[9:],
        "second_record_on": tagged[ends[0]:],
        "last_record": tagged[ends[1]:],
        "short_file": short,
        "tag_only": short[-24:],
        "untagged": valid["two_records.tvk"],
    }
    for k, (name, data) in enumerate(pieces.items()):
        write("find_record", name, bytes([k]) + data)

    # Edit lists for the tagged file of fuzz_tagged_edit.cpp: (op, a, b, c).
    edits = {
        "none": b"",
        "byte": b"\x00\x00\x04\x03",
        "record_field": b"\x01\x01\x02\x7f",
        "tag_byte": b"\x02\x02\x10\x00",
        "delete": b"\x03\x01\x00\x00",
        "duplicate": b"\x04\x00\x02\x00",
        "swap": b"\x05\x01\x02\x00",
        "cut_at_record": b"\x06\x02\x00\x00",
        "cut_in_record": b"\x06\x01\x00\x19",
        "insert": b"\x07\x01\x10\x06",
        "several": b"\x03\x03\x00\x00\x02\x02\x04\x01\x00\x01\x00\x80",
    }
    for name, data in edits.items():
        write("tagged_edit", name, data)


if __name__ == "__main__":
    main()
