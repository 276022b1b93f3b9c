#!/usr/bin/env bash
# Builds the wheel with pip (scikit-build-core + CMake) and checks what it holds:
# both native modules, linked against nothing but the C runtime.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=${1:-$root/.venv/bin/python}
out=$root/build/wheelhouse
rm -rf "$out"
"$py" -m pip wheel -q --no-build-isolation --no-deps -w "$out" "$root"
wheel=$(ls "$out"/*.whl)
"$py" - "$wheel" <<'PY'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
for mod in ("velmora_train/env/env_velmora", "velmora_train/evaluation/evaluate"):
    assert any(n.startswith(mod) and n.endswith(".so") for n in names), f"{mod} missing from the wheel"
assert not any(n.endswith((".cpp", ".hpp")) for n in names), "sources in the wheel"
assert any(n.startswith("velmora_core/") for n in names)
print("wheel ok:", sys.argv[1].rsplit("/", 1)[-1])
PY
tmp=$(mktemp -d)
(cd "$tmp" && "$py" -m zipfile -e "$wheel" . && for so in $(find . -name '*.so'); do
  if ldd "$so" | grep -q libpython; then echo "$so links libpython" >&2; exit 1; fi
done)
rm -rf "$tmp"
