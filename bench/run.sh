#!/usr/bin/env bash
# The bench in one command, on every interpreter that has a venv here (.venv310,
# .venv for 3.11, .venv312, .venv313, as scripts/test.sh makes them), or on
# $PYTHON alone: per interpreter a Release build of the native modules (the
# build `pip install .` makes) into bench/build/native-XY, the Cython baselines
# into bench/build, then the cases; last, one summary of every interpreter.
#   bench/run.sh [--quick] [--soak] [--no-rllib] [--only TEXT] [--in-tree]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# one BLAS thread: idle BLAS workers spinning next to a per-call bench only add noise
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1} OMP_NUM_THREADS=${OMP_NUM_THREADS:-1}

if [ -n "${PYTHON:-}" ]; then
  pythons=("$PYTHON")
else
  pythons=()
  for v in .venv310 .venv .venv312 .venv313; do
    [ -x "$root/$v/bin/python" ] && pythons+=("$root/$v/bin/python")
  done
fi
[ ${#pythons[@]} -gt 0 ] || { echo "bench: no interpreter (set PYTHON or run scripts/test.sh)" >&2; exit 1; }

results=$root/bench/build/results
mkdir -p "$results"
jsons=()
for py in "${pythons[@]}"; do
  "$py" -c 'import Cython, setuptools' 2>/dev/null || "$py" -m pip install --quiet 'Cython>=3' setuptools >&2
  tag=$("$py" -c 'import sys; print(f"{sys.version_info[0]}{sys.version_info[1]}")')
  path=$root
  # Ray has no wheels for every interpreter: its two names the modules import come from the stand-ins then
  "$py" -c 'import ray' 2>/dev/null || path=$root:$root/tests/standins
  echo "== CPython ${tag:0:1}.${tag:1}: $py"
  PYTHONPATH="$path${PYTHONPATH:+:$PYTHONPATH}" "$py" -m bench "$@" --json "$results/bench-$tag.json"
  jsons+=("$results/bench-$tag.json")
  echo
done
exec "${pythons[0]}" -m bench.summary "${jsons[@]}"
