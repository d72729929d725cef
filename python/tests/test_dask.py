"""tavik.dask: tagged files split by byte ranges into partitions whose lines
stay whole; untagged files in one partition; and one big tagged file read on
a LocalCluster of 4 worker processes."""
import hashlib
import io
import os
import subprocess

import dask
import pytest

import tavik
import tavik.dask
from conftest import words_text


def write(path, data, **kwargs):
    path.write_bytes(tavik.compress(data, **kwargs))
    return str(path)


def lines_of(data, delimiter=b"\n"):
    parts = data.split(delimiter)
    lines = [p + delimiter for p in parts[:-1]]
    return lines + ([parts[-1]] if parts[-1] else [])


def texts():
    base = words_text(4 * 524288 + 1000, seed=3)
    long_line = b"x" * (3 * 524288 + 17)  # one line across several blocks
    return {
        "lines": base,
        "no final newline": base[:-40].rstrip(b"\n") + b"tail",
        "a line longer than partitions": base[:700000] + long_line + b"\n" + base[700000:1500000],
        "nothing but newlines": b"\n" * (2 * 524288 + 3),
        "no newline at all": long_line,
        "one short block": b"one\ntwo\nthree\n",
    }


@pytest.mark.parametrize("name", list(texts()))
def test_partitions_keep_lines_whole(tmp_path, name):
    data = texts()[name]
    path = write(tmp_path / "t.tvk", data, block_factor=1, check=True)
    expected = lines_of(data)
    blocks = max(-(-len(data) // 524288), 1)
    for blocksize in (4000, 524288, 524289, "1 MiB", len(data) // 3 + 1, None):
        bag = tavik.dask.read_text(path, blocksize=blocksize, encoding="latin-1")
        # A partition is a run of whole records of at least blocksize
        # restored bytes (the last may hold fewer): blocks of 512 KiB.
        if blocksize is None:
            assert bag.npartitions == 1
        else:
            per_part = -(-tavik.dask._blocksize(blocksize) // 524288)
            assert bag.npartitions == -(-blocks // per_part)
        parts = dask.compute(*bag.to_delayed(), scheduler="sync")
        got = [line for part in parts for line in part]
        assert [l.encode("latin-1") for l in got] == expected, (name, blocksize)


def test_bytes_and_other_delimiters(tmp_path):
    data = words_text(3 * 524288, seed=4).replace(b"\n", b"\r\n")
    path = write(tmp_path / "crlf.tvk", data, block_factor=1, check=True)
    for blocksize in (10007, 64000):
        sample, blocks = tavik.dask.read_bytes(path, delimiter=b"\r\n", blocksize=blocksize,
                                               sample=1000)
        assert sample.endswith(b"\r\n") and data.startswith(sample)
        parts = dask.compute(*blocks[0], scheduler="sync")
        assert b"".join(parts) == data
        nonempty = [p for p in parts if p]
        assert len(nonempty) >= 3 and all(p.endswith(b"\r\n") for p in nonempty[:-1])
        bag = tavik.dask.read_text(path, blocksize=blocksize, linedelimiter="\r\n")
        assert bag.compute(scheduler="sync") == [l.decode() for l in lines_of(data, b"\r\n")]
    # Without a delimiter the partitions are the records' bytes themselves.
    _, blocks = tavik.dask.read_bytes(path, blocksize=50000)
    parts = dask.compute(*blocks[0], scheduler="sync")
    assert b"".join(parts) == data
    assert sum(1 for p in parts if p) >= 3


def test_untagged_files_give_one_partition_and_globs(tmp_path):
    a = words_text(2 * 524288, seed=5)
    b = words_text(600000, seed=6)
    write(tmp_path / "a.txt.tvk", a, block_factor=1, check=False)  # untagged
    write(tmp_path / "b.txt.tvk", b, block_factor=1, check=True)
    bag = tavik.dask.read_text(str(tmp_path / "*.txt.tvk"), blocksize=20000, include_path=True)
    # The plain file is one partition; each of the tagged one's two records
    # is one, since blocksize is less than the first record.
    assert bag.npartitions == 1 + 2
    got = bag.compute(scheduler="sync")
    assert [l for l, p in got if p.endswith("a.txt.tvk")] == [l.decode() for l in lines_of(a)]
    assert [l for l, p in got if p.endswith("b.txt.tvk")] == [l.decode() for l in lines_of(b)]
    (tmp_path / "foreign.tvk").write_bytes(b"not a tavik file")
    with pytest.raises(tavik.NotTavikError):
        tavik.dask.read_text(str(tmp_path / "foreign.tvk"))


def test_damage_in_a_partition_is_raised(tmp_path):
    data = words_text(4 * 524288, seed=7)
    packed = bytearray(tavik.compress(data, 1, check=True))
    packed[len(packed) // 2] ^= 0x20
    path = tmp_path / "damaged.tvk"
    path.write_bytes(bytes(packed))
    bag = tavik.dask.read_text(str(path), blocksize=len(packed) // 4 + 1)
    with pytest.raises(tavik.DamagedError):
        bag.compute(scheduler="sync")
    cut = tmp_path / "cut.tvk"
    cut.write_bytes(bytes(tavik.compress(data, 1, check=True)[:-1000]))
    with pytest.raises(tavik.DamagedError):
        tavik.dask.read_text(str(cut), blocksize=100000).compute(scheduler="sync")


BIG = 256 << 20


@pytest.fixture(scope="session")
def big_tagged(tmp_path_factory):
    """A tagged text file of 256 MiB, made once per session: generated lines
    of words, compressed with every CPU."""
    folder = tmp_path_factory.mktemp("big")
    piece = words_text(16 << 20, seed=8)
    # Every copy numbered apart, so that no two blocks are alike.
    copies = [piece] + [piece.replace(b"\n", b"\n%d " % i, 4000) for i in range(1, 17)]
    data = b"".join(copies)[:BIG]
    text = folder / "big.txt"
    text.write_bytes(data)
    path = folder / "big.txt.tvk"
    path.write_bytes(tavik.compress(data, check=True, threads=0))
    return text, path, data


def test_big_tagged_file_on_a_local_cluster(big_tagged):
    distributed = pytest.importorskip("distributed")
    text, path, data = big_tagged
    blocksize = BIG // 12 + 1  # restored bytes: 12 partitions
    wc = int(subprocess.run(["wc", "-l", str(text)], check=True, capture_output=True,
                            text=True).stdout.split()[0])
    serial = tavik.decompress(path.read_bytes(), threads=0)
    assert serial == data[: len(serial)] and len(serial) == len(data)

    def digest(lines):
        joined = "".join(lines).encode()
        whole = all(l.endswith("\n") and l.count("\n") == 1 for l in lines[:-1])
        return [(len(lines), len(joined), hashlib.sha256(joined).hexdigest(), whole)]

    # The workers import tavik as they start, for the fsspec compression of
    # dask.dataframe (tavik.dask's own tasks import it themselves).
    with dask.config.set({"distributed.worker.preload": ["tavik"]}), \
            distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                     host="127.0.0.1", dashboard_address=None,
                                     worker_dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        workers = client.scheduler_info()["workers"]
        assert len(workers) == 4
        for address, info in workers.items():
            assert address.startswith("tcp://127.0.0.1:"), address
            assert info["nanny"].startswith("tcp://127.0.0.1:"), info["nanny"]
        assert cluster.scheduler_address.startswith("tcp://127.0.0.1:")
        bag = tavik.dask.read_text(str(path), blocksize=blocksize)
        assert bag.npartitions >= 8
        parts = bag.map_partitions(digest).compute()
        assert len(set(client.run(os.getpid).values())) == 4
        # A dataframe of .csv.tvk files, read on the workers through fsspec.
        import dask.dataframe as dd
        import pandas as pd
        frame = pd.DataFrame({"n": range(30000), "s": ["v%d" % (i % 13) for i in range(30000)]})
        for i in range(2):
            with tavik.open(path.parent / ("f%d.csv.tvk" % i), "wt", encoding="utf-8") as f:
                frame.to_csv(f, index=False)
        ddf = dd.read_csv(str(path.parent / "f*.csv.tvk"), compression="tavik", blocksize=None)
        assert ddf["n"].sum().compute() == 2 * frame["n"].sum()
        # One tagged CSV file split between the workers, row for row as
        # pandas reads it whole.
        csv = path.parent / "rows.csv.tvk"
        csv_data = csv_text(400000, 9)
        csv.write_bytes(tavik.compress(csv_data, 1, threads=0))
        split = tavik.dask.read_csv(str(csv), blocksize="2 MiB")
        assert split.npartitions >= 4
        got = split.compute().reset_index(drop=True)
        pd.testing.assert_frame_equal(got, pd.read_csv(io.BytesIO(csv_data)))
    assert cluster.status.name == "closed"
    # The partitions, in order, are the serial decode cut at line ends.
    at = 0
    lines = 0
    for count, length, sha, whole in parts:
        assert whole
        piece = serial[at:at + length]
        assert hashlib.sha256(piece).hexdigest() == sha
        assert piece.count(b"\n") in (count, count - 1)
        at += length
        lines += count
    assert at == len(serial)
    assert sum(1 for p in parts if p[0]) >= 8
    assert serial.count(b"\n") == wc
    assert lines == wc + (0 if serial.endswith(b"\n") else 1)


BAD_BLOCKSIZES = [
    (0, ValueError), (-1, ValueError), ("0 B", ValueError), ("-4 MiB", ValueError),
    ("lots", ValueError), (1.5, TypeError), (True, TypeError), (b"1 MiB", TypeError),
]


@pytest.mark.parametrize("blocksize,error", BAD_BLOCKSIZES, ids=[repr(b) for b, _ in BAD_BLOCKSIZES])
@pytest.mark.parametrize("reader", ["read_text", "read_bytes", "read_csv"])
def test_bad_blocksizes_raise_at_once(tmp_path, reader, blocksize, error):
    path = write(tmp_path / "t.csv.tvk", b"a,b\n1,2\n", check=True)
    with pytest.raises(error, match="blocksize"):
        getattr(tavik.dask, reader)(path, blocksize=blocksize)


def test_partitions_hold_blocksize_restored_bytes(tmp_path):
    data = words_text(7 * 524288 + 999, seed=12)
    path = write(tmp_path / "t.tvk", data, block_factor=1)
    for blocksize, sizes in [
        ("1 MiB", [1 << 20] * 3 + [524288 + 999]),
        (3 << 20, [3 << 20, 524288 + 999]),
        (None, [len(data)]),
        (tavik.dask.DEFAULT_BLOCKSIZE, [len(data)]),  # 128 MiB: the whole file
    ]:
        _, blocks = tavik.dask.read_bytes(path, blocksize=blocksize)
        parts = dask.compute(*blocks[0], scheduler="sync")
        assert [len(p) for p in parts] == sizes and b"".join(parts) == data
    assert tavik.dask.DEFAULT_BLOCKSIZE == 128 << 20


SPLITS = {
    "ascii": (b"a\nbb\n\nccc", "\n"),
    "ascii, pieces of 256 KiB": (words_text(700000, seed=13) + b"x" * 300000, "\n"),
    "ascii, breaks that are no newline": (b"a\x0cb\nc\x1ed\x0b\n\x1c\x1d", "\n"),
    "carriage returns kept": (b"a\r\nb\rc\n", "\n"),
    "utf-8": ("\u00e9t\u00e9\n\u2028x\n\u0085y".encode(), "\n"),
    "crlf": (b"a\r\nb\nc\r\n\r\nd", "\r\n"),
    "cr": (b"a\rb\nc\r", "\r"),
    "other delimiter": (b"a|b||c\n|", "|"),
    "empty": (b"", "\n"),
}


@pytest.mark.parametrize("name", list(SPLITS))
def test_line_splitting_as_split(name):
    data, delimiter = SPLITS[name]
    expected = [l.decode() for l in lines_of(data, delimiter.encode())]
    assert tavik.dask._split_lines(data, "utf-8", "strict", delimiter) == expected


def csv_text(rows, seed):
    import random
    rng = random.Random(seed)
    out = ["id,name,value,note\n"]
    for i in range(rows):
        note = "" if i % 7 == 0 else rng.choice(["ok", "late", "a \"quoted\" one"])
        out.append('%d,n%d,%d.%d,"%s"\n' % (i, rng.randrange(50), rng.randrange(1000),
                                           rng.randrange(10), note.replace('"', '""')))
    return "".join(out).encode()


CSV_CASES = {
    # name: (data, read_csv keyword arguments, blocksize)
    "header": (csv_text(60000, 1), {}, "512 KiB"),
    "header, one partition": (csv_text(60000, 1), {}, None),
    "no header": (csv_text(60000, 2).split(b"\n", 1)[1], {"header": None,
                                                          "names": ["i", "n", "v", "s"]}, 300000),
    "dtype given": (csv_text(60000, 3), {"dtype": {"value": "float32", "note": str}}, 700000),
    "usecols": (csv_text(40000, 4), {"usecols": ["id", "value"]}, 300000),
}


@pytest.mark.parametrize("name", list(CSV_CASES))
def test_read_csv_as_pandas_reads_the_whole_file(tmp_path, name):
    pd = pytest.importorskip("pandas")
    pytest.importorskip("dask.dataframe")
    data, kwargs, blocksize = CSV_CASES[name]
    path = write(tmp_path / "t.csv.tvk", data, block_factor=1)
    ddf = tavik.dask.read_csv(path, blocksize=blocksize, **kwargs)
    assert ddf.npartitions == (1 if blocksize is None else
                               -(-len(data) // (-(-tavik.dask._blocksize(blocksize) // 524288)
                                               * 524288)))
    got = ddf.compute(scheduler="sync").reset_index(drop=True)
    pd.testing.assert_frame_equal(got, pd.read_csv(io.BytesIO(data), **kwargs))


def test_read_csv_refusals_and_type_mismatch(tmp_path):
    pytest.importorskip("pandas")
    data = b"a,b\n" + b"".join(b"%d,x\n" % i for i in range(200000)) + b"1.5,y\n"
    path = write(tmp_path / "t.csv.tvk", data, block_factor=1)
    for name in ("index_col", "nrows", "skiprows", "chunksize"):
        with pytest.raises(ValueError, match=name):
            tavik.dask.read_csv(path, **{name: 1})
    with pytest.raises(ValueError, match="header"):
        tavik.dask.read_csv(path, header=2)
    # The sample says int, the last partition float: raised, naming the column.
    with pytest.raises(ValueError, match="column 'a'.*dtype="):
        tavik.dask.read_csv(path, blocksize="512 KiB").compute(scheduler="sync")
    frame = tavik.dask.read_csv(path, blocksize="512 KiB", dtype={"a": float})
    assert frame["a"].sum().compute(scheduler="sync") == sum(range(200000)) + 1.5
