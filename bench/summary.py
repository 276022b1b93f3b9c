"""One summary of bench runs on several interpreters (bench/run.sh ends with it).

    python -m bench.summary RESULT.json... [--markdown]

Per interpreter and case: native, plain Python, Cython, the Python floor, the
native floor, the ratios native/Python (total), own work native/Python and
native/native floor, and the targets missed. ``--markdown`` prints the table
the README keeps (the ``async`` fakes set and the evaluation cases).
"""

from __future__ import annotations

import json
import sys


def fmt(ns):
    if ns is None:
        return "-"
    if abs(ns) < 1e3:
        return f"{ns:.0f} ns"
    if abs(ns) < 1e6:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns / 1e6:.2f} ms"


def ratio(r):
    return "-" if r is None else f"{r:.2f}x"


RATIO_PY, RATIO_NATIVE_FLOOR, NOSLOWER_TOL = 0.5, 1.3, 1.03
OWN_RATIO_VERSIONS = ("3.10", "3.11")
OWN_WORK_CASES = ("_step", "_reset", "_set_scenario_async")


def is_env(case):
    return case.get("group", "env" if not case["case"].startswith(("create_frame", "inference", "benchmark"))
                    else "eval") == "env"


def missed(case, version):
    """The targets this case misses, judged from its figures (as bench/__main__.py does)."""
    nat, py, cy = case.get("native"), case.get("python"), case.get("cython")
    if nat is None or py is None:
        return []
    out = []
    if is_env(case):
        if not (nat <= py and (cy is None or nat < cy)):
            out.append("<=Py,<Cy")
        if case["set"] != "-" and case["case"].split(" (")[0] in OWN_WORK_CASES:
            if ".".join(version.split(".")[:2]) in OWN_RATIO_VERSIONS:
                on, op = case["own"].get("native"), case["own"].get("python")
                if not (on is not None and op is not None and on <= RATIO_PY * op):
                    out.append(f"own<={RATIO_PY}xPy")
            elif case.get("floor_native") and nat > RATIO_NATIVE_FLOOR * case["floor_native"]:
                out.append(f"<={RATIO_NATIVE_FLOOR}xNatFloor")
    elif nat > py * NOSLOWER_TOL:
        out.append("<=Py")
    return out


def rows(run, kinds=("async", "future", "-")):
    for c in run["cases"]:
        if c["set"] in kinds:
            yield c


def text(runs):
    head = ["case", "set", "native", "python", "cython", "py floor", "nat floor", "nat/py", "own n/p", "nat/natfl",
            "missed"]
    for run in runs:
        described = "; ".join(x for x in (run.get("speed_layer"), run["mode"]) if x)
        print(f"== CPython {run.get('python', '?')} ({described})")
        table = [[c["case"], c["set"], fmt(c["native"]), fmt(c["python"]), fmt(c["cython"]), fmt(c["floor"]),
                  fmt(c.get("floor_native")), ratio(c.get("r_total_py")), ratio(c.get("r_py")), ratio(c.get("r_nf")),
                  ", ".join(missed(c, run.get("python", ""))) or "-"] for c in rows(run)]
        widths = [max(len(r[i]) for r in table + [head]) for i in range(len(head))]
        for r in [head] + table:
            print("  ".join(x.ljust(w) if i in (0, 1, 10) else x.rjust(w) for i, (x, w) in enumerate(zip(r, widths))))
        n = sum(1 for c in rows(run) if missed(c, run.get("python", "")))
        print(f"targets missed in {n} row(s)\n")


def markdown(runs):
    """Per case and interpreter: native time, x plain Python, x Cython, x the native floor."""
    versions = [r.get("python", "?") for r in runs]
    print("| case | " + " | ".join(versions) + " |")
    print("|---|" + "---|" * len(runs))
    names = [(c["case"], c["set"]) for c in rows(runs[0], ("async", "-"))]
    for name, kind in names:
        cells = []
        for run in runs:
            c = next((c for c in run["cases"] if c["case"] == name and c["set"] == kind), None)
            if c is None or c["native"] is None:
                cells.append("-")
                continue
            nf = f", {ratio(c.get('r_nf'))} nat. floor" if c.get("r_nf") else ""
            cy = f", {ratio(c['native'] / c['cython'])} Cy" if c.get("cython") else ""
            cells.append(f"{fmt(c['native'])} ({ratio(c.get('r_total_py'))} Py{cy}{nf})")
        print(f"| `{name}` | " + " | ".join(cells) + " |")


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    md = "--markdown" in argv
    runs = []
    for path in (a for a in argv if a != "--markdown"):
        with open(path) as f:
            runs.append(json.load(f))
    if not runs:
        raise SystemExit(__doc__)
    (markdown if md else text)(runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
