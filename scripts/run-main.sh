#!/usr/bin/env bash
# The main job on a fresh machine: installs the package with its training
# extra into .venv, then trains with RLlib PPO on a local Ray and evaluates.
# Arguments go to velmora-train (e.g. --address auto, --iterations 12).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export PIP_DISABLE_PIP_VERSION_CHECK=1
py=${PYTHON:-python3.11}
command -v "$py" >/dev/null || py=python3
[ -x .venv/bin/python ] || "$py" -m venv .venv
echo "run-main.sh: installing velmora-train with its training extra into .venv (a minute or two on a fresh machine)..." >&2
scripts/pip-install.sh .venv/bin/python --upgrade pip
scripts/install-torch-cpu.sh .venv/bin/python
scripts/pip-install.sh .venv/bin/python -r requirements/train.txt
.venv/bin/python -m pip install -q --no-build-isolation ".[train]"
echo "run-main.sh: installed; starting velmora-train" >&2
workdir=${VELMORA_WORKDIR:-$root/out}
mkdir -p "$workdir" && cd "$workdir"
exec "$root/.venv/bin/velmora-train" "$@"
