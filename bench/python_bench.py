#!/usr/bin/env python3
"""The Python package's two targets, measured.

    python3 bench/python_bench.py [--runs N] [--build-dir DIR] [--threads 1,4]
                                  [--workers 1,4] [--skip-decompress] [--skip-compress]
                                  [--skip-lines] [--skip-dask]

1. tavik.decompress beside the C library on a 64 MiB text file: the same
   tavik_decompress called through ctypes straight from libtavik.so (the
   library's own speed, into a room of the exact size) and through the
   package (tavik.decompress: a streaming decoder into a growing bytes
   object), at each --threads. Target: the package within 5 % of the library.
   Beside them TavikFile.read() of the same file from disk (the streaming
   reader, 128 KiB of compressed bytes at a time).
2. tavik.compress with check=True (tagged, the default) beside check=False
   on the same 64 MiB, alternating. Target: within 3 %.
3. Splitting the restored bytes of 8 partitions of the 256 MiB text into
   lines: tavik.dask's splitting, the split-and-concatenate it replaced, and
   io.TextIOWrapper(...).readlines(). Target: no slower than readlines.
4. tavik.dask on a LocalCluster (127.0.0.1) of 4 worker processes beside one
   worker, each with one thread, reading a 256 MiB tagged text file in 16
   partitions of 16 MiB restored bytes: the decoded bytes of every partition
   (read_bytes, lines kept whole), the lines counted (read_text(...).count())
   and, of a 256 MiB tagged CSV file, a column summed (read_csv). Target: 4
   workers at least 3.2x as fast as one; the peak memory of a worker (its
   largest resident size while a read runs, sampled, less its size before
   the read) under 4 times a partition's restored size.

Times are medians of --runs rounds (default 5 for 1, 3 for 2), in seconds,
with MB/s of decoded bytes (10^6 bytes). The inputs are generated lines of
words (the test suite's kind of text), made once in a temporary folder. The
extension is taken from DIR/python (default build/release), built there by
CMake first when missing. Needs Debian's python3-dask and python3-distributed
for part 2.
"""

import argparse
import ctypes
import io
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def ensure_build(build):
    package = os.path.join(build, "python", "tavik")
    if not os.path.isdir(package) or not any(n.startswith("_tavik") for n in os.listdir(package)):
        log("building the extension in %s" % build)
        subprocess.run(["cmake", "-S", REPO, "-B", build, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DTAVIK_PYTHON=ON",
                        "-DPython3_EXECUTABLE=" + sys.executable], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["ninja", "-C", build, "tavik_python", "tavik"], check=True,
                       stdout=subprocess.DEVNULL)
    sys.path.insert(0, os.path.join(build, "python"))


def words_text(size, seed):
    rng = random.Random(seed)
    vocab = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 9)))
             for _ in range(5000)]
    out = []
    total = 0
    n = 0
    while total < size:
        line = "%d %s\n" % (n, " ".join(rng.choices(vocab, k=rng.randint(0, 14))))
        out.append(line)
        total += len(line)
        n += 1
    return "".join(out).encode()[:size]


