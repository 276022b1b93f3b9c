#!/usr/bin/env bash
# The test command: sets up everything on a fresh machine, builds the native
# modules, and runs the whole suite (CPython 3.11; the native-module tests
# also against the generic speed layer, on 3.10, 3.12 and 3.13 where pyenv
# has them, and under ASan+UBSan).
#   scripts/test.sh            everything
#   QUICK=1 scripts/test.sh    3.11 only, no sanitizer run
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export PIP_DISABLE_PIP_VERSION_CHECK=1

find_python() {  # find_python 3.11
  local v=$1 p
  for p in "python$v" "$(pyenv root 2>/dev/null)/versions/$v"*/bin/python"$v"; do
    if command -v "$p" >/dev/null 2>&1 && "$p" -c 'import sys' >/dev/null 2>&1; then command -v "$p"; return 0; fi
  done
  return 1
}

make_venv() {  # make_venv DIR PYTHON REQUIREMENTS
  local dir=$1 py=$2 req=$3
  [ -x "$dir/bin/python" ] || "$py" -m venv "$dir"
  "$dir/bin/python" -m pip install -q --upgrade pip
  # torch's CPU build before the train requirements (their range alone takes a CUDA build)
  [ "$req" != requirements/train.txt ] || scripts/install-torch-cpu.sh "$dir/bin/python"
  "$dir/bin/python" -m pip install -q -r "$req"
}

check_import() {  # check_import PYTHON: a native module that does not import fails the run (its tests would skip)
  PYTHONPATH="$root" "$1" -c 'import importlib, importlib.util, sys
if importlib.util.find_spec("ray") is None:
    sys.path.append("tests/standins")
for name in ("velmora_train.env.env_velmora", "velmora_train.evaluation.evaluate"):
    importlib.import_module(name)'
}

native_tests=(tests/runtime tests/env tests/evaluation tests/reliability)

py311=$(find_python 3.11) || { echo "CPython 3.11 is required" >&2; exit 1; }
echo "== CPython 3.11: set-up"
make_venv .venv "$py311" requirements/train.txt
echo "== CPython 3.11: build"
scripts/dev-build.sh "$root/.venv/bin/python" >/dev/null
check_import "$root/.venv/bin/python"
echo "== packaging: pip builds the wheel"
scripts/check-wheel.sh "$root/.venv/bin/python"
echo "== CPython 3.11: tests"
PYTHONPATH="$root" .venv/bin/python -m pytest -q -p no:cacheprovider tests
echo "== benchmarks, quick mode (figures only; nothing is asserted)"
PYTHON="$root/.venv/bin/python" bench/run.sh --quick --in-tree --no-rllib

if [ -z "${QUICK:-}" ]; then
  echo "== CPython 3.11, generic speed layer: build and native-module tests"
  t0=$SECONDS
  scripts/dev-build.sh "$root/.venv/bin/python" --generic >/dev/null
  check_import "$root/.venv/bin/python"
  PYTHONPATH="$root" .venv/bin/python -m pytest -q -p no:cacheprovider "${native_tests[@]}"
  scripts/dev-build.sh "$root/.venv/bin/python" >/dev/null  # the tree's modules back to the normal build
  echo "   ($((SECONDS - t0)) s)"
  for v in 3.10 3.12 3.13; do
    tag=${v/./}
    if py=$(find_python "$v"); then
      echo "== CPython $v: set-up, build and native-module tests"
      t0=$SECONDS
      make_venv ".venv$tag" "$py" requirements/common.txt
      scripts/dev-build.sh "$root/.venv$tag/bin/python" >/dev/null
      check_import "$root/.venv$tag/bin/python"
      PYTHONPATH="$root" ".venv$tag/bin/python" -m pytest -q -p no:cacheprovider "${native_tests[@]}"
      echo "   ($((SECONDS - t0)) s)"
    else
      echo "== CPython $v not found: skipped"
    fi
  done
  echo "== CPython 3.11, the oldest supported Ray: RLlib end-to-end tests"
  t0=$SECONDS
  PYTHON="$py311" scripts/test-rllib.sh oldest
  echo "   ($((SECONDS - t0)) s)"
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  # stubtest reads source, not memory: nothing for the sanitizers to see there
  scripts/test-sanitized.sh "${native_tests[@]}" --ignore=tests/reliability/test_stubs.py
fi
