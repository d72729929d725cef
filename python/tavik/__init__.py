"""tavik: block-sorting compression of tavik (TVK2) files, with the interface of bz2.

One-shot functions ``compress`` and ``decompress``; the incremental
``TavikCompressor`` and ``TavikDecompressor``; ``open`` and ``TavikFile`` for
files, in binary or text mode. Code written for the standard ``bz2`` module
needs only the name changed::

    import tavik
    data = tavik.compress(b"hello " * 1000, 9)
    assert tavik.decompress(data) == b"hello " * 1000
    with tavik.open("log.txt.tvk", "wt") as f:
        f.write("a line\\n")

Options beyond bz2's: ``threads`` (the library's worker threads: 1, the
default, runs everything on the calling thread; 0 one per CPU) and, when
compressing, ``check`` (True, the default, as for tvk: a tagged file, a tag at
the end of every record, which the decoder checks and which lets
``tavik.dask`` split one file between processes; False: the plain bytes of
``tavik -e``) and ``doubling_sort``.

A file, to every reader here (``decompress``, ``TavikDecompressor``,
``TavikFile``, ``tavik.dask``), is what libtavik says it is: one or more
members (tavik files, each from its ``TVK2`` header to its last block) one
after another, tagged or not, restored as the bytes of all of them; bytes
after the last whole member that begin no file are ignored, as bz2 ignores
them. A member cut short or damaged raises, whichever reader meets it: no
reader returns fewer bytes with success.

Failures of a file raise ``TavikError`` (an ``OSError``) with ``.status``, the
library's status: ``NotTavikError`` for data that is no tavik file,
``DamagedError`` for a damaged or cut one (``.block``: the damaged block of a
tagged file, counted from 1, when known); a file cut short raises
``TruncatedError``, both a ``DamagedError`` and an ``EOFError``, so that the
``except EOFError`` of bz2, gzip and lzma catches it. The GIL is released
while the library compresses or decompresses.

Importing the package registers the ``tavik`` compression (extension
``.tvk``) with fsspec when fsspec is installed, so that fsspec's file objects
and Dask read and write ``*.tvk`` files (tagged, as everything written here
by default). pandas knows only its own compressions: give it a file object
of ``tavik.open``, or use ``tavik.pandas``.
"""

import builtins
import io
import os

from ._tavik import (
    DamagedError,
    NotTavikError,
    Range,
    TavikCompressor,
    TavikDecompressor,
    TavikError,
    TruncatedError,
    compress,
    compress_bound,
    cpu_count,
    decompress,
    decompress_range,
    error_message,
    file_block_factor,
    find_record,
    join_ranges,
    library_version,
    out_size_hint,
    split_plan,
)
from . import _tavik

__all__ = [
    "TavikCompressor",
    "TavikDecompressor",
    "TavikError",
    "NotTavikError",
    "DamagedError",
    "TruncatedError",
    "TavikFile",
    "compress",
    "decompress",
    "open",
    "compress_bound",
    "cpu_count",
    "file_block_factor",
    "library_version",
    "Range",
    "split_plan",
    "join_ranges",
    "decompress_range",
]

#: The version of libtavik the package runs on (tavik_version()): the
#: package is released with the library and numbered as it is.
__version__ = library_version

#: The status numbers of libtavik (tavik.h), as the ``status`` of errors.
OK = _tavik.OK
FINISHED = _tavik.FINISHED
NOT_TAVIK = _tavik.NOT_TAVIK
DAMAGED = _tavik.DAMAGED
RANGE_DECODE_ERROR = _tavik.RANGE_DECODE_ERROR
INTERNAL_ERROR = _tavik.INTERNAL_ERROR
BLOCK_TOO_LARGE = _tavik.BLOCK_TOO_LARGE
NOT_FOUND = _tavik.NOT_FOUND
READ_ERROR = _tavik.READ_ERROR

#: Blocks are block_factor * BLOCK_UNIT bytes.
BLOCK_UNIT = _tavik.BLOCK_UNIT
DEFAULT_BLOCK_FACTOR = _tavik.DEFAULT_BLOCK_FACTOR

# The bytes read from the compressed file at a time, and the read buffer of
# the decompressed side.
_READ_SIZE = 1 << 17

_MODE_CLOSED = 0
_MODE_READ = 1
_MODE_WRITE = 3


def _block_factor(block_factor, compresslevel):
    """block_factor, or bz2's compresslevel in its place; the default when
    neither is given."""
    if compresslevel is not None:
        if block_factor is not None:
            raise TypeError("give block_factor or compresslevel, not both")
        return compresslevel
    return DEFAULT_BLOCK_FACTOR if block_factor is None else block_factor