def big_text(size, seed):
    """size bytes: 16 MiB of lines, copied with each copy's first lines
    numbered apart (as the test suite makes its big file)."""
    piece = words_text(16 << 20, seed)
    copies = [piece] + [piece.replace(b"\n", b"\n%d " % i, 4000)
                        for i in range(1, size // len(piece) + 1)]
    return b"".join(copies)[:size]


class Params(ctypes.Structure):
    # tavik.h's tavik_params, as this version of the header has it.
    _fields_ = [("size", ctypes.c_size_t), ("block_factor", ctypes.c_int),
                ("doubling_sort", ctypes.c_int), ("threads", ctypes.c_int),
                ("check", ctypes.c_int), ("run_block_factor", ctypes.c_int),
                ("concatenated", ctypes.c_int)]


def library(build):
    lib = ctypes.CDLL(os.path.join(build, "libtavik.so"))
    lib.tavik_params_init.argtypes = [ctypes.POINTER(Params)]
    lib.tavik_decompress.argtypes = [ctypes.c_void_p, ctypes.c_size_t,
                                     ctypes.POINTER(ctypes.c_size_t), ctypes.c_char_p,
                                     ctypes.c_size_t, ctypes.POINTER(Params)]
    lib.tavik_decompress.restype = ctypes.c_int
    return lib


def median_time(fn, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), times


def bench_decompress(args, build, folder):
    import tavik

    size = 64 << 20
    data = words_text(size, seed=11)
    log("64 MiB text: compressing")
    packed = tavik.compress(data, threads=0)
    lib = library(build)
    room = ctypes.create_string_buffer(len(data))
    got = ctypes.c_size_t()
    print("\n## tavik.decompress beside the C library (64 MiB of text lines, %d -> %d bytes)\n"
          % (len(data), len(packed)))
    path = os.path.join(folder, "text.tvk")
    with open(path, "wb") as f:
        f.write(packed)
    print("| threads | C library (ctypes) s | MB/s | tavik.decompress s | MB/s | package / library "
          "| TavikFile.read() s | MB/s |")
    print("|---|---|---|---|---|---|---|---|")
    for threads in args.threads:
        params = Params()
        lib.tavik_params_init(ctypes.byref(params))
        params.threads = threads

        def c_call():
            status = lib.tavik_decompress(room, len(data), ctypes.byref(got), packed, len(packed),
                                          ctypes.byref(params))
            assert status == 0 and got.value == len(data), status

        def py_call():
            assert len(tavik.decompress(packed, threads=threads)) == len(data)

        def file_call():
            with tavik.open(path, threads=threads) as f:
                assert len(f.read()) == len(data)

        assert tavik.decompress(packed, threads=threads) == data
        c_call()
        assert room.raw == data
        # Alternate the three, so that the machine's load falls on all alike.
        c_times, py_times, file_times = [], [], []
        for _ in range(args.runs):
            c_times.append(median_time(c_call, 1)[0])
            py_times.append(median_time(py_call, 1)[0])
            file_times.append(median_time(file_call, 1)[0])
        c, py = statistics.median(c_times), statistics.median(py_times)
        fr = statistics.median(file_times)
        print("| %d | %.3f | %.0f | %.3f | %.0f | %.3f | %.3f | %.0f |" % (
            threads, c, len(data) / c / 1e6, py, len(data) / py / 1e6, py / c, fr,
            len(data) / fr / 1e6))
        log("threads %d: C %s, Python %s, TavikFile %s" % (
            threads, ["%.3f" % t for t in c_times], ["%.3f" % t for t in py_times],
            ["%.3f" % t for t in file_times]))


def bench_compress(args):
    import tavik

    data = words_text(64 << 20, seed=13)
    print("\n## tavik.compress, tagged (check=True, the default) beside plain (check=False), "
          "64 MiB of text lines\n")
    print("| threads | check=False s | check=True s | tagged / plain | bytes plain | bytes tagged |")
    print("|---|---|---|---|---|---|")
    for threads in args.threads:
        sizes = {c: len(tavik.compress(data, threads=threads, check=c)) for c in (False, True)}
        times = {False: [], True: []}
        for _ in range(args.runs):
            for check in (False, True):
                times[check].append(median_time(
                    lambda: tavik.compress(data, threads=threads, check=check), 1)[0])
        plain, tagged = statistics.median(times[False]), statistics.median(times[True])
        print("| %d | %.3f | %.3f | %.3f | %d | %d |" % (threads, plain, tagged, tagged / plain,
                                                      sizes[False], sizes[True]))
        log("threads %d: plain %s, tagged %s" % (threads, ["%.3f" % t for t in times[False]],
                                                  ["%.3f" % t for t in times[True]]))


def old_split(data, encoding="utf-8", errors="strict", linedelimiter="\n"):
    """The splitting tavik.dask had before: split, then a concatenation per line."""
    parts = data.decode(encoding, errors).split(linedelimiter)
    lines = [p + linedelimiter for p in parts[:-1]]
    if parts[-1]:
        lines.append(parts[-1])
    return lines


def bench_lines(args):
    import tavik.dask

    data = big_text(256 << 20, seed=12)
    step = len(data) // 8
    parts = []
    at = 0
    for i in range(8):  # 8 partitions cut at line ends
        end = len(data) if i == 7 else data.index(b"\n", at + step) + 1
        parts.append(data[at:end])
        at = end
    del data
    ways = {
        "tavik.dask": lambda p: tavik.dask._split_lines(p, "utf-8", "strict", "\n"),
        "split and concatenate (before)": old_split,
        "TextIOWrapper.readlines": lambda p: io.TextIOWrapper(
            io.BytesIO(p), "utf-8", newline="\n").readlines(),
    }
    expected = [len(old_split(p)) for p in parts]
    print("\n## Splitting 8 partitions of 256 MiB of text lines into lines\n")
    print("| way | s (median of %d) |" % args.runs)
    print("|---|---|")
    times = {name: [] for name in ways}
    for _ in range(args.runs):
        for name, way in ways.items():
            t = time.perf_counter()
            counts = [len(way(p)) for p in parts]
            times[name].append(time.perf_counter() - t)
            assert counts == expected, name
    for name in ways:
        print("| %s | %.2f |" % (name, statistics.median(times[name])))


def _resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def start_sampler():
    """Runs on a worker: a thread that keeps the largest resident size of
    the process, sampled every 2 ms, in sys._tavik_peak (getrusage's peak
    cannot serve: a worker started by fork and exec keeps its parent's)."""
    import threading

    if getattr(sys, "_tavik_peak", None) is None:
        sys._tavik_peak = [0]

        def sample():
            while True:
                sys._tavik_peak[0] = max(sys._tavik_peak[0], _resident())
                time.sleep(0.002)

        threading.Thread(target=sample, daemon=True).start()
    return True


def reset_peak():
    """Runs on a worker: the resident size now, from which the peak counts."""
    import gc
    gc.collect()
    sys._tavik_peak[0] = now = _resident()
    return now


def read_peak():
    return sys._tavik_peak[0]


def wait_idle(client):
    """Until the scheduler holds no task: a graph computed again right after
    would find the last one's results still there."""
    while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)):
        time.sleep(0.05)


