import importlib
import os
import sys
import types

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import eval_fakes  # noqa: E402

MODULE = "velmora_train.evaluation.evaluate"

# What the module imports from the sibling packages, for a checkout where
# they are not in place yet (tests replace these attributes anyway).
_STUB_NAMES = {
    "velmora_core.agent": ["Agent", "Scenario", "Skill", "SkillSelector", "SkillCoordinatedSet",
                           "SkillCoordinatedPopulation"],
    "velmora_core.spaces": [],
    "velmora_core.networking.sim.client": ["Client"],
    "velmora_core.config.trainer_config": ["BenchmarkConfig", "RecordConfig", "PostProcessingConfig",
                                           "TrainerTargetConfig"],
    "velmora_core.utils": ["async_util"],
    "velmora_core.utils.logger": [],
    "velmora_train.config.skill_processor_context": ["SkillProcessorContext"],
    "velmora_train.config.step_info": ["TeacherStepData", "CoordinatedTeacherStepData"],
    "velmora_train.skill_processors": ["make_skill_processor"],
}


def _install_stubs() -> None:
    for modname, names in _STUB_NAMES.items():
        try:
            mod = importlib.import_module(modname)
            if all(hasattr(mod, n) for n in names):
                continue
        except ImportError:
            pass
        parts = modname.split(".")
        for i in range(1, len(parts)):
            pkg = ".".join(parts[:i])
            if pkg not in sys.modules:
                m = types.ModuleType(pkg)
                m.__path__ = []
                sys.modules[pkg] = m
        stub = types.ModuleType(modname)
        for n in names:
            setattr(stub, n, type(n, (), {}))
        if modname == "velmora_core.utils.logger":
            import logging
            stub.get_logger = logging.getLogger
        sys.modules[modname] = stub


@pytest.fixture(scope="session")
def ev():
    try:
        return importlib.import_module(MODULE)
    except ImportError:
        _install_stubs()
        try:
            return importlib.import_module(MODULE)
        except ModuleNotFoundError as exc:  # only a module not built skips; a failing import fails
            if exc.name != MODULE:
                raise
            pytest.skip(f"{MODULE} is not built")


@pytest.fixture(autouse=True)
def _keep_shared_env_init(request):
    """Episodes that omit ``env_init`` grow the shared default; give it back afterwards."""
    if "ev" not in request.fixturenames:
        yield
        return
    mod = request.getfixturevalue("ev")
    shared = mod.inference_episode_benchmark.__defaults__[3]
    before = dict(shared)
    yield
    shared.clear()
    shared.update(before)


@pytest.fixture
def world():
    w = eval_fakes.World()
    eval_fakes.FakeScenario.world = w
    yield w
    w.close()


@pytest.fixture(params=["async", "yield", "future"])
def any_world(request, world):
    """The world with each kind of awaitable."""
    world.mode = request.param
    return world


@pytest.fixture
def patched(ev, world, monkeypatch):
    for name, value in world.module_attrs().items():
        monkeypatch.setattr(ev, name, value)
    return world