class _DecompressReader(io.RawIOBase):
    """The decompressed bytes of a file object holding a tavik file, as a
    raw stream; TavikFile puts an io.BufferedReader on it.

    What the file is, the library says: one concatenated decoder reads all
    its members and stops at bytes that begin no file, which are ignored as
    bz2 ignores them. Seeking on a seekable file object takes the library's
    split plan of the file (made at the first seek that can use it): a
    range of a tagged member says where its restored bytes stand, so the
    reader starts from the range that holds the target, without decoding
    what lies before it; where the plan knows no position (in and after a
    plain member) it decodes forward from the last range it knows."""

    def __init__(self, fp, threads):
        self._fp = fp
        self._threads = threads
        self._plan = None  # (ranges, data end) once made; False: none to be had
        self._start()
        self._pos = 0  # position in the decompressed bytes
        self._size = -1  # the decompressed size, once known

    def _start(self, rng=None):
        """Decodes from the start of the file object as it stands (rng
        None), or, the file object positioned at rng's offset, the range
        rng alone."""
        self._decompressor = TavikDecompressor(threads=self._threads, range=rng)
        self._left = None if rng is None else rng.length  # bytes to read
        self._input_ended = False  # the file object has no more bytes for the decoder
        self._fed = rng is not None  # the decoder has been given bytes
        self._eof = False

    def readable(self):
        return True

    def close(self):
        self._decompressor = None
        return super().close()

    def seekable(self):
        return self._fp.seekable()

    def readinto(self, b):
        with memoryview(b) as view, view.cast("B") as byte_view:
            data = self.read(len(byte_view))
            byte_view[: len(data)] = data
        return len(data)

    def _chunk(self):
        want = _READ_SIZE if self._left is None else min(_READ_SIZE, self._left)
        chunk = self._fp.read(want) if want else b""
        if self._left is not None:
            self._left -= len(chunk)
        return chunk

    def read(self, size=-1):
        if size < 0:
            return self.readall()
        if not size or self._eof:
            return b""
        d = self._decompressor
        data = b""
        while not data and not d.eof:
            if d.needs_input and not self._input_ended:
                chunk = self._chunk()
                if chunk:
                    self._fed = True
                    data = d.decompress(chunk, size)
                    continue
                self._input_ended = True
                if not self._fed:
                    break  # an empty file holds no data, as for bz2
            # The input has ended (the decoder then finishes or raises), or
            # the decoder holds output for a call without input.
            data = d.decompress(b"", size, self._input_ended)
        if not data:
            self._eof = True
            self._size = self._pos
            return b""
        self._pos += len(data)
        return data

    def readall(self):
        chunks = []
        while True:
            data = self.read(1 << 20)
            if not data:
                break
            chunks.append(data)
        return b"".join(chunks)

    def _rewind(self):
        self._fp.seek(0)
        self._start()
        self._pos = 0

    def _split_plan(self):
        """The library's plan of the file in ranges of one record each, or
        False when the file object is not seekable or holds no tavik file
        (reading then says what it holds); made once, the position kept."""
        if self._plan is None:
            self._plan = False
            if self._fp.seekable():
                here = self._fp.tell()
                try:
                    size = self._fp.seek(0, io.SEEK_END)
                    self._plan = _tavik.split_plan(self._fp, size, 1)
                except NotTavikError:
                    pass
                finally:
                    self._fp.seek(here)
        return self._plan

    def _known_size(self):
        """The decompressed size when the plan knows every range's size
        (no plain member), else -1."""
        plan = self._split_plan()
        if not plan:
            return -1
        last = plan[0][-1]
        if last.content_offset is None or last.content_size is None:
            return -1
        return last.content_offset + last.content_size

    def _jump(self, target):
        """Starts decoding at the range of the plan that holds decompressed
        byte target, or the last range before it whose position the plan
        knows; False, with nothing changed, when the file has no plan or
        reading on from the current position is as quick."""
        plan = self._split_plan()
        if not plan:
            return False
        ranges = plan[0]
        # Positions are known for a first run of the ranges (up to and
        # including the first that holds plain records).
        low, high = 0, len(ranges)
        while low < high:
            mid = (low + high) // 2
            at = ranges[mid].content_offset
            if at is not None and at <= target:
                low = mid + 1
            else:
                high = mid
        if low == 0:
            return False
        i = low - 1
        start = ranges[i].content_offset
        if start <= self._pos <= target:
            return False  # already in that range, or past its start: read on
        self._fp.seek(ranges[i].offset)
        self._start(_tavik.join_ranges(ranges[i:]))  # from there to where the plan ends
        self._pos = start
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_SET:
            pass
        elif whence == io.SEEK_CUR:
            offset = self._pos + offset
        elif whence == io.SEEK_END:
            if self._size < 0:
                known = self._known_size()
                if known >= 0:
                    self._size = known
                else:
                    while self.read(1 << 20):
                        pass
            offset = self._size + offset
        else:
            raise ValueError("Invalid value for whence: {}".format(whence))
        offset = max(offset, 0)
        if self._size >= 0 and offset > self._size:
            offset = self._size
        if offset != self._pos and self._jump(offset):
            offset -= self._pos
        elif offset < self._pos:
            self._rewind()
        else:
            offset -= self._pos
        while offset > 0:
            data = self.read(min(1 << 20, offset))
            if not data:
                break
            offset -= len(data)
        return self._pos

    def tell(self):
        return self._pos


