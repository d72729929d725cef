"""Reading tavik files with Dask, one file split between many workers.

Every path is a file as libtavik sees it: one or more members (tavik files
one after another, tagged or not), then possibly bytes that begin no file,
which are ignored. The library's split plan cuts the file into byte ranges
that decode by themselves, one record each, and knows how many bytes each
record of a tagged member restores (blocks hold fixed byte counts): runs of
records of at least ``blocksize`` restored bytes (default 128 MiB) make the
partitions. A range of a tagged member starts at a record boundary and is
decoded without the blocks before it, on whichever worker runs it; a plain
member, whose records only decoding tells apart, lies whole in one range. Each partition
reads its range's bytes and decodes them, so a cut, a missing last record or
a damaged member raises at ``compute()``, never gives a shorter result. With
a delimiter a partition reads on past its range to the end of its last line,
so that lines stay whole across partition borders (as
``dask.bag.read_text`` does for plain text).

    import tavik.dask
    lines = tavik.dask.read_text("logs/*.txt.tvk", blocksize="64 MiB")
    print(lines.filter(lambda l: "ERROR" in l).count().compute())
    frame = tavik.dask.read_csv("data/big.csv.tvk")

Paths are fsspec URLs (local names, globs, lists, s3://... with
``storage_options``).
"""

import io

import dask.bag as db
from dask import delayed
from dask.base import tokenize
from dask.utils import parse_bytes
from fsspec.core import get_fs_token_paths

from . import _tavik

__all__ = ["read_text", "read_csv", "read_bytes", "file_ranges", "DEFAULT_BLOCKSIZE"]

# The compressed bytes read at a time while reading on past a range.
CHUNK = 1 << 18

# The restored bytes split into lines at a time.
_SPLIT_PIECE = 1 << 18

#: The decoded bytes of a partition unless told otherwise: large enough that
#: a task's overhead does not count, small enough that a worker holds a few
#: partitions (each with its lines or rows) at once.
DEFAULT_BLOCKSIZE = 128 << 20


def _blocksize(blocksize):
    """blocksize as a count of decoded bytes (None: a partition per file);
    a clear error for what is no size."""
    if blocksize is None:
        return None
    if isinstance(blocksize, str):
        try:
            value = parse_bytes(blocksize)
        except (ValueError, TypeError):
            raise ValueError("blocksize must be a size such as '64 MiB', not %r"
                             % (blocksize,)) from None
    elif isinstance(blocksize, bool) or not isinstance(blocksize, int):
        raise TypeError("blocksize must be an int, a string such as '64 MiB' or None, not %r"
                        % (type(blocksize).__name__,))
    else:
        value = blocksize
    if value <= 0:
        raise ValueError("blocksize must be a positive number of decoded bytes (or None: a "
                         "partition per file), not %r" % (blocksize,))
    return int(value)


def _group(ranges, blocksize):
    """The ranges of a plan of one record each, joined into runs of at least
    blocksize restored bytes (the last run of a file may hold fewer). A
    range whose restored size the plan does not know (a plain member, which
    lies whole in one range) ends the run it joins."""
    runs, run, size = [], [], 0
    for rng in ranges:
        run.append(rng)
        size = blocksize if rng.content_size is None else size + rng.content_size
        if size >= blocksize:
            runs.append(run)
            run, size = [], 0
    if run:
        runs.append(run)
    return [r[0] if len(r) == 1 else _tavik.join_ranges(r) for r in runs]


def _plan(fs, path, blocksize):
    """The ranges of one file: runs of at least blocksize restored bytes
    (None: the whole file). An empty file holds no data: no range."""
    size = fs.size(path)
    if size == 0:
        return []
    with fs.open(path, "rb") as f:
        if blocksize is None:
            return _tavik.split_plan(f, size, size)[0]
        # Ranges of one record each: the plan knows the restored size of
        # every record of a tagged member, blocks of fixed size.
        ranges, _ = _tavik.split_plan(f, size, 1)
    return _group(ranges, blocksize)


