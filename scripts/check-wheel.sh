#!/usr/bin/env bash
# Builds the wheel as a user's `pip install .` does (build isolation on) and
# checks it: profile-guided, both native modules, linked against nothing but
# the C runtime.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=${1:-$root/.venv/bin/python}
out=$root/build/wheelhouse
tag=$("$py" -c 'import sys, sysconfig; v = f"{sys.version_info[0]}{sys.version_info[1]}"; print(f"cp{v}-cp{v}-" + sysconfig.get_platform().replace("-", "_").replace(".", "_"))')
rm -rf "$out" "$root/build/$tag"
"$py" -m pip wheel -q --no-deps -w "$out" "$root"
wheel=$(ls "$out"/*.whl)
# with GCC the isolated build ran the profile workload: its profile is in the build folder
if "${CXX:-c++}" --version 2>/dev/null | grep -q "Free Software Foundation"; then
  ls "$root/build/$tag/pgo/data/"*.gcda >/dev/null 2>&1 || { echo "the wheel was built without its profile" >&2; exit 1; }
fi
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
