#!/usr/bin/env bash
# The test command: sets up everything on a fresh machine, builds the native
# modules, and runs the whole suite (CPython 3.11; the native-module tests
# also against the generic speed layer, on 3.10, 3.12 and 3.13 where pyenv
# has them, under ASan+UBSan, and the RLlib end-to-end tests on the oldest supported Ray).
#   scripts/test.sh            everything
#   QUICK=1 scripts/test.sh    3.11 only, no sanitizer run
#   JOBS=N scripts/test.sh     passes side by side (default: from the cores this process may use)
#
# After the 3.11 set-up, the work is a list of passes (`passes`, each a `pass_*`
# function below), each independent of the others: its own build folder, its
# own venv and its own copy of the source tree (dev-build.sh places the modules
# into the tree it runs from). Up to JOBS of them run at once; each writes its own log, which is
# printed whole, in the order the passes were declared, once it has finished.
# The run fails when a pass fails; the summary at the end gives every phase's
# wall time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export PIP_DISABLE_PIP_VERSION_CHECK=1
# Bytecode: each module compiled once, by the first process that imports it, into
# build/pycache (PYTHONDONTWRITEBYTECODE, where set, would have every process compile
# again); the venvs are then not compiled whole at install, most of a fresh set-up's CPU
export PYTHONPYCACHEPREFIX=$root/build/pycache VELMORA_COMPILE_BYTECODE=0
unset PYTHONDONTWRITEBYTECODE

cores=$(nproc)
# memory bounds both: about 2 GB a pass, and 3 GB more for each worker of the
# 3.11 suite (its own Ray, which kills tasks when the machine runs low)
mem_gb=$(awk '/^MemAvailable:/ {print int($2 / 1048576)}' /proc/meminfo 2>/dev/null || echo 64)
jobs=${JOBS:-$(( cores >= 4 ? cores / 3 : cores ))}
jobs=$(( jobs > mem_gb / 2 ? (mem_gb / 2 > 0 ? mem_gb / 2 : 1) : jobs ))
# pytest-xdist workers of the 3.11 suite: only where the machine has cores to spare
workers=$(( cores >= 8 ? cores / 4 : 0 ))
spare=$(( (mem_gb - 2 * jobs) / 3 ))
workers=$(( workers > spare ? (spare > 1 ? spare : 0) : workers ))
logs=$root/build/ci-logs
t_start=$SECONDS
summary=()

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
  scripts/pip-install.sh "$dir/bin/python" --upgrade pip
  # torch's CPU build before the train requirements (their range alone takes a CUDA build)
  [ "$req" != requirements/train.txt ] || scripts/install-torch-cpu.sh "$dir/bin/python"
  scripts/pip-install.sh "$dir/bin/python" -r "$req"
}