def csv_text(size, seed):
    rng = random.Random(seed)
    names = ["alpha", "beta", "gamma", "delta", "epsilon"]
    out = ["id,name,value,count,note\n"]
    total = len(out[0])
    n = 0
    while total < size:
        line = "%d,%s,%d.%02d,%d,%s\n" % (n, rng.choice(names), rng.randrange(100000),
                                          rng.randrange(100), rng.randrange(1000),
                                          "x" * rng.randrange(20))
        out.append(line)
        total += len(line)
        n += 1
    text = "".join(out).encode()
    return text[: text.rindex(b"\n", 0, size) + 1]


PANDAS_MEMORY = r"""
import io, sys, time
sys.path.insert(0, %(here)r)
import python_bench as pb
import pandas as pd
import tavik
with tavik.open(%(path)r) as f:
    data = f.read(%(size)d)
data = data[: data.rindex(b"\n") + 1]
pb.start_sampler()
time.sleep(0.05)
before = pb.reset_peak()
frame = pd.read_csv(io.BytesIO(data))
time.sleep(0.01)
print((pb.read_peak() - before) / len(data))
"""


def pandas_memory(csv_path, size):
    """The peak memory of pandas.read_csv reading size bytes of the CSV
    file from bytes in memory, in a fresh process, as a multiple of them."""
    code = PANDAS_MEMORY % {"here": HERE, "path": csv_path, "size": size}
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    return float(out.stdout.split()[-1])


