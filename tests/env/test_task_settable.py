"""The environment's base class is chosen once, at import: RLlib's
TaskSettableEnv where the installed RLlib has it, else the package's own.
Each case imports in a fresh interpreter, with some modules made unimportable."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import velmora_train

REPO = os.path.dirname(os.path.dirname(os.path.abspath(velmora_train.__file__)))
RLLIB_MODULE = "ray.rllib.env.apis.task_settable_env"

CHILD = textwrap.dedent(
    r'''
    import json, os, sys

    class Missing:  # these modules are not there, as when they are not installed
        names = set(filter(None, os.environ["BLOCK"].split(",")))

        def find_spec(self, fullname, path=None, target=None):
            if fullname in self.names:
                raise ModuleNotFoundError(f"No module named {fullname!r}", name=fullname)
            return None

    sys.meta_path.insert(0, Missing())
    out = {}
    try:
        from velmora_train.env import task_settable
    except BaseException as exc:
        out["error"] = [type(exc).__name__, getattr(exc, "name", None)]
    else:
        import gymnasium as gym
        base = task_settable.TaskSettableEnv
        out["module"] = base.__module__
        out["from_rllib"] = task_settable.FROM_RLLIB
        out["is_gym_env"] = issubclass(base, gym.Env)
        env = base()
        raised = []
        for call in (lambda: env.sample_tasks(2), lambda: env.set_task("t"), env.get_task):
            try:
                call()
            except NotImplementedError:
                raised.append(True)
        out["not_implemented"] = len(raised)
        if os.environ.get("WITH_ENV"):
            from velmora_train.env.env_velmora import EnvVelmora
            out["env_bases"] = [c.__module__ + "." + c.__qualname__ for c in EnvVelmora.__bases__]
    sys.stdout.write("\n@@" + json.dumps(out) + "\n")
    '''
)


def run_child(block, with_env=False):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([REPO, *sys.path]), BLOCK=",".join(block))
    if with_env:
        env["WITH_ENV"] = "1"
    proc = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, env=env, timeout=120)
    marker = [line for line in proc.stdout.splitlines() if line.startswith("@@")]
    assert proc.returncode == 0 and marker, proc.stdout + proc.stderr
    return json.loads(marker[-1][2:])


def rllib_has_it():
    try:
        __import__(RLLIB_MODULE)
    except ModuleNotFoundError:
        return False
    return True


@pytest.mark.skipif(not rllib_has_it(), reason="the installed RLlib has no TaskSettableEnv")
def test_rllib_class_where_rllib_has_it():
    out = run_child([])
    assert out["module"] == RLLIB_MODULE and out["from_rllib"] is True
    assert out["is_gym_env"] and out["not_implemented"] == 3


@pytest.mark.parametrize("block", [[RLLIB_MODULE], ["ray.rllib.env.apis"]], ids=["module", "package"])
def test_own_equivalent_where_rllib_removed_it(block):
    out = run_child(block)
    assert out["module"] == "velmora_train.env.task_settable" and out["from_rllib"] is False
    assert out["is_gym_env"] and out["not_implemented"] == 3


def test_the_native_class_takes_the_chosen_base(mod):
    out = run_child([RLLIB_MODULE], with_env=True)
    assert out["env_bases"] == ["velmora_train.env.task_settable.TaskSettableEnv"]


@pytest.mark.parametrize("missing", ["ray", "ray.rllib.env", "gymnasium"])
def test_anything_else_missing_fails_the_import(missing):
    out = run_child([missing])
    assert out["error"] == ["ModuleNotFoundError", missing]
