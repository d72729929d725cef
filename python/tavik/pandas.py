"""pandas' read_csv and to_csv for tavik files.

pandas knows only its own compressions: ``pd.read_csv("x.csv.tvk")`` reads
the compressed bytes as text, ``compression="tavik"`` is refused, and
``df.to_csv("o.csv.tvk")`` writes plain CSV under that name. What works is
giving pandas a file object that compresses or decompresses::

    with tavik.open("x.csv.tvk", "rb") as f:
        df = pd.read_csv(f)
    with tavik.open("o.csv.tvk", "wt", encoding="utf-8", newline="") as f:
        df.to_csv(f, index=False)

and these two helpers do just that, for names, path-like objects, fsspec
URLs (``s3://...``, with ``storage_options``) and open binary file objects.
Nothing of pandas is changed.
"""

import os

from . import TavikFile, open as _tavik_open

__all__ = ["read_csv", "to_csv"]


def _is_url(name):
    return isinstance(name, str) and "://" in name


def _check_kwargs(kwargs, refused):
    for name in refused:
        if kwargs.get(name) not in (None, False):
            raise ValueError("tavik.pandas does not take %s=%r: the file is tavik's%s"
                             % (name, kwargs[name], "" if name == "compression" else
                                "; open it with tavik.open and give pandas the file object"))
        kwargs.pop(name, None)


def read_csv(filepath_or_buffer, *, threads=1, storage_options=None, **kwargs):
    """pandas.read_csv of a tavik file: a name, a path-like object, an
    fsspec URL (with storage_options) or a binary file object holding the
    compressed bytes. Every member of the file is read, as tavik.open reads
    it; a cut or damaged file raises. Other keyword arguments go to
    pandas.read_csv, but for compression (the file is tavik's) and iterator
    and chunksize (the file would close under the reader: open it with
    tavik.open and give pandas the file object)."""
    import pandas as pd

    _check_kwargs(kwargs, ("compression", "iterator", "chunksize"))
    if _is_url(filepath_or_buffer):
        import fsspec

        with fsspec.open(filepath_or_buffer, "rb", **(storage_options or {})) as raw, \
                TavikFile(raw, threads=threads) as f:
            return pd.read_csv(f, **kwargs)
    if storage_options:
        raise ValueError("storage_options are for URLs")
    with TavikFile(filepath_or_buffer, threads=threads) as f:
        return pd.read_csv(f, **kwargs)


def to_csv(frame, path_or_buf, *, block_factor=None, threads=1, check=True, encoding="utf-8",
           storage_options=None, **kwargs):
    """frame.to_csv into a tavik file (tagged unless check=False): a name, a
    path-like object, an fsspec URL (with storage_options) or a binary file
    object, which stays open. Other keyword arguments go to
    DataFrame.to_csv, but for compression (the file is tavik's) and mode
    (written anew; tavik.open(p, "at") appends a member)."""
    _check_kwargs(kwargs, ("compression",))
    if kwargs.pop("mode", "w") not in ("w", "wt", "wb"):
        raise ValueError("tavik.pandas.to_csv writes a file anew; append with tavik.open(p, 'at')")
    options = dict(block_factor=block_factor, threads=threads, check=check)
    if _is_url(path_or_buf):
        import fsspec

        with fsspec.open(path_or_buf, "wb", **(storage_options or {})) as raw, \
                _tavik_open(raw, "wt", encoding=encoding, newline="", **options) as f:
            frame.to_csv(f, **kwargs)
        return
    if storage_options:
        raise ValueError("storage_options are for URLs")
    if not isinstance(path_or_buf, (str, bytes, os.PathLike)) and not hasattr(path_or_buf, "write"):
        raise TypeError("path_or_buf must be a name, a path-like object or a binary file object")
    with _tavik_open(path_or_buf, "wt", encoding=encoding, newline="", **options) as f:
        frame.to_csv(f, **kwargs)
