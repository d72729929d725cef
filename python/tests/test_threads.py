"""The GIL is released while the library codes, and objects shared between
Python threads are safe."""
import collections
import threading
import time

import tavik


def ticks_during(work):
    """Runs work() on another thread while this one wakes every millisecond;
    returns the wake-ups that fell inside the call and the call's time. With
    the GIL held through the call there are none."""
    span = {}

    def worker():
        span["start"] = time.perf_counter()
        span["result"] = work()
        span["end"] = time.perf_counter()

    stamps = []
    t = threading.Thread(target=worker)
    t.start()
    while t.is_alive():
        time.sleep(0.001)
        stamps.append(time.perf_counter())
    t.join()
    inside = [s for s in stamps if span["start"] < s < span["end"]]
    return len(inside), span["end"] - span["start"], span["result"]


def test_the_gil_is_released(text):
    data = text * 4
    packed = tavik.compress(data, 1)
    d = tavik.TavikDecompressor()
    c = tavik.TavikCompressor(1)
    for name, work in [
        ("compress", lambda: tavik.compress(data, 1)),
        ("decompress", lambda: tavik.decompress(packed)),
        ("TavikCompressor", lambda: c.compress(data) + c.flush()),
        ("TavikDecompressor", lambda: d.decompress(packed, end=True)),
    ]:
        inside, seconds, result = ticks_during(work)
        assert seconds > 0.05, name  # long enough to tell
        # Held, the GIL would allow none; released, about one a millisecond.
        assert inside >= seconds * 1000 / 4, (name, inside, seconds)
        assert result in (packed, data), name


def test_threads_at_once(text):
    inputs = [text[i * 100000:(i + 1) * 100000 + 600000] for i in range(6)]
    results = [None] * len(inputs)

    def round_trip(i):
        packed = tavik.compress(inputs[i], 1, check=i % 2 == 1, threads=i % 3)
        with_objects = tavik.TavikDecompressor(threads=2).decompress(packed, end=True)
        results[i] = tavik.decompress(packed) == inputs[i] == with_objects

    threads = [threading.Thread(target=round_trip, args=(i,)) for i in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * len(inputs)


def test_one_object_shared_by_threads(text):
    # Every call runs whole under the object's own lock: threads that drain
    # one decompressor at once get every byte exactly once between them.
    data = text[: 3 * 524288 + 99]
    d = tavik.TavikDecompressor(threads=2)
    assert d.decompress(tavik.compress(data, 1), max_length=0) == b""
    got = []

    def drain():
        mine = []
        while True:
            try:
                mine.append(d.decompress(b"", max_length=777, end=True))
            except EOFError:
                break
        got.append(b"".join(mine))

    threads = [threading.Thread(target=drain) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert d.eof
    assert sum(len(g) for g in got) == len(data)
    assert collections.Counter(b"".join(got)) == collections.Counter(data)
