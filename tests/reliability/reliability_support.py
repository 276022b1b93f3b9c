"""Shared set-up of the reliability tests.

The recording fakes of ``tests/env`` (``fakes``) and ``tests/evaluation``
(``eval_fakes``) are reused as they are; the worlds below only add a fault:
the n-th call of one named operation raises a given exception, either when it
is called or, for an asynchronous operation, when its awaitable is awaited.

``SCENARIOS`` holds one clean run per public operation under test. A scenario
sets its world up, runs the operation and returns a ``Run`` describing what
it produced; the fault table, the cancellation sweep and the unpacking table
all drive these same scenarios.
"""

from __future__ import annotations

import asyncio
import collections
import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import traceback
import types
from typing import Any, Callable, Dict, Optional

import numpy as np
import pytest

HERE = pathlib.Path(__file__).resolve().parent
for sub in ("env", "evaluation"):
    path = str(HERE.parent / sub)
    if path not in sys.path:
        sys.path.insert(0, path)

import eval_fakes  # noqa: E402
import fakes  # noqa: E402


def _load_conftest(sub: str, name: str):
    if name in sys.modules:
        return sys.modules[name]
    spec = importlib.util.spec_from_file_location(name, HERE.parent / sub / "conftest.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


_env_conftest = _load_conftest("env", "env_suite_conftest")
_eval_conftest = _load_conftest("evaluation", "eval_suite_conftest")

# the module fixtures of the two suites, and the guard of the shared env_init default
mod = _env_conftest.mod
ev = _eval_conftest.ev
_keep_shared_env_init = _eval_conftest._keep_shared_env_init


# ---- child interpreters ----------------------------------------------------------

STANDINS = str(HERE.parent / "standins")


def run_child(script: str, *args: str, cwd, timeout: float, real_stack: bool = False) -> subprocess.CompletedProcess:
    """Runs ``script`` in a child interpreter with this process's import path.

    Unless ``real_stack`` is set, the Ray names the native modules import come
    from tests/standins: the child tests the modules' own initialisation and
    exit, and importing the real Ray, RLlib and torch takes seconds each time.
    A child that outlives ``timeout`` fails the test."""
    paths = [p for p in sys.path if p]
    if not real_stack:
        paths.insert(0, STANDINS)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args], capture_output=True, text=True,
                          env=env, cwd=cwd, timeout=timeout)


# ---- faults --------------------------------------------------------------------


class Fault:
    """The ``nth`` call (1-based) of ``op`` raises ``exc``; ``at`` is "call" or "await"."""

    def __init__(self, op: str, nth: int, exc: BaseException, at: str = "call") -> None:
        self.op, self.nth, self.exc, self.at = op, nth, exc, at
        self.fired = False


class _Faulty:
    """Counting and fault logic shared by both worlds."""

    def _init_faults(self) -> None:
        self.fault: Optional[Fault] = None
        self.seen: collections.Counter = collections.Counter()
        self.subject: Any = None      # object whose attributes are snapshotted at the fault
        self.snapshot: Optional[dict] = None
        self.on_call: Optional[Callable[[str], None]] = None
        self.replace: Dict[tuple, Any] = {}   # (op, nth) -> result given instead of the usual one
        self.gates: list = []                  # mode "gate": (future, outcome) of every await, unsettled

    def _replaced(self, name: str, value: Any) -> Any:
        return self.replace.get((name, self.seen[name]), value)

    def _gate(self, value: Any):
        fut = asyncio.get_running_loop().create_future()
        self.gates.append((fut, value))
        return fut

    def open_gate(self) -> bool:
        """Settles the oldest unsettled await; False when there is none."""
        for fut, value in self.gates:
            if not fut.done():
                if isinstance(value, BaseException):
                    fut.set_exception(value)
                else:
                    fut.set_result(value)
                return True
        return False

    def waiting(self) -> int:
        return sum(1 for fut, _ in self.gates if not fut.done())

    def _tick(self, name: str, is_async: bool) -> bool:
        """Counts the call; raises the fault if it is due now; tells whether the await must raise."""
        self.seen[name] += 1
        if self.on_call is not None:
            self.on_call(name)
        f = self.fault
        if f is None or f.fired or name != f.op or self.seen[name] != f.nth:
            return False
        f.fired = True
        if self.subject is not None:
            self.snapshot = dict(vars(self.subject))
        if f.at == "await" and is_async:
            return True
        raise f.exc


