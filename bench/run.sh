#!/usr/bin/env bash
# The bench in one command: a Release build of the native modules into
# bench/build/native-XY, the Cython baselines into bench/build, then the cases.
#   bench/run.sh [--quick] [--soak] [--no-rllib] [--only TEXT] [--json FILE] [--in-tree]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=${PYTHON:-$root/.venv/bin/python}
"$py" -c 'import Cython' 2>/dev/null || "$py" -m pip install --quiet 'Cython>=3' >&2
cd "$root"
# one BLAS thread: idle BLAS workers spinning next to a per-call bench only add noise
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1} OMP_NUM_THREADS=${OMP_NUM_THREADS:-1}
PYTHONPATH="$root${PYTHONPATH:+:$PYTHONPATH}" exec "$py" -m bench "$@"