check_import() {  # check_import TREE PYTHON: a native module that does not import fails the run (its tests would skip)
  (cd "$1" && PYTHONPATH="$1" "$2" -c 'import importlib, importlib.util, sys
if importlib.util.find_spec("ray") is None:
    sys.path.append("tests/standins")
for name in ("velmora_train.env.env_velmora", "velmora_train.evaluation.evaluate"):
    importlib.import_module(name)')
}

phase() {  # phase NAME COMMAND...: runs COMMAND and records its wall time; after a failed phase the pass's others are skipped
  local name=$1 t0=$SECONDS rc=0
  shift
  if [ -n "${pass_failed:-}" ]; then
    summary+=("$(printf '%6s    %s  skipped' - "$name")")
    return 1
  fi
  echo "== $name"
  "$@" || rc=$?
  summary+=("$(printf '%6d s  %s%s' $((SECONDS - t0)) "$name" "$([ $rc = 0 ] || echo "  FAILED ($rc)")")")
  [ $rc = 0 ] || pass_failed=1
  return $rc
}

pytest_in() {  # pytest_in TREE PYTHON ARGS...: pytest from TREE with TREE importable
  local tree=$1 py=$2 rc=0
  shift 2
  (cd "$tree" && PYTHONPATH="$tree" "$py" -m pytest -q -p no:cacheprovider "$@") || rc=$?
  # every pass names folders full of tests: none collected (exit 5) means they went missing, a failure
  [ $rc != 5 ] || echo "pytest collected no tests: $*" >&2
  return $rc
}

own_tree() {  # own_tree NAME: a copy of the sources for one pass (its own build/ and in-tree modules)
  local dir=$root/build/trees/$1
  rm -rf "$dir" && mkdir -p "$dir"
  tar -C "$root" --exclude=./build --exclude='./.venv*' --exclude=./.git --exclude='*.so' --exclude=__pycache__ \
    --exclude=./bench/build -cf - . | tar -C "$dir" -xf -
  echo "$dir"
}

native_tests=(tests/runtime tests/env tests/evaluation tests/reliability)

# ---- the passes: one function each, declared in the order their logs are printed

pass_wheel() {
  phase "packaging: pip builds the profile-guided wheel" scripts/check-wheel.sh "$root/.venv/bin/python"
}

pass_main() {
  local xdist=()
  [ "$workers" = 0 ] || xdist=(-n "$workers" --dist loadfile)
  phase "CPython 3.11: tests" pytest_in "$root" "$root/.venv/bin/python" "${xdist[@]}" --durations=25 tests
  # the bench's figures whatever the tests gave (it asserts nothing)
  pass_failed='' phase "benchmarks, quick mode (figures only; nothing is asserted)" bench_quick || pass_failed=1
}

cython_cache=${XDG_CACHE_HOME:-$HOME/.cache}/velmora-ci/bench-cython
bench_quick() {
  # The bench's Cython baselines are kept between runs: bench/build.py builds
  # them again only when its stamp (sources, Cython, interpreter) differs.
  local f names=(stamp env_velmora_py evaluate_py floors)
  mkdir -p bench/build
  if [ -f "$cython_cache/stamp" ] && [ ! -f bench/build/stamp ]; then cp "$cython_cache"/* bench/build/; fi
  PYTHON="$root/.venv/bin/python" bench/run.sh --quick --in-tree --no-rllib || return
  mkdir -p "$cython_cache"
  for f in "${names[@]}"; do cp bench/build/"$f"* "$cython_cache"/; done
}

pass_generic() {
  local tree
  tree=$(own_tree generic)
  phase "CPython 3.11, generic speed layer: build" "$tree/scripts/dev-build.sh" "$root/.venv/bin/python" --generic
  phase "CPython 3.11, generic speed layer: import check" check_import "$tree" "$root/.venv/bin/python"
  # the stub tests (stubtest, the type checker) read the stubs and the modules' signatures, which the speed
  # layer does not change: run once, in the 3.11 suite
  phase "CPython 3.11, generic speed layer: native-module tests" pytest_in "$tree" "$root/.venv/bin/python" \
    "${native_tests[@]}" --ignore=tests/reliability/test_stubs.py
}

pass_version() {  # pass_version 3.12
  local v=$1 tag=${1/./} py tree
  py=$(find_python "$v") || { echo "== CPython $v not found: skipped"; return 0; }
  tree=$(own_tree "py$tag")
  phase "CPython $v: set-up" make_venv "$root/.venv$tag" "$py" requirements/common.txt
  phase "CPython $v: build" "$tree/scripts/dev-build.sh" "$root/.venv$tag/bin/python"
  phase "CPython $v: import check" check_import "$tree" "$root/.venv$tag/bin/python"
  phase "CPython $v: native-module tests" pytest_in "$tree" "$root/.venv$tag/bin/python" "${native_tests[@]}"
}

pass_rllib_oldest() {
  # the RLlib end-to-end tests on the oldest Ray of the supported range (its own venv, the tree's modules)
  # (at most two workers: it runs beside the 3.11 suite's, each starting Rays of its own)
  local xdist=()
  [ "$workers" = 0 ] || xdist=(-n "$(( workers < 2 ? workers : 2 ))" --dist loadfile)
  phase "CPython 3.11, the oldest supported Ray: RLlib end-to-end tests" \
    env PYTHON="$py311" scripts/test-rllib.sh oldest "${xdist[@]}" --durations=25
}

pass_asan() {
  local tree
  tree=$(own_tree asan)
  # stubtest reads source, not memory: nothing for the sanitizers to see there
  phase "AddressSanitizer + UndefinedBehaviorSanitizer: build and native-module tests" \
    env PYTHON="$root/.venv/bin/python" KEEP_SANITIZED=1 "$tree/scripts/test-sanitized.sh" -q "${native_tests[@]}" \
    --ignore=tests/reliability/test_stubs.py
}

# the longest first, so that the last one to start is a short one
passes=(main wheel)
[ -n "${QUICK:-}" ] || passes=(main rllib_oldest asan generic "version 3.13" "version 3.12" "version 3.10" wheel)

# ---- running them

run_pass() {  # run_pass INDEX: the pass's phases, then its summary lines (after a marker); fails when a phase failed
  local entry=${passes[$1]}
  summary=() pass_failed=
  pass_${entry%% *} ${entry#"${entry%% *}"}
  echo "@@summary"
  printf '%s\n' "${summary[@]}"
  [ -z "$pass_failed" ]
}

report_pass() {  # report_pass INDEX RC: prints its log and takes its summary lines over
  local log=$logs/$1.log
  sed '/^@@summary$/,$d' "$log"
  while IFS= read -r line; do summary+=("$line"); done < <(sed '1,/^@@summary$/d' "$log")
  if [ "$2" != 0 ]; then
    failed+=("${passes[$1]} (log: $log)")
    echo "!! pass '${passes[$1]}' failed"
  fi
}

py311=$(find_python 3.11) || { echo "CPython 3.11 is required" >&2; exit 1; }
phase "CPython 3.11: set-up" make_venv .venv "$py311" requirements/train.txt
phase "CPython 3.11: build" scripts/dev-build.sh "$root/.venv/bin/python"
phase "CPython 3.11: import check" check_import "$root" "$root/.venv/bin/python"

rm -rf "$logs" && mkdir -p "$logs"
echo "== ${#passes[@]} passes, up to $jobs at once ($cores cores, $mem_gb GB free; 3.11 suite: ${workers/#0/no} xdist workers)"
failed=()
next=0 printed=0 running=0
while [ $printed -lt ${#passes[@]} ]; do
  while [ $running -lt "$jobs" ] && [ $next -lt ${#passes[@]} ]; do
    echo "   started: ${passes[$next]} (log: $logs/$next.log)"
    (rc=0; run_pass $next >"$logs/$next.log" 2>&1 || rc=$?; echo $rc >"$logs/$next.rc") &
    next=$((next + 1)) running=$((running + 1))
  done
  wait -n || true
  running=0
  for ((i = printed; i < next; i++)); do [ -f "$logs/$i.rc" ] || running=$((running + 1)); done
  while [ $printed -lt $next ] && [ -f "$logs/$printed.rc" ]; do
    report_pass $printed "$(cat "$logs/$printed.rc")"
    printed=$((printed + 1))
  done
done

echo
echo "== wall times"
printf '%s\n' "${summary[@]}"
printf '%6d s  total\n' $((SECONDS - t_start))
if [ ${#failed[@]} -gt 0 ]; then
  echo "== FAILED:"
  printf '   %s\n' "${failed[@]}"
  exit 1
fi
