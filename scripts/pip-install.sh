#!/usr/bin/env bash
# `pip install ARGS` into the environment of PYTHON, done by uv where uv can
# be had (kept in build/uv): it installs Ray, torch's dependencies and the
# rest in seconds where pip takes minutes (most of a small machine's set-up).
# Without uv (no network for it, or VELMORA_NO_UV=1) pip does it.
# VELMORA_COMPILE_BYTECODE=0: no bytecode compiled at install (scripts/test.sh,
# whose processes write it as they import).
#   scripts/pip-install.sh PYTHON [pip install arguments]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=$1
shift
tools=$root/build/uv
if [ -z "${VELMORA_NO_UV:-}" ] && [ ! -x "$tools/bin/uv" ]; then
  mkdir -p "$root/build"
  # one maker at a time (passes set up side by side)
  (
    flock 9
    [ -x "$tools/bin/uv" ] || { python3 -m venv "$tools" && "$tools/bin/python" -m pip install -q 'uv>=0.5'; } \
      >/dev/null 2>&1 || rm -rf "$tools"
  ) 9>"$root/build/.uv.lock"
fi
compile=(--compile-bytecode) no_compile=()
[ "${VELMORA_COMPILE_BYTECODE:-1}" != 0 ] || { compile=(); no_compile=(--no-compile); }
if [ -z "${VELMORA_NO_UV:-}" ] && [ -x "$tools/bin/uv" ]; then
  # compiled at install as pip does: with PYTHONDONTWRITEBYTECODE set (as on some machines) every
  # process would otherwise compile Ray's and torch's modules again at each import (uv compiles
  # the whole environment, whatever it installed)
  exec "$tools/bin/uv" pip install -q "${compile[@]}" --python "$py" "$@"
fi
exec "$py" -m pip install -q "${no_compile[@]}" "$@"
