#!/usr/bin/env python3
"""Benchmark tavik beside its peers, on one core.

    python3 bench/run.py [--quick] [--runs N] [--setup] [files...]

Builds tavik (Release) when needed, builds the inputs when missing
(bench/make_inputs.sh), then for every input runs tavik and every peer found
on the PATH, several rounds, the tools alternating within each round, timing
compression and decompression separately and checking every round trip.
Prints markdown tables on standard output (and keeps a copy in
bench/results/): the comparison, the targets, peak memory by block size, and
tavik's time per stage from its -v report. Standard library only.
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
BLOCK_UNIT = 512 * 1024  # tavik's block_size is block_factor x 512 KiB


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- tools ---

class Tool:
    """One compressor at one setting. comp/decomp build (argv, stdin, stdout)."""

    def __init__(self, name, comp, decomp, runs=None, block_factor=None):
        self.name = name
        self.comp = comp
        self.decomp = decomp
        self.runs = runs  # None: as many rounds as --runs
        self.block_factor = block_factor  # tavik only

    @property
    def is_tavik(self):
        return self.block_factor is not None


def stream_tool(name, exe, cflags, dflags, runs=None):
    """A peer that reads a file argument and writes to standard output."""
    return Tool(name,
                lambda src, dst: ([exe] + cflags + ["-c", src], None, dst),
                lambda src, dst: ([exe] + dflags + ["-c", src], None, dst), runs=runs)


def tavik_tool(exe, factor, runs=None):
    name = "tavik" if factor == 2 else f"tavik -b{factor}"
    return Tool(name,
                lambda src, dst: ([exe, "-e", f"-b{factor}", src, dst], None, None),
                lambda src, dst: ([exe, "-d", src, dst], None, None),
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


def run_measured(argv, stdin_path, stdout_path, cpu, timeout):
    """Runs one process through bench/measure pinned to `cpu` (set on this
    process while it forks and put back at once, so the child is pinned from
    its first instruction). Returns (wall seconds, peak RSS KiB, exit code or
    "timeout", stderr text)."""
    fin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    fout = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    ferr = tempfile.TemporaryFile()
    fd, result = tempfile.mkstemp(prefix="measure-")
    os.close(fd)
    saved = os.sched_getaffinity(0) if cpu is not None else None
    try:
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})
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


def measure_once(tool, path, tmp, cell, cpu, timeout):
    comp = os.path.join(tmp, "packed")
    dec = os.path.join(tmp, "restored")
    try:
        argv, fin, fout = tool.comp(path, comp)
        secs, rss, code, err = run_measured(argv, fin, fout or None, cpu, timeout)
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
        secs, rss, code, err = run_measured(argv, fin, fout or None, cpu, timeout)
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


def stage_run(exe, path, factor, tmp, cpu, timeout):
    """One -v compression and decompression; returns (enc, dec) reports."""
    comp = os.path.join(tmp, "stage.tvk")
    dec = os.path.join(tmp, "stage.out")
    log_path = os.path.join(tmp, "stage.log")
    reports = []
    try:
        for argv in ([exe, "-e", "-v", f"-b{factor}", path, comp], [exe, "-d", "-v", comp, dec]):
            _, _, code, err = run_measured(argv, None, log_path, cpu, timeout)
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
                            "-DCMAKE_BUILD_TYPE=Release", "-DTAVIK_TESTS=OFF"],
                           check=True, stdout=subprocess.DEVNULL)
    r = subprocess.run(["ninja", "-C", build, "tavik"], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"building tavik failed:\n{r.stdout[-3000:]}{r.stderr[-2000:]}")
    return os.path.join(build, "tavik")


def ensure_inputs():
    log("building the missing inputs (bench/make_inputs.sh)")
    subprocess.run(["bash", os.path.join(HERE, "make_inputs.sh")], check=True, stdout=sys.stderr)


def default_inputs(quick):
    def have(n):
        return os.path.exists(os.path.join(DATA, n))
    fixed = CORPORA + ["shared-libs"] + SHAPES
    if not all(have(n) for n in fixed) or not (have("linux-text") or have("usr-text")):
        ensure_inputs()
    text = "linux-text" if have("linux-text") else "usr-text"
    names = [n for n in CORPORA + [text, "shared-libs"] + SHAPES if have(n)]
    if not quick:
        return [os.path.join(DATA, n) for n in names]
    # --quick: corpus-all whole, every other input cut to its first 4 MiB.
    qdir = os.path.join(DATA, "quick")
    os.makedirs(qdir, exist_ok=True)
    paths = []
    for n in names:
        if n in CORPORA:
            if n == "corpus-all":
                paths.append(os.path.join(DATA, n))
            continue
        cut = os.path.join(qdir, f"{n}-4MiB")
        src = os.path.join(DATA, n)
        if not os.path.exists(cut) or os.path.getmtime(cut) < os.path.getmtime(src):
            with open(src, "rb") as fi, open(cut, "wb") as fo:
                fo.write(fi.read(QUICK_CUT))
        paths.append(cut)
    return paths


# ------------------------------------------------------------- printing ---

def mbps(size, secs):
    return size / 1e6 / secs if secs else None


def fmt(x, digits=1):
    return "—" if x is None else f"{x:.{digits}f}"


def mib(kib_list):
    return max(kib_list) / 1024 if kib_list else None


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


# ----------------------------------------------------------------- main ---

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("files", nargs="*", help="inputs (default: every input of bench/data)")
    ap.add_argument("--quick", action="store_true",
                    help="corpus-all plus the first 4 MiB of every other input, 2 rounds")
    ap.add_argument("--runs", type=int, help="rounds per input (default 3, --quick 2)")
    ap.add_argument("--setup", action="store_true",
                    help="first install missing peers from Debian packages (bench/setup.sh)")
    ap.add_argument("--cpu", type=int, default=0, help="core to pin every run to (default 0)")
    ap.add_argument("--no-pin", action="store_true", help="do not pin to one core")
    ap.add_argument("--tools", help="comma-separated tool names to keep, e.g. tavik,bzip2")
    ap.add_argument("--block-runs", type=int, default=1,
                    help="rounds for the tavik -b1 and -b10 rows (default 1)")
    ap.add_argument("--slow-runs", type=int, default=2,
                    help="rounds for xz -6 and zstd -19 (default 2)")
    ap.add_argument("--timeout", type=float, default=600, help="seconds allowed per process")
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build", "release"))
    ap.add_argument("--tavik", help="use this tavik executable instead of building one")
    ap.add_argument("--no-save", action="store_true", help="do not keep a copy in bench/results/")
    args = ap.parse_args()

    if args.setup:
        subprocess.run(["bash", os.path.join(HERE, "setup.sh")], check=True, stdout=sys.stderr)
    runs = args.runs or (2 if args.quick else 3)
    cpu = None
    if not args.no_pin and hasattr(os, "sched_setaffinity"):
        if args.cpu in os.sched_getaffinity(0):
            cpu = args.cpu
        else:
            log(f"core {args.cpu} is not available; not pinning")

    exe = ensure_tavik(args)
    ensure_measure()
    inputs = [os.path.abspath(f) for f in args.files] if args.files else default_inputs(args.quick)
    for f in inputs:
        if not os.path.isfile(f):
            sys.exit(f"no such input: {f}")

    tools = [tavik_tool(exe, 2)]
    versions = {"tavik": git_state()}
    for name, prog, cflags, dflags in PEERS:
        path = shutil.which(prog)
        if path:
            tools.append(stream_tool(name, path, cflags, dflags,
                                     runs=args.slow_runs if name in SLOW else None))
            versions[prog] = tool_version(path)
    absent = sorted({p for _, p, _, _ in PEERS if not shutil.which(p)})
    tools.append(tavik_tool(exe, 1, runs=args.block_runs))
    tools.append(tavik_tool(exe, 10, runs=args.block_runs))
    if args.tools:
        keep = {t.strip() for t in args.tools.split(",")}
        tools = [t for t in tools if t.name in keep or t.name.split()[0] in keep]

    tmp = tempfile.mkdtemp(prefix="tavik-bench-",
                           dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
    started = time.time()
    cells, stages, sizes = {}, {}, {}
    try:
        for path in inputs:
            name = os.path.basename(path)
            sizes[name] = os.path.getsize(path)
            log(f"{name} ({sizes[name]} bytes)")
            for t in tools:
                cells[(name, t.name)] = Cell()
            for r in range(runs):
                k = r % len(tools)
                for t in tools[k:] + tools[:k]:  # a different tool first each round
                    cell = cells[(name, t.name)]
                    if cell.error or (t.runs is not None and r >= t.runs):
                        continue
                    measure_once(t, path, tmp, cell, cpu, args.timeout)
                    if cell.error:
                        log(f"  {t.name}: {cell.error}")
                log(f"  round {r + 1}/{runs} done ({time.time() - started:.0f} s so far)")
            if any(t.name == "tavik" for t in tools):
                stages[name] = stage_run(exe, path, 2, tmp, cpu, args.timeout)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    elapsed = time.time() - started

    out = []
    out.append(f"# tavik benchmark, {datetime.datetime.now():%Y-%m-%d %H:%M}")
    out.append("")
    out.append(f"- command: `python3 bench/run.py {' '.join(sys.argv[1:])}`".replace("  ", " "))
    out.append(f"- machine: {cpu_model()}, {os.cpu_count()} cores; "
               + (f"every process pinned to core {cpu}" if cpu is not None else "not pinned"))
    out.append(f"- tavik {versions['tavik']}; "
               + "; ".join(f"{k} {v}" for k, v in versions.items() if k != "tavik"))
    if absent:
        out.append(f"- not installed, so not measured: {', '.join(absent)} "
                   "(`python3 bench/run.py --setup` installs them)")
    out.append(f"- {runs} rounds per input, tools alternating; times are the best of the rounds "
               f"(wall clock from fork to exit; peak memory is ru_maxrss); xz -6 and zstd -19: "
               f"{min(args.slow_runs, runs)} rounds; tavik -b1 and -b10: {min(args.block_runs, runs)} "
               f"round(s); every round trip checked; total {elapsed / 60:.1f} min")
    out.append("")

    header = ["input", "size", "tool", "compressed", "bits/byte", "comp MB/s", "decomp MB/s",
              "peak MiB comp", "peak MiB decomp", "comp ×bzip2", "decomp ×bzip2"]
    rows = []
    failures = []
    for path in inputs:
        name = os.path.basename(path)
        size = sizes[name]
        ref = cells.get((name, "bzip2 -9"))
        ref_c = mbps(size, ref.best(ref.ctimes)) if ref else None
        ref_d = mbps(size, ref.best(ref.dtimes)) if ref else None
        for t in tools:
            c = cells[(name, t.name)]
            if c.error:
                failures.append((name, t.name, c.error))
                rows.append([name, size, t.name, f"FAILED: {c.error}"] + [""] * 7)
                continue
            cs = mbps(size, c.best(c.ctimes))
            ds = mbps(size, c.best(c.dtimes))
            rc = rd = ""
            if t.is_tavik and ref_c and cs:
                rc = f"{cs / ref_c:.2f}"
            if t.is_tavik and ref_d and ds:
                rd = f"{ds / ref_d:.2f}"
            rows.append([name, size, t.name, c.csize,
                         f"{c.csize * 8 / size:.3f}" if size else "—",
                         fmt(cs), fmt(ds), fmt(mib(c.crss)), fmt(mib(c.drss)), rc, rd])
    out.append("## Compression beside the peers")
    out.append("")
    out.append("MB/s are 10^6 bytes of the original per second, in both directions. "
               "×bzip2: tavik's throughput divided by bzip2's on the same input in the same run.")
    out.append("")
    out.append(table(header, rows, ["l", "r", "l", "r", "r", "r", "r", "r", "r", "r", "r"]))
    out.append("")

    # Targets: ratios on the corpora and the large real inputs; adversarial
    # shapes per byte against the large text.
    real_names = [os.path.basename(p) for p in inputs
                  if os.path.basename(p).split("-4MiB")[0] in CORPORA + REAL]
    text_name = next((os.path.basename(p) for p in inputs
                      if os.path.basename(p).split("-4MiB")[0] in ("linux-text", "usr-text")), None)
    shape_names = [os.path.basename(p) for p in inputs
                   if os.path.basename(p).split("-4MiB")[0] in SHAPES]
    trows = []

    def ratio(name, key):
        c, b = cells.get((name, "tavik")), cells.get((name, "bzip2 -9"))
        if not c or not b or c.error or b.error:
            return None
        tc, tb = c.best(getattr(c, key)), b.best(getattr(b, key))
        return tb / tc if tc and tb else None

    for key, label in (("ctimes", "compression"), ("dtimes", "decompression")):
        vals = [(n, ratio(n, key)) for n in real_names]
        vals = [(n, v) for n, v in vals if v is not None]
        if vals:
            worst = min(vals, key=lambda x: x[1])
            trows.append([f"{label} throughput ≥ 1.5 × bzip2 (corpora, large inputs)",
                          f"lowest {worst[1]:.2f} ({worst[0]})",
                          "met" if worst[1] >= 1.5 else "not met"])
    tcell = cells.get((text_name, "tavik")) if text_name else None
    if tcell and not tcell.error and shape_names:
        for key, label in (("ctimes", "compression"), ("dtimes", "decompression")):
            text_spb = tcell.best(getattr(tcell, key)) / sizes[text_name]
            worst = None
            for n in shape_names:
                c = cells.get((n, "tavik"))
                if not c or c.error or not getattr(c, key):
                    continue
                slow = c.best(getattr(c, key)) / sizes[n] / text_spb
                if worst is None or slow > worst[1]:
                    worst = (n, slow)
            if worst:
                trows.append([f"no shape slower per byte than 3 × {text_name} ({label})",
                              f"slowest {worst[1]:.2f} × ({worst[0]})",
                              "met" if worst[1] <= 3 else "not met"])
    if trows:
        out.append("## Targets")
        out.append("")
        out.append(table(["target", "measured", ""], trows))
        out.append("")

    # Peak memory by block size: on the large text and the largest over the
    # inputs that fill at least one block, beside the buffer layout's
    # 7 x block_size (compressing) and 6 x block_size (decompressing).
    mrows = []

    def peak(name, tool_name, key):
        c = cells.get((name, tool_name))
        return mib(getattr(c, key)) if c and not c.error else None

    for t in sorted((t for t in tools if t.is_tavik or t.name == "bzip2 -9"),
                    key=lambda t: t.block_factor or 99):
        bs = t.block_factor * BLOCK_UNIT if t.is_tavik else 900 * 1000
        full = [os.path.basename(p) for p in inputs if os.path.getsize(p) >= bs]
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
        out.append("## Peak memory by block size")
        out.append("")
        out.append("ru_maxrss in MiB" + (f", on {text_name}" if text_name else "")
                   + " and the largest over the inputs that fill at least one block. Layout: 7 × block_size compressing, 6 × block_size "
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

    # Time per stage (tavik -b2 -v, one run per direction, summed over blocks).
    stage_tables = {"comp": [], "decomp": []}
    for path in inputs:
        name = os.path.basename(path)
        if name not in stages:
            continue
        rep = stages[name]
        size = sizes[name]
        for i, (direction, names) in enumerate((("comp", ENC_STAGES), ("decomp", DEC_STAGES))):
            if rep is None:
                stage_tables[direction].append([name, "FAILED"] + [""] * (len(names) + 2))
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
            stage_tables[direction].append(row)
    if stage_tables["comp"]:
        out.append("## tavik's time per stage (-b2)")
        out.append("")
        out.append("From one `tavik -v` run in each direction: each stage's time summed over the "
                   "blocks, as share of tavik's total time · MB/s of the original bytes. Other: "
                   "reading, writing and setting up. tavik's clock counts milliseconds per "
                   "stage and block, so the stages of small inputs are coarse.")
        out.append("")
        out.append(table(["input", "comp s", "sort", "move-to-front", "run-length",
                          "range coder", "other", "notes"], stage_tables["comp"],
                         ["l", "r", "r", "r", "r", "r", "r", "l"]))
        out.append("")
        out.append(table(["input", "decomp s", "range decoder", "run-length", "move-to-front",
                          "inverse transform", "other", "notes"], stage_tables["decomp"],
                         ["l", "r", "r", "r", "r", "r", "r", "l"]))
        out.append("")

    report = "\n".join(out)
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
