"""One verdict for every shape of file, whichever Python reader reads it.

A file is one or more members (tavik files, tagged or plain, each ending on
a full block or not) one after another, then possibly bytes that begin no
file. Every reader gives a whole file's exact bytes, ignoring trailing
bytes, and raises for a file that is cut, damaged or spliced together from
two files: none returns fewer bytes with success. The shapes are made with
the package itself, at block factor 1 (blocks of 512 KiB), from text and
random bytes a little over one or two blocks long; Dask runs on the
synchronous scheduler.
"""
import glob
import io
import os
import pathlib
import random

import dask
import dask.bag
import fsspec
import pytest

import tavik
import tavik.dask
from conftest import words_text

B = 524288  # a block at block factor 1


def license_text(size):
    """size bytes of real prose: the system's licence texts, one after
    another, each copy's lines numbered apart."""
    texts = [pathlib.Path(p).read_bytes()
             for p in sorted(glob.glob("/usr/share/common-licenses/*")) if os.path.isfile(p)]
    base = b"".join(texts) or words_text(300000, seed=21)
    out = []
    total = 0
    copy = 0
    while total < size:
        piece = base.replace(b"\n", b"\n%d " % copy, 200)
        out.append(piece)
        total += len(piece)
        copy += 1
    return b"".join(out)[:size]


def boundaries(packed):
    """The record boundaries of a tagged file after its first record, as
    the library's boundary search finds them, and the end of its last."""
    found = []
    at = 0
    while True:
        status, at, _, _ = tavik.find_record(packed, at)
        found.append(at)
        if status == tavik.FINISHED:
            return found


def flip(packed, at):
    damaged = bytearray(packed)
    damaged[at] ^= 0x10
    return bytes(damaged)