class TavikFile(io.BufferedIOBase):
    """A file object that reads or writes tavik data, like bz2.BZ2File.

    TavikFile(filename, mode="r", *, block_factor=2, threads=1, check=True,
    doubling_sort=False)

    (compresslevel=, bz2's name, may stand for block_factor.)

    filename is a name (str, bytes or path-like) or a file object to read
    from or write to. mode is "r" or "rb" (read), "w", "wb", "x", "xb",
    "a" or "ab" (write; "a" appends another file, which reading then gives
    after the first). block_factor, check and doubling_sort matter when
    writing (see tavik.compress); threads both ways.

    Reading gives the restored bytes of every member of the file (tavik
    files one after another, tagged or not, as tavik.decompress gives them)
    and ignores bytes after the last whole member that begin no file; a
    cut or damaged member raises DamagedError. It supports read, read1,
    readinto, readline, iteration, peek, seek and tell. On a seekable file
    object seek starts at the record of a tagged member that holds the
    target, found through the library's split plan of the file, without
    decoding what lies before it; in and after a plain member, whose blocks'
    places only decoding tells, it is emulated as for bz2 (forward by
    decoding, backward by decoding again from the last place known).
    Writing: write, and close (or the end of a with block) finishes the
    file.
    """

    def __init__(self, filename, mode="r", *, block_factor=None, threads=1, check=True,
                 doubling_sort=False, compresslevel=None):
        self._fp = None
        self._closefp = False
        self._mode = _MODE_CLOSED
        block_factor = _block_factor(block_factor, compresslevel)
        if not 1 <= block_factor <= 10:
            raise ValueError("block_factor must be between 1 and 10")
        if not 0 <= threads <= 256:
            raise ValueError("threads must be between 0 and 256")
        if mode in ("", "r", "rb"):
            mode = "rb"
            mode_code = _MODE_READ
        elif mode in ("w", "wb"):
            mode = "wb"
            mode_code = _MODE_WRITE
        elif mode in ("x", "xb"):
            mode = "xb"
            mode_code = _MODE_WRITE
        elif mode in ("a", "ab"):
            mode = "ab"
            mode_code = _MODE_WRITE
        else:
            raise ValueError("Invalid mode: {!r}".format(mode))
        if mode_code == _MODE_WRITE:
            self._compressor = TavikCompressor(block_factor, threads=threads, check=check,
                                               doubling_sort=doubling_sort)
        if isinstance(filename, (str, bytes, os.PathLike)):
            self._fp = builtins.open(filename, mode)
            self._closefp = True
        elif hasattr(filename, "read") or hasattr(filename, "write"):
            self._fp = filename
        else:
            raise TypeError("filename must be a str, bytes, file or PathLike object")
        self._mode = mode_code
        self._pos = 0
        if mode_code == _MODE_READ:
            raw = _DecompressReader(self._fp, threads)
            self._buffer = io.BufferedReader(raw, _READ_SIZE)
        else:
            self._buffer = None

    @property
    def name(self):
        self._check_not_closed()
        return self._fp.name

    @property
    def mode(self):
        return "wb" if self._mode == _MODE_WRITE else "rb"

    @property
    def closed(self):
        return self._mode == _MODE_CLOSED

    def close(self):
        """Finish a file being written and close the file object when
        TavikFile opened it."""
        if self._mode == _MODE_CLOSED:
            return
        try:
            if self._mode == _MODE_READ:
                self._buffer.close()
            elif self._mode == _MODE_WRITE:
                self._fp.write(self._compressor.flush())
                self._compressor = None
        finally:
            try:
                if self._closefp:
                    self._fp.close()
            finally:
                self._fp = None
                self._closefp = False
                self._mode = _MODE_CLOSED
                self._buffer = None

    def fileno(self):
        self._check_not_closed()
        return self._fp.fileno()

    def seekable(self):
        return self.readable() and self._buffer.seekable()

    def readable(self):
        self._check_not_closed()
        return self._mode == _MODE_READ

    def writable(self):
        self._check_not_closed()
        return self._mode == _MODE_WRITE

    def _check_not_closed(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _check_can_read(self):
        if not self.readable():
            raise io.UnsupportedOperation("File not open for reading")

    def _check_can_write(self):
        if not self.writable():
            raise io.UnsupportedOperation("File not open for writing")

    def peek(self, n=0):
        """The buffered decompressed bytes without moving the position: at
        least one byte unless at the end of the file."""
        self._check_can_read()
        return self._buffer.peek(n)

    def read(self, size=-1):
        """Read up to size decompressed bytes (all up to the end when size
        is negative or None)."""
        self._check_can_read()
        return self._buffer.read(size)

    def read1(self, size=-1):
        """Read up to size decompressed bytes, decoding at most once."""
        self._check_can_read()
        if size < 0:
            size = io.DEFAULT_BUFFER_SIZE
        return self._buffer.read1(size)

    def readinto(self, b):
        self._check_can_read()
        return self._buffer.readinto(b)

    def readinto1(self, b):
        self._check_can_read()
        return self._buffer.readinto1(b)

    def readline(self, size=-1):
        """Read a line of decompressed bytes, its b'\\n' included."""
        if not isinstance(size, int):
            if not hasattr(size, "__index__"):
                raise TypeError("Integer argument expected")
            size = size.__index__()
        self._check_can_read()
        return self._buffer.readline(size)

    def readlines(self, size=-1):
        if not isinstance(size, int):
            if not hasattr(size, "__index__"):
                raise TypeError("Integer argument expected")
            size = size.__index__()
        self._check_can_read()
        return self._buffer.readlines(size)

    def __iter__(self):
        # The TavikFile itself, as io.IOBase and bz2.BZ2File give: the inner
        # reader's iterator would outlive a TavikFile nobody else holds
        # (for line in tavik.open(p)), which closes it when collected.
        self._check_can_read()
        return self

    def __next__(self):
        line = self.readline()
        if not line:
            raise StopIteration
        return line

    def write(self, data):
        """Compress data; returns its length. The compressed bytes reach the
        file object a block at a time, and the rest at close()."""
        self._check_can_write()
        if isinstance(data, (bytes, bytearray)):
            length = len(data)
        else:
            data = memoryview(data)
            length = data.nbytes
        compressed = self._compressor.compress(data)
        if compressed:
            self._fp.write(compressed)
        self._pos += length
        return length

    def writelines(self, seq):
        return io.BufferedIOBase.writelines(self, seq)

    def seek(self, offset, whence=io.SEEK_SET):
        """Move to a position of the decompressed bytes (reading only):
        straight to the record that holds it in a tagged member, else
        forward by decoding and backward by decoding again from the last
        place known."""
        if not self.seekable():
            raise io.UnsupportedOperation("Seeking is only supported on files open for reading")
        return self._buffer.seek(offset, whence)

    def tell(self):
        """The position in the decompressed bytes."""
        self._check_not_closed()
        if self._mode == _MODE_READ:
            return self._buffer.tell()
        return self._pos

    def flush(self):
        self._check_not_closed()
        if self._mode == _MODE_WRITE and hasattr(self._fp, "flush"):
            self._fp.flush()


def open(filename, mode="rb", block_factor=None, encoding=None, errors=None, newline=None, *,
         threads=1, check=True, doubling_sort=False, compresslevel=None):
    """Open a tavik file in binary or text mode, like bz2.open.

    open(filename, mode="rb", block_factor=2, encoding=None, errors=None,
    newline=None, *, threads=1, check=True, doubling_sort=False)

    block_factor has bz2's compresslevel place (and compresslevel= is taken
    for it). filename: a name (str, bytes, path-like) or a file object. mode: "r",
    "rb", "w", "wb", "x", "xb", "a", "ab" for binary mode, or "rt", "wt",
    "xt", "at" for text mode (the default is "rb"). Binary mode gives a
    TavikFile; text mode wraps it in io.TextIOWrapper with encoding, errors
    and newline, which binary mode refuses.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError("Invalid mode: %r" % (mode,))
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")
    file_mode = mode.replace("t", "")
    binary = TavikFile(filename, file_mode, block_factor=_block_factor(block_factor, compresslevel),
                       threads=threads, check=check, doubling_sort=doubling_sort)
    if "t" in mode:
        if hasattr(io, "text_encoding"):  # Python 3.10 and later
            encoding = io.text_encoding(encoding)
        return io.TextIOWrapper(binary, encoding, errors, newline)
    return binary


def _register_fsspec():
    """Registers the "tavik" compression, extension "tvk", with fsspec."""
    try:
        from fsspec.compression import register_compression
    except ImportError:
        return

    def tavik_file(infile, mode="rb", **kwargs):
        return TavikFile(infile, mode=mode, **kwargs)

    register_compression("tavik", tavik_file, "tvk", force=True)


_register_fsspec()
