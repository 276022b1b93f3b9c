#!/usr/bin/env bash
# The RLlib end-to-end tests (tests/e2e, tests/vector, tests/job) against one
# Ray release, in a venv of its own (.venv-ray-<release>), made or brought up
# to date first.
#   scripts/test-rllib.sh [RAY_VERSION [PYTEST_ARGS...]]
#     RAY_VERSION: oldest (default: the lower bound of the range in
#     pyproject.toml), newest, or a release; PYTEST_ARGS go to pytest (e.g. -n 3)
# PYTHON: the interpreter of the venv (default python3.11; torch's CPU build is
# installed first, see scripts/install-torch-cpu.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export PIP_DISABLE_PIP_VERSION_CHECK=1
version=${1:-oldest}
[ $# = 0 ] || shift
dir=$root/.venv-ray-$version
scripts/ray-venv.sh "$dir" "$version" "${PYTHON:-python3.11}"
# the tree's native modules serve every venv of the same interpreter; built when they do not import
PYTHONPATH="$root" "$dir/bin/python" -c 'import velmora_train.env.env_velmora, velmora_train.evaluation.evaluate' \
  2>/dev/null || scripts/dev-build.sh "$dir/bin/python" >/dev/null
PYTHONPATH="$root" "$dir/bin/python" -m pytest -q -p no:cacheprovider "$@" tests/e2e tests/vector tests/job
