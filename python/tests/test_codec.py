"""One-shot and incremental compression: the executable's bytes, pieces of
any size, the bz2 protocol of the incremental objects, and bad input."""
import bz2
import gzip
import random

import pytest

import tavik
from conftest import run_exe

SETTINGS = [
    # executable options, keyword arguments: tagged by default, as tvk writes;
    # check=False gives the bytes of tavik -e
    (["-b2", "-c"], {}),
    (["-b2"], {"check": False}),
    (["-b1"], {"block_factor": 1, "check": False}),
    (["-b10"], {"block_factor": 10, "check": False}),
    (["-b1", "-c"], {"block_factor": 1, "check": True}),
    (["-b3", "-s"], {"block_factor": 3, "doubling_sort": True, "check": False}),
    (["-b3", "-c", "-s"], {"block_factor": 3, "doubling_sort": True}),
]


@pytest.mark.parametrize("args,kwargs", SETTINGS, ids=[" ".join(a) for a, _ in SETTINGS])
def test_bytes_equal_the_executables(exe, corpus, tmp_path, args, kwargs):
    for name, data in corpus.items():
        if "-s" in args and len(data) > 1 << 20:
            continue  # the doubling sort is slow on big inputs; a few files suffice
        src = tmp_path / "in"
        src.write_bytes(data)
        expected = run_exe(exe, ["-e", *args], src, tmp_path / "out.tvk")
        for threads in (1, 3):
            got = tavik.compress(data, threads=threads, **kwargs)
            assert got == expected, (name, threads)
        assert tavik.decompress(expected) == data, name
        assert tavik.decompress(expected, threads=4) == data, name
        # And the executable restores what the package wrote.
        (tmp_path / "p.tvk").write_bytes(got)
        assert run_exe(exe, ["-d"], tmp_path / "p.tvk", tmp_path / "back") == data, name


def test_code_written_for_bz2(tmp_path, text):
    # The same function runs on bz2 and on tavik: only the names differ.
    def use(module, compressor, decompressor):
        packed = module.compress(text, 9)
        assert module.decompress(packed) == text
        assert module.compress(text, compresslevel=9) == packed
        c = compressor(9)
        assert c.compress(text) + c.flush() == packed
        d = decompressor()
        assert d.decompress(packed + b"rest") == text and d.eof and d.unused_data == b"rest"
        path = tmp_path / ("f." + module.__name__)
        with module.open(path, "wt", 9, encoding="utf-8") as f:
            f.write("line\n" * 1000)
        with module.open(path, "rt", encoding="utf-8") as f:
            assert f.readlines() == ["line\n"] * 1000
        with module.open(path, "rb") as f:
            assert f.seek(3) == 3 and f.read(3) == b"e\nl"

    use(bz2, bz2.BZ2Compressor, bz2.BZ2Decompressor)
    use(tavik, tavik.TavikCompressor, tavik.TavikDecompressor)
    with pytest.raises(TypeError):
        tavik.compress(text, 3, compresslevel=3)


def test_concatenated_files_and_trailing_bytes(text):
    a = tavik.compress(text[:1000])
    b = tavik.compress(text, 1, check=True)
    assert tavik.decompress(a + b) == text[:1000] + text
    # Bytes that are no tavik file after a whole one are ignored, as bz2 does.
    assert tavik.decompress(a + b"junk, not a tavik file") == text[:1000]
    assert tavik.decompress(a + b"TV") == text[:1000]
    assert tavik.decompress(b"") == b""


def test_compressor_in_pieces_of_one_byte(text):
    data = text[: 3 * 524288 + 777]  # four blocks at block factor 1
    for check in (False, True):
        comp = tavik.TavikCompressor(1, check=check)
        out = [comp.compress(data[i:i + 1]) for i in range(len(data))]
        out.append(comp.flush())
        assert b"".join(out) == tavik.compress(data, 1, check=check)
        assert sum(1 for piece in out if piece) >= 4  # output came block by block
        with pytest.raises(ValueError):
            comp.compress(b"more")
        with pytest.raises(ValueError):
            comp.flush()


