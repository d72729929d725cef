"""The "tavik" compression of fsspec (extension .tvk), through fsspec,
pandas and dask.dataframe."""
import fsspec
import fsspec.utils
import pandas as pd
import pytest

import tavik


@pytest.fixture
def frame():
    n = 200000
    return pd.DataFrame({"id": range(n), "name": ["item %d" % (i % 977) for i in range(n)],
                         "value": [i * 0.25 for i in range(n)]})


def test_registered():
    assert "tavik" in fsspec.available_compressions()
    assert fsspec.utils.infer_compression("data.csv.tvk") == "tavik"


def test_fsspec_open_both_ways(tmp_path, text):
    path = str(tmp_path / "x.txt.tvk")
    with fsspec.open(path, "wb", compression="infer") as f:
        f.write(text)
    assert tavik.decompress(open(path, "rb").read()) == text
    with fsspec.open(path, "rb", compression="infer") as f:
        assert f.read() == text
    with fsspec.open(path, "rt", compression="tavik", encoding="utf-8") as f:
        assert f.readline() == text.decode().splitlines(keepends=True)[0]


def test_pandas(tmp_path, frame):
    # pandas knows no .tvk of its own: it reads and writes through the file
    # objects fsspec opens, the compression inferred from the name.
    url = "file://" + str(tmp_path / "frame.csv.tvk")
    with fsspec.open(url, "wt", compression="infer", encoding="utf-8") as f:
        frame.to_csv(f, index=False)
    for compression in ("infer", "tavik"):
        with fsspec.open(url, "rb", compression=compression) as f:
            pd.testing.assert_frame_equal(pd.read_csv(f), frame)
    with tavik.open(str(tmp_path / "frame.csv.tvk"), "rt", encoding="utf-8") as f:
        pd.testing.assert_frame_equal(pd.read_csv(f), frame)


def test_dask_dataframe(tmp_path, frame):
    dd = pytest.importorskip("dask.dataframe")
    for i in range(3):
        part = frame.iloc[i * 50000:(i + 1) * 50000]
        with tavik.open(tmp_path / ("part%d.csv.tvk" % i), "wt", encoding="utf-8") as f:
            part.to_csv(f, index=False)
    ddf = dd.read_csv(str(tmp_path / "part*.csv.tvk"), compression="tavik", blocksize=None)
    assert ddf.npartitions == 3
    got = ddf.compute(scheduler="sync").reset_index(drop=True)
    pd.testing.assert_frame_equal(got, frame.iloc[:150000])