def bench_dask(args, folder):
    import dask
    import distributed
    import tavik
    import tavik.dask

    size = 256 << 20
    path = os.path.join(folder, "big.txt.tvk")
    log("256 MiB tagged text: generating and compressing")
    data = big_text(size, seed=12)
    with open(path, "wb") as f:
        f.write(tavik.compress(data, threads=0))
    del data
    csv_path = os.path.join(folder, "big.csv.tvk")
    log("256 MiB tagged CSV: generating and compressing")
    csv = csv_text(size, seed=14)
    csv_size = len(csv)
    with open(csv_path, "wb") as f:
        f.write(tavik.compress(csv, threads=0))
    del csv
    packed = os.path.getsize(path)
    blocksize = size // 16  # restored bytes: 16 partitions
    pandas_alone = pandas_memory(csv_path, blocksize)
    print("\n## tavik.dask on a LocalCluster (256 MiB tagged text, %d bytes; 256 MiB tagged CSV; "
          "blocksize %d restored bytes: 16 partitions)\n" % (packed, blocksize))
    print("| workers | read_bytes s | MB/s | read_text().count() s | MB/s | read_csv sum s "
          "| MB/s | worker peak memory / partition (bytes, text, csv) |")
    print("|---|---|---|---|---|---|---|---|")
    results = {}
    for workers in args.workers:
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      host="127.0.0.1", dashboard_address=None,
                                      worker_dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            client.run(lambda: (__import__("tavik.dask"), __import__("pandas")))
            client.run(start_sampler)

            def decoded_lengths():
                _, blocks = tavik.dask.read_bytes(path, delimiter=b"\n", blocksize=blocksize)
                lengths = [dask.delayed(len)(b) for b in blocks[0]]
                total = sum(dask.compute(*lengths))
                assert total == size, total

            def lines():
                n = tavik.dask.read_text(path, blocksize=blocksize).count().compute()
                assert n > 0

            def csv_sum():
                frame = tavik.dask.read_csv(csv_path, blocksize=blocksize)
                assert frame["count"].sum().compute() > 0

            decoded_lengths()  # warm: the file in the page cache, the workers started
            row = []
            for fn in (decoded_lengths, lines, csv_sum):
                times = []
                growth = 0
                for _ in range(args.dask_runs):
                    wait_idle(client)
                    before = client.run(reset_peak)
                    times.append(median_time(fn, 1)[0])
                    peaks = client.run(read_peak)
                    growth = max([growth] + [peaks[w] - before[w] for w in peaks])
                row.append((statistics.median(times), times, growth))
            results[workers] = tuple(r[0] for r in row)
            (b, b_all, b_mem), (t, t_all, t_mem), (c, c_all, c_mem) = row
            print("| %d | %.2f | %.0f | %.2f | %.0f | %.2f | %.0f | %.1f / %.1f / %.1f |" % (
                workers, b, size / b / 1e6, t, size / t / 1e6, c, csv_size / c / 1e6,
                b_mem / blocksize, t_mem / blocksize, c_mem / blocksize))
            log("workers %d: read_bytes %s, read_text %s, read_csv %s" % (
                workers, ["%.2f" % x for x in b_all], ["%.2f" % x for x in t_all],
                ["%.2f" % x for x in c_all]))
    print("\npandas.read_csv alone, of the first %d bytes of the CSV file as bytes in memory: "
          "peak memory %.1f times those bytes" % (blocksize, pandas_alone))
    if 1 in results and len(results) > 1:
        print()
        for workers, (b, t, c) in sorted(results.items()):
            if workers != 1:
                print("%d workers beside 1: read_bytes %.2fx, read_text %.2fx, read_csv %.2fx" % (
                    workers, results[1][0] / b, results[1][1] / t, results[1][2] / c))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--dask-runs", type=int, default=3)
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build", "release"))
    ap.add_argument("--threads", default="1,4")
    ap.add_argument("--workers", default="1,4")
    ap.add_argument("--skip-decompress", action="store_true")
    ap.add_argument("--skip-compress", action="store_true")
    ap.add_argument("--skip-lines", action="store_true")
    ap.add_argument("--skip-dask", action="store_true")
    args = ap.parse_args()
    args.threads = [int(x) for x in args.threads.split(",")]
    args.workers = [int(x) for x in args.workers.split(",")]
    build = os.path.abspath(args.build_dir)
    ensure_build(build)
    import tavik
    print("# The Python package (tavik %s, libtavik %s, %d CPUs)" % (
        tavik.__version__, tavik.library_version, os.cpu_count()))
    with tempfile.TemporaryDirectory() as folder:
        if not args.skip_decompress:
            bench_decompress(args, build, folder)
        if not args.skip_compress:
            bench_compress(args)
        if not args.skip_lines:
            bench_lines(args)
        if not args.skip_dask:
            bench_dask(args, folder)


if __name__ == "__main__":
    main()
