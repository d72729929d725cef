"""Shared inputs of the Python package's tests.

TAVIK_EXE names the tavik executable whose bytes the package must equal
(scripts/test.sh sets it to the build's); without it the newest build/*/tavik
of the repository is used. TAVIK_CORPUS names the test corpus (default:
../shared/corpus beside the repository); without one, generated text stands
in for it.
"""
import glob
import os
import random
import subprocess

import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def find_exe():
    exe = os.environ.get("TAVIK_EXE")
    if exe:
        return exe
    built = [p for p in glob.glob(os.path.join(REPO, "build", "*", "tavik")) if os.access(p, os.X_OK)]
    return max(built, key=os.path.getmtime) if built else None


@pytest.fixture(scope="session")
def exe():
    path = find_exe()
    if not path:
        pytest.skip("no tavik executable (set TAVIK_EXE)")
    return path


def run_exe(exe, args, src, dst):
    subprocess.run([exe, *args, str(src), str(dst)], check=True, stdout=subprocess.DEVNULL)
    with open(dst, "rb") as f:
        return f.read()


def words_text(size, seed=1):
    """size bytes of lines of words, like text but cheap to make."""
    rng = random.Random(seed)
    vocab = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 9)))
             for _ in range(2000)]
    lines = []
    total = 0
    n = 0
    while total < size:
        line = "%d %s\n" % (n, " ".join(rng.choices(vocab, k=rng.randint(0, 14))))
        lines.append(line)
        total += len(line)
        n += 1
    return "".join(lines).encode()[:size]


@pytest.fixture(scope="session")
def corpus():
    """name -> bytes: a few files of the corpus (or generated stand-ins),
    from a few bytes to several blocks."""
    root = os.environ.get("TAVIK_CORPUS", os.path.join(REPO, "..", "shared", "corpus"))
    names = ["canterbury/alice29.txt", "calgary/obj2", "canterbury/kennedy.xls",
             "artificial/aaa.txt", "artificial/random.txt", "large/bible.txt"]
    files = {}
    for name in names:
        path = os.path.join(root, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                files[name] = f.read()
    if not files:
        files["words"] = words_text(3 << 20)
        files["zeros"] = bytes(700000)
        files["random"] = random.Random(2).randbytes(300000)
    files["empty"] = b""
    files["one byte"] = b"x"
    return files


@pytest.fixture(scope="session")
def text():
    """About 2.5 MiB of text lines: five blocks at block factor 1."""
    return words_text(5 * 524288 + 12345)