class EnvWorld(_Faulty, fakes.World):
    def __init__(self, mode: str = "async") -> None:
        fakes.World.__init__(self, mode)
        self._init_faults()
        self._in_aio = False
        self._await_fault = False

    def aio(self, name, args, kwargs, default=None):
        self._in_aio = True
        try:
            if self.mode == "gate":
                self._log(name, args, kwargs)
                return self._gate(self._outcome(name, args, kwargs, default))
            return super().aio(name, args, kwargs, default)
        finally:
            self._in_aio = False

    def _log(self, name, args, kwargs):
        super()._log(name, args, kwargs)
        self._await_fault = self._tick(name, self._in_aio)

    def _outcome(self, name, args, kwargs, default):
        if self._await_fault:
            self._await_fault = False
            return self.fault.exc
        return self._replaced(name, super()._outcome(name, args, kwargs, default))


class EvalWorld(_Faulty, eval_fakes.World):
    def __init__(self, mode: str = "async") -> None:
        eval_fakes.World.__init__(self, mode)
        self._init_faults()
        self._await_fault = False

    def log(self, name, args=(), kwargs=None):
        super().log(name, args, kwargs)
        self._last = name
        self._await_fault = self._tick(name, True)

    def aio(self, value):
        value = self._replaced(self._last, value)
        if self._await_fault:
            self._await_fault = False
            value = self.fault.exc
        if self.mode == "gate":
            return _Gated(self, value)
        return super().aio(value)


class _Gated:
    """Awaitable through ``__await__`` only; suspends on a future the test settles."""

    def __init__(self, world, value):
        self._w, self._value = world, value

    def __await__(self):
        return (yield from self._w._gate(self._value))


# asynchronous operations, whose fault can also come from the await
ENV_ASYNC = (
    {f"client.{n}" for n in fakes.FakeClient.ASYNC}
    | {f"sp.{n}" for n in fakes.FakeSkillProcessor.ASYNC}
    | {"tmp[A]._execute", "make_skill_processor", "network_mgr.call_sim_mgr.remote"}
)
EVAL_ASYNC = {"sim_mgr.remote", "make_skill_processor", "sp._execute"} | {
    f"client.{n}" for n in ("sensor_space_info", "action_space_info", "set_scenario", "reset", "get_render", "step")
}


# ---- small logged collaborators ---------------------------------------------------