def file_ranges(urlpath, blocksize=DEFAULT_BLOCKSIZE, storage_options=None):
    """The partitions of the files at urlpath: a list of (fs, path, range,
    following) per range of each file, in order, with range a tavik.Range
    of at least blocksize restored bytes (whole records of tagged members; a
    plain member whole) and following the ranges after it joined into one
    (None for a file's last range), which a partition reads on into."""
    blocksize = _blocksize(blocksize)
    fs, _, paths = get_fs_token_paths(urlpath, mode="rb", storage_options=storage_options)
    if not paths:
        raise OSError("%s resolved to no files" % (urlpath,))
    parts = []
    for path in paths:
        ranges = _plan(fs, path, blocksize)
        if not ranges:
            parts.append((fs, path, None, None))
            continue
        # The ranges after each one joined, from the last backward.
        following = [None] * len(ranges)
        for i in range(len(ranges) - 2, -1, -1):
            rest = following[i + 1]
            following[i] = _tavik.join_ranges([ranges[i + 1]] + ([rest] if rest else []))
        parts.extend((fs, path, rng, after) for rng, after in zip(ranges, following))
    return parts


def _range_bytes(fs, path, rng, threads):
    """The restored bytes of one range of a file's plan."""
    with fs.open(path, "rb") as f:
        f.seek(rng.offset)
        data = f.read(rng.length)
    return _tavik.decompress_range(data, rng, threads=threads)


def _read_on(fs, path, rng, delimiter, threads):
    """The bytes restored from the start of rng up to the end of the first
    delimiter in them (all of them when there is none)."""
    decoder = _tavik.TavikDecompressor(threads=threads, range=rng)
    out = b""
    left = rng.length
    with fs.open(path, "rb") as f:
        f.seek(rng.offset)
        while not decoder.eof:
            chunk = f.read(min(CHUNK, left)) if left else b""
            left -= len(chunk)
            searched = max(len(out) - len(delimiter) + 1, 0)
            out += decoder.decompress(chunk, end=not left)
            found = out.find(delimiter, searched)
            if found >= 0:
                return out[: found + len(delimiter)]
            if not chunk and not left:
                break
    return out


def _partition(fs, path, rng, following, first, delimiter, threads, prefix=b""):
    """The restored bytes of one partition: its range's. With a delimiter,
    the partition runs from the end of the first delimiter that begins in
    those bytes (from their start for a file's first partition) to the end
    of the first delimiter that begins after them, so that every line is in
    exactly one partition; prefix goes before those of a partition but a
    file's first (read_csv's header line), in the same copy."""
    if rng is None:
        return b""  # an empty file
    data = _range_bytes(fs, path, rng, threads)
    if delimiter is None:
        return data
    more = b""
    if following is not None:
        more = _read_on(fs, path, following, delimiter, threads)
    if first:
        return data + more if more else data
    k = len(delimiter)
    at = data.find(delimiter)
    if at < 0 and k > 1 and data:
        # A delimiter that begins in the last bytes and ends after them.
        joint = data[-(k - 1):] + more[: k - 1]
        j = joint.find(delimiter)
        if 0 <= j < min(k - 1, len(data)):
            at = len(data) - len(data[-(k - 1):]) + j
    if at < 0:
        return prefix  # all of it belongs to a line begun before
    begin = at + k
    if begin > len(data):
        return prefix + more[begin - len(data):]
    with memoryview(data) as view:  # one copy of the bytes kept, not two
        return b"".join((prefix, view[begin:], more))


def _parts(urlpath, delimiter, blocksize, threads, storage_options):
    """(paths, {path: [(args of _partition)...]}) in order."""
    parts = file_ranges(urlpath, blocksize, storage_options or None)
    per_path = {}
    for fs, path, rng, following in parts:
        mine = per_path.setdefault(path, [])
        mine.append((fs, path, rng, following, not mine, delimiter, threads))
    return list(per_path), per_path


def _name(prefix, args, *more):
    """A task's name: its file, range, delimiter and the other arguments."""
    _, path, rng, _, _, delimiter, threads = args
    where = (rng.offset, rng.length) if rng is not None else (0, 0)
    return "%s-%s" % (prefix, tokenize(path, where, delimiter, threads, *more))


