#!/usr/bin/env bash
# Makes (or brings up to date) a venv with one Ray release and the train
# requirements, the CPU build of torch first.
#   scripts/ray-venv.sh DIR RAY_VERSION [PYTHON]
# RAY_VERSION "oldest" is the lower bound of the ray[rllib] range in
# pyproject.toml; "newest" is what the range resolves to.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1 version=$2 py=${3:-python3.11}
if [ "$version" = oldest ]; then
  version=$(sed -n 's/^ *"ray\[rllib\]>=\([0-9.]*\),.*/\1/p' "$root/pyproject.toml")
  [ -n "$version" ] || { echo "no ray[rllib] lower bound in pyproject.toml" >&2; exit 1; }
fi
[ -x "$dir/bin/python" ] || "$py" -m venv "$dir"
"$root/scripts/pip-install.sh" "$dir/bin/python" --upgrade pip
"$root/scripts/install-torch-cpu.sh" "$dir/bin/python"
if [ "$version" = newest ]; then
  "$root/scripts/pip-install.sh" "$dir/bin/python" -r "$root/requirements/train.txt"
else
  "$root/scripts/pip-install.sh" "$dir/bin/python" -r "$root/requirements/train.txt" "ray[rllib]==$version"
fi
"$dir/bin/python" -c 'import ray; print("ray", ray.__version__)'
