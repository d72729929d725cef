"""Record boundaries of tagged tavik files, read from a seekable file object:
what tavik.dask splits files with and TavikFile seeks with."""

from . import _tavik
from ._tavik import file_block_factor, find_record, out_size_hint

HEADER = 5  # "TVK2" and the block factor
SEARCH_BACK = 64  # more than a record's tag (24 bytes), which ends its payload
CHUNK = 1 << 18  # bytes read at a time while searching


def tagged_factor(f):
    """(block_factor, tagged) of the tavik file f: tagged when its
    first record ends with a tag. NotTavikError when it is no tavik file.

    The first record's header (docs/format.md: a flag byte, the 3-byte
    primary index, the 3-byte payload length) says where that record ends,
    so only the bytes around its end are read: a tag ends exactly there."""
    f.seek(0)
    head = f.read(HEADER + 7)
    factor = file_block_factor(head)
    if len(head) < HEADER + 7:
        return factor, False  # an empty input: the header alone
    end = HEADER + 7 + int.from_bytes(head[HEADER + 4:HEADER + 7], "big")
    start = max(end - SEARCH_BACK, HEADER)
    f.seek(start)
    probe = f.read(end - start)
    status, offset, _, tag_factor = find_record(probe)
    found = status in (_tavik.OK, _tavik.FINISHED) and start + offset == end
    return factor, found and tag_factor == factor


def next_boundary(f, at, size):
    """The first record boundary at or after byte at of a tagged file:
    (offset, block number, last), last when the offset is the end of the
    file's last record (then no record starts at or after at). At or before
    the header it is the first record; with no tag after at, the end of the
    file (a cut file, which decoding reports)."""
    if at <= HEADER:
        return HEADER, 0, False
    # A tag is found where it ends: start the search a tag's length and more
    # before at, and pass over the boundaries found before at.
    base = max(at - SEARCH_BACK, 0)
    f.seek(base)
    buf = b""
    # Reads grow from a small one: a record is often short, the search often
    # repeated (a seek searches several times).
    want = 1 << 15
    while True:
        status, offset, block = _tavik.NOT_FOUND, 0, None
        if buf:
            status, offset, block, _ = find_record(buf)
        if status in (_tavik.OK, _tavik.FINISHED):
            if status == _tavik.FINISHED or base + offset >= at:
                return base + offset, block, status == _tavik.FINISHED
            base += offset
            buf = buf[offset:]
            continue
        base += offset
        buf = buf[offset:]
        chunk = f.read(want)
        if not chunk:
            return size, None, True
        buf += chunk
        want = min(2 * want, CHUNK)


def end_boundary(f, size, factor):
    """The end of the last record of a tagged file and the number of blocks,
    from the last tag within a record's reach of the end of the file; (size,
    None) when there is none there (a file cut in its last record, which
    decoding then reports)."""
    at = max(size - out_size_hint(factor) - 2 * SEARCH_BACK, HEADER + 1)
    found = (size, None)
    last = False
    while not last:
        offset, block, last = next_boundary(f, at, size)
        if block is not None:
            found = (offset, block)
        at = offset + 1
    return found