def make_shapes():
    """name -> (file bytes, the restored bytes or the exception expected)."""
    prose = license_text(2 * B + 3001)  # three blocks, the last short
    words = words_text(B + 4321, seed=22)  # two blocks
    full = license_text(B + 5000)[5000:]  # one full block
    full2 = words_text(2 * B, seed=23)  # two full blocks
    noise = random.Random(24).randbytes(B + 777)  # two blocks that do not compress

    def t(data):
        return tavik.compress(data, 1, check=True, threads=0)

    def p(data):
        return tavik.compress(data, 1, threads=0, check=False)

    tp, tw, tf, tn = t(prose), t(words), t(full), t(noise)
    pp, pw, pf, pf2, pn = p(prose), p(words), p(full), p(full2), p(noise)
    cuts = boundaries(tp)  # the ends of records 1, 2 and 3 of tp
    assert len(cuts) == 3 and cuts[-1] == len(tp)
    other = t(license_text(3 * B)[1000:1000 + 2 * B + 3001])  # the same lengths, other bytes
    other_cuts = boundaries(other)
    damaged_tw = flip(tw, len(tw) // 2)
    shapes = {
        # Whole files.
        "empty file": (b"", b""),
        "tagged, short last block": (tp, prose),
        "tagged, full last block": (tf, full),
        "tagged, random bytes": (tn, noise),
        "plain, short last block": (pp, prose),
        "plain, full last block": (pf, full),
        "plain, two full blocks": (pf2, full2),
        "plain, random bytes": (pn, noise),
        "empty members": (t(b"") + p(b""), b""),
        # Concatenations.
        "tagged + tagged": (tp + tw, prose + words),
        "tagged full + tagged": (tf + tw, full + words),
        "plain + tagged": (pw + tp, words + prose),
        "tagged + plain": (tw + pp, words + prose),
        "plain full + plain": (pf + pw, full + words),
        "plain two full + plain full": (pf2 + pf, full2 + full),
        "plain full + tagged": (pf + tw, full + words),
        "plain + plain": (pw + pp, words + prose),
        "tagged + empty + plain full + random": (tw + t(b"") + pf + tn, words + full + noise),
        # Trailing bytes that begin no file.
        "tagged, then junk": (tp + b"junk that is no file", prose),
        "plain, then zeros": (pp + bytes(40), prose),
        "tagged full, then a start of the magic": (tf + b"TV", full),
        "tagged + plain, then junk": (tw + pp + b"\x00\x01 no file", words + prose),
        "plain full + tagged, then junk": (pf + tw + b"xyz", full + words),
        # Not whole. After a plain member's full last block only the magic
        # tells another member from a record: other bytes are a record, cut.
        "plain full, then junk": (pf + b"junk that is no file", tavik.DamagedError),
        "tagged, cut inside a record": (tp[: cuts[0] + 1000], tavik.DamagedError),
        "tagged, cut in a record header": (tp[: cuts[1] + 3], tavik.DamagedError),
        "tagged, cut at a record boundary": (tp[: cuts[0]], tavik.DamagedError),
        "tagged, last record missing": (tp[: cuts[1]], tavik.DamagedError),
        "tagged, a last byte missing": (tp[:-1], tavik.DamagedError),
        "plain, cut inside a record": (pp[: len(pp) // 2], tavik.DamagedError),
        "tagged, a byte changed": (flip(tp, cuts[0] + 500), tavik.DamagedError),
        "spliced at a record boundary": (tp[: cuts[0]] + other[other_cuts[0]:],
                                         tavik.DamagedError),
        "tagged + tagged damaged": (tp + damaged_tw, tavik.DamagedError),
        "plain + tagged damaged": (pw + damaged_tw, tavik.DamagedError),
        "tagged + tagged cut": (tw + tp[:-100], tavik.DamagedError),
        "tagged + tagged without its last record": (tw + tp[: cuts[1]], tavik.DamagedError),
        "plain full + tagged cut": (pf + tw[: len(tw) // 2], tavik.DamagedError),
        "tagged + a header with a bad block factor": (tw + b"TVK2\x0b" + tp[5:],
                                                      tavik.DamagedError),
        "foreign data": (b"BZh91AY&SY" + bytes(100), tavik.NotTavikError),
    }
    return shapes


SHAPES = make_shapes()


def expect(name, read, text_mode=False):
    """Runs read() and checks it against the shape's verdict (with
    text_mode, the restored bytes as a text file reads them, "\r\n" and
    "\r" as "\n")."""
    verdict = SHAPES[name][1]
    if isinstance(verdict, bytes):
        if text_mode:
            verdict = verdict.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
        got = read()
        assert len(got) == len(verdict) and got == verdict, name
    else:
        with pytest.raises(verdict):
            read()


@pytest.fixture
def shape_file(tmp_path, request):
    name = request.param
    path = tmp_path / "shape.tvk"
    path.write_bytes(SHAPES[name][0])
    return name, str(path)


def decompressor_read(data, size):
    d = tavik.TavikDecompressor()
    out = []
    for i in range(0, len(data), size):
        out.append(d.decompress(data[i:i + size]))
        if d.eof:
            return b"".join(out)
    out.append(d.decompress(b"", end=True))
    assert d.eof
    return b"".join(out)


def file_seek_read(data, verdict):
    """Seeks about the file (forward, backward, from the end), reading a
    little at each place; then reads on to the end from a place near the
    start, after a backward seek."""
    with tavik.TavikFile(io.BytesIO(data)) as f:
        if isinstance(verdict, bytes):
            n = len(verdict)
            for target in (n // 2, 3, B + 17, n - 10, B - 5, 0, 2 * B + 1000, n + 5):
                assert f.seek(target) == min(max(target, 0), n)
                assert f.read(7000) == verdict[target:target + 7000], target
            assert f.seek(-10, io.SEEK_END) == max(n - 10, 0)
            assert f.read() == verdict[n - 10:]
        else:
            try:
                f.read(B + 1000)
                f.seek(2 * B + 10)
                f.read(100)
            except tavik.TavikError:
                pass
        f.seek(5)
        rest = f.read()
        return (verdict[:5] if isinstance(verdict, bytes) else b"") + rest


def read_whole(opener):
    with opener() as f:
        return f.read()


READERS = {
    "decompress": lambda data, path, verdict: tavik.decompress(data),
    "decompress, 3 threads": lambda data, path, verdict: tavik.decompress(data, threads=3),
    "TavikDecompressor, 64 KiB pieces": lambda data, path, verdict: decompressor_read(data, 65536),
    "TavikDecompressor, 3-byte pieces": lambda data, path, verdict: decompressor_read(data, 3),
    "TavikFile read": lambda data, path, verdict: read_whole(lambda: tavik.open(path)),
    "TavikFile seek and read": lambda data, path, verdict: file_seek_read(data, verdict),
    "fsspec open": lambda data, path, verdict: read_whole(
        lambda: fsspec.open(path, "rb", compression="tavik")),
}

# Pieces of 3 bytes are slow on the larger shapes: only a few of those.
SMALL_PIECE_SHAPES = {"tagged full, then a start of the magic", "plain full + tagged, then junk",
                      "plain full + plain", "tagged, last record missing",
                      "spliced at a record boundary", "tagged + plain, then junk"}


def reader_cases():
    for reader in READERS:
        for name in SHAPES:
            if reader.endswith("3-byte pieces") and name not in SMALL_PIECE_SHAPES:
                continue
            yield reader, name


@pytest.mark.parametrize("reader,shape_file", list(reader_cases()), indirect=["shape_file"])
def test_every_reader_gives_the_bytes_or_raises(reader, shape_file):
    name, path = shape_file
    data, verdict = SHAPES[name]
    expect(name, lambda: READERS[reader](data, path, verdict))


def dask_graph(reader, path):
    """Makes the Dask reader's graph of the file; returns what computes it
    into the restored bytes."""
    if reader.startswith("tavik.dask.read_bytes"):
        blocksize = 1000 if "per record" in reader else None
        _, blocks = tavik.dask.read_bytes(path, blocksize=blocksize)
        return lambda: b"".join(dask.compute(*blocks[0], scheduler="sync"))
    if reader == "tavik.dask.read_text":
        bag = tavik.dask.read_text(path, blocksize=150000, encoding="latin-1")
    else:
        bag = dask.bag.read_text(path, compression="tavik", blocksize=None, encoding="latin-1")
    return lambda: "".join(bag.compute(scheduler="sync")).encode("latin-1")


DASK_READERS = ["tavik.dask.read_bytes, a partition per record",
                "tavik.dask.read_bytes, blocksize None", "tavik.dask.read_text",
                "dask.bag.read_text, compression tavik"]


@pytest.mark.parametrize("reader", DASK_READERS)
@pytest.mark.parametrize("shape_file", list(SHAPES), indirect=True)
def test_dask_gives_the_bytes_or_raises_at_compute(reader, shape_file):
    name, path = shape_file
    if SHAPES[name][1] is tavik.NotTavikError:
        expect(name, lambda: dask_graph(reader, path)())  # foreign data: when it may be told
        return
    # Making the graph reads no more than the plan: what is wrong is found
    # by the partition that decodes it.
    compute = dask_graph(reader, path)
    expect(name, compute, text_mode=reader.startswith("dask.bag"))
