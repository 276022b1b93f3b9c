import importlib
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import fakes  # noqa: E402

MODULE = "velmora_train.env.env_velmora"


@pytest.fixture(scope="session")
def mod():
    try:
        return importlib.import_module(MODULE)
    except ModuleNotFoundError as exc:  # only a module not built skips; a failing import fails
        if exc.name != MODULE:
            raise
        pytest.skip(f"{MODULE} is not built")


@pytest.fixture(params=["async", "future", "yield"])
def world(request):
    """All fakes of one test; async operations use the parametrised awaitable kind."""
    w = fakes.World(mode=request.param)
    yield w
    try:
        w.check()
    finally:
        w.close()


@pytest.fixture
def patched(mod, world, monkeypatch):
    for name, value in world.module_attrs().items():
        monkeypatch.setattr(mod, name, value)
    return world


_WORLD = object()


def _args(w, run_id, network_mgr_actor, sim_id, config):
    return (
        w.run_id if run_id is _WORLD else run_id,
        w.network_mgr if network_mgr_actor is _WORLD else network_mgr_actor,
        w.sim_id if sim_id is _WORLD else sim_id,
        w.config if config is _WORLD else config,
    )


@pytest.fixture
def make_env(mod, patched):
    """Construct an environment; arguments not given come from the world."""

    def make(run_id=_WORLD, network_mgr_actor=_WORLD, sim_id=_WORLD, config=_WORLD):
        return mod.EnvVelmora(*_args(patched, run_id, network_mgr_actor, sim_id, config))

    return make


@pytest.fixture
def build(mod, patched):
    """Run the constructor on a fresh instance; gives (instance, exception or None).

    Lets a test look at the state an instance is left in when construction fails.
    """

    def run(run_id=_WORLD, network_mgr_actor=_WORLD, sim_id=_WORLD, config=_WORLD):
        obj = mod.EnvVelmora.__new__(mod.EnvVelmora)
        try:
            obj.__init__(*_args(patched, run_id, network_mgr_actor, sim_id, config))
        except BaseException as exc:  # examined by the test
            return obj, exc
        return obj, None

    return run


@pytest.fixture
def env(make_env, world):
    """A constructed environment; the call log starts empty afterwards."""
    e = make_env()
    world.calls.clear()
    return e


@pytest.fixture
def reset_env(env, world):
    """An environment after one successful reset; the call log starts empty."""
    env.reset()
    world.calls.clear()
    return env