def _sample(fs, path, size, delimiter, threads):
    """The first size restored bytes of a file, extended to the end of the
    next delimiter."""
    from . import TavikFile

    with fs.open(path, "rb") as f, TavikFile(f, threads=threads) as t:
        out = t.read(size)
        if delimiter:
            while not out.endswith(delimiter):
                more = t.read(CHUNK)
                if not more:
                    break
                cut = more.find(delimiter)
                if cut >= 0:
                    out += more[: cut + len(delimiter)]
                    break
                out += more
    return out


def read_bytes(urlpath, delimiter=None, blocksize=DEFAULT_BLOCKSIZE, sample=False,
               include_path=False, threads=1, **storage_options):
    """Decoded bytes of tavik files as dask.delayed values, in the shape of
    dask.bytes.read_bytes.

    Every file is cut into partitions of at least blocksize restored bytes
    (an int, a string such as "64 MiB", or None: one partition per file;
    default 128 MiB): runs of whole records of tagged members, a plain member
    whole. With a delimiter (such as b"\\n") every partition ends on one,
    the next one starting after it. A range that is cut or damaged raises
    when its partition is computed. threads: the library's threads in each
    task.

    Returns (sample, blocks) or, with include_path, (sample, blocks, paths):
    blocks is a list per file of delayed bytes; sample the first bytes of
    the first file (sample=True: 10 kiB, an int: that many, extended to the
    next delimiter), or False.
    """
    paths, per_path = _parts(urlpath, delimiter, blocksize, threads, storage_options)
    blocks = [[delayed(_partition, pure=True, name=_name("read-tavik", args))(*args)
               for args in per_path[path]] for path in paths]
    out_sample = False
    if sample:
        if sample is True:
            sample = 10 * 1024
        if isinstance(sample, str):
            sample = parse_bytes(sample)
        fs = per_path[paths[0]][0][0]
        out_sample = _sample(fs, paths[0], sample, delimiter, threads)
    result = (out_sample, blocks)
    if include_path:
        result += (paths,)
    return result


def _split_lines(data, encoding, errors, linedelimiter):
    """The lines of data decoded, each with its delimiter (the last without
    when data does not end with one)."""
    if (linedelimiter == "\n" and data.isascii()
            and not any(c in data for c in b"\r\x0b\x0c\x1c\x1d\x1e")):
        # str.splitlines breaks at more than "\n"; ASCII text without those
        # others it breaks as split("\n") does, fastest. A piece of about
        # 256 KiB at a time, cut after a "\n": no copy of the whole text, and
        # the bytes decoded while they are in the cache.
        lines = []
        view = memoryview(data)
        at, size = 0, len(data)
        while at < size:
            end = data.find(b"\n", at + _SPLIT_PIECE)
            end = size if end < 0 else end + 1
            lines.extend(str(view[at:end], encoding, errors).splitlines(True))
            at = end
        return lines
    if linedelimiter in ("\n", "\r", "\r\n"):
        # Broken at the delimiter alone, without translation.
        return io.TextIOWrapper(io.BytesIO(data), encoding, errors,
                                newline=linedelimiter).readlines()
    parts = data.decode(encoding, errors).split(linedelimiter)
    lines = [p + linedelimiter for p in parts[:-1]]
    if parts[-1]:
        lines.append(parts[-1])
    return lines


def _text_partition(args, encoding, errors, linedelimiter, include_path):
    """The lines of one partition: read, decoded and split in one task, so
    that its restored bytes are let go before its lines are made."""
    lines = _split_lines(_partition(*args), encoding, errors, linedelimiter)
    if include_path:
        path = args[1]
        return [(line, path) for line in lines]
    return lines


