"""The workload behind the profile-guided build of the native modules.

    python bench/pgo_workload.py DIR

DIR holds the instrumented env_velmora and evaluate modules; running them
here writes the profile that the optimised build then reads. It runs in the
build's own environment (pip's isolated one has nothing but the build tools),
so the modules the native modules import are stand-ins made here, always,
whatever is installed: the profile is the same everywhere. The bench's fakes
then drive the hot paths of every environment case (both fake sets,
synchronous methods and awaited bodies) a few hundred calls each; the
evaluation module is only imported (its figures match plain Python's with or
without a profile). Failure paths are left out on purpose: code the profile
never sees is laid out as cold, away from the hot paths.
"""

from __future__ import annotations

import os
import sys
import time
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

SIZES = dict(step=2000, reset=2000, warmup=50, scenario=2000, construct=500)

# what the native modules import, besides the standard library
STANDINS = (
    "numpy", "cv2", "gymnasium", "ray", "velmora_train.env.task_settable",
    "velmora_core", "velmora_core.agent", "velmora_core.agent.skill", "velmora_core.agent.skill.skill_teacher",
    "velmora_core.config.trainer_config", "velmora_core.networking.sim.client",
    "velmora_core.networking.sim.client_config", "velmora_core.networking.status_enum",
    "velmora_core.singletons.telemetry_historian", "velmora_core.spaces", "velmora_core.spaces.space",
    "velmora_core.utils", "velmora_core.utils.logger",
    "velmora_train.actor.sim_mgr_actor", "velmora_train.skill_processors",
    "velmora_train.config.skill_processor_context", "velmora_train.config.step_info",
)


class Env:
    """Stand-in of the environment base class: what ``EnvVelmora`` asks of it."""

    metadata: dict = {"render_modes": []}
    render_mode = None
    spec = None

    def reset(self, *, seed=None, options=None):
        return None

    def close(self):
        return None


def _accept(self, *args, **kwargs):
    return None


def _name_on(owner, name: str, module: str) -> type:
    """A stand-in class for ``owner.<name>``, made on first use and kept there."""
    if name.startswith("__"):
        raise AttributeError(name)
    value = _stand_in(name, module)
    setattr(owner, name, value)
    return value


class _AnyName(type):
    """Stand-in classes: any argument is taken, any name is another stand-in."""

    def __getattr__(cls, name):
        return _name_on(cls, name, cls.__module__)


def _stand_in(name: str, module: str) -> type:
    return _AnyName(name, (), {"__module__": module, "__init__": _accept,
                               "__getattr__": lambda self, attr: _stand_in(attr, module)})


class _StandIn(types.ModuleType):
    """A module whose every name is a stand-in class of its own."""

    def __getattr__(self, name):
        return _name_on(self, name, self.__name__)


def install_standins() -> None:
    for name in STANDINS:
        sys.modules[name] = _StandIn(name)
    sys.modules["velmora_train.env.task_settable"].TaskSettableEnv = Env


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        raise SystemExit(__doc__)
    t0 = time.perf_counter()
    install_standins()
    from bench import build, cases

    env_mod = build.load_native("velmora_train.env.env_velmora", argv[0], fallback=False)
    build.load_native("velmora_train.evaluation.evaluate", argv[0], fallback=False)
    m = cases.Modules(env={"native": env_mod}, eval={}, floors={}, notes=[])
    env_cases = cases.env_cases(m, ("async", "future"), SIZES)
    for case in env_cases:
        case.impls["native"](case.n)
    print(f"profile workload: {len(env_cases)} environment cases, {time.perf_counter() - t0:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
