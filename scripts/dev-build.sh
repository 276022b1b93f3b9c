#!/usr/bin/env bash
# Builds the native modules for one interpreter and places them in the source
# tree, so the repository itself is importable (PYTHONPATH=<repo>).
#   scripts/dev-build.sh [python] [--sanitize | --generic]
# --generic builds the runtime's generic speed layer (public API only).
# A plain Release build; VELMORA_PGO=ON makes it profile-guided, as `pip install .`
# builds (the profile stage nearly doubles the build time).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=${1:-$root/.venv/bin/python}
sanitize=OFF generic=OFF
[ "${2:-}" = "--sanitize" ] && sanitize=ON
[ "${2:-}" = "--generic" ] && generic=ON
tag=$("$py" -c 'import sys; print(f"{sys.version_info[0]}{sys.version_info[1]}")')
build=$root/build/dev-$tag$([ $sanitize = ON ] && echo -asan || true)$([ $generic = ON ] && echo -generic || true)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMORA_PGO="${VELMORA_PGO:-OFF}" \
  -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" \
  -DVELMORA_TEST_MODULES=ON -DVELMORA_SANITIZE=$sanitize -DVELMORA_SPEED_GENERIC=$generic >/dev/null
cmake --build "$build"
mkdir -p "$root/velmora_train/_testing"
[ -f "$root/velmora_train/_testing/__init__.py" ] || : > "$root/velmora_train/_testing/__init__.py"
# copy, then rename over the old file: a process that has the old one loaded keeps it
place() {
  local so=$1 dir=$2
  [ -e "$so" ] || return 0
  cp "$so" "$dir/.$(basename "$so").tmp" && mv -f "$dir/.$(basename "$so").tmp" "$dir/$(basename "$so")"
}
for so in "$build"/env_velmora*.so; do place "$so" "$root/velmora_train/env"; done
for so in "$build"/evaluate*.so; do place "$so" "$root/velmora_train/evaluation"; done
for so in "$build"/vrt_probe*.so; do place "$so" "$root/velmora_train/_testing"; done
echo "built $build"