def read_text(urlpath, blocksize=DEFAULT_BLOCKSIZE, encoding="utf-8", errors="strict",
              linedelimiter="\n", include_path=False, threads=1, storage_options=None):
    """The lines of tavik text files as a dask.bag, like dask.bag.read_text.

    Every file is cut into partitions of at least blocksize restored bytes
    (an int, a string such as "64 MiB", or None: one partition per file;
    default 128 MiB), each decoding its range on its own worker; a plain
    member lies whole in one partition. Lines stay whole across partition
    borders. Lines keep their linedelimiter, as dask's read_text keeps
    them; the encoding must be one in which the delimiter's bytes mean the
    delimiter alone (UTF-8, ASCII, Latin-1). With include_path the elements
    are (line, path). A cut or damaged file raises at compute(). threads:
    the library's threads in each task.
    """
    if not isinstance(linedelimiter, str) or not linedelimiter:
        raise ValueError("linedelimiter must be a non-empty str")
    delimiter = linedelimiter.encode(encoding)
    paths, per_path = _parts(urlpath, delimiter, blocksize, threads, storage_options)
    parts = [delayed(_text_partition, pure=True,
                     name=_name("read-text-tavik", args, encoding, errors, include_path))(
                         args, encoding, errors, linedelimiter, include_path)
             for path in paths for args in per_path[path]]
    return db.from_delayed(parts)


# pandas.read_csv arguments that cannot hold for a frame read in partitions
# (as dask.dataframe.read_csv refuses them).
_CSV_REFUSED = ("index_col", "iterator", "chunksize", "nrows", "skipfooter", "skiprows")


def _csv_partition(args, header, kwargs, dtypes):
    """The rows of one partition as a pandas frame: its lines, after the
    header line for all but a file's first partition, with the columns of
    the sample's frame."""
    import numpy as np
    import pandas as pd

    data = _partition(*args, prefix=header)
    frame = pd.read_csv(io.BytesIO(data), **kwargs)
    del data
    for column, dtype in dtypes.items():
        if column in frame.columns and frame[column].dtype != dtype:
            try:
                # Only where no value changes (int to float, not back).
                if not np.can_cast(frame[column].dtype, dtype, casting="safe"):
                    raise TypeError("not a safe cast")
                frame[column] = frame[column].astype(dtype)
            except (TypeError, ValueError) as e:
                raise ValueError(
                    "column %r of the partition at %s byte %d reads as %s, the sample's as %s;"
                    " give its type with dtype={%r: ...}"
                    % (column, args[1], args[2].offset, frame[column].dtype, dtype, column)
                ) from e
    return frame


def read_csv(urlpath, blocksize=DEFAULT_BLOCKSIZE, sample=256000, threads=1,
             storage_options=None, **kwargs):
    """A dask.dataframe of tavik CSV files, split as tavik.dask.read_text
    splits them: partitions of at least blocksize restored bytes (default
    128 MiB; None: one per file) that end on a line's end, so a tagged file
    is read by many workers at once.

    As dask.dataframe.read_csv does for plain files, the first sample bytes
    of the first file (extended to a line's end) give the columns and their
    types, and the header line (unless header=None) is put before every
    partition but a file's first. Other keyword arguments go to
    pandas.read_csv; index_col, iterator, chunksize, nrows, skipfooter and
    skiprows are refused. Like dask's, the split is at line ends: a quoted
    field holding a line break must not cross a partition border. A column
    whose type differs in a partition from the sample's raises at
    compute(): give its type with dtype=.
    """
    import dask.dataframe as dd
    import pandas as pd

    for name in _CSV_REFUSED:
        if name in kwargs:
            raise ValueError("tavik.dask.read_csv does not take %s (pandas.read_csv does)" % name)
    header = kwargs.get("header", "infer")
    if header not in ("infer", 0, None):
        raise ValueError("header must be 'infer', 0 or None")
    paths, per_path = _parts(urlpath, b"\n", blocksize, threads, storage_options)
    fs = per_path[paths[0]][0][0]
    head_bytes = _sample(fs, paths[0], sample, b"\n", threads)
    head = pd.read_csv(io.BytesIO(head_bytes), **kwargs)
    header_line = b""
    if header is not None and head_bytes:
        end = head_bytes.find(b"\n")
        header_line = head_bytes if end < 0 else head_bytes[: end + 1]
    specified = kwargs.get("dtype")
    dtypes = {c: head[c].dtype for c in head.columns
              if not (isinstance(specified, dict) and c in specified)}
    meta = head.iloc[:0]
    parts = [delayed(_csv_partition, pure=True, name=_name("read-csv-tavik", args, header_line, kwargs, dtypes))(
                 args, header_line, kwargs, dtypes)
             for path in paths for args in per_path[path]]
    return dd.from_delayed(parts, meta=meta, verify_meta=False)