class InfoDict(dict):
    """An info dictionary whose ``get`` is a logged call."""

    def __init__(self, world, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._w = world

    def get(self, *args):
        return self._w.sync("info.get", args, {}, fakes.Call(lambda *a: dict.get(self, *a)))


class Siblings:
    """An iterable of sibling names whose every ``next`` is a logged call."""

    def __init__(self, world, names):
        self._w = world
        self._it = iter(names)

    def __iter__(self):
        return self

    def __next__(self):
        self._w.sync("siblings.next", (), {})
        return next(self._it)


def _logged(world_log, label, fn):
    def call(*args, **kwargs):
        world_log(label, args, kwargs)
        return fn(*args, **kwargs)

    return call


class Run:
    """What one scenario run produced."""

    def __init__(self, **kw: Any) -> None:
        self.result = None
        self.subject = None
        self.passed: tuple = ()   # objects handed to the operation (reference counts are watched)
        self.__dict__.update(kw)


# ---- environment scenarios ---------------------------------------------------------


def env_patch(mod, w, mp):
    for name, value in w.module_attrs().items():
        mp.setattr(mod, name, value)
    w.np_calls = []
    mp.setattr(mod, "np", types.SimpleNamespace(
        ndarray=np.ndarray,
        array2string=lambda *a, **k: w.sync("np.array2string", a, k, fakes.Call(np.array2string))))
    mp.setattr(mod, "print", lambda *a, **k: w.sync("print", a, k), raising=False)
    mp.setattr(traceback, "format_exc", _logged(lambda n, a, k: w.sync(n, a, k),
                                                "traceback.format_exc", traceback.format_exc))


def new_env(mod, w):
    env = mod.EnvVelmora(w.run_id, w.network_mgr, w.sim_id, w.config)
    env.sim_mgr_actor = w.sim_mgr
    return env


def reset_env(harness):
    """A reset environment whose every await suspends once, and its world,
    which keeps no call log (the log would hold the arguments)."""
    w = harness.world("step", "yield")
    env_patch(harness.mod, w, harness.mp)
    env = new_env(harness.mod, w)
    env.reset()
    w.calls.clear()
    w.recording = False
    return env, w


def _warm(w, fail_first=False):
    w.returns("agent.skill_needs_warmup", True)
    w.nodes["A"] = fakes.FakeSkill(w, "sibling:A", "A")
    w.effect("agent.get_older_sibling_skills", lambda s: Siblings(w, ["A"]))
    if fail_first:
        w.returns_seq("agent.get_older_sibling_skills", RuntimeError("first attempt"))
    w.returns("sp.step", (fakes.Tag("wf"), fakes.Tag("wu"), 0.0, True, False, None))
    w.step_info = InfoDict(w, {"action_mask": fakes.Tag("mask")})


def sc_init(mod, w, arm):
    obj = mod.EnvVelmora.__new__(mod.EnvVelmora)
    w.subject = obj
    args = (w.run_id, w.network_mgr, w.sim_id, w.config)
    run = w.current = Run(subject=obj, passed=args)
    arm()
    obj.__init__(*args)
    return run


def sc_reset(mod, w, arm, fail_first=False):
    env = new_env(mod, w)
    _warm(w, fail_first)
    env.prev_sim_sensors = before_s = fakes.Tag("before-s")
    env.prev_velmora_obs = before_o = fakes.Tag("before-o")
    w.subject = env
    seed, options = w.inputs["seed"], w.inputs["options"]
    run = w.current = Run(subject=env, passed=(seed, options), before=(before_s, before_o))
    arm()
    run.result = env.reset(seed=seed, options=options)
    return run


def sc_reset_failing_attempt(mod, w, arm):
    return sc_reset(mod, w, arm, fail_first=True)


def sc_warmup(mod, w, arm):
    env = new_env(mod, w)
    _warm(w)
    w.subject = env
    s, i = w.inputs["sensors"], w.inputs["info"]
    run = w.current = Run(subject=env, passed=(s, i))
    arm()
    run.result = w.run(env.warmup(s, i))
    return run


def _stepping(mod, w):
    env = new_env(mod, w)
    env.reset()
    env.success_counter = 2
    w.returns("sp.step", (w.filtered, fakes.Tag("u-new"), 1.5, True, False, None))
    w.returns("client.get_render", np.array([[1, 2]]))
    w.subject = env
    return env


def _step(env, w, arm):
    before = (env.prev_sim_sensors, env.prev_velmora_obs)
    action = w.inputs["action"]
    run = w.current = Run(subject=env, passed=(action,), before=before)
    arm()
    run.result = env.step(action)
    return run


def sc_step(mod, w, arm):
    return _step(_stepping(mod, w), w, arm)


def sc_step_validating_selector(mod, w, arm):
    w.selector_skill()
    w.config.validate_env = True
    return _step(_stepping(mod, w), w, arm)


def sc_close(mod, w, arm):
    env = new_env(mod, w)
    w.subject = env
    run = w.current = Run(subject=env)
    arm()
    run.result = env.close()
    return run


# ---- evaluation scenarios -------------------------------------------------------------


class StepData(eval_fakes.TeacherStepData):
    def __init__(self, **kwargs):
        self._w = eval_fakes.FakeScenario.world
        self._w.log("TeacherStepData", (), kwargs)
        super().__init__(**kwargs)

    def model_dump(self, mode="python"):
        self._w.log("record.model_dump", (), {"mode": mode})
        return super().model_dump(mode)


class CoordStepData(StepData, eval_fakes.CoordinatedTeacherStepData):
    pass


def eval_patch(ev, w, mp, tmp):
    eval_fakes.FakeScenario.world = w
    for name, value in w.module_attrs().items():
        mp.setattr(ev, name, value)
    mp.setattr(ev, "TeacherStepData", StepData)
    mp.setattr(ev, "CoordinatedTeacherStepData", CoordStepData)
    mp.setattr(ev, "np", eval_fakes.Recorder(w, "np", np))
    cv2 = importlib.import_module("cv2")
    writer = types.SimpleNamespace(isOpened=lambda: w.log("writer.isOpened") or True,
                                   write=lambda f: w.log("writer.write", (f,)),
                                   release=lambda: w.log("writer.release"))
    mp.setattr(ev, "cv2", eval_fakes.Recorder(w, "cv2", cv2, {"VideoWriter": lambda *a: writer}))
    mp.setattr(ev, "os", types.SimpleNamespace(path=eval_fakes.Recorder(w, "os.path", os.path),
                                               makedirs=_logged(w.log, "os.makedirs", os.makedirs),
                                               replace=_logged(w.log, "os.replace", os.replace),
                                               remove=_logged(w.log, "os.remove", os.remove)))
    mp.setattr(ev, "json", eval_fakes.Recorder(w, "json", json))
    mp.setattr(ev, "open", _logged(w.log, "open", open), raising=False)
    mp.setattr(ev, "create_frame_from_obs", _logged(w.log, "create_frame_from_obs", ev.create_frame_from_obs))
    mp.setattr(traceback, "print_exc", _logged(w.log, "traceback.print_exc", traceback.print_exc))


def sc_record(ev, w, arm):
    w.client.terminate_at = 2
    args = (w.agent, w.network_mgr, None, w.inputs["scenario"], w.target_config)
    run = w.current = Run(passed=args)
    arm()
    run.result = ev.record(*args)
    return run


def _episode(ev, w, arm, skill):
    w.client.terminate_at = 2
    ctx = w.inputs["context"] = w.context(skill)
    env_init, scenario, cfg = w.inputs["env_init"], w.inputs["scenario"], w.inputs["config"]
    run = w.current = Run(passed=(ctx, cfg, scenario, env_init))
    arm()
    run.result = w.run(ev.inference_episode_benchmark(ctx, cfg, scenario, w.target_config, env_init))
    return run


def sc_benchmark_episode_population(ev, w, arm):
    return _episode(ev, w, arm, eval_fakes.FakeSkillCoordinatedPopulation(w, "pop", members=[("a", 2)]))


def sc_benchmark_episode_selector(ev, w, arm):
    return _episode(ev, w, arm, eval_fakes.FakeSkillSelector(w, "sel", children=2))


def bench_config(n=1):
    return types.SimpleNamespace(num_episodes_per_scenario=n, file_name="benchmark.json")


def sc_benchmark(ev, w, arm):
    w.skill.scenarios = ["s0"]
    w.client.terminate_at = 2
    args = (w.agent, w.network_mgr, w.inputs["bench_config"], w.target_config)
    run = w.current = Run(passed=args)
    arm()
    run.result = ev.benchmark(*args)
    return run


def pp_config():
    return types.SimpleNamespace(
        record=types.SimpleNamespace(max_frames=3, avi_file_name="episode.avi"),
        benchmark=types.SimpleNamespace(num_episodes_per_scenario=1, file_name="report.json"),
    )


def _stages(ev, w, mp, frames):
    def record(*args, **kwargs):
        w.log("record", args, kwargs)
        return eval_fakes._deliver(frames)

    def benchmark(*args, **kwargs):
        w.log("benchmark", args, kwargs)
        return {"skill": {"scenario-0": {"aggregate": {}}}}

    mp.setattr(ev, "record", record)
    mp.setattr(ev, "benchmark", benchmark)


def sc_postprocess(ev, w, arm, frames=None):
    if frames is None:
        frames = [np.zeros((4, 6, 3), np.uint8) for _ in range(2)]
    _stages(ev, w, w.mp, frames)
    cfg = w.inputs["pp_config"]
    out = str(w.tmp / "out")
    args = (w.agent, w.network_mgr, cfg, w.target_config, out)
    run = w.current = Run(passed=args, out=out)
    arm()
    run.result = ev.postprocess(*args)
    return run


def sc_postprocess_failing_stage(ev, w, arm):
    w.stage_error = RuntimeError("stage failed")
    return sc_postprocess(ev, w, arm, frames=w.stage_error)


def sc_step_selector(mod, w, arm):
    w.selector_skill()
    return _step(_stepping(mod, w), w, arm)


ENV_SCENARIOS = {
    "__init__": sc_init,
    "reset": sc_reset,
    "reset/failing-attempt": sc_reset_failing_attempt,
    "warmup": sc_warmup,
    "step": sc_step,
    "step/validating-selector": sc_step_validating_selector,
    "step/selector": sc_step_selector,
    "close": sc_close,
}
EVAL_SCENARIOS = {
    "record": sc_record,
    "inference_episode_benchmark/population": sc_benchmark_episode_population,
    "inference_episode_benchmark/selector": sc_benchmark_episode_selector,
    "benchmark": sc_benchmark,
    "postprocess": sc_postprocess,
    "postprocess/failing-stage": sc_postprocess_failing_stage,
}


class Harness:
    """Runs scenarios on fresh worlds, each with its own patches."""

    def __init__(self, mod, ev, monkeypatch, tmp_path):
        self.mod, self.ev, self.mp, self.tmp = mod, ev, monkeypatch, tmp_path
        self._worlds = []

    def world(self, scenario: str, mode: str = "async"):
        if scenario in ENV_SCENARIOS:
            w = EnvWorld(mode)
        else:
            w = EvalWorld(mode)
        w.scenario_name = scenario
        w.inputs = {
            "seed": fakes.Tag("seed"), "options": {"o": 1}, "sensors": fakes.Tag("s0"), "info": {"i": 0},
            "action": fakes.Tag("agent-action"), "scenario": eval_fakes.Tag("scenario"), "env_init": {"x": 1},
            "config": eval_fakes.Tag("bench-config"), "bench_config": bench_config(), "pp_config": pp_config(),
        }
        self._worlds.append(w)
        return w

    @staticmethod
    def arm(w, fault: Optional[Fault] = None) -> Callable[[], None]:
        """Called by the scenario just before the operation: counting (and the fault) start there."""

        def start() -> None:
            w.seen.clear()
            w.calls.clear()
            w.fault = fault

        return start

    def run(self, w, fault: Optional[Fault] = None):
        """Runs ``w``'s scenario with its own patches (undone afterwards); gives the Run."""
        name = w.scenario_name
        arm = self.arm(w, fault)
        with self.mp.context() as mp:
            w.mp, w.tmp = mp, self.tmp / f"t{len(self._worlds)}"
            if name in ENV_SCENARIOS:
                env_patch(self.mod, w, mp)
                return ENV_SCENARIOS[name](self.mod, w, arm)
            eval_patch(self.ev, w, mp, w.tmp)
            return EVAL_SCENARIOS[name](self.ev, w, arm)

    def close(self):
        for w in self._worlds:
            if not w.loop.is_closed():
                w.loop.close()


@pytest.fixture
def harness(mod, ev, monkeypatch, tmp_path):
    h = Harness(mod, ev, monkeypatch, tmp_path)
    yield h
    h.close()
