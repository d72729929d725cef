"""TavikFile and tavik.open: names, path-like objects and file objects;
read, read1, readinto, readline, iteration, peek, seek and tell; text mode;
writing and appending; errors met while reading."""
import io
import os
import pathlib
import random

import pytest

import tavik


@pytest.fixture
def packed(tmp_path, text):
    path = tmp_path / "text.tvk"
    path.write_bytes(tavik.compress(text, 1, check=True))
    return path


def test_read_through_every_kind_of_name(packed, text):
    for name in (str(packed), bytes(packed), pathlib.Path(packed)):
        with tavik.open(name) as f:
            assert f.read() == text
    with open(packed, "rb") as raw, tavik.TavikFile(raw) as f:
        assert f.read(10) == text[:10]
        piece = f.read1(100)
        assert 0 < len(piece) <= 100 and piece == text[10:10 + len(piece)]
    # A file object in memory, and a file object TavikFile does not close.
    raw = io.BytesIO(packed.read_bytes())
    with tavik.TavikFile(raw) as f:
        assert f.read() == text
    assert not raw.closed


def test_reading_calls(packed, text):
    lines = text.splitlines(keepends=True)
    with tavik.open(packed, threads=2) as f:
        assert f.readable() and not f.writable() and f.seekable()
        assert f.peek(1)[:5] == text[:5]
        assert f.tell() == 0
        assert f.readline() == lines[0]
        assert f.readline(3) == lines[1][:3]
        assert f.tell() == len(lines[0]) + 3
        buf = bytearray(1000)
        assert f.readinto(buf) == 1000
        at = len(lines[0]) + 3
        assert bytes(buf) == text[at:at + 1000]
        assert f.read1(50) == text[at + 1000:at + 1050]
        rest = list(f)
        assert b"".join(rest) == text[at + 1050:]
        assert f.read() == b"" and f.peek() == b""
    with tavik.open(packed) as f:
        assert f.readlines() == lines


def test_seek_and_tell(packed, text):
    with tavik.open(packed) as f:
        # Forward past block borders, backward (decoding again), from the
        # current position and from the end.
        for offset, whence, expected in [
            (3 * 524288 - 7, io.SEEK_SET, 3 * 524288 - 7),
            (100, io.SEEK_SET, 100),
            (524288, io.SEEK_CUR, 100 + 20 + 524288),
            (-10, io.SEEK_END, len(text) - 10),
            (-20, io.SEEK_CUR, len(text) - 20),
            (0, io.SEEK_SET, 0),
            (len(text) + 50, io.SEEK_SET, len(text)),
        ]:
            assert f.seek(offset, whence) == expected
            assert f.tell() == expected
            assert f.read(20) == text[expected:expected + 20]
    with pytest.raises(io.UnsupportedOperation):
        with tavik.open(packed.with_suffix(".w"), "wb") as w:
            w.seek(0)


class CountingBytesIO(io.BytesIO):
    """A file object in memory that counts the bytes read from it."""

    def __init__(self, data):
        super().__init__(data)
        self.bytes_read = 0

    def read(self, size=-1):
        data = super().read(size)
        self.bytes_read += len(data)
        return data


def test_seeks_anywhere_in_tagged_plain_and_concatenated_files(text):
    second = b"the second file\n" * 1000
    cases = {
        "tagged": (tavik.compress(text, 1, check=True), text),
        "plain": (tavik.compress(text, 1, check=False), text),
        "tagged, then another": (tavik.compress(text, 1, check=True)
                                 + tavik.compress(second, check=True), text + second),
    }
    rng = random.Random(4)
    for name, (packed, data) in cases.items():
        with tavik.TavikFile(io.BytesIO(packed)) as f:
            for target in [rng.randrange(len(data)) for _ in range(25)] + [0, len(data) - 1]:
                assert f.seek(target) == target, name
                assert f.read(3000) == data[target:target + 3000], (name, target)
                assert f.tell() == min(target + 3000, len(data)), name


