"""The type stubs of both native modules agree with the built modules (mypy's stubtest),
and a type checker sees their signatures."""

import importlib.util
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import velmora_train

pytestmark = pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")

ROOT = pathlib.Path(velmora_train.__file__).resolve().parent.parent
MODULES = ["velmora_train.env.env_velmora", "velmora_train.evaluation.evaluate"]


@pytest.fixture(scope="module")
def mypy_dir(tmp_path_factory):
    """One mypy cache for both runs."""
    return tmp_path_factory.mktemp("mypy")


def run(args, cwd, tmp_path):
    env = dict(os.environ, PYTHONPATH=str(ROOT), MYPYPATH=str(ROOT))
    stubtest = args[0] == "mypy.stubtest"
    config = tmp_path / ("stubtest.ini" if stubtest else "mypy.ini")  # keeps mypy's cache out of the source tree
    text = f"[mypy]\ncache_dir = {tmp_path / 'mypy-cache'}\n"
    # the stubs, not Ray's own types (a minute of analysing Ray's whole package, without a cache)
    text += "[mypy-ray.*]\nfollow_imports = skip\n"
    config.write_text(text)
    cmd = [sys.executable, "-m", *args, ("--mypy-config-file" if stubtest else "--config-file"),
           str(config)]
    return subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=600)


def test_stubs_and_marker_exist():
    for m in MODULES:
        assert (ROOT / (m.replace(".", "/") + ".pyi")).is_file()
    assert (ROOT / "velmora_train" / "py.typed").is_file()


def test_stubtest_passes(mypy_dir):
    allowlist = ROOT / "stubtest-allowlist.txt"
    args = ["mypy.stubtest", *MODULES]
    if allowlist.is_file():
        args += ["--allowlist", str(allowlist)]
    proc = run(args, ROOT, mypy_dir)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_type_checker_sees_the_signatures(mypy_dir):
    snippet = mypy_dir / "usage.py"
    snippet.write_text(textwrap.dedent("""
        from velmora_train.env.env_velmora import EnvVelmora
        from velmora_train.evaluation import evaluate

        def use(env: EnvVelmora) -> None:
            reveal_type(env.step)
            reveal_type(env.reset)
            reveal_type(evaluate.inference_episode_benchmark)
            env.reset(1)
            evaluate.postprocess(env.get_skill(), None, env, env, output_dir=3)
    """))
    proc = run(["mypy", "--no-error-summary", "--hide-error-context", str(snippet)], mypy_dir, mypy_dir)
    out = proc.stdout
    assert '"def (action: Any) -> tuple[Any, typing.SupportsFloat, bool, bool, dict[str, Any]]"' in out, out
    assert '"def (*, seed: Any =, options: Any =) -> tuple[Any, dict[str, Any]]"' in out, out
    assert "velmora_train.config.step_info.TeacherStepData" in out and "typing.Coroutine" in out, out
    assert 'Too many positional arguments for "reset" of "EnvVelmora"' in out, out
    assert 'Argument "output_dir" to "postprocess" has incompatible type "int"; expected "str"' in out, out
