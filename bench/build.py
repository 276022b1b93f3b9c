"""Cython build of the plain-Python baselines and floors into bench/build/.

Each file is compiled as it is (a pure-Python module, ``cythonize -3 -i``);
the build is skipped when the sources, Cython and the interpreter are
unchanged. Cython is installed into the running interpreter's environment
when it is missing.
"""

from __future__ import annotations

import hashlib
import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "build")
SOURCES = {
    "env_velmora_py": os.path.join(HERE, "baseline", "env_velmora_py.py"),
    "evaluate_py": os.path.join(HERE, "baseline", "evaluate_py.py"),
    "floors": os.path.join(HERE, "floors.py"),
}
SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]


def ensure_cython() -> str:
    try:
        import Cython  # noqa: F401
    except ImportError:
        print("bench: installing Cython into", sys.prefix, file=sys.stderr)
        subprocess.check_call([sys.executable, "-m", "pip", "install", "--quiet", "Cython>=3"])
        importlib.invalidate_caches()
        import Cython  # noqa: F401
    import Cython

    return Cython.__version__


def _stamp(cython_version: str) -> str:
    h = hashlib.sha256()
    h.update(cython_version.encode())
    h.update(sys.version.encode())
    h.update(str(sysconfig.get_config_var("CFLAGS")).encode())
    for name in sorted(SOURCES):
        with open(SOURCES[name], "rb") as f:
            h.update(name.encode() + b"\0" + f.read())
    return h.hexdigest()


def build(force: bool = False, quiet: bool = True) -> str:
    """Build (when needed); gives the Cython version."""
    version = ensure_cython()
    os.makedirs(BUILD, exist_ok=True)
    stamp_file = os.path.join(BUILD, "stamp")
    stamp = _stamp(version)
    outputs = [os.path.join(BUILD, name + SUFFIX) for name in SOURCES]
    if not force and all(map(os.path.exists, outputs)) and os.path.exists(stamp_file):
        with open(stamp_file) as f:
            if f.read() == stamp:
                return version
    files = []
    for name, src in SOURCES.items():
        dst = os.path.join(BUILD, name + ".py")
        shutil.copyfile(src, dst)
        files.append(os.path.basename(dst))
    # annotation_typing off: the text annotations stay annotations, as in Python
    cmd = [sys.executable, "-m", "Cython.Build.Cythonize", "-3", "-i", "-f", "-j", str(len(files)),
           "-X", "annotation_typing=False"] + files
    print("bench: cythonize", " ".join(files), file=sys.stderr)
    res = subprocess.run(cmd, cwd=BUILD, capture_output=quiet, text=True)
    if res.returncode != 0:
        if quiet:
            sys.stderr.write(res.stdout + res.stderr)
        raise SystemExit("bench: Cython build failed")
    for name in SOURCES:  # the .py copies must not shadow the modules
        os.remove(os.path.join(BUILD, name + ".py"))
    with open(stamp_file, "w") as f:
        f.write(stamp)
    return version


def load(name: str):
    """Import the compiled module ``name`` from bench/build."""
    if name in sys.modules:
        return sys.modules[name]
    path = os.path.join(BUILD, name + SUFFIX)
    spec = importlib.util.spec_from_file_location(name, path)
    if spec is None or not isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
        raise ImportError(f"no compiled {name} in {BUILD}")
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


if __name__ == "__main__":
    print(build(force="--force" in sys.argv, quiet=False))


# ---------------------------------------------------------------- native modules

ROOT = os.path.dirname(HERE)
NATIVE = {
    "velmora_train.env.env_velmora": "env_velmora",
    "velmora_train.evaluation.evaluate": "evaluate",
}


def native_dir() -> str:
    return os.path.join(BUILD, f"native-{sys.version_info[0]}{sys.version_info[1]}")


def build_native(root: str = ROOT, out: str = "") -> str:
    """Release build of the native modules into bench/build/native-XY (its
    own build tree, so a sanitizer or debug build placed in the source tree
    does not end up measured): the options `pip install .` builds with, plus
    the bench's native floors module. ``root``/``out``: another source tree
    and its build directory. Gives the build directory."""
    out = out or native_dir()
    import pybind11

    configure = ["cmake", "-S", root, "-B", out, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                 f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
                 "-DVELMORA_TEST_MODULES=OFF", "-DVELMORA_SANITIZE=OFF", "-DVELMORA_BENCH_MODULES=ON"]
    if not os.path.exists(os.path.join(out, "build.ninja")) or not os.path.exists(
            os.path.join(out, "floors_native" + SUFFIX)):
        res = subprocess.run(configure, capture_output=True, text=True)
        if res.returncode != 0:
            sys.stderr.write(res.stdout + res.stderr)
            raise SystemExit("bench: cmake configure failed")
    res = subprocess.run(["cmake", "--build", out], capture_output=True, text=True)
    if res.returncode != 0:
        sys.stderr.write(res.stdout[-4000:] + res.stderr[-4000:])
        print("bench: native build failed; the modules found in the source tree are used", file=sys.stderr)
    return out


def load_native(dotted: str, directory: str = "", fallback: bool = True):
    """Import a native module from the bench's own build (or ``directory``)
    under its package name; falls back to the ordinary import when the file
    is missing and ``fallback`` is set."""
    if dotted in sys.modules:
        return sys.modules[dotted]
    directory = directory or native_dir()
    path = os.path.join(directory, NATIVE[dotted] + SUFFIX)
    if not os.path.exists(path):
        if not fallback:
            raise ImportError(f"no {os.path.basename(path)} in {directory}")
        return importlib.import_module(dotted)
    importlib.import_module(dotted.rpartition(".")[0])
    spec = importlib.util.spec_from_file_location(dotted, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[dotted] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del sys.modules[dotted]
        raise
    return module


def load_native_floors(directory: str = ""):
    """The bench's native floors module (bench/native/floors.cpp), or None."""
    if "floors_native" in sys.modules:
        return sys.modules["floors_native"]
    path = os.path.join(directory or native_dir(), "floors_native" + SUFFIX)
    if not os.path.exists(path):
        return None
    spec = importlib.util.spec_from_file_location("floors_native", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules["floors_native"] = module
    spec.loader.exec_module(module)
    return module
