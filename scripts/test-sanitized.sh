#!/usr/bin/env bash
# Runs pytest under AddressSanitizer + UndefinedBehaviorSanitizer: builds the
# modules with -fsanitize=address,undefined, places them in the tree, runs the
# tests with the sanitizer runtime preloaded into the interpreter, then puts
# the normal build back (also when the tests fail).
#   scripts/test-sanitized.sh [--leaks] [pytest args...]     (default path: tests/runtime)
#   PYTHON=/path/to/python scripts/test-sanitized.sh ...     (default: .venv)
# KEEP_SANITIZED=1 leaves the sanitized build in the tree (a copy made for this run).
# --leaks also runs LeakSanitizer, with full stacks (slow) so that the
# interpreter's own start-up leaks can be suppressed (scripts/lsan-cpython.supp).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=${PYTHON:-$root/.venv/bin/python}
leaks=0
if [ "${1:-}" = "--leaks" ]; then
  leaks=1
  shift
fi
# Without a test path among the arguments, the runtime's tests are run.
has_path=0
for a in "$@"; do
  case $a in -*) ;; *) has_path=1 ;; esac
done
[ $has_path = 1 ] || set -- "$@" tests/runtime

restore() {
  echo "restoring the normal build" >&2
  "$root/scripts/dev-build.sh" "$py" >/dev/null || echo "the normal build failed: rerun scripts/dev-build.sh" >&2
}

"$root/scripts/dev-build.sh" "$py" --sanitize || exit 1
[ -n "${KEEP_SANITIZED:-}" ] || trap restore EXIT

logs=$(mktemp -d)
# The interpreter is not linked with the sanitizer runtime, which must come
# first; libstdc++ is preloaded too, so that the runtime can intercept C++
# throws (the interpreter itself does not load libstdc++).
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
asan="halt_on_error=1:detect_stack_use_after_return=1:log_path=$logs/asan"
lsan=""
if [ $leaks = 1 ]; then
  asan="$asan:detect_leaks=1:fast_unwind_on_malloc=0"
  lsan="suppressions=$root/scripts/lsan-cpython.supp:print_suppressions=0"
else
  asan="$asan:detect_leaks=0"
fi

cd "$root"
# PYTHONMALLOC=malloc: every object allocation goes through the sanitizer.
LD_PRELOAD="$preload" ASAN_OPTIONS="$asan" LSAN_OPTIONS="$lsan" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan" \
  PYTHONMALLOC=malloc PYTHONPATH="$root${PYTHONPATH:+:$PYTHONPATH}" \
  "$py" -m pytest -p no:cacheprovider "$@"
rc=$?

# pytest captures stderr, so the sanitizers write their reports to files.
if compgen -G "$logs/*" >/dev/null; then
  cat "$logs"/* >&2
  [ $rc -ne 0 ] || rc=1
fi
rm -rf "$logs"
exit $rc
