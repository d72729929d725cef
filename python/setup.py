"""Builds the extension tavik._tavik against libtavik (its public header
tavik.h and the shared library), found in this order:

  0. TAVIK_INCLUDE_DIR and TAVIK_LIBRARY_DIR: the folder of tavik.h and the
     one of libtavik.so, with no run path recorded (a distribution's build,
     whose extension finds the installed library: debian/rules).
  1. TAVIK_BUILD_DIR: a CMake build folder of the tavik repository; the
     header comes from the source tree that folder was configured from, the
     library from the folder itself, which the extension then records as its
     run path.
  2. pkg-config tavik (an installed libtavik; PKG_CONFIG_PATH for another
     prefix), its library folder recorded as the run path when it is not a
     system folder.
  3. The compiler's default paths (-ltavik).

    pip install --no-build-isolation ./python
    TAVIK_BUILD_DIR=build/release pip install --no-build-isolation ./python
"""
import os
import re
import shlex
import subprocess

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SYSTEM_LIBDIRS = {"/usr/lib", "/lib", "/usr/lib64", "/lib64", "/usr/lib/x86_64-linux-gnu"}


def from_build_dir(given):
    # pip runs this file from a copy or from python/: a relative name is
    # taken from the caller's folder ($PWD), else from here or the
    # repository's top.
    here = os.path.dirname(os.path.abspath(__file__))
    tops = [os.environ.get("PWD", ""), os.getcwd(), os.path.join(here, "..")]
    found = [os.path.abspath(os.path.join(top, given)) for top in tops if top]
    found = [b for b in found if os.path.isfile(os.path.join(b, "CMakeCache.txt"))]
    if not found:
        raise SystemExit("TAVIK_BUILD_DIR=%s is no CMake build folder" % given)
    build = found[0]
    source = None
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        for line in cache:
            m = re.match(r"tavik_SOURCE_DIR:STATIC=(.*)", line.strip())
            if m:
                source = m.group(1)
    if source is None:
        source = os.path.join(here, "..")
    return {
        "include_dirs": [os.path.join(source, "include")],
        "library_dirs": [build],
        "libraries": ["tavik"],
        "runtime_library_dirs": [build],
    }


def from_pkg_config():
    try:
        cflags = subprocess.run(["pkg-config", "--cflags-only-I", "tavik"], check=True,
                                capture_output=True, text=True).stdout
        libs = subprocess.run(["pkg-config", "--libs", "tavik"], check=True,
                              capture_output=True, text=True).stdout
        libdir = subprocess.run(["pkg-config", "--variable=libdir", "tavik"], check=True,
                                capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    flags = {"include_dirs": [], "library_dirs": [], "libraries": [], "runtime_library_dirs": []}
    for word in shlex.split(cflags):
        if word.startswith("-I"):
            flags["include_dirs"].append(word[2:])
    for word in shlex.split(libs):
        if word.startswith("-L"):
            flags["library_dirs"].append(word[2:])
        elif word.startswith("-l"):
            flags["libraries"].append(word[2:])
    libdir = os.path.realpath(libdir) if libdir else ""
    if libdir and libdir not in SYSTEM_LIBDIRS:
        flags["runtime_library_dirs"].append(libdir)
    return flags


def library_flags():
    include = os.environ.get("TAVIK_INCLUDE_DIR")
    libdir = os.environ.get("TAVIK_LIBRARY_DIR")
    if include or libdir:
        return {
            "include_dirs": [include] if include else [],
            "library_dirs": [libdir] if libdir else [],
            "libraries": ["tavik"],
        }
    build = os.environ.get("TAVIK_BUILD_DIR")
    if build:
        return from_build_dir(build)
    flags = from_pkg_config()
    if flags is not None:
        return flags
    return {"libraries": ["tavik"]}


def header_version(flags):
    """The version of the libtavik the extension is built against, from its
    tavik.h (TAVIK_VERSION_STRING): the package is numbered as its
    library."""
    folders = flags.get("include_dirs", []) + ["/usr/local/include", "/usr/include"]
    for folder in folders:
        try:
            with open(os.path.join(folder, "tavik.h")) as header:
                m = re.search(r'#define TAVIK_VERSION_STRING "([^"]+)"', header.read())
        except OSError:
            continue
        if m:
            return m.group(1)
    raise SystemExit("tavik.h not found in %s" % ", ".join(folders))


class always_build_ext(build_ext):
    """Builds the extension every time: the library it links may have moved
    (another TAVIK_BUILD_DIR, another prefix) while its source has not."""

    def finalize_options(self):
        super().finalize_options()
        self.force = True


flags = library_flags()
setup(
    version=header_version(flags),
    cmdclass={"build_ext": always_build_ext},
    ext_modules=[
        Extension("tavik._tavik", sources=["src/_tavik.c"], extra_compile_args=["-std=c11"],
                  **flags)
    ],
)
