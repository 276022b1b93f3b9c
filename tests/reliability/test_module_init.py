"""Each native module is initialised once per process: loading its shared
library a second time (a copy at another path, so the import system cannot
reuse the first) is refused with ImportError instead of making a second,
separate set of types and globals."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(
    """
    import importlib, importlib.machinery, importlib.util, shutil, sys, tempfile, os
    first = importlib.import_module(sys.argv[1])
    copy_dir = tempfile.mkdtemp()
    copy = os.path.join(copy_dir, os.path.basename(first.__file__))
    shutil.copy(first.__file__, copy)
    name = sys.argv[1].rsplit(".", 1)[1]
    loader = importlib.machinery.ExtensionFileLoader(name, copy)
    spec = importlib.util.spec_from_file_location(name, copy, loader=loader)
    try:
        module = importlib.util.module_from_spec(spec)
    except ImportError as e:
        print("refused:", e)
    else:
        print("loaded twice")
    again = importlib.import_module(sys.argv[1])
    print("same module:", again is first)
    """
)


@pytest.mark.parametrize("module", ["velmora_train.env.env_velmora", "velmora_train.evaluation.evaluate"])
def test_second_initialisation_is_refused(module, tmp_path):
    pytest.importorskip(module)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    out = subprocess.run([sys.executable, "-c", SCRIPT, module], capture_output=True, text=True, env=env,
                         cwd=tmp_path, timeout=300)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == f"refused: {module} cannot be initialised more than once per process"
    assert lines[1] == "same module: True"
