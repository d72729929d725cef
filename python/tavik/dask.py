"""Reading tavik files with Dask, one file split between many workers.

A tagged tavik file (written with ``check=True``, or the executable's ``-c``)
carries a tag at the end of every record, so a reader that starts at any
byte finds the next record boundary and decodes the records from there by
themselves. ``read_text`` and ``read_bytes`` cut every file into byte ranges
of ``blocksize`` compressed bytes; each partition decodes the records that
start in its range, on whichever worker runs it, and reads on past its end
to the end of its last line, so that lines stay whole across partition
borders (as ``dask.bag.read_text`` does for plain text). An untagged file
gives one partition, decoded from start to end.

    import tavik.dask
    lines = tavik.dask.read_text("logs/*.txt.tvk", blocksize="16 MiB")
    print(lines.filter(lambda l: "ERROR" in l).count().compute())

Paths are fsspec URLs (local names, globs, lists, s3://... with
``storage_options``). Every path is one tavik file; bytes after its last
record are ignored, as the executable ignores them.
"""

import dask.bag as db
from dask import delayed
from dask.utils import parse_bytes
from fsspec.core import get_fs_token_paths

from . import _tavik
from ._records import CHUNK, end_boundary, next_boundary, tagged_factor

__all__ = ["read_text", "read_bytes", "file_ranges"]

def _tagged_factor(fs, path):
    with fs.open(path, "rb") as f:
        return tagged_factor(f)


def _run_bytes(fs, path, start, stop, factor, threads):
    """The decoded bytes of the records that start in [start, stop) of a
    tagged file, and the boundary at stop where the next records start
    (None at the end of the file)."""
    size = fs.size(path)
    with fs.open(path, "rb") as f:
        a, block_a, last = next_boundary(f, start, size)
        if last:
            return b"", None
        if stop >= size:
            b, block_b = end_boundary(f, size, factor)
            last = True
        else:
            b, block_b, last = next_boundary(f, stop, size)
        following = None if last or b >= size else b
        if b <= a:
            return b"", following
        f.seek(a)
        data = f.read(b - a)
    # A cut file has no block number at its end: the decoder then tells the
    # room it needs, or more likely the damage.
    blocks = block_b - block_a if block_b is not None else 1
    return _tavik.decompress_run(data, factor, blocks, threads=threads), following


def _read_on(fs, path, offset, factor, delimiter, threads):
    """The bytes decoded from the record boundary at offset up to the end of
    the first delimiter in them (to the end of the file when there is none)."""
    decoder = _tavik.TavikDecompressor(threads=threads, run_block_factor=factor)
    out = b""
    with fs.open(path, "rb") as f:
        f.seek(offset)
        while not decoder.eof:
            chunk = f.read(CHUNK)
            searched = max(len(out) - len(delimiter) + 1, 0)
            out += decoder.decompress(chunk, end=not chunk)
            found = out.find(delimiter, searched)
            if found >= 0:
                return out[: found + len(delimiter)]
            if not chunk:
                break
    return out


def _partition(fs, path, start, stop, factor, delimiter, threads):
    """The decoded bytes of one partition of a tagged file: the records that
    start in [start, stop). With a delimiter, the partition runs from the end
    of the first delimiter that begins in those bytes (from their start for
    the first partition) to the end of the first delimiter that begins after
    them, so that every line is in exactly one partition."""
    data, following = _run_bytes(fs, path, start, stop, factor, threads)
    if delimiter is None:
        return data
    more = b""
    if following is not None:
        more = _read_on(fs, path, following, factor, delimiter, threads)
    if start == 0:
        return data + more if more else data
    k = len(delimiter)
    first = data.find(delimiter)
    if first < 0 and k > 1 and data:
        # A delimiter that begins in the last bytes and ends after them.
        joint = data[-(k - 1):] + more[: k - 1]
        j = joint.find(delimiter)
        if 0 <= j < min(k - 1, len(data)):
            first = len(data) - len(data[-(k - 1):]) + j
    if first < 0:
        return b""  # all of it belongs to a line begun before
    begin = first + k
    if begin > len(data):
        return more[begin - len(data):]
    return data[begin:] + more


def _whole_file(fs, path, threads):
    from . import TavikFile

    with fs.open(path, "rb") as f, TavikFile(f, threads=threads) as t:
        return t.read()


def file_ranges(urlpath, blocksize, storage_options=None):
    """The partitions of the files at urlpath: a list of (fs, path,
    block_factor, start, stop) with stop None for a whole untagged file."""
    fs, _, paths = get_fs_token_paths(urlpath, mode="rb", storage_options=storage_options)
    if not paths:
        raise OSError("%s resolved to no files" % (urlpath,))
    if isinstance(blocksize, str):
        blocksize = parse_bytes(blocksize)
    ranges = []
    for path in paths:
        factor, tagged = _tagged_factor(fs, path)
        size = fs.size(path)
        if not tagged or blocksize is None or size <= blocksize:
            ranges.append((fs, path, factor, 0, None if not tagged else size))
            continue
        blocksize = int(blocksize)
        for start in range(0, size, blocksize):
            ranges.append((fs, path, factor, start, min(start + blocksize, size)))
    return ranges


def _decoded(fs, path, factor, start, stop, delimiter, threads):
    if stop is None:
        return _whole_file(fs, path, threads)
    return _partition(fs, path, start, stop, factor, delimiter, threads)


def read_bytes(urlpath, delimiter=None, blocksize="32 MiB", sample=False, include_path=False,
               threads=1, **storage_options):
    """Decoded bytes of tavik files as dask.delayed values, in the shape of
    dask.bytes.read_bytes.

    Every tagged file is cut into byte ranges of blocksize compressed bytes
    (an int, a string such as "16 MiB", or None: one partition per file);
    an untagged file gives one partition. With a delimiter (such as b"\\n")
    every partition ends on one, the next one starting after it. threads:
    the library's threads in each task.

    Returns (sample, blocks) or, with include_path, (sample, blocks, paths):
    blocks is a list per file of delayed bytes; sample the first bytes of
    the first file (sample=True: 10 kiB, an int: that many, extended to the
    next delimiter), or False.
    """
    ranges = file_ranges(urlpath, blocksize, storage_options or None)
    blocks = {}
    order = []
    for fs, path, factor, start, stop in ranges:
        if path not in blocks:
            blocks[path] = []
            order.append(path)
        name = "read-tavik-%s-%s-%s" % (path, start, stop)
        value = delayed(_decoded, pure=True, name=name)(fs, path, factor, start, stop, delimiter,
                                                        threads)
        blocks[path].append(value)
    out_sample = False
    if sample:
        if sample is True:
            sample = 10 * 1024
        if isinstance(sample, str):
            sample = parse_bytes(sample)
        from . import TavikFile

        fs, path = ranges[0][0], ranges[0][1]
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

    Every tagged file is cut into partitions of blocksize compressed bytes
    (an int, a string such as "16 MiB", or None: one partition per file),
    each decoding the records that start in its range on its own worker;
    lines stay whole across partition borders. An untagged file gives one
    partition. Lines keep their linedelimiter, as dask's read_text keeps
    them; the encoding must be one in which the delimiter's bytes mean the
    delimiter alone (UTF-8, ASCII, Latin-1). With include_path the elements
    are (line, path). threads: the library's threads in each task.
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
