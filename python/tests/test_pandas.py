"""tavik.pandas: read_csv and to_csv of tavik files through file objects,
for every kind of place a frame is read from or written to; and pandas
given tavik's file objects directly."""
import io

import pytest

import tavik

pd = pytest.importorskip("pandas")
import tavik.pandas  # noqa: E402

FRAME = pd.DataFrame({"n": range(50000), "s": ["v%d" % (i % 17) for i in range(50000)],
                      "x": [i / 8 for i in range(50000)]})


def places(tmp_path):
    """name -> (what to_csv writes to, what read_csv reads from, the bytes)."""
    fsspec = pytest.importorskip("fsspec")
    memory = fsspec.filesystem("memory")
    url = "memory://pandas-test/%s.csv.tvk" % tmp_path.name
    raw = io.BytesIO()
    return {
        "str": (str(tmp_path / "a.csv.tvk"), str(tmp_path / "a.csv.tvk"),
                lambda: (tmp_path / "a.csv.tvk").read_bytes()),
        "path": (tmp_path / "b.csv.tvk", tmp_path / "b.csv.tvk",
                 lambda: (tmp_path / "b.csv.tvk").read_bytes()),
        "file object": (raw, lambda: io.BytesIO(raw.getvalue()), raw.getvalue),
        "fsspec URL": (url, url, lambda: memory.cat(url[len("memory://"):])),
    }


PLACES = ["str", "path", "file object", "fsspec URL"]


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("check", [True, False], ids=["tagged", "plain"])
def test_round_trip(tmp_path, place, check):
    target, source, written = places(tmp_path)[place]
    tavik.pandas.to_csv(FRAME, target, index=False, check=check, block_factor=1)
    packed = written()
    ranges, _ = tavik.split_plan(io.BytesIO(packed), len(packed), 1)
    assert all(r.content_size is not None for r in ranges) == check
    assert tavik.decompress(packed) == FRAME.to_csv(index=False).encode()
    got = tavik.pandas.read_csv(source() if callable(source) else source)
    pd.testing.assert_frame_equal(got, FRAME)
    if place == "file object":
        assert not target.closed  # a caller's file object stays open


def test_pandas_with_tavik_file_objects(tmp_path):
    path = tmp_path / "f.csv.tvk"
    with tavik.open(path, "wt", encoding="utf-8", newline="") as f:
        FRAME.to_csv(f, index=False)
    with tavik.open(path, "rb") as f:
        pd.testing.assert_frame_equal(pd.read_csv(f), FRAME)
    with tavik.open(path, "rb") as f:  # in chunks from the open file
        chunks = list(pd.read_csv(f, chunksize=7000))
    pd.testing.assert_frame_equal(pd.concat(chunks, ignore_index=True), FRAME)
    # A cut file raises, never gives the rows before the cut.
    cut = tmp_path / "cut.csv.tvk"
    cut.write_bytes(path.read_bytes()[:-100])
    with pytest.raises(tavik.TruncatedError):
        tavik.pandas.read_csv(cut)


@pytest.mark.parametrize("call,error", [
    (lambda p: tavik.pandas.read_csv(p, compression="gzip"), ValueError),
    (lambda p: tavik.pandas.read_csv(p, chunksize=10), ValueError),
    (lambda p: tavik.pandas.read_csv(p, storage_options={"a": 1}), ValueError),
    (lambda p: tavik.pandas.to_csv(FRAME, p, compression="bz2"), ValueError),
    (lambda p: tavik.pandas.to_csv(FRAME, p, mode="a"), ValueError),
    (lambda p: tavik.pandas.to_csv(FRAME, 42), TypeError),
], ids=["read compression", "read chunksize", "read storage_options", "write compression",
        "write append", "write to a number"])
def test_refusals(tmp_path, call, error):
    path = tmp_path / "r.csv.tvk"
    tavik.pandas.to_csv(FRAME.head(), path, index=False)
    with pytest.raises(error):
        call(path)
