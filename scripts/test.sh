#!/usr/bin/env bash
# The test command: sets up everything on a fresh machine, builds the native
# modules, and runs the whole suite (CPython 3.11; the native-module tests
# also on 3.10 when pyenv has it, and under ASan+UBSan).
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
  "$dir/bin/python" -m pip install -q -r "$req"
}

native_tests=(tests/runtime tests/env tests/evaluation tests/reliability)

py311=$(find_python 3.11) || { echo "CPython 3.11 is required" >&2; exit 1; }
echo "== CPython 3.11: set-up"
make_venv .venv "$py311" requirements/train.txt
echo "== CPython 3.11: build"
scripts/dev-build.sh "$root/.venv/bin/python" >/dev/null
echo "== packaging: pip builds the wheel"
scripts/check-wheel.sh "$root/.venv/bin/python"
echo "== CPython 3.11: tests"
PYTHONPATH="$root" .venv/bin/python -m pytest -q -p no:cacheprovider tests
echo "== benchmarks, quick mode (figures only; nothing is asserted)"
PYTHON="$root/.venv/bin/python" bench/run.sh --quick --in-tree --no-rllib

if [ -z "${QUICK:-}" ]; then
  if py310=$(find_python 3.10); then
    echo "== CPython 3.10: set-up, build and native-module tests"
    make_venv .venv310 "$py310" requirements/common.txt
    scripts/dev-build.sh "$root/.venv310/bin/python" >/dev/null
    PYTHONPATH="$root" .venv310/bin/python -m pytest -q -p no:cacheprovider "${native_tests[@]}"
  else
    echo "== CPython 3.10 not found: skipped"
  fi
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  # stubtest reads source, not memory: nothing for the sanitizers to see there
  scripts/test-sanitized.sh "${native_tests[@]}" --ignore=tests/reliability/test_stubs.py
fi
