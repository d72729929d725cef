#!/usr/bin/env python3
"""Benchmark tavik beside its peers, on one core and on many.

    python3 bench/run.py [--quick] [--single | --many] [--runs N] [--setup] [files...]

Builds tavik (Release) when needed, builds the inputs when missing
(bench/make_inputs.sh), then for every input runs tavik and every peer found
on the PATH, several rounds, the tools alternating within each round, timing
compression and decompression separately and checking every round trip.
Prints markdown tables on standard output (and keeps a copy in
bench/results/).

The single-core part (--single): every process pinned to one core, tavik at
-t1; the comparison with ratios to bzip2 and lbzip2 -n1, its targets, peak
memory by block size, and tavik's time per stage from its -v report.

The many-core part (--many): tavik at its default and at -tK, lbzip2, pbzip2,
bzip3, xz and zstd with K threads, each pinned to cores 0..K-1, for K = 1, 2,
4, 8 and all cores; tavik's ratio to lbzip2 at the same K; the bound that
range decoding on one core sets for decompression; and its targets.
Standard library only.
"""

import argparse
import datetime
import filecmp
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
DATA = os.path.join(HERE, "data")
RESULTS = os.path.join(HERE, "results")

CORPORA = ["corpus-canterbury", "corpus-calgary", "corpus-large", "corpus-all"]
REAL = ["linux-text", "usr-text", "shared-libs"]
SHAPES = ["adv-equal", "adv-period2", "adv-period1000", "adv-near-repeats", "adv-random"]
QUICK_CUT = 4 << 20  # --quick: every input but corpus-all cut to its first 4 MiB
MANY_QUICK_CUT = 8 << 20  # --quick, many cores: 8 blocks of the default size
BLOCK_UNIT = 512 * 1024  # tavik's block_size is block_factor x 512 KiB


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- tools ---

class Tool:
    """One compressor at one setting. comp/decomp build (argv, stdin, stdout)."""

    def __init__(self, name, comp, decomp, runs=None, block_factor=None, family=None):
        self.name = name
        self.comp = comp
        self.decomp = decomp
        self.runs = runs  # None: as many rounds as --runs
        self.block_factor = block_factor  # tavik only
        self.family = family or name.split()[0]  # "lbzip2" for "lbzip2 -9 -n4"

    @property
    def is_tavik(self):
        return self.block_factor is not None


def stream_tool(name, exe, cflags, dflags, runs=None):
    """A peer that reads a file argument and writes to standard output."""
    return Tool(name,
                lambda src, dst: ([exe] + cflags + ["-c", src], None, dst),
                lambda src, dst: ([exe] + dflags + ["-c", src], None, dst), runs=runs)


def tavik_tool(exe, factor, threads=None, runs=None, name=None, check=False):
    """tavik -e -b<factor> [-c] [-t<threads>]; threads None: its default (as
    many workers as the CPUs it may run on); check: tagged files (-c)."""
    t = [] if threads is None else [f"-t{threads}"]
    c = ["-c"] if check else []
    if name is None:
        name = ("tavik" + ("" if factor == 2 else f" -b{factor}") + "".join(" " + f for f in c + t))
    return Tool(name,
                lambda src, dst: ([exe, "-e", f"-b{factor}"] + c + t + [src, dst], None, None),
                lambda src, dst: ([exe, "-d"] + t + [src, dst], None, None),
                runs=runs, block_factor=factor)


# xz -6 and zstd -19 compress about ten times slower than the others and
# would take most of a full run; they get --slow-runs rounds (default 2).
SLOW = {"xz -6", "zstd -19"}

PEERS = [
    # name, executable, compression flags, decompression flags
    ("bzip2 -9", "bzip2", ["-9"], ["-d"]),
    ("xz -6", "xz", ["-6", "-T1"], ["-d", "-T1"]),
    ("zstd -3", "zstd", ["-3", "-q", "--single-thread"], ["-d", "-q"]),
    ("zstd -19", "zstd", ["-19", "-q", "--single-thread"], ["-d", "-q"]),
    ("gzip -9", "gzip", ["-9", "-n"], ["-d"]),
    ("lbzip2 -9 -n1", "lbzip2", ["-9", "-n1"], ["-d", "-n1"]),
    ("pbzip2 -9 -p1", "pbzip2", ["-9", "-p1"], ["-d", "-p1"]),
]

# The many-core peers: name, executable, compression and decompression flags
# for K threads. zstd decompresses on one thread whatever -T says.
MANY_PEERS = [
    ("lbzip2 -9 -n{k}", "lbzip2", lambda k: ["-9", f"-n{k}"], lambda k: ["-d", f"-n{k}"]),
    ("pbzip2 -9 -p{k}", "pbzip2", lambda k: ["-9", f"-p{k}"], lambda k: ["-d", f"-p{k}"]),
    ("bzip3 -j{k}", "bzip3", lambda k: ["-e", f"-j{k}"], lambda k: ["-d", f"-j{k}"]),
    ("xz -6 -T{k}", "xz", lambda k: ["-6", f"-T{k}"], lambda k: ["-d", f"-T{k}"]),
    ("zstd -19 -T{k}", "zstd", lambda k: ["-19", "-q", f"-T{k}"], lambda k: ["-d", "-q"]),
]
MANY_SLOW = {"xz", "zstd"}


