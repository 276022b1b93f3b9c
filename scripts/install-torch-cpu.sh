#!/usr/bin/env bash
# Installs torch's CPU build into an environment that has no torch yet, before
# the train requirements: their range alone would make pip take the newest
# release, a CUDA build of several GB. A torch already there is kept.
#   scripts/install-torch-cpu.sh PYTHON
# TORCH_VERSION (default 2.13.0) and TORCH_INDEX_URL (an index that serves the
# CPU build) choose the build. A CPU wheel of that version for this
# interpreter in one of pip's find-links folders (PIP_FIND_LINKS) is
# installed from there alone; its dependencies come with the requirements.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=$1
version=${TORCH_VERSION:-2.13.0}
if "$py" -c 'import torch' >/dev/null 2>&1; then
  exit 0
fi
if [ -z "${TORCH_INDEX_URL:-}" ]; then
  tag=$("$py" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
  for dir in ${PIP_FIND_LINKS:-}; do
    if compgen -G "$dir/torch-$version+cpu-$tag-*.whl" >/dev/null; then
      exec "$root/scripts/pip-install.sh" "$py" --no-index --no-deps --find-links "$dir" "torch==$version"
    fi
  done
fi
"$py" -m pip install -q "torch==$version" ${TORCH_INDEX_URL:+--index-url "$TORCH_INDEX_URL"}