def test_a_tagged_file_seeks_through_its_tags(text):
    # Far and backward seeks find the block through the tags, a few probes
    # of about a record each: a small part of the file read, not all of it
    # decoded as in a plain file.
    data = text * 8  # 42 blocks
    raw = CountingBytesIO(tavik.compress(data, 1, check=True, threads=0))
    with tavik.TavikFile(raw) as f:
        for target in (len(data) - 100, 1000, len(data) // 2, len(data) // 3):
            raw.bytes_read = 0
            f.seek(target)
            assert f.read(100) == data[target:target + 100]
            assert raw.bytes_read < 0.3 * len(raw.getvalue()), target


class ShortReads(io.RawIOBase):
    """A raw file object in memory that gives at most 20 bytes a read
    (fewer than a tag), and raises OSError for reads from fail_at on."""

    def __init__(self, data, fail_at=None):
        self._data = data
        self._pos = 0
        self._fail_at = fail_at

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        self._pos = {io.SEEK_SET: 0, io.SEEK_CUR: self._pos, io.SEEK_END: len(self._data)}[whence]
        self._pos += offset
        return self._pos

    def readinto(self, b):
        if self._fail_at is not None and self._pos >= self._fail_at:
            raise OSError("the disk is gone")
        n = len(self._data[self._pos:self._pos + min(len(b), 20)])
        b[:n] = self._data[self._pos:self._pos + n]
        self._pos += n
        return n


def test_seek_through_file_objects_that_read_short_or_fail(text):
    # The library reads the plan through the file object: a read that gives
    # fewer bytes is asked again, and the file object's own error comes
    # through unchanged.
    data = text[:2 * 524288 + 100] + text[:1000]
    packed = tavik.compress(data[:-1000], 1, check=True) + tavik.compress(text[:1000], check=True)
    with tavik.TavikFile(ShortReads(packed)) as f:
        for target in (len(data) - 500, 524288 + 3, 10):
            assert f.seek(target) == target
            assert f.read(2000) == data[target:target + 2000]
    with tavik.TavikFile(ShortReads(packed, fail_at=len(packed) - 200)) as f:
        assert f.read(100) == data[:100]
        with pytest.raises(OSError, match="the disk is gone") as info:
            f.seek(len(data) - 10)
        assert not isinstance(info.value, tavik.TavikError)


def test_text_mode(tmp_path):
    path = tmp_path / "t.tvk"
    lines = ["première ligne\n", "zweite Zeile\n", "", "三行目\n"] * 40000
    with tavik.open(path, "wt", encoding="utf-8", block_factor=1) as f:
        for line in lines:
            f.write(line)
    with tavik.open(path, "rt", encoding="utf-8") as f:
        assert f.read() == "".join(lines)
    with tavik.open(path, "rt", encoding="utf-8", newline="") as f:
        assert f.readline() == "première ligne\n"
        assert sum(1 for _ in f) == len([l for l in lines if l]) - 1
    with pytest.raises(ValueError):
        tavik.open(path, "rb", encoding="utf-8")
    with pytest.raises(ValueError):
        tavik.open(path, "rtb")


def test_write_equals_compress_and_append(tmp_path, text):
    path = tmp_path / "w.tvk"
    with tavik.open(path, "wb", block_factor=1, check=True, threads=3) as f:
        assert f.writable() and not f.readable()
        for i in range(0, len(text), 100000):
            assert f.write(text[i:i + 100000]) == len(text[i:i + 100000])
        f.write(memoryview(b"tail"))
        assert f.tell() == len(text) + 4
    assert path.read_bytes() == tavik.compress(text + b"tail", 1, check=True)
    with tavik.open(path, "ab") as f:
        f.write(b"appended")
    with tavik.open(path) as f:
        assert f.read() == text + b"tail" + b"appended"
    with pytest.raises(FileExistsError):
        tavik.open(path, "xb")
    # To a file object: the bytes reach it, and it stays open.
    raw = io.BytesIO()
    with tavik.TavikFile(raw, "w") as f:
        f.write(b"abc" * 1000)
    assert tavik.decompress(raw.getvalue()) == b"abc" * 1000
    assert f.closed and not raw.closed


def test_files_that_are_not_whole(tmp_path, text):
    packed = tavik.compress(text, 1, check=False)
    cases = [
        ("empty", b"", None),
        ("foreign", b"BZh91AY&SY" + bytes(100), tavik.NotTavikError),
        ("cut", packed[: len(packed) // 3], tavik.DamagedError),
        ("trailing junk", packed + b"\x00junk", None),
    ]
    for name, data, error in cases:
        path = tmp_path / name
        path.write_bytes(data)
        with tavik.open(path) as f:
            if error is None:
                expected = text if data else b""
                assert f.read() == expected, name
            else:
                with pytest.raises(error):
                    f.read()
    # Blocks before the damage are read before the error comes.
    path = tmp_path / "cut"
    with tavik.open(path) as f:
        good = f.read(524288)
        assert good == text[:524288]


def test_closed_file(packed):
    f = tavik.open(packed)
    f.close()
    f.close()
    assert f.closed
    for call in (f.read, f.readline, f.peek, f.tell, f.fileno):
        with pytest.raises(ValueError):
            call()
    with pytest.raises(ValueError):
        tavik.TavikFile(packed, "r+")
    with pytest.raises(TypeError):
        tavik.TavikFile(42)
