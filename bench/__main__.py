"""Bench of the native modules against plain Python and Cython.

    python -m bench [--quick] [--soak] [--no-rllib] [--only TEXT] [--json FILE]

Prints one table: per case and fakes set, the median time per call of the
native module, the plain-Python baseline and its Cython build, the floor
(the collaborator calls alone), each implementation's own work (time minus
floor), the ratios native/Python and native/Cython of own work, and the
targets met or missed. Then the reference ``async_to_sync`` overhead, RLlib
sampling throughput (full mode) and, with ``--soak``, the memory soak.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import sys
import time

SIZES_FULL = dict(step=20000, reset=20000, warmup=300, scenario=50000, construct=5000, frame=300, episode=30,
                  bench=1, bench_shape=(5, 10, 1000), bench_repeats=5, repeats=11, warm=2000)
SIZES_QUICK = dict(step=300, reset=300, warmup=20, scenario=300, construct=100, frame=20, episode=3,
                   bench=1, bench_shape=(2, 2, 100), bench_repeats=3, repeats=3, warm=50)

# own work <= 0.5x plain Python's where the interpreter's own layout is read
# through (3.10, 3.11); elsewhere total <= 1.3x the native floor
RATIO_PY, RATIO_NATIVE_FLOOR, NOSLOWER_TOL = 0.5, 1.3, 1.03
OWN_RATIO_VERSIONS = ((3, 10), (3, 11))


def fmt(ns):
    if ns is None:
        return "n/a"
    a = abs(ns)
    if a < 1e3:
        return f"{ns:.0f} ns"
    if a < 1e6:
        return f"{ns / 1e3:.2f} us"
    if a < 1e9:
        return f"{ns / 1e6:.2f} ms"
    return f"{ns / 1e9:.2f} s"


def fmt_ratio(r):
    return "n/a" if r is None else f"{r:.2f}x"


def evaluate_targets(case, res):
    nat, py, cy = res.get("native"), res.get("python"), res.get("cython")
    own = res["own"]
    marks = []
    if nat is None:
        return ["n/a"], True
    ok_all = True
    for t in case.targets:
        if t == "total":
            ok = nat <= py and nat < cy
            marks.append(("<=Py,<Cy " + ("met" if ok else "MISSED")))
        elif t == "ratio" and sys.version_info[:2] in OWN_RATIO_VERSIONS:
            on, op = own.get("native"), own.get("python")
            ok = on is not None and op is not None and on <= RATIO_PY * op
            marks.append(f"own<={RATIO_PY}xPy " + ("met" if ok else "MISSED"))
        elif t == "ratio":
            fn = res.get("floor_native")
            if fn is None:
                marks.append("native floor n/a")
                continue
            ok = nat <= RATIO_NATIVE_FLOOR * fn
            marks.append(f"<={RATIO_NATIVE_FLOOR}xNatFloor " + ("met" if ok else "MISSED"))
        elif t == "noslower":
            ok = nat <= py * NOSLOWER_TOL
            marks.append("<=Py " + ("met" if ok else "MISSED"))
        else:
            continue
        ok_all = ok_all and ok
    return marks, ok_all


def run_cases(cases, sizes, only):
    from bench import timing
    results = []
    for case in cases:
        if only and only not in case.name:
            continue
        runners = {k: v for k, v in case.impls.items() if v is not None}
        for fname, f in case.floors.items():
            runners["floor:" + fname] = f
        if case.native_floor is not None:
            runners["native-floor"] = case.native_floor
        repeats = case.repeats or sizes["repeats"]
        warm = min(sizes["warm"], case.n)
        t0 = time.time()
        med = timing.median_runs(runners, case.n, repeats, warm)
        floor_vals = [v for k, v in med.items() if k.startswith("floor:")]
        floor = min(floor_vals) if floor_vals else None
        floor_src = None
        if floor_vals:
            floor_src = min((v, k[6:]) for k, v in med.items() if k.startswith("floor:"))[1]
        res = {impl: med.get(impl) for impl in ("native", "python", "cython")}
        base = floor or 0.0
        res["own"] = {impl: (None if res[impl] is None else res[impl] - base) for impl in ("native", "python", "cython")}
        res["floor"] = floor
        res["floor_src"] = floor_src
        res["floor_native"] = med.get("native-floor")
        res["r_nf"] = None if res["native"] is None or not res["floor_native"] else res["native"] / res["floor_native"]
        res["r_total_py"] = None if res["native"] is None or not res["python"] else res["native"] / res["python"]
        on, op, oc = res["own"]["native"], res["own"]["python"], res["own"]["cython"]
        res["r_py"] = None if on is None or not op else on / op
        res["r_cy"] = None if on is None or not oc else on / oc
        res["marks"], res["ok"] = evaluate_targets(case, res)
        res["secs"] = time.time() - t0
        results.append((case, res))
        print(f"  .. {case.name} [{case.kind}] {res['secs']:.1f}s", file=sys.stderr, flush=True)
    return results


def print_table(results):
    head = ["case", "set", "native", "python", "cython", "py floor", "nat floor", "nat/py", "own nat", "own py",
            "own n/p", "nat/natfl", "targets"]
    rows = []
    for case, r in results:
        rows.append([
            case.name, case.kind, fmt(r["native"]), fmt(r["python"]), fmt(r["cython"]),
            fmt(r["floor"]) if r["floor"] is not None else "-",
            fmt(r["floor_native"]) if r["floor_native"] is not None else "-",
            fmt_ratio(r["r_total_py"]), fmt(r["own"]["native"]), fmt(r["own"]["python"]),
            fmt_ratio(r["r_py"]), fmt_ratio(r["r_nf"]), "; ".join(r["marks"]),
        ])
    widths = [max(len(str(x[i])) for x in rows + [head]) for i in range(len(head))]
    line = "  ".join(h.ljust(w) if i in (0, 1, 11) else h.rjust(w) for i, (h, w) in enumerate(zip(head, widths)))
    print(line)
    print("-" * len(line))
    for row in rows:
        print("  ".join(str(c).ljust(w) if i in (0, 1, 11) else str(c).rjust(w)
                        for i, (c, w) in enumerate(zip(row, widths))))


def machine():
    cpu = platform.processor() or ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} CPUs, {platform.system()} {platform.release()}, Python {platform.python_version()}"


def main(argv=None):
    p = argparse.ArgumentParser(prog="bench", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="a few hundred iterations per case (CI)")
    p.add_argument("--soak", action="store_true", help="also run the memory soak (1,000,000 steps per fakes set)")
    p.add_argument("--soak-steps", type=int, default=1_000_000)
    p.add_argument("--no-rllib", action="store_true", help="skip RLlib sampling throughput")
    p.add_argument("--rllib", action="store_true", help="run RLlib sampling also in quick mode")
    p.add_argument("--only", default="", help="run only cases whose name contains this text")
    p.add_argument("--json", default="", help="also write the results to this file")
    p.add_argument("--in-tree", action="store_true",
                   help="measure the native modules of the source tree instead of the bench's own Release build")
    args = p.parse_args(argv)

    sizes = SIZES_QUICK if args.quick else SIZES_FULL
    from bench import build
    cython_version = build.build()
    if not args.in_tree:
        build.build_native()
    from bench import cases as cases_mod
    m = cases_mod.load_modules(in_tree=args.in_tree)
    print(f"machine: {machine()}; Cython {cython_version}; mode: {'quick' if args.quick else 'full'}")
    for note in m.notes:
        print("note:", note)
    if m.speed_layer:
        print("speed layer:", m.speed_layer)
    kinds = ("async", "future")
    import gc
    gc.collect()
    gc.freeze()  # the imported world is permanent: collections stay cheap
    all_cases = cases_mod.env_cases(m, kinds, sizes) + cases_mod.eval_cases(m, kinds, sizes)
    results = run_cases(all_cases, sizes, args.only)
    print()
    print_table(results)
    print("times: median per call over", sizes["repeats"], "runs (benchmark:", sizes["bench_repeats"], "runs);",
          "py floor = lower of the plain-Python and Cython floors; own = time - py floor;",
          "nat floor = the same collaborator calls made from native code")

    extra = {}
    if not args.only:
        from bench import bridge
        print()
        extra["async_to_sync"] = bridge.report(m, sizes, ray_check=not args.quick)
        if (not args.quick or args.rllib) and not args.no_rllib:
            from bench import rllib_sampling
            print()
            extra["rllib"] = rllib_sampling.report(m, quick=args.quick)
    if args.soak:
        from bench import soak
        print()
        extra["soak"] = soak.report(m, args.soak_steps)

    if args.json:
        out = {"machine": machine(), "python": platform.python_version(), "mode": "quick" if args.quick else "full",
               "speed_layer": getattr(m, "speed_layer", None), "cases": [
            {"case": c.name, "set": c.kind, "group": c.group, "targets_asked": c.targets,
             **{k: v for k, v in r.items() if k != "marks"}, "targets": r["marks"]}
            for c, r in results], **extra}
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1, default=str)
    missed = [c.name for c, r in results if not r["ok"]]
    if missed:
        print(f"\ntargets missed in {len(missed)} row(s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
