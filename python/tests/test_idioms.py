"""The idioms of bz2 code, run on bz2 and on tavik alike: what one gives the
other must give. Then what tavik adds to them: tagged files by default, and
objects whose __init__ never ran."""
import bz2
import gzip
import io
import itertools
import pickle

import pytest

import tavik

from conftest import words_text

MODULES = [bz2, tavik]

DATA = words_text(700000, seed=31)  # two blocks at block factor 1
LINES = DATA.splitlines(keepends=True)


@pytest.fixture(scope="module", params=MODULES, ids=lambda m: m.__name__)
def written(request, tmp_path_factory):
    """(module, path of DATA compressed by it, path of the same cut short)."""
    module = request.param
    folder = tmp_path_factory.mktemp(module.__name__)
    packed = module.compress(DATA, 1) if module is tavik else module.compress(DATA, 9)
    whole, cut = folder / "whole", folder / "cut"
    whole.write_bytes(packed)
    cut.write_bytes(packed[: len(packed) * 2 // 3])
    return module, whole, cut


# name -> what the idiom gives from (module, path); the file objects are
# temporaries that nobody else holds, as in the code these come from.
IDIOMS = {
    "for line in open(p)": lambda m, p: [line for line in m.open(p)],
    "list(open(p))": lambda m, p: list(m.open(p)),
    "islice(open(p), 5, 9)": lambda m, p: list(itertools.islice(m.open(p), 5, 9)),
    "map(len, open(p))": lambda m, p: list(map(len, m.open(p))),
    "generator expression": lambda m, p: sum(1 for line in m.open(p) if b"a" in line),
    "next(iter(open(p)))": lambda m, p: next(iter(m.open(p))),
    "zip of two open files": lambda m, p: list(zip(m.open(p), m.open(p)))[-1],
    "text mode lines": lambda m, p: [len(s) for s in m.open(p, "rt", encoding="ascii")],
    "readlines": lambda m, p: m.open(p).readlines(),
    "with, read(100), readline": lambda m, p: _read_then_line(m, p),
}


def _read_then_line(module, path):
    with module.open(path) as f:
        return f.read(100), f.readline(), f.tell()


class _Plain:
    """The reference: open gives DATA as it is."""

    @staticmethod
    def open(_path, mode="rb", encoding=None):
        raw = io.BytesIO(DATA)
        return io.TextIOWrapper(raw, encoding) if "t" in mode else raw


@pytest.mark.parametrize("idiom", list(IDIOMS), ids=list(IDIOMS))
def test_idioms_give_what_bz2_gives(written, idiom):
    module, whole, _ = written
    assert IDIOMS[idiom](module, whole) == IDIOMS[idiom](_Plain, None)


@pytest.mark.parametrize("read", [
    lambda f: f.read(),
    lambda f: list(f),
    lambda f: f.readlines(),
    lambda f: f.seek(0, io.SEEK_END),
], ids=["read()", "list", "readlines", "seek to the end"])
def test_a_cut_file_raises_eof_error(written, read):
    module, _, cut = written
    with module.open(cut) as f:
        with pytest.raises(EOFError):
            read(f)
    if module is tavik:
        with pytest.raises(tavik.TruncatedError) as info, tavik.open(cut) as f:
            read(f)
        assert isinstance(info.value, tavik.DamagedError) and info.value.status == tavik.DAMAGED


# One-shot, gzip.decompress raises EOFError for a cut, as tavik does
# (bz2.decompress raises ValueError, lzma.decompress LZMAError).
@pytest.mark.parametrize("module", [gzip, tavik], ids=lambda m: m.__name__)
def test_cuts_one_shot_and_incremental(module):
    packed = module.compress(DATA)
    for cut in (len(packed) // 2, len(packed) - 1):
        with pytest.raises(EOFError):
            module.decompress(packed[:cut])
    if module is tavik:
        d = tavik.TavikDecompressor()
        d.decompress(packed[: len(packed) // 2])
        with pytest.raises(tavik.TruncatedError) as info:
            d.decompress(b"", end=True)
        # As Dask sends it from a worker: the same error, with its status.
        again = pickle.loads(pickle.dumps(info.value))
        assert type(again) is tavik.TruncatedError and again.status == tavik.DAMAGED
        # Damage is no cut: not an EOFError.
        flipped = bytearray(packed)
        flipped[len(packed) // 2] ^= 0x20
        for threads in (1, 4):
            with pytest.raises(tavik.DamagedError) as info:
                tavik.decompress(bytes(flipped), threads=threads)
            assert not isinstance(info.value, EOFError)


def test_empty_input():
    assert bz2.decompress(b"") == tavik.decompress(b"") == b""
    for pieces in ([b""], [b"", b""]):
        d = tavik.TavikDecompressor()
        out = b"".join(d.decompress(p) for p in pieces[:-1])
        assert out + d.decompress(pieces[-1], end=True) == b"" and d.eof
        assert d.unused_data == b""
    with tavik.open(io.BytesIO(b"")) as f:
        assert f.read() == b"" and list(f) == []


def is_tagged(packed):
    """Every range of the file's plan knows its restored size: tags say it."""
    ranges, _ = tavik.split_plan(io.BytesIO(packed), len(packed), 1)
    return all(r.content_size is not None for r in ranges)


def write_with_open(**kwargs):
    raw = io.BytesIO()
    with tavik.open(raw, "wb", **kwargs) as f:
        f.write(DATA)
    return raw.getvalue()


def write_with_compressor(**kwargs):
    c = tavik.TavikCompressor(**kwargs)
    return c.compress(DATA) + c.flush()


def write_with_fsspec(**kwargs):
    fsspec = pytest.importorskip("fsspec")
    fs = fsspec.filesystem("memory")
    with fsspec.open("memory://idioms/f.tvk", "wb", compression="infer", **kwargs) as f:
        f.write(DATA)
    data = fs.cat("/idioms/f.tvk")
    fs.rm("/idioms/f.tvk")
    return data


@pytest.mark.parametrize("write", [
    lambda **kw: tavik.compress(DATA, **kw),
    write_with_compressor,
    write_with_open,
    write_with_fsspec,
], ids=["compress", "TavikCompressor", "open", "fsspec"])
def test_files_are_tagged_unless_check_is_false(write):
    tagged = write()
    assert tagged == tavik.compress(DATA, check=True) and is_tagged(tagged)
    if write is not write_with_fsspec:
        plain = write(check=False)
        assert not is_tagged(plain) and len(plain) < len(tagged)
        assert tavik.decompress(plain) == DATA


class _NoInitCompressor(tavik.TavikCompressor):
    def __init__(self):
        pass  # no super().__init__()


class _NoInitDecompressor(tavik.TavikDecompressor):
    def __init__(self):
        pass


@pytest.mark.parametrize("call", [
    lambda: _NoInitCompressor().compress(b"x"),
    lambda: _NoInitCompressor().flush(),
    lambda: _NoInitDecompressor().decompress(b"x"),
    lambda: _NoInitDecompressor().decompress(b"", end=True),
    lambda: tavik.TavikCompressor.__new__(tavik.TavikCompressor).flush(),
    lambda: tavik.TavikDecompressor.__new__(tavik.TavikDecompressor).decompress(b""),
], ids=["compress", "flush", "decompress", "decompress end", "new compressor", "new decompressor"])
def test_objects_whose_init_never_ran_raise_value_error(call):
    with pytest.raises(ValueError, match="not initialised"):
        call()
    # Their attributes do not crash either.
    d = _NoInitDecompressor()
    assert d.eof is False and d.block_factor == 0
