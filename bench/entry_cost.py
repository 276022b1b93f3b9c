"""Instructions per call of entering and leaving a trivial method.

`get_task` (a method that returns one attribute) of each implementation,
called through its bound method from a bytecode loop, as the bench calls it,
counted by callgrind: the difference between a run of N calls and one of
11 N, divided by 10 N, so that start-up and set-up cancel out.

    python -m bench.entry_cost [--calls N] [--impl native,cython,python] [--in-tree]

Needs valgrind; the native modules are the bench's own build (bench/run.sh
makes it) unless --in-tree.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
from typing import List

IMPLS = ("native", "cython", "python")


def _child(impl: str, calls: int, in_tree: bool) -> None:
    from itertools import repeat

    from bench import cases, timing
    from bench.fakes import EnvKit

    m = cases.load_modules(in_tree=in_tree)
    env, _ = cases._env(m.env[impl], EnvKit("async"))
    timing.sync0(env.get_task, 1000)  # warm: specialised bytecode, caches filled
    fn = env.get_task
    for _ in repeat(None, calls):
        fn()


def callgrind(args: List[str], marks: bool = False) -> List[int]:
    """Runs ``python -m bench.<args>`` under callgrind and gives its instruction
    count; with ``marks``, the counts of the stretches between the child's
    ``os.getppid()`` calls (callgrind dumps its counts at each), the stretch
    before the first one first and the one after the last one last."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + (
            ["--dump-before=getppid"] if marks else []) + [sys.executable, "-m"] + args
        # the stand-ins for Ray: the same two names, without Ray's import under valgrind;
        # one BLAS thread: an idle one spinning would be counted; one hash seed: the same dict layouts
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        path = os.pathsep.join([os.path.join(root, "tests", "standins"), root, os.environ.get("PYTHONPATH", "")])
        env = dict(os.environ, PYTHONPATH=path, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", PYTHONHASHSEED="0")
        res = subprocess.run(cmd, capture_output=True, text=True, env=env)
        if res.returncode != 0:
            raise SystemExit(f"callgrind run of {' '.join(args)} failed:\n{res.stdout}{res.stderr}")
        files = sorted((f for f in os.listdir(tmp) if f.startswith("cg.out.")), key=lambda f: int(f.rsplit(".", 1)[1]))
        counts = []
        for name in files + ["cg.out"]:
            with open(os.path.join(tmp, name)) as f:
                total = next((int(m.group(1)) for m in map(re.compile(r"summary:\s+(\d+)").match, f) if m), None)
            if total is None:
                raise SystemExit("callgrind: no summary in " + name)
            counts.append(total)
        return counts


def _instructions(impl: str, calls: int, in_tree: bool) -> int:
    args = ["bench.entry_cost", "--child", impl, "--calls", str(calls)] + (["--in-tree"] if in_tree else [])
    return callgrind(args)[0]


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=20000)
    ap.add_argument("--impl", default=",".join(IMPLS))
    ap.add_argument("--in-tree", action="store_true")
    ap.add_argument("--child", choices=IMPLS)
    args = ap.parse_args()
    if args.child:
        _child(args.child, args.calls, args.in_tree)
        return
    version = f"{sys.version_info[0]}.{sys.version_info[1]}"
    for impl in args.impl.split(","):
        low = _instructions(impl, args.calls, args.in_tree)
        high = _instructions(impl, 11 * args.calls, args.in_tree)
        print(f"{version} {impl:7s} {(high - low) / (10 * args.calls):7.1f} instructions per get_task call")


if __name__ == "__main__":
    main()