@pytest.mark.parametrize("check", [False, True], ids=["plain", "tagged"])
@pytest.mark.parametrize("after", [b"after", b"TVK junk"])
def test_decompressor_in_pieces_of_one_byte(text, check, after):
    # Bytes that begin no file end the input, every one of them left in
    # unused_data: also a beginning of the magic that the decoder had to
    # take in before it could tell.
    data = text[: 3 * 524288 + 777]
    packed = tavik.compress(data, 1, check=check) + after
    d = tavik.TavikDecompressor()
    out = []
    for i in range(len(packed)):
        out.append(d.decompress(packed[i:i + 1]))
        if d.eof:
            rest = packed[i + 1:]
            break
    assert b"".join(out) == data
    assert d.eof and not d.needs_input
    assert d.unused_data + rest == after
    assert d.block_factor == 1
    with pytest.raises(EOFError):
        d.decompress(b"x")


def test_unused_data_after_a_member_that_ends_like_the_magic():
    # A member whose last byte is "T", the first of the magic, then bytes
    # that begin no file in the next piece: they alone are unused_data.
    rng = random.Random(5)
    for _ in range(20000):
        data = rng.randbytes(rng.randint(10, 300))
        packed = tavik.compress(data, 1, check=True)
        if packed.endswith(b"T"):
            break
    assert packed.endswith(b"T")
    for pieces in ([packed, b"xyz"], [packed[:-1], b"T", b"xyz"], [packed + b"T", b"xyz"]):
        d = tavik.TavikDecompressor()
        out = b"".join(d.decompress(piece) for piece in pieces)
        assert out == data and d.eof
        assert d.unused_data == (b"Txyz" if pieces[0].endswith(b"TT") else b"xyz"), pieces[1:]


def test_decompressor_max_length(text):
    data = text[: 2 * 524288 + 5]
    packed = tavik.compress(data, 1, check=True)
    for threads in (1, 4):
        d = tavik.TavikDecompressor(threads=threads)
        out = [d.decompress(packed[:1000], max_length=0)]
        assert out == [b""] and not d.needs_input
        out.append(d.decompress(packed[1000:], max_length=100000, end=True))
        while not d.eof:
            assert not d.needs_input
            piece = d.decompress(b"", max_length=100000)
            assert len(piece) <= 100000
            out.append(piece)
        assert b"".join(out) == data
        assert d.unused_data == b""


def test_decompressor_needs_input_and_end(text):
    data = text[:524288]  # exactly one block: a plain file has no end mark
    for check in (False, True):
        packed = tavik.compress(data, 1, check=check)
        # Another member may follow any member: only the end of the input
        # ends the last one.
        d = tavik.TavikDecompressor()
        assert d.decompress(packed) == data
        assert not d.eof and d.needs_input
        assert d.decompress(b"", end=True) == b"" and d.eof
        # One file, as bz2 reads one stream: a tagged file marks its last
        # block, what follows is left; a plain one ends with the input.
        d = tavik.TavikDecompressor(concatenated=False)
        if check:
            assert d.decompress(packed + b"TVK2") == data
            assert d.eof and d.unused_data == b"TVK2"
        else:
            assert d.decompress(packed) == data and not d.eof
            assert d.decompress(b"", end=True) == b"" and d.eof
    d = tavik.TavikDecompressor()
    assert d.decompress(packed, max_length=10, end=True) == data[:10]
    with pytest.raises(ValueError):
        d.decompress(b"more")  # nothing may follow the end
    assert d.decompress(b"") == data[10:] and d.eof  # end=True holds on


