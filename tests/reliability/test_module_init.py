"""Each native module is initialised once per process: loading its shared
library a second time (a copy at another path, so the import system cannot
reuse the first) is refused with ImportError instead of making a second,
separate set of types and globals."""

from __future__ import annotations

import importlib.util
import sys
import textwrap

import pytest
from reliability_support import run_child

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
    # the environment module once on the real Ray, RLlib and torch; the other cases on the stand-ins
    out = run_child(SCRIPT, module, cwd=tmp_path, timeout=300, real_stack=module == "velmora_train.env.env_velmora")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == f"refused: {module} cannot be initialised more than once per process"
    assert lines[1] == "same module: True"


MODULES = ["velmora_train.env.env_velmora", "velmora_train.evaluation.evaluate"]


def child_lines(script, *args, cwd):
    # killed after a minute: a hang fails the test
    out = run_child(script, *args, cwd=cwd, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


SUBINTERPRETER = """
    import importlib, sys
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters
    name = sys.argv[1]
    if sys.argv[2] == "main-first":
        importlib.import_module(name)
    code = chr(10).join([f"import {name} as m",
                         "if hasattr(m, 'create_frame_from_obs'): m.create_frame_from_obs(None, 'abc')"])
    try:
        failure = interpreters.run_string(interpreters.create(), code)
    except Exception as e:
        print("refused:", e)
    else:  # newer versions return what failed
        print("imported" if failure is None else f"refused: {getattr(failure, 'formatted', failure)}")
"""


@pytest.mark.parametrize("order", ["main-first", "subinterpreter-only"])
@pytest.mark.parametrize("module", MODULES)
def test_another_interpreter_is_refused(module, order, tmp_path):
    pytest.importorskip(module)
    if importlib.util.find_spec("_interpreters") is None and importlib.util.find_spec("_xxsubinterpreters") is None:
        pytest.skip("no subinterpreters")
    lines = child_lines(SUBINTERPRETER, module, order, cwd=tmp_path)
    assert len(lines) == 1 and lines[0].startswith("refused:"), lines
    assert "ImportError" in lines[0]
    # from 3.12 the import system refuses it first, with its own text
    assert (lines[0].endswith(f"{module} can only be imported in the main interpreter")
            or "does not support loading in subinterpreters" in lines[0]), lines


REIMPORT = """
    import importlib, sys
    name = sys.argv[1]
    first = importlib.import_module(name)
    del sys.modules[name]
    try:
        again = importlib.import_module(name)
    except ImportError as e:
        print("refused:", e)
    else:
        # a module that is imported again must use its own names
        print("own names:", all(getattr(f, "__globals__", vars(again)) is vars(again) for f in vars(again).values()
                                if callable(f) and getattr(f, "__module__", None) == name))
"""


@pytest.mark.parametrize("module", MODULES)
def test_import_again_after_removal_is_refused(module, tmp_path):
    pytest.importorskip(module)
    assert child_lines(REIMPORT, module, cwd=tmp_path) == [f"refused: {module} cannot be initialised more than once per process"]


RETRY = """
    import importlib, sys
    name, missing = sys.argv[1], sys.argv[2]
    sys.modules[missing] = None  # the collaborator module cannot be imported
    try:
        importlib.import_module(name)
    except ImportError as e:
        print("first:", e)
    del sys.modules[missing]
    module = importlib.import_module(name)
    print("second:", module.__name__, sys.modules[name] is module)
"""


@pytest.mark.parametrize("module, missing", [("velmora_train.env.env_velmora", "velmora_core.utils.logger"),
                                             ("velmora_train.evaluation.evaluate", "cv2")])
def test_import_that_failed_can_be_retried(module, missing, tmp_path):
    pytest.importorskip(module)
    assert child_lines(RETRY, module, missing, cwd=tmp_path) == [f"first: import of {missing} halted; None in sys.modules",
                                                               f"second: {module} True"]
