"""Instructions per call of every environment and evaluation case of the bench.

Each case of bench/cases.py (both fakes sets) in one process under callgrind,
counted as bench/entry_cost.py counts `get_task`: after a warm-up, a run of
N calls and one of 11 N, each between two `os.getppid()` calls at which
callgrind dumps its counts; per call (I(11 N) - I(N)) / 10 N. N is the case's
iteration count in the full bench divided by --div.

    python -m bench.case_cost [--base COMMIT] [--impl native] [--only TEXT] [--div 50]

The native modules are the bench's own build (bench/run.sh makes it); with
--base, also those of COMMIT, built the same way from its tree (git archive
into bench/build/at-COMMIT/), in a second process beside the first, and the
table gives both and the change. Needs valgrind.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile
import types
from typing import List, Tuple

from bench.entry_cost import callgrind

MARKS_PER_CASE = 3  # before the first run, after it, after the second


def _rllib_base_standin() -> None:
    """Builds from before the package had its own base class import it from
    RLlib's module, which the stand-ins lack: the same class under that name."""
    try:
        import ray.rllib.env.apis.task_settable_env  # noqa: F401
    except ImportError:
        from velmora_train.env import task_settable

        for name in ("ray.rllib.env.apis", "ray.rllib.env.apis.task_settable_env"):
            sys.modules[name] = types.ModuleType(name)
        sys.modules["ray.rllib.env.apis.task_settable_env"].TaskSettableEnv = task_settable.TaskSettableEnv


def _child(impl: str, only: str, div: int, native_dir: str, names_file: str) -> None:
    import gc

    from bench import cases
    from bench.__main__ import SIZES_FULL

    _rllib_base_standin()
    m = cases.load_modules(native_dir=native_dir)
    kinds = ("async", "future")
    done = []
    for case in cases.env_cases(m, kinds, SIZES_FULL) + cases.eval_cases(m, kinds, SIZES_FULL):
        run = case.impls.get(impl)
        if run is None or only not in case.name:
            continue
        n = max(1, case.n // div)
        run(n)  # warm: specialised bytecode, caches filled
        gc.collect()
        gc.disable()
        os.getppid()
        run(n)
        os.getppid()
        run(11 * n)
        os.getppid()
        gc.enable()
        done.append((case.name, case.kind, n))
    if not done:
        raise SystemExit(f"bench.case_cost: no {impl} case to count in {native_dir or 'the source tree'}"
                         + (f" named like {only!r}" if only else ""))
    with open(names_file, "w") as f:
        json.dump(done, f)


def count(impl: str, only: str, div: int, native_dir: str) -> List[Tuple[str, str, float]]:
    """(case, fakes set, instructions per call) of every case run."""
    with tempfile.TemporaryDirectory() as tmp:
        names_file = os.path.join(tmp, "cases.json")
        parts = callgrind(["bench.case_cost", "--child", "--impl", impl, "--only", only, "--div", str(div),
                           "--native-dir", native_dir, "--names", names_file], marks=True)
        with open(names_file) as f:
            done = json.load(f)
    rows = []
    for i, (name, kind, n) in enumerate(done):
        low, high = parts[MARKS_PER_CASE * i + 1], parts[MARKS_PER_CASE * i + 2]
        rows.append((name, kind, (high - low) / (10 * n)))
    return rows


def build_at(commit: str) -> str:
    """The bench's own build of the native modules of COMMIT's tree."""
    from bench import build

    full = subprocess.run(["git", "rev-parse", "--verify", commit + "^{commit}"], cwd=build.ROOT, check=True,
                          capture_output=True, text=True).stdout.strip()
    dest = os.path.join(build.BUILD, "at-" + full[:12])
    src = os.path.join(dest, "src")
    if not os.path.exists(os.path.join(src, "CMakeLists.txt")):
        os.makedirs(src, exist_ok=True)
        archive = subprocess.run(["git", "archive", full], cwd=build.ROOT, check=True, capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", src], input=archive, check=True)
    return build.build_native(root=src, out=os.path.join(dest, os.path.basename(build.native_dir())))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", help="a commit whose native modules to count beside this tree's")
    ap.add_argument("--impl", default="native", choices=("native", "cython", "python"))
    ap.add_argument("--only", default="", help="the cases whose name contains this")
    ap.add_argument("--div", type=int, default=50)
    ap.add_argument("--child", action="store_true")
    ap.add_argument("--native-dir", default="")
    ap.add_argument("--names", default="")
    args = ap.parse_args()
    if args.child:
        _child(args.impl, args.only, args.div, args.native_dir, args.names)
        return
    from bench import build

    builds = {"this tree": build.build_native()}
    if args.base:
        builds = {args.base: build_at(args.base), **builds}
    with concurrent.futures.ThreadPoolExecutor(len(builds)) as pool:
        futures = {label: pool.submit(count, args.impl, args.only, args.div, d) for label, d in builds.items()}
        results = {label: f.result() for label, f in futures.items()}
    version = f"{sys.version_info[0]}.{sys.version_info[1]}"
    labels = list(results)
    print(f"CPython {version}, {args.impl}: instructions per call")
    print("| case | fakes | " + " | ".join(labels) + (" | change |" if len(labels) > 1 else " |"))
    print("|---|---|" + "---|" * (len(labels) + (len(labels) > 1)))
    for rows in zip(*results.values()):
        cells = [f"{r[2]:,.0f}" for r in rows]
        if len(rows) > 1:
            cells.append(f"{(rows[-1][2] / rows[0][2] - 1) * 100:+.1f} %")
        print(f"| {rows[0][0]} | {rows[0][1]} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
