#!/usr/bin/env bash
# Installs torch's CPU build into an environment that has no torch yet, before
# the train requirements: their range alone would make pip take the newest
# release, a CUDA build of several GB. A torch already there is kept.
#   scripts/install-torch-cpu.sh PYTHON
# TORCH_VERSION (default 2.13.0) and TORCH_INDEX_URL (an index that serves the
# CPU build) choose the build.
set -euo pipefail
py=$1
if "$py" -c 'import torch' >/dev/null 2>&1; then
  exit 0
fi
"$py" -m pip install -q "torch==${TORCH_VERSION:-2.13.0}" ${TORCH_INDEX_URL:+--index-url "$TORCH_INDEX_URL"}