def damaged_cases(text):
    data = text[: 3 * 524288]
    tagged = tavik.compress(data, 1, check=True)
    plain = tavik.compress(data, 1, check=False)
    flipped = bytearray(tagged)
    flipped[len(tagged) // 2] ^= 0x40
    return [
        # name, bytes, exception, status
        ("bz2 data", bz2.compress(data[:5000]), tavik.NotTavikError, tavik.NOT_TAVIK),
        ("gzip data", gzip.compress(data[:5000]), tavik.NotTavikError, tavik.NOT_TAVIK),
        ("block factor 11", b"TVK2\x0b" + plain[5:], tavik.NotTavikError, tavik.NOT_TAVIK),
        ("a header cut", plain[:3], tavik.NotTavikError, tavik.NOT_TAVIK),
        ("cut in a record", plain[: len(plain) // 2], tavik.TruncatedError, tavik.DAMAGED),
        ("tagged, cut in a record", tagged[:-10], tavik.TruncatedError, tavik.DAMAGED),
        ("tagged, a byte changed", bytes(flipped), tavik.DamagedError, None),
    ]


def test_damaged_cut_and_foreign_data(text):
    for name, packed, error, status in damaged_cases(text):
        for attempt in ("one-shot", "incremental"):
            with pytest.raises(error) as info:
                if attempt == "one-shot":
                    tavik.decompress(packed)
                else:
                    d = tavik.TavikDecompressor()
                    for i in range(0, len(packed), 65536):
                        d.decompress(packed[i:i + 65536])
                    d.decompress(b"", end=True)
            e = info.value
            assert isinstance(e, tavik.TavikError) and isinstance(e, OSError), name
            if status is not None:
                assert e.status == status, name
            else:
                assert e.status in (tavik.DAMAGED, tavik.RANGE_DECODE_ERROR), name
            assert tavik.error_message(e.status) in str(e), name


def test_a_damaged_tagged_block_is_named(text):
    data = text[: 4 * 524288]
    tagged = bytearray(tavik.compress(data, 1, check=True))
    # Change a byte inside the third record's payload: after the second tag.
    _, second, _, _ = tavik.find_record(tagged, tavik.find_record(tagged)[1])
    tagged[second + 100] ^= 0x01
    d = tavik.TavikDecompressor()
    with pytest.raises(tavik.DamagedError) as info:
        d.decompress(bytes(tagged))
    assert info.value.block == 3
    assert "block 3" in str(info.value)


def test_bad_arguments():
    for call in (lambda: tavik.compress(b"x", 0), lambda: tavik.compress(b"x", 11),
                 lambda: tavik.compress(b"x", threads=257), lambda: tavik.TavikCompressor(12),
                 lambda: tavik.TavikDecompressor(threads=-1)):
        with pytest.raises(ValueError):
            call()
    with pytest.raises(TypeError):
        tavik.compress("text, not bytes")
    # Any bytes-like object is taken.
    assert tavik.decompress(memoryview(bytearray(tavik.compress(b"abc")))) == b"abc"


def _read_in_pieces(packed):
    d = tavik.TavikDecompressor(threads=2)
    out = [d.decompress(packed[i:i + 3000], max_length=50000) for i in range(0, len(packed), 3000)]
    while not d.eof and not d.needs_input:
        out.append(d.decompress(b"", max_length=50000))
    if not d.eof:
        out.append(d.decompress(b"", end=True))
    return b"".join(out)


def _read_by_ranges(packed):
    import io
    ranges, _ = tavik.split_plan(io.BytesIO(packed), len(packed), 20000)
    return b"".join(tavik.decompress_range(packed[r.offset:r.offset + r.length], r, threads=2)
                    for r in ranges)


def _read_file_after_a_seek(packed):
    import io
    with tavik.open(io.BytesIO(packed)) as f:
        f.seek(60000)
        return f.read()


@pytest.mark.parametrize("read", [
    tavik.decompress,
    lambda packed: tavik.decompress(packed, threads=3),
    _read_in_pieces,
    _read_by_ranges,
    _read_file_after_a_seek,
], ids=["decompress", "decompress on 3 threads", "decompressor in pieces", "ranges",
        "TavikFile seek and read"])
def test_garbage_never_crashes(read):
    # Changed bytes and cuts, of a tagged file and of a plain one beside a
    # tagged one: the bytes or a TavikError, whichever reader.
    import random
    rng = random.Random(5)
    text = b"some text to damage " * 5000
    bases = [tavik.compress(text, 1, check=True),
             tavik.compress(text[:40000], 1, check=False) + tavik.compress(text, 1)]
    for _ in range(300):
        damaged = bytearray(rng.choice(bases))
        for _ in range(rng.randint(1, 8)):
            damaged[rng.randrange(5, len(damaged))] = rng.randrange(256)
        cut = rng.randint(0, len(damaged))
        for packed in (bytes(damaged), bytes(damaged[:cut])):
            try:
                read(packed)
            except tavik.TavikError:
                pass