def tool_version(exe):
    for flag in ("--version", "-V"):
        try:
            out = subprocess.run([exe, flag], stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            continue
        text = (out.stdout + out.stderr).decode("latin-1")
        m = re.search(r"\d+\.\d+(?:\.\d+)?", text)
        if m:
            return m.group(0)
    return "?"


# ------------------------------------------------------------ measuring ---

MEASURE_SRC = os.path.join(HERE, "measure.cpp")
MEASURE = os.path.join(REPO, "build", "bench-tools", "measure")


def ensure_measure():
    """Builds bench/measure.cpp, the small program that runs each timed
    process (see its header for why the peak memory needs it)."""
    if os.path.exists(MEASURE) and os.path.getmtime(MEASURE) >= os.path.getmtime(MEASURE_SRC):
        return
    os.makedirs(os.path.dirname(MEASURE), exist_ok=True)
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++") or "c++"
    base = [cxx, "-O2", "-std=c++20", "-o", MEASURE, MEASURE_SRC]
    if subprocess.run(base + ["-static"], capture_output=True).returncode != 0:
        subprocess.run(base, check=True)


def run_measured(argv, stdin_path, stdout_path, cpus, timeout):
    """Runs one process through bench/measure pinned to the set of cores
    `cpus` (None: not pinned). The affinity is set on this process while it
    forks and put back at once, so the child runs on those cores from its
    first instruction, as under `taskset -c`, and a tool that sizes its
    thread pool from its affinity mask sees len(cpus) CPUs. Returns (wall
    seconds, peak RSS KiB, exit code or "timeout", stderr text)."""
    fin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    fout = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    ferr = tempfile.TemporaryFile()
    fd, result = tempfile.mkstemp(prefix="measure-")
    os.close(fd)
    saved = os.sched_getaffinity(0) if cpus is not None else None
    try:
        if cpus is not None:
            os.sched_setaffinity(0, set(cpus))
        try:
            proc = subprocess.Popen([MEASURE, result, str(int(timeout))] + argv,
                                    stdin=fin, stdout=fout, stderr=ferr)
        finally:
            if saved is not None:
                os.sched_setaffinity(0, saved)
        proc.wait()
        with open(result) as fh:
            fields = fh.read().split()
        if proc.returncode != 0 or len(fields) != 3:
            return 0.0, 0, f"measure failed ({proc.returncode})", ""
        code = int(fields[0]) if fields[0].isdigit() else fields[0]
        ferr.seek(0)
        err = ferr.read().decode("latin-1", "replace")
        return int(fields[1]) / 1e9, int(fields[2]), code, err
    finally:
        for f in (fin, fout):
            if f is not subprocess.DEVNULL:
                f.close()
        ferr.close()
        os.remove(result)


class Cell:
    """Measurements of one tool on one input."""

    def __init__(self):
        self.ctimes, self.dtimes = [], []
        self.crss, self.drss = [], []
        self.csize = None
        self.error = None

    def best(self, times):
        return min(times) if times else None


def measure_once(tool, path, tmp, cell, cpus, timeout):
    comp = os.path.join(tmp, "packed")
    dec = os.path.join(tmp, "restored")
    try:
        argv, fin, fout = tool.comp(path, comp)
        secs, rss, code, err = run_measured(argv, fin, fout or None, cpus, timeout)
        if code != 0:
            cell.error = f"compress: exit {code} {err.strip()[:80]}"
            return
        size = os.path.getsize(comp)
        if cell.csize is not None and size != cell.csize:
            cell.error = f"compressed size differs between runs ({cell.csize}, {size})"
            return
        cell.csize = size
        cell.ctimes.append(secs)
        cell.crss.append(rss)
        argv, fin, fout = tool.decomp(comp, dec)
        secs, rss, code, err = run_measured(argv, fin, fout or None, cpus, timeout)
        if code != 0:
            cell.error = f"decompress: exit {code} {err.strip()[:80]}"
            return
        if not filecmp.cmp(path, dec, shallow=False):
            cell.error = "ROUND TRIP MISMATCH"
            return
        cell.dtimes.append(secs)
        cell.drss.append(rss)
    finally:
        for f in (comp, dec):
            if os.path.exists(f):
                os.remove(f)


# --------------------------------------------------- tavik's -v report ---

STAGE_TOKEN = re.compile(
    rb"Sorting \(|Move To Front encoding|size over, skipped Run Length encoding"
    rb"|Run Length encoding|RangeCoder encoding|RangeCoder decoding"
    rb"|Skipped Run Length decoding|Run Length decoding|Move To Front decoding"
    rb"|BlockSort decoding|too repetitive|Input data <="
    rb"| done (\d+(?:\.\d+)?) sec|Total Time (\d+(?:\.\d+)?) sec")

STAGE_OF_LABEL = {
    b"Sorting (": "sort",
    b"Move To Front encoding": "mtf",
    b"Run Length encoding": "rle",
    b"RangeCoder encoding": "rc",
    b"RangeCoder decoding": "rc",
    b"Run Length decoding": "rle",
    b"Move To Front decoding": "mtf",
    b"BlockSort decoding": "inverse",
}
ENC_STAGES = ["sort", "mtf", "rle", "rc"]
DEC_STAGES = ["rc", "rle", "mtf", "inverse"]


def parse_progress(text):
    """Sums tavik's -v stage times over the blocks. Returns a dict with the
    seconds per stage, 'total', 'blocks', 'fallbacks' and 'rle_skipped'."""
    out = {"total": None, "blocks": 0, "fallbacks": 0, "fallback_block": None, "rle_skipped": 0}
    current = None
    for m in STAGE_TOKEN.finditer(text):
        tok = m.group(0)
        if m.group(1) is not None:
            if current is not None:
                out[current] = out.get(current, 0.0) + float(m.group(1))
                current = None
        elif m.group(2) is not None:
            out["total"] = float(m.group(2))
        elif tok == b"Input data <=":
            out["blocks"] += 1
        elif tok == b"too repetitive":
            out["fallbacks"] += 1
            out["fallback_block"] = out["blocks"]
        elif tok in (b"size over, skipped Run Length encoding", b"Skipped Run Length decoding"):
            out["rle_skipped"] += 1
        else:
            current = STAGE_OF_LABEL[tok]
    return out


def stage_run(exe, path, factor, tmp, cpus, timeout, ecpus="same"):
    """One -v compression and decompression with -t1; returns (enc, dec)
    reports. ecpus: the cores for the compression if not `cpus` (its output
    is the same for every thread count)."""
    comp = os.path.join(tmp, "stage.tvk")
    dec = os.path.join(tmp, "stage.out")
    log_path = os.path.join(tmp, "stage.log")
    reports = []
    try:
        runs = (([exe, "-e", "-v", "-t1", f"-b{factor}", path, comp], cpus),
                ([exe, "-d", "-v", "-t1", comp, dec], cpus))
        if ecpus != "same":
            runs = (([exe, "-e", "-v", f"-b{factor}", path, comp], ecpus), runs[1])
        for argv, on in runs:
            _, _, code, err = run_measured(argv, None, log_path, on, timeout)
            if code != 0:
                return None
            with open(log_path, "rb") as fh:
                reports.append(parse_progress(fh.read()))
        if not filecmp.cmp(path, dec, shallow=False):
            return None
        return reports
    finally:
        for f in (comp, dec, log_path):
            if os.path.exists(f):
                os.remove(f)


# ------------------------------------------------------------- building ---

def ensure_tavik(args):
    if args.tavik:
        return os.path.abspath(args.tavik)
    build = os.path.abspath(args.build_dir)
    if not os.path.exists(os.path.join(build, "build.ninja")):
        log(f"configuring {build} (Release)")
        r = subprocess.run(["cmake", "-S", REPO, "-B", build, "-G", "Ninja",
                            "-DCMAKE_BUILD_TYPE=Release"], capture_output=True)
        if r.returncode != 0:
            # The test suite's dependencies may be missing; tavik needs none.
            build = os.path.join(REPO, "build", "bench")
            log(f"that failed; configuring {build} without the tests")
            subprocess.run(["cmake", "-S", REPO, "-B", build, "-G", "Ninja",
                            "-DCMAKE_BUILD_TYPE=Release", "-DTAVIK_BUILD_TESTS=OFF"],
                           check=True, stdout=subprocess.DEVNULL)
    r = subprocess.run(["ninja", "-C", build, "tavik"], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"building tavik failed:\n{r.stdout[-3000:]}{r.stderr[-2000:]}")
    return os.path.join(build, "tavik")


def ensure_inputs():
    log("building the missing inputs (bench/make_inputs.sh)")
    subprocess.run(["bash", os.path.join(HERE, "make_inputs.sh")], check=True, stdout=sys.stderr)


def have_input(n):
    return os.path.exists(os.path.join(DATA, n))


def cut_input(n, nbytes):
    """bench/data/quick/<n>-<N>MiB: the first nbytes of input n."""
    qdir = os.path.join(DATA, "quick")
    os.makedirs(qdir, exist_ok=True)
    cut = os.path.join(qdir, f"{n}-{nbytes >> 20}MiB")
    src = os.path.join(DATA, n)
    if not os.path.exists(cut) or os.path.getmtime(cut) < os.path.getmtime(src):
        with open(src, "rb") as fi, open(cut, "wb") as fo:
            fo.write(fi.read(nbytes))
    return cut


def base_name(name):
    """The input a quick cut was taken from: linux-text-4MiB -> linux-text."""
    return re.sub(r"-\d+MiB$", "", name)


def default_inputs(quick):
    fixed = CORPORA + ["shared-libs"] + SHAPES
    if not all(have_input(n) for n in fixed) or not (have_input("linux-text")
                                                    or have_input("usr-text")):
        ensure_inputs()
    text = "linux-text" if have_input("linux-text") else "usr-text"
    names = [n for n in CORPORA + [text, "shared-libs"] + SHAPES if have_input(n)]
    if not quick:
        return [os.path.join(DATA, n) for n in names]
    # --quick: corpus-all whole, every other input cut to its first 4 MiB.
    return [os.path.join(DATA, n) if n == "corpus-all" else cut_input(n, QUICK_CUT)
            for n in names if n not in CORPORA or n == "corpus-all"]


def many_inputs(quick):
    """The many-core table's inputs: the large text, the shared libraries and
    corpus-all; --quick: the first 8 MiB of the first two."""
    default_inputs(False)  # builds what is missing
    text = "linux-text" if have_input("linux-text") else "usr-text"
    names = [n for n in (text, "shared-libs") if have_input(n)]
    if quick:
        return [cut_input(n, MANY_QUICK_CUT) for n in names]
    return [os.path.join(DATA, n) for n in names + ["corpus-all"] if have_input(n)]


# ------------------------------------------------------------- printing ---

def mbps(size, secs):
    return size / 1e6 / secs if secs else None


def fmt(x, digits=1):
    return "—" if x is None else f"{x:.{digits}f}"


def mib(kib_list):
    return max(kib_list) / 1024 if kib_list else None


def measured_cells(cell, size):
    """A tool's bits per byte, MB/s both ways and peak MiB both ways."""
    return [f"{cell.csize * 8 / size:.3f}" if size and cell.csize else "—",
            fmt(mbps(size, cell.best(cell.ctimes))), fmt(mbps(size, cell.best(cell.dtimes))),
            fmt(mib(cell.crss)), fmt(mib(cell.drss))]


def table(header, rows, align=None):
    align = align or ["l"] * len(header)
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---:" if a == "r" else "---" for a in align) + "|"]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(lines)


def git_state():
    try:
        rev = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        return rev + (" (with uncommitted changes)" if dirty else "")
    except OSError:
        return "?"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "?"


# ------------------------------------------------------------- one core ---

# Peak memory (ru_maxrss MiB, compressing, decompressing) that issue 7
# measured, by block factor; the single-core targets compare with it.
ISSUE7_PEAK = {1: (9.4, 6.1), 2: (15.0, 9.2), 10: (59.2, 34.0)}
LBZIP2_1 = "lbzip2 -9 -n1"


def rotate(items, k):
    k %= len(items)
    return items[k:] + items[:k]


def best_ratio(cells, a, b, key):
    """Throughput of cell a over cell b (b's best time over a's), or None."""
    ca, cb = cells.get(a), cells.get(b)
    if not ca or not cb or ca.error or cb.error:
        return None
    ta, tb = ca.best(getattr(ca, key)), cb.best(getattr(cb, key))
    return tb / ta if ta and tb else None


def span(vals, low=True):
    """'lowest 1.23 (input)' or 'highest ...' over [(input, value)]."""
    n, v = (min if low else max)(vals, key=lambda x: x[1])
    return f"{'lowest' if low else 'highest'} {v:.2f} ({n}), over {len(vals)} inputs"


def single_core(args, exe, inputs, cpu, runs, tmp, timeout):
    """Runs the single-core part; returns (report lines, failures)."""
    cpus = None if cpu is None else {cpu}
    block_runs = args.block_runs or runs
    tools = [tavik_tool(exe, 2, threads=1, name="tavik")]
    for name, prog, cflags, dflags in PEERS:
        path = shutil.which(prog)
        if path:
            tools.append(stream_tool(name, path, cflags, dflags,
                                     runs=args.slow_runs if name in SLOW else None))
    tools.append(tavik_tool(exe, 1, threads=1, runs=block_runs, name="tavik -b1"))
    tools.append(tavik_tool(exe, 10, threads=1, runs=block_runs, name="tavik -b10"))
    if args.tools:
        keep = {t.strip() for t in args.tools.split(",")}
        tools = [t for t in tools if t.name in keep or t.family in keep]

    started = time.time()
    cells, stages, sizes = {}, {}, {}
    log("single core")
    for path in inputs:
        name = os.path.basename(path)
        sizes[name] = os.path.getsize(path)
        log(f"{name} ({sizes[name]} bytes)")
        for t in tools:
            cells[(name, t.name)] = Cell()
        for r in range(runs):
            for t in rotate(tools, r):  # a different tool first each round
                cell = cells[(name, t.name)]
                if cell.error or (t.runs is not None and r >= t.runs):
                    continue
                measure_once(t, path, tmp, cell, cpus, timeout)
                if cell.error:
                    log(f"  {t.name}: {cell.error}")
            log(f"  round {r + 1}/{runs} done ({time.time() - started:.0f} s so far)")
        if any(t.name == "tavik" for t in tools):
            stages[name] = stage_run(exe, path, 2, tmp, cpus, timeout)
    elapsed = time.time() - started

    out = ["## One core", ""]
    out.append(f"Every process pinned to "
               + (f"core {cpu}" if cpu is not None else "no core (not pinned)")
               + "; every tavik row at `-t1` (the whole pipeline on the calling thread). "
               f"{runs} rounds per input, tools alternating; times are the best of the rounds "
               f"(wall clock from fork to exit; peak memory is ru_maxrss); xz -6 and zstd -19: "
               f"{min(args.slow_runs, runs)} round(s); tavik -b1 and -b10: "
               f"{min(block_runs, runs)} round(s); every round trip checked; "
               f"{elapsed / 60:.1f} min.")
    out.append("")

    header = ["input", "size", "tool", "compressed", "bits/byte", "comp MB/s", "decomp MB/s",
              "peak MiB comp", "peak MiB decomp", "comp ×bzip2", "comp ×lbzip2",
              "decomp ×bzip2", "decomp ×lbzip2"]
    rows, failures = [], []
    for path in inputs:
        name = os.path.basename(path)
        size = sizes[name]
        for t in tools:
            c = cells[(name, t.name)]
            if c.error:
                failures.append((name, t.name, c.error))
                rows.append([name, size, t.name, f"FAILED: {c.error}"] + [""] * 9)
                continue
            ratios = []
            for key in ("ctimes", "dtimes"):
                for ref in ("bzip2 -9", LBZIP2_1):
                    v = best_ratio(cells, (name, t.name), (name, ref), key) if t.is_tavik else None
                    ratios.append(fmt(v, 2) if v is not None else "")
            rows.append([name, size, t.name, c.csize] + measured_cells(c, size) + ratios)
    out.append("### Compression beside the peers")
    out.append("")
    out.append("MB/s are 10^6 bytes of the original per second, in both directions. "
               "×bzip2, ×lbzip2: tavik's throughput divided by that of bzip2 -9 (bzip2 -d) "
               "and of lbzip2 -9 -n1 (lbzip2 -d -n1) on the same input in the same run; "
               "above 1 is faster.")
    out.append("")
    out.append(table(header, rows, ["l", "r", "l"] + ["r"] * 10))
    out.append("")

    names = [os.path.basename(p) for p in inputs]
    target_names = [n for n in names if base_name(n) in CORPORA + REAL]
    text_name = next((n for n in names if base_name(n) in ("linux-text", "usr-text")), None)
    shape_names = [n for n in names if base_name(n) in SHAPES]
    trows = []

    def target(label, vals, goal, low=True):
        vals = [(n, v) for n, v in vals if v is not None]
        if not vals:
            trows.append([label, "not measured", "—"])
            return
        ok = all((v >= goal) if low else (v <= goal) for _, v in vals)
        trows.append([label, span(vals, low), "met" if ok else "not met"])

    for key, label, bz_goal in (("ctimes", "compression", 1.5), ("dtimes", "decompression", 1.3)):
        for ref, ref_label, goal in (("bzip2 -9", "bzip2 -9" if key == "ctimes" else "bzip2 -d",
                                      bz_goal),
                                     (LBZIP2_1, "lbzip2 -9 -n1" if key == "ctimes"
                                      else "lbzip2 -d -n1", 1.0)):
            target(f"{label} throughput ≥ {goal:g} × {ref_label} (corpora, large inputs, -b2)",
                   [(n, best_ratio(cells, (n, "tavik"), (n, ref), key)) for n in target_names],
                   goal)
    # -b10 against -b2, per byte, on the inputs that fill a -b10 block.
    big = [n for n in target_names if sizes[n] >= 10 * BLOCK_UNIT]
    for key, label in (("ctimes", "compression"), ("dtimes", "decompression")):
        target(f"-b10 per byte ≤ 1.5 × -b2 ({label}; inputs of ≥ 5 MiB)",
               [(n, best_ratio(cells, (n, "tavik"), (n, "tavik -b10"), key)) for n in big],
               1.5, low=False)
    tcell = cells.get((text_name, "tavik")) if text_name else None
    if tcell and not tcell.error and shape_names:
        for key, label in (("ctimes", "compression"), ("dtimes", "decompression")):
            text_spb = tcell.best(getattr(tcell, key)) / sizes[text_name]
            vals = []
            for n in shape_names:
                c = cells.get((n, "tavik"))
                if c and not c.error and getattr(c, key):
                    vals.append((n, c.best(getattr(c, key)) / sizes[n] / text_spb))
            target(f"no shape slower per byte than 3 × {text_name} ({label})", vals, 3, low=False)

    def peak(name, tool_name, key):
        c = cells.get((name, tool_name))
        return mib(getattr(c, key)) if c and not c.error else None

    # Peak memory against issue 7's figures: the largest over the inputs that
    # fill at least one block, as in the memory table below.
    parts, ok, seen = [], True, False
    for factor, tname in ((1, "tavik -b1"), (2, "tavik"), (10, "tavik -b10")):
        got = []
        full = [n for n in names if sizes[n] >= factor * BLOCK_UNIT]
        for key, ref in zip(("crss", "drss"), ISSUE7_PEAK[factor]):
            vals = [v for v in (peak(n, tname, key) for n in full) if v is not None]
            if not vals:
                got.append("—")
                continue
            seen = True
            got.append(f"{max(vals):.1f}")
            ok = ok and round(max(vals), 1) <= ref
        parts.append(f"-b{factor} {'/'.join(got)} (was {ISSUE7_PEAK[factor][0]}/"
                     f"{ISSUE7_PEAK[factor][1]})")
    trows.append(["peak memory ≤ issue 7's (MiB comp/decomp, largest over the inputs that fill a block)",
                  "; ".join(parts), ("met" if ok else "not met") if seen else "—"])
    out.append("### Targets, one core")
    out.append("")
    out.append(table(["target", "measured", ""], trows))
    out.append("")

    # Peak memory by block size: on the large text and the largest over the
    # inputs that fill at least one block, beside the buffer layout's
    # 7 x block_size (compressing) and 6 x block_size (decompressing).
    mrows = []
    for t in sorted((t for t in tools if t.is_tavik or t.name == "bzip2 -9"),
                    key=lambda t: t.block_factor or 99):
        bs = t.block_factor * BLOCK_UNIT if t.is_tavik else 900 * 1000
        full = [n for n in names if sizes[n] >= bs]
        row = [t.name, f"{bs >> 10} KiB" if t.is_tavik else "900 kB"]
        for key, layout in (("crss", 7), ("drss", 6)):
            if text_name:
                row.append(fmt(peak(text_name, t.name, key)))
            vals = [(peak(n, t.name, key), n) for n in full]
            vals = [v for v in vals if v[0] is not None]
            row.append(f"{max(vals)[0]:.1f} ({max(vals)[1]})" if vals else "—")
            row.append(fmt(layout * bs / 2**20) if t.is_tavik else "")
        mrows.append(row)
    if mrows:
        out.append("### Peak memory by block size")
        out.append("")
        out.append("ru_maxrss in MiB" + (f", on {text_name}" if text_name else "")
                   + " and the largest over the inputs that fill at least one block. Layout: 7 × "
                   "block_size compressing, 6 × block_size "
                   "decompressing (with 32-bit `rot_ptr` offsets), plus the payload room when "
                   "decompressing (the largest payload read). After a fallback to the doubling "
                   "sort, `ls_index` takes the place of `rot_ptr` and `ls_group` adds 4 × "
                   "block_size: 11 × block_size. The rest is the program itself (about 3 MiB).")
        out.append("")
        head = ["tool", "block"]
        for d in ("comp", "decomp"):
            head += ([f"{d} (text)"] if text_name else []) + [f"{d} (largest)", f"{d} layout"]
        out.append(table(head, mrows, ["l"] + ["r"] * (len(head) - 1)))
        out.append("")

    out += stage_tables(inputs, stages, sizes)
    return out, failures


def stage_tables(inputs, stages, sizes):
    """tavik's time per stage (-b2 -v -t1, one run per direction, summed
    over the blocks)."""
    out = []
    tables = {"comp": [], "decomp": []}
    for path in inputs:
        name = os.path.basename(path)
        if name not in stages:
            continue
        rep = stages[name]
        size = sizes[name]
        for i, (direction, names) in enumerate((("comp", ENC_STAGES), ("decomp", DEC_STAGES))):
            if rep is None:
                tables[direction].append([name, "FAILED"] + [""] * (len(names) + 2))
                continue
            st = rep[i]
            total = st["total"] or sum(st.get(s, 0.0) for s in names)
            row = [name, fmt(total, 3)]
            for s in names:
                secs = st.get(s, 0.0)
                share = f"{100 * secs / total:.0f}%" if total else "—"
                row.append(f"{share} · {fmt(mbps(size, secs), 0) if secs else '—'}")
            other = total - sum(st.get(s, 0.0) for s in names)
            row.append(f"{100 * other / total:.0f}%" if total else "—")
            notes = []
            if st["fallbacks"]:
                notes.append(f"doubling sort from block {st['fallback_block']} of {st['blocks']}")
            if st["rle_skipped"]:
                notes.append(f"run-length dropped in {st['rle_skipped']}/{st['blocks']} blocks")
            row.append("; ".join(notes))
            tables[direction].append(row)
    if tables["comp"]:
        out.append("### tavik's time per stage (-b2 -t1)")
        out.append("")
        out.append("From one `tavik -v -t1` run in each direction: each stage's time summed over "
                   "the blocks, as share of tavik's total time · MB/s of the original bytes. "
                   "Other: reading, writing and setting up. tavik's clock counts milliseconds "
                   "per stage and block, so the stages of small inputs are coarse.")
        out.append("")
        out.append(table(["input", "comp s", "sort", "move-to-front", "run-length",
                          "range coder", "other", "notes"], tables["comp"],
                         ["l", "r", "r", "r", "r", "r", "r", "l"]))
        out.append("")
        out.append(table(["input", "decomp s", "range decoder", "run-length", "move-to-front",
                          "inverse transform", "other", "notes"], tables["decomp"],
                         ["l", "r", "r", "r", "r", "r", "r", "l"]))
        out.append("")
    return out


# ----------------------------------------------------------- many cores ---

def core_counts(args, avail):
    n = len(avail)
    if args.cores:
        ks = [n if c.strip() == "all" else int(c) for c in args.cores.split(",")]
    elif args.quick:
        ks = [1, min(8, n), n]
    else:
        ks = [1, 2, 4, 8, n]
    return sorted({k for k in ks if 1 <= k <= n})


def many_core(args, exe, inputs, runs, tmp, timeout):
    """Runs the many-core part; returns (report lines, failures)."""
    avail = sorted(os.sched_getaffinity(0))
    ks = core_counts(args, avail)
    k8 = 8 if 8 in ks else ks[-1]  # the targets' core count
    entries = []  # (K, tool)
    for k in ks:
        entries.append((k, tavik_tool(exe, 2, name="tavik")))
        entries.append((k, tavik_tool(exe, 2, threads=k)))
        entries.append((k, tavik_tool(exe, 2, threads=k, check=True)))
        for pattern, prog, cflags, dflags in MANY_PEERS:
            path = shutil.which(prog)
            if path:
                entries.append((k, stream_tool(pattern.format(k=k), path, cflags(k), dflags(k),
                                               runs=args.slow_runs if prog in MANY_SLOW else None)))
        if k == 1 and shutil.which("bzip2"):
            entries.append((1, stream_tool("bzip2 -9", shutil.which("bzip2"), ["-9"], ["-d"])))
    if args.tools:
        keep = {t.strip() for t in args.tools.split(",")} | {"tavik"}
        entries = [(k, t) for k, t in entries if t.family in keep]
    items = entries + [(None, None)]  # None: the -v -t1 run that measures the bound

    started = time.time()
    cells, sizes, bound = {}, {}, {}
    log(f"many cores: K = {', '.join(map(str, ks))}")
    for path in inputs:
        name = os.path.basename(path)
        sizes[name] = os.path.getsize(path)
        log(f"{name} ({sizes[name]} bytes)")
        for k, t in entries:
            cells[(name, k, t.name)] = Cell()
        bound[name] = []
        for r in range(runs):
            # Each round starts at another place of the list.
            for k, t in rotate(items, r * len(items) // runs):
                if t is None:
                    rep = stage_run(exe, path, 2, tmp, {avail[0]}, timeout, ecpus=set(avail))
                    if rep is not None and "rc" in rep[1]:
                        bound[name].append(rep[1]["rc"])
                    continue
                cell = cells[(name, k, t.name)]
                if cell.error or (t.runs is not None and r >= t.runs):
                    continue
                measure_once(t, path, tmp, cell, set(avail[:k]), timeout)
                if cell.error:
                    log(f"  {t.name} on {k} cores: {cell.error}")
            log(f"  round {r + 1}/{runs} done ({time.time() - started:.0f} s so far)")
    elapsed = time.time() - started

    out = ["## Many cores", ""]
    first = (f"cores {avail[0]}..{avail[0]}+K-1" if avail == list(range(avail[0], avail[0] + len(avail)))
             else "the first K of the cores this run may use")
    out.append(f"K = {', '.join(map(str, ks))} of the {len(avail)} cores this run may use; "
               f"every process of a K row pinned to {first} (as `taskset -c` would). "
               f"tavik: its default (no -t: as many workers as the cores it may run on) and -tK. "
               f"{runs} rounds per input, all rows of all K alternating (each round starts at "
               f"another row); xz and zstd: {min(args.slow_runs, runs)} round(s); times are the "
               f"best of the rounds; every round trip checked; {elapsed / 60:.1f} min.")
    out.append("")
    header = ["input", "K", "tool", "bits/byte", "comp MB/s", "decomp MB/s", "peak MiB comp",
              "peak MiB decomp", "comp ×lbzip2", "decomp ×lbzip2"]
    rows, failures = [], []
    for path in inputs:
        name = os.path.basename(path)
        size = sizes[name]
        for k, t in entries:
            c = cells[(name, k, t.name)]
            if c.error:
                failures.append((name, f"{t.name} (K={k})", c.error))
                rows.append([name, k, t.name, f"FAILED: {c.error}"] + [""] * 6)
                continue
            lb = next((u.name for kk, u in entries if kk == k and u.family == "lbzip2"), None)
            ratios = []
            for key in ("ctimes", "dtimes"):
                v = (best_ratio(cells, (name, k, t.name), (name, k, lb), key)
                     if t.is_tavik and lb else None)
                ratios.append(fmt(v, 2) if v is not None else "")
            rows.append([name, k, t.name] + measured_cells(c, size) + ratios)
    out.append("### Throughput on K cores")
    out.append("")
    out.append("MB/s are 10^6 bytes of the original per second, in both directions. "
               "×lbzip2: tavik's throughput divided by lbzip2's with the same K, same input, "
               "same run. bzip2 -9 (one thread) is measured at K = 1 for the bound table.")
    out.append("")
    out.append(table(header, rows, ["l", "r", "l"] + ["r"] * 7))
    out.append("")

    # Decompression against the bound the format sets: range decoding stays in
    # file order, so one core's range decoding time is a floor for any K.
    def dspeed(name, k, tname):
        c = cells.get((name, k, tname))
        return mbps(sizes[name], c.best(c.dtimes)) if c and not c.error and c.dtimes else None

    kmax = ks[-1]
    brows, bvals = [], {}
    for path in inputs:
        name = os.path.basename(path)
        secs = min(bound[name]) if bound[name] else None
        b = mbps(sizes[name], secs) if secs else None
        bz = dspeed(name, 1, "bzip2 -9")
        row = [name, fmt(b), fmt(bz), fmt(dspeed(name, 1, "tavik -t1"))]
        for k in dict.fromkeys([k8, kmax]):
            d = dspeed(name, k, f"tavik -t{k}")
            row += [fmt(d), fmt(d / b, 2) if d and b else "—", fmt(d / bz, 2) if d and bz else "—"]
            bvals[(name, k)] = (d, b, bz)
        brows.append(row)
    head = ["input", "range decoding alone, 1 core", "bzip2 -d", "tavik -d -t1"]
    for k in dict.fromkeys([k8, kmax]):
        head += [f"tavik -d -t{k}", f"-t{k} ÷ bound", f"-t{k} ×bzip2 -d"]
    out.append("### Decompression against the bound of range decoding")
    out.append("")
    out.append("Range decoding runs in file order (block k+1's needs the histories that "
               "decoding block k yields), so its time on one core bounds decompression on any "
               "number of cores. Bound: the input's bytes over the sum of the `RangeCoder "
               "decoding ... done X sec` times of one `tavik -d -v -t1` run pinned to one core "
               f"(best of the rounds), in MB/s. bzip2 -d: one thread, K = 1.")
    out.append("")
    out.append(table(head, brows, ["l"] + ["r"] * (len(head) - 1)))
    out.append("")

    # Targets on the large text and the shared libraries.
    names = [os.path.basename(p) for p in inputs]
    goal_names = [n for n in names if base_name(n) in REAL]
    text_names = [n for n in goal_names if base_name(n) in ("linux-text", "usr-text")]
    on = f"{k8} cores" + ("" if k8 == 8 else f" (all of them: fewer than 8)" if k8 == len(avail)
                          else " (8 not measured)")
    trows = []

    def target(label, vals, goal):
        vals = [(n, v) for n, v in vals if v is not None]
        if not vals:
            trows.append([label, "not measured", "—"])
            return
        trows.append([label, "; ".join(f"{n} {v:.2f}" for n, v in vals),
                      "met" if all(v >= goal for _, v in vals) else "not met"])

    lb8 = next((u.name for kk, u in entries if kk == k8 and u.family == "lbzip2"), None)
    target(f"compression on {on} ≥ 6 × tavik -t1",
           [(n, best_ratio(cells, (n, k8, f"tavik -t{k8}"), (n, 1, "tavik -t1"), "ctimes"))
            for n in goal_names], 6)
    target(f"compression on {on} ≥ 1 × {lb8 or 'lbzip2'}",
           [(n, best_ratio(cells, (n, k8, f"tavik -t{k8}"), (n, k8, lb8), "ctimes")
             if lb8 else None) for n in goal_names], 1)
    target(f"decompression on {on} ≥ 0.9 × the bound (range decoding alone, 1 core)",
           [(n, bvals[(n, k8)][0] / bvals[(n, k8)][1]
             if bvals[(n, k8)][0] and bvals[(n, k8)][1] else None) for n in goal_names], 0.9)
    target(f"tagged decompression on {on} ≥ 6 × tavik -c, -d -t1",
           [(n, best_ratio(cells, (n, k8, f"tavik -c -t{k8}"), (n, 1, "tavik -c -t1"), "dtimes"))
            for n in goal_names], 6)
    target(f"tagged decompression on {on} ≥ 1.5 × {lb8 or 'lbzip2'} -d",
           [(n, best_ratio(cells, (n, k8, f"tavik -c -t{k8}"), (n, k8, lb8), "dtimes")
             if lb8 else None) for n in goal_names], 1.5)
    target(f"decompression on {on} ≥ 1.8 × bzip2 -d (text)",
           [(n, bvals[(n, k8)][0] / bvals[(n, k8)][2]
             if bvals[(n, k8)][0] and bvals[(n, k8)][2] else None) for n in text_names], 1.8)
    out.append("### Targets, many cores")
    out.append("")
    out.append(f"tavik -t{k8} on {k8} cores, on the large text and the shared libraries; "
               "the measured column gives the ratio per input.")
    out.append("")
    out.append(table(["target", "measured", ""], trows))
    out.append("")
    return out, failures


# ----------------------------------------------------------------- main ---

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("files", nargs="*", help="inputs (default: every input of bench/data for "
                    "one core; the large text, the shared libraries and corpus-all for many)")
    ap.add_argument("--quick", action="store_true",
                    help="one core: corpus-all plus the first 4 MiB of every other input; many "
                    "cores: the first 8 MiB of the text and the libraries, K = 1, 8, all; "
                    "2 rounds, 1 for xz and zstd")
    ap.add_argument("--single", action="store_true", help="only the single-core part")
    ap.add_argument("--many", action="store_true", help="only the many-core part")
    ap.add_argument("--cores", help="many cores: the K to measure, e.g. 1,4,all "
                    "(default 1,2,4,8,all)")
    ap.add_argument("--runs", type=int, help="rounds per input (default 3, --quick 2)")
    ap.add_argument("--setup", action="store_true",
                    help="first install missing peers from Debian packages (bench/setup.sh)")
    ap.add_argument("--cpu", type=int, default=0,
                    help="one core: the core to pin every run to (default 0)")
    ap.add_argument("--no-pin", action="store_true", help="one core: do not pin")
    ap.add_argument("--tools", help="comma-separated tool names to keep, e.g. tavik,bzip2")
    ap.add_argument("--block-runs", type=int,
                    help="rounds for the tavik -b1 and -b10 rows (default: --runs)")
    ap.add_argument("--slow-runs", type=int,
                    help="rounds for xz -6 and zstd -19 (default 2, --quick 1)")
    ap.add_argument("--timeout", type=float, default=600, help="seconds allowed per process")
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build", "release"))
    ap.add_argument("--tavik", help="use this tavik executable instead of building one")
    ap.add_argument("--no-save", action="store_true", help="do not keep a copy in bench/results/")
    args = ap.parse_args()

    if args.setup:
        subprocess.run(["bash", os.path.join(HERE, "setup.sh")], check=True, stdout=sys.stderr)
    do_single = args.single or not args.many
    do_many = args.many or not args.single
    runs = args.runs or (2 if args.quick else 3)
    if args.slow_runs is None:
        args.slow_runs = 1 if args.quick else 2
    cpu = None
    if not args.no_pin and hasattr(os, "sched_setaffinity"):
        if args.cpu in os.sched_getaffinity(0):
            cpu = args.cpu
        else:
            log(f"core {args.cpu} is not available; not pinning")

    exe = ensure_tavik(args)
    ensure_measure()
    given = [os.path.abspath(f) for f in args.files]
    for f in given:
        if not os.path.isfile(f):
            sys.exit(f"no such input: {f}")

    versions = {"tavik": git_state()}
    progs = sorted({p for _, p, _, _ in PEERS} | {p for _, p, _, _ in MANY_PEERS})
    for prog in progs:
        path = shutil.which(prog)
        if path:
            versions[prog] = tool_version(path)
    absent = [p for p in progs if not shutil.which(p)]

    tmp = tempfile.mkdtemp(prefix="tavik-bench-",
                           dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
    started = time.time()
    body, failures = [], []
    try:
        if do_single:
            lines, fails = single_core(args, exe, given or default_inputs(args.quick), cpu, runs,
                                       tmp, args.timeout)
            body += lines
            failures += fails
        if do_many:
            lines, fails = many_core(args, exe, given or many_inputs(args.quick), runs, tmp,
                                     args.timeout)
            body += lines
            failures += fails
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    elapsed = time.time() - started

    out = []
    out.append(f"# tavik benchmark, {datetime.datetime.now():%Y-%m-%d %H:%M}")
    out.append("")
    out.append(f"- command: `python3 bench/run.py {' '.join(sys.argv[1:])}`".replace("  ", " "))
    out.append(f"- machine: {cpu_model()}, {os.cpu_count()} cores, "
               f"{len(os.sched_getaffinity(0))} of them available to this run")
    out.append(f"- tavik {versions['tavik']}; "
               + "; ".join(f"{k} {v}" for k, v in versions.items() if k != "tavik"))
    if absent:
        out.append(f"- not installed, so not measured: {', '.join(absent)} "
                   "(`python3 bench/run.py --setup` installs them)")
    out.append(f"- total {elapsed / 60:.1f} min")
    out.append("")
    report = "\n".join(out + body)
    print(report)
    if not args.no_save:
        os.makedirs(RESULTS, exist_ok=True)
        dest = os.path.join(RESULTS, f"run-{datetime.datetime.now():%Y%m%d-%H%M%S}"
                            f"{'-quick' if args.quick else ''}.md")
        with open(dest, "w") as fh:
            fh.write(report + "\n")
        log(f"report kept in {os.path.relpath(dest, REPO)}")
    if any(name.startswith("tavik") for _, name, _ in failures):
        sys.exit(1)


if __name__ == "__main__":
    main()
