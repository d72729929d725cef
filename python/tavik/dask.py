"""Reading tavik files with Dask, one file split between many workers.

Every path is a file as libtavik sees it: one or more members (tavik files
one after another, tagged or not), then possibly bytes that begin no file,
which are ignored. The library's split plan cuts the file into byte ranges
of at least ``blocksize`` compressed bytes that decode by themselves: a
range of a tagged member starts at a record boundary and is decoded without
the blocks before it, on whichever worker runs it; a plain member, whose
records only decoding tells apart, lies whole in one range. Each partition
reads its range's bytes and decodes them, so a cut, a missing last record or
a damaged member raises at ``compute()``, never gives a shorter result. With
a delimiter a partition reads on past its range to the end of its last line,
so that lines stay whole across partition borders (as
``dask.bag.read_text`` does for plain text).

    import tavik.dask
    lines = tavik.dask.read_text("logs/*.txt.tvk", blocksize="16 MiB")
    print(lines.filter(lambda l: "ERROR" in l).count().compute())

Paths are fsspec URLs (local names, globs, lists, s3://... with
``storage_options``).
"""

import dask.bag as db
from dask import delayed
from dask.utils import parse_bytes
from fsspec.core import get_fs_token_paths

from . import _tavik

__all__ = ["read_text", "read_bytes", "file_ranges"]

# The compressed bytes read at a time while reading on past a range.
CHUNK = 1 << 18


def _plan(fs, path, blocksize):
    """The library's split plan of one file: (ranges, data_end). An empty
    file holds no data: no range."""
    size = fs.size(path)
    if size == 0:
        return [], 0
    with fs.open(path, "rb") as f:
        return _tavik.split_plan(f, size, max(int(blocksize or size), 1))


def file_ranges(urlpath, blocksize, storage_options=None):
    """The partitions of the files at urlpath: a list of (fs, path, range,
    following) per range of each file's split plan, in order, with range a
    tavik.Range and following the ranges after it joined into one (None for
    a file's last range), which a partition reads on into."""
    fs, _, paths = get_fs_token_paths(urlpath, mode="rb", storage_options=storage_options)
    if not paths:
        raise OSError("%s resolved to no files" % (urlpath,))
    if isinstance(blocksize, str):
        blocksize = parse_bytes(blocksize)
    parts = []
    for path in paths:
        ranges, _ = _plan(fs, path, blocksize)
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


def _partition(fs, path, rng, following, first, delimiter, threads):
    """The restored bytes of one partition: its range's. With a delimiter,
    the partition runs from the end of the first delimiter that begins in
    those bytes (from their start for a file's first partition) to the end
    of the first delimiter that begins after them, so that every line is in
    exactly one partition."""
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
        return b""  # all of it belongs to a line begun before
    begin = at + k
    if begin > len(data):
        return more[begin - len(data):]
    return data[begin:] + more


def read_bytes(urlpath, delimiter=None, blocksize="32 MiB", sample=False, include_path=False,
               threads=1, **storage_options):
    """Decoded bytes of tavik files as dask.delayed values, in the shape of
    dask.bytes.read_bytes.

    Every file is cut by the library's split plan into ranges of at least
    blocksize compressed bytes (an int, a string such as "16 MiB", or None:
    one partition per file); a plain member lies whole in one range. With a
    delimiter (such as b"\\n") every partition ends on one, the next one
    starting after it. A range that is cut or damaged raises when its
    partition is computed. threads: the library's threads in each task.

    Returns (sample, blocks) or, with include_path, (sample, blocks, paths):
    blocks is a list per file of delayed bytes; sample the first bytes of
    the first file (sample=True: 10 kiB, an int: that many, extended to the
    next delimiter), or False.
    """
    parts = file_ranges(urlpath, blocksize, storage_options or None)
    blocks = {}
    order = []
    for fs, path, rng, following in parts:
        if path not in blocks:
            blocks[path] = []
            order.append(path)
        first = not blocks[path]
        where = (rng.offset, rng.length) if rng is not None else (0, 0)
        name = "read-tavik-%s-%s-%s-%s" % (path, where[0], where[1], delimiter)
        value = delayed(_partition, pure=True, name=name)(fs, path, rng, following, first,
                                                          delimiter, threads)
        blocks[path].append(value)
    out_sample = False
    if sample:
        if sample is True:
            sample = 10 * 1024
        if isinstance(sample, str):
            sample = parse_bytes(sample)
        from . import TavikFile

        fs, path = parts[0][0], parts[0][1]
        with fs.open(path, "rb") as f, TavikFile(f, threads=threads) as t:
            out_sample = t.read(sample)
            if delimiter:
                while not out_sample.endswith(delimiter):
                    more = t.read(CHUNK)
                    if not more:
                        break
                    cut = more.find(delimiter)
                    if cut >= 0:
                        out_sample += more[: cut + len(delimiter)]
                        break
                    out_sample += more
    result = (out_sample, [blocks[p] for p in order])
    if include_path:
        result += (order,)
    return result


def _lines(data, encoding, errors, linedelimiter, path):
    text = data.decode(encoding, errors)
    parts = text.split(linedelimiter)
    lines = [p + linedelimiter for p in parts[:-1]]
    if parts[-1]:
        lines.append(parts[-1])
    if path is not None:
        return [(line, path) for line in lines]
    return lines


def read_text(urlpath, blocksize="32 MiB", encoding="utf-8", errors="strict", linedelimiter="\n",
              include_path=False, threads=1, storage_options=None):
    """The lines of tavik text files as a dask.bag, like dask.bag.read_text.

    Every file is cut by the library's split plan into partitions of at
    least blocksize compressed bytes (an int, a string such as "16 MiB", or
    None: one partition per file), each decoding its range on its own
    worker; a plain member lies whole in one partition. Lines stay whole
    across partition borders. Lines keep their linedelimiter, as dask's
    read_text keeps them; the encoding must be one in which the delimiter's
    bytes mean the delimiter alone (UTF-8, ASCII, Latin-1). With
    include_path the elements are (line, path). A cut or damaged file
    raises at compute(). threads: the library's threads in each task.
    """
    delimiter = linedelimiter.encode(encoding)
    _, blocks, paths = read_bytes(urlpath, delimiter=delimiter, blocksize=blocksize,
                                  include_path=True, threads=threads,
                                  **(storage_options or {}))
    parts = []
    for path, file_blocks in zip(paths, blocks):
        for block in file_blocks:
            parts.append(delayed(_lines)(block, encoding, errors, linedelimiter,
                                         path if include_path else None))
    return db.from_delayed(parts)
