"""Recording fakes of everything the evaluation module calls.

Every fake appends ``(name, args, kwargs)`` to the one ``World.calls`` log, so
tests can assert order and arguments across collaborators. Asynchronous
operations hand out awaitables of the world's ``mode``:

* ``"async"``  a native coroutine that finishes without suspending
* ``"yield"``  a generator-based coroutine that suspends once
* ``"future"`` an asyncio future settled by the loop a moment later

An outcome that is an exception instance is raised by the await.
"""

from __future__ import annotations

import asyncio
import sys
import types
from typing import Any, Callable, Dict, List, Optional


class Tag:
    """A distinct value; ``str`` and ``repr`` differ on purpose."""

    def __init__(self, label: str, payload: Any = None) -> None:
        self.label = label
        self.payload = payload

    def __str__(self) -> str:
        return f"<{self.label}>"

    def __repr__(self) -> str:
        return f"Tag({self.label!r})"


class CallLog(list):
    def names(self) -> List[str]:
        return [c[0] for c in self]

    def of(self, name: str) -> List[tuple]:
        return [c for c in self if c[0] == name]

    def only(self, *prefixes: str) -> List[str]:
        return [c[0] for c in self if c[0].startswith(prefixes)]

    def logs(self, level: Optional[str] = None) -> List[Any]:
        """Messages of logger calls: (level, message), or messages of one level."""
        out = []
        for name, args, _ in self:
            if name.startswith("logger."):
                lv = name[len("logger."):]
                if level is None:
                    out.append((lv, args[0]))
                elif lv == level:
                    out.append(args[0])
        return out


def _deliver(value: Any) -> Any:
    if isinstance(value, BaseException):
        raise value
    return value


async def _native(value: Any) -> Any:
    return _deliver(value)


@types.coroutine
def _yield_once(value: Any):
    yield
    return _deliver(value)


class _Settled:
    """Awaitable through ``__await__`` only: an asyncio future settled soon."""

    def __init__(self, value: Any) -> None:
        self.value = value

    def __await__(self):
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        if isinstance(self.value, BaseException):
            loop.call_soon(fut.set_exception, self.value)
        else:
            loop.call_soon(fut.set_result, self.value)
        return (yield from fut)


class ObjectRef:
    """What an actor call's ``remote`` returns: awaitable through ``__await__``."""

    def __init__(self, awaitable: Any) -> None:
        self._aw = awaitable

    def __await__(self):
        await_ = getattr(self._aw, "__await__", None)
        # a generator-based coroutine is delegated to: the interpreter refuses it as the iterator
        return (yield from (self._aw if await_ is None else await_()))


class World:
    """All fakes of one test, sharing one call log and one event loop."""

    MAX_CALLS = 50_000

    def __init__(self, mode: str = "async") -> None:
        self.mode = mode
        self.calls = CallLog()
        self.loop = asyncio.new_event_loop()

        self.protocol = Tag("protocol")
        self.sim_id = Tag("sim-id")
        self.target_config = types.SimpleNamespace(protocol=self.protocol)
        self.sensor_desc = Tag("sensor-desc")
        self.action_desc = Tag("action-desc")
        self.first_obs = Tag("obs-0")
        self.reset_info = {"reset": True}

        self.logger = FakeLogger(self)
        # (type, id) of the exception being handled at each logger call; no reference
        # is kept, so the reference counts that other tests check stay as they are
        self.handled_at_log: List[Any] = []
        self.client = FakeSimClient(self)
        self.network_mgr = FakeNetworkMgr(self)
        self.processor = FakeSkillProcessor(self)
        self.skill = FakeSkill(self, "top-skill")
        self.agent = FakeAgent(self)
        self.velmora_spaces = FakeSpacesModule(self)
        self.async_util = FakeAsyncUtil(self)
        self.record_configs: List[Any] = []

    # ---- machinery -------------------------------------------------------

    def log(self, name: str, args: tuple = (), kwargs: Optional[dict] = None) -> None:
        if len(self.calls) >= self.MAX_CALLS:
            raise RuntimeError(f"runaway: more than {self.MAX_CALLS} calls (last {name})")
        self.calls.append((name, args, dict(kwargs or {})))

    def aio(self, value: Any) -> Any:
        if self.mode == "async":
            return _native(value)
        if self.mode == "yield":
            return _yield_once(value)
        if self.mode == "future":
            return _Settled(value)
        raise ValueError(self.mode)

    def run(self, awaitable: Any) -> Any:
        async def runner():
            return await awaitable

        return self.loop.run_until_complete(runner())

    def close(self) -> None:
        self.loop.close()

    # ---- module attributes -------------------------------------------------

    def module_attrs(self) -> Dict[str, Any]:
        return {
            "logger": self.logger,
            "async_util": self.async_util,
            "make_skill_processor": self.make_skill_processor,
            "SkillProcessorContext": self.skill_processor_context,
            "velmora_spaces": self.velmora_spaces,
            "TeacherStepData": TeacherStepData,
            "CoordinatedTeacherStepData": CoordinatedTeacherStepData,
            "SkillSelector": FakeSkillSelector,
            "SkillCoordinatedSet": FakeSkillCoordinatedSet,
            "SkillCoordinatedPopulation": FakeSkillCoordinatedPopulation,
            "Scenario": FakeScenario,
            "RecordConfig": self.record_config_class(),
        }

    def make_skill_processor(self, *args, **kwargs):
        self.log("make_skill_processor", args, kwargs)
        return self.aio(self.processor)

    def skill_processor_context(self, *args, **kwargs):
        self.log("SkillProcessorContext", args, kwargs)
        return Context(**kwargs)

    def record_config_class(self):
        world = self

        class RecordConfig:
            def __init__(self, *args, **kwargs):
                world.log("RecordConfig", args, kwargs)
                self.max_frames = 4
                self.avi_file_name = "episode.avi"
                world.record_configs.append(self)

        return RecordConfig

    def context(self, skill: Any = None) -> "Context":
        return Context(agent=self.agent, skill=skill if skill is not None else self.skill,
                       network_mgr=self.network_mgr)


class Context:
    """A skill-processor context: keeps what it was given."""

    def __init__(self, **kwargs: Any) -> None:
        self.__dict__.update(kwargs)
        self.kwargs = dict(kwargs)


class FakeLogger:
    def __init__(self, world: World) -> None:
        self._w = world

    def _emit(self, level: str, msg: Any) -> None:
        handled = sys.exc_info()[1]
        self._w.handled_at_log.append(None if handled is None else (type(handled), id(handled)))
        self._w.log(f"logger.{level}", (msg,))

    def debug(self, msg): self._emit("debug", msg)
    def info(self, msg): self._emit("info", msg)
    def warning(self, msg): self._emit("warning", msg)
    def error(self, msg): self._emit("error", msg)


class FakeAsyncUtil:
    """``async_to_sync(fn)`` runs ``fn``'s awaitable on the world's loop."""

    def __init__(self, world: World) -> None:
        self._w = world

    def async_to_sync(self, fn):
        self._w.log("async_to_sync", (fn,))

        def run(*args, **kwargs):
            return self._w.run(fn(*args, **kwargs))

        return run


class _CallSimMgr:
    def __init__(self, mgr: "FakeNetworkMgr") -> None:
        self._mgr = mgr

    def remote(self, *args, **kwargs):
        w = self._mgr._w
        logged = dict(kwargs)
        if isinstance(logged.get("env_init"), dict):
            # the dict may change after the request: keep what was sent
            logged["env_init_items"] = list(logged["env_init"].items())
        w.log("sim_mgr.remote", args, logged)
        result = self._mgr.result
        if callable(result):
            result = result()
        return ObjectRef(w.aio(result))


class FakeNetworkMgr:
    def __init__(self, world: World) -> None:
        self._w = world
        self.result: Any = lambda: (world.sim_id, world.client)

    @property
    def call_sim_mgr(self):
        return _CallSimMgr(self)


class FakeSimClient:
    """A simulator client.

    ``render`` gives the rendering for the n-th ``get_render`` call (0 = the
    probe); ``terminate_at`` is the step number (1-based) reporting
    terminated, None for never; ``truncated`` is the flag every step reports.
    """

    def __init__(self, world: World) -> None:
        self._w = world
        self.render: Callable[[int], Any] = lambda n: "line one\nline two"
        self.terminate_at: Optional[int] = None
        self.truncated = False
        self.step_result: Optional[Callable[[int, Any], Any]] = None
        self.reset_result: Any = None
        self.renders = 0
        self.steps = 0

    def _op(self, name, args, value):
        self._w.log(f"client.{name}", args)
        return self._w.aio(value)

    def sensor_space_info(self):
        return self._op("sensor_space_info", (), self._w.sensor_desc)

    def action_space_info(self):
        return self._op("action_space_info", (), self._w.action_desc)

    def set_scenario(self, scenario):
        return self._op("set_scenario", (scenario,), None)

    def reset(self):
        value = self.reset_result if self.reset_result is not None else (self._w.first_obs, self._w.reset_info)
        return self._op("reset", (), value)

    def get_render(self):
        n = self.renders
        self.renders += 1
        try:
            value = self.render(n)
        except Exception as exc:  # delivered by the await
            value = exc
        return self._op("get_render", (), value)

    def step(self, action):
        self.steps += 1
        k = self.steps
        if self.step_result is not None:
            value = self.step_result(k, action)
        else:
            value = (Tag(f"obs-{k}"), 0.5, self.terminate_at == k, self.truncated, {"step": k})
        return self._op("step", (action,), value)


class FakeSkillProcessor:
    """``_execute``: ``teacher(n, obs, kwargs)`` gives the teacher dictionary
    of the n-th call (1-based); without ``return_as_teacher_dict`` the
    result is an action tag."""

    def __init__(self, world: World) -> None:
        self._w = world
        self.executions = 0
        self.teacher: Callable[[int, Any, dict], Any] = lambda n, obs, kw: {
            "action": Tag(f"action-{n}"),
            "state": {"speed": float(n), "height": 10.0 * n},
            "reward": 0.1 * n,
            "success": False,
            "terminated": False,
        }

    def _execute(self, obs, **kwargs):
        self.executions += 1
        n = self.executions
        self._w.log("sp._execute", (obs,), kwargs)
        if kwargs.get("return_as_teacher_dict"):
            value = self.teacher(n, obs, kwargs)
        else:
            value = Tag(f"action-{n}")
        return self._w.aio(value)


class FakeSpace:
    def __init__(self, world: World, label: str) -> None:
        self._w = world
        self.label = label

    def coerce_sample(self, value):
        self._w.log(f"{self.label}.coerce_sample", (value,))
        return Tag(f"coerced({value.label if isinstance(value, Tag) else value})", value)

    def sample(self):
        self._w.log(f"{self.label}.sample")
        return Tag(f"{self.label}.sample")

    def __repr__(self) -> str:
        return f"<space {self.label}>"


class FakeSpacesModule:
    def __init__(self, world: World) -> None:
        self._w = world
        self.spaces: Dict[str, FakeSpace] = {}

    def convert_to_velmora_space(self, desc):
        self._w.log("convert_to_velmora_space", (desc,))
        label = "sim_sensor_space" if desc is self._w.sensor_desc else "sim_action_space"
        space = FakeSpace(self._w, label)
        self.spaces[label] = space
        return space

    def Discrete(self, n):  # noqa: N802 - the library's name
        self._w.log("Discrete", (n,))
        return ("Discrete", n)


class FakeAgent:
    def __init__(self, world: World) -> None:
        self._w = world

    def get_top_skill(self):
        self._w.log("agent.get_top_skill")
        return self._w.skill

    def set_sim_sensor_space(self, space):
        self._w.log("agent.set_sim_sensor_space", (space,))

    def set_action_space(self, space):
        self._w.log("agent.set_action_space", (space,))


class FakeSkill:
    def __init__(self, world: World, name: str, scenarios: Any = ()) -> None:
        self._w = world
        self.name = name
        self.scenarios = list(scenarios)

    def get_name(self):
        self._w.log("skill.get_name")
        return self.name

    def get_scenarios(self):
        self._w.log("skill.get_scenarios")
        return list(self.scenarios)

    def set_action_space(self, space):
        self._w.log("skill.set_action_space", (space,))


class FakeSkillSelector(FakeSkill):
    def __init__(self, world: World, name: str, children: int = 3, **kw) -> None:
        super().__init__(world, name, **kw)
        self.children = [Tag(f"child-{i}") for i in range(children)]

    def get_children(self):
        self._w.log("skill.get_children")
        return self.children


class FakeSkillCoordinatedSet(FakeSkill):
    pass


class FakeSkillCoordinatedPopulation(FakeSkill):
    def __init__(self, world: World, name: str, members=(), **kw) -> None:
        super().__init__(world, name, **kw)
        self.members = [FakeMember(world, n, amount) for n, amount in members]

    def get_skills(self):
        self._w.log("skill.get_skills")
        return self.members


class FakeMember:
    def __init__(self, world: World, name: str, amount: Any) -> None:
        self._w = world
        self.name = name
        self.amount = amount

    def get_amount(self):
        self._w.log(f"member[{self.name}].get_amount")
        return self.amount

    def get_name(self):
        self._w.log(f"member[{self.name}].get_name")
        return self.name


class FakeScenario:
    """``Scenario.from_json(desc)`` and the scenario operations; class-level log."""

    world: Optional[World] = None

    def __init__(self, desc: Any) -> None:
        self.desc = desc

    @classmethod
    def from_json(cls, desc):
        cls.world.log("Scenario.from_json", (desc,))
        return cls(desc)

    def convert_to_constant(self):
        self.world.log("scenario.convert_to_constant", (self.desc,))
        return "ignored"

    def to_json(self):
        self.world.log("scenario.to_json", (self.desc,))
        return {"scenario": self.desc}

    def __repr__(self) -> str:
        return f"<scenario {self.desc!r}>"


class _StepData:
    """A step record: keeps the seven keywords in the order they came."""

    def __init__(self, **kwargs: Any) -> None:
        self.kwargs = kwargs
        self.state = kwargs["state"]

    def model_dump(self, mode: str = "python"):
        assert mode == "json"
        return {k: (v.label if isinstance(v, Tag) else v) for k, v in self.kwargs.items()}


class TeacherStepData(_StepData):
    pass


class CoordinatedTeacherStepData(_StepData):
    pass


class Recorder:
    """A stand-in module that records calls of chosen attributes and passes
    everything else to the real module."""

    PLAIN = ("ndarray", "uint8")  # types used as values, not called

    def __init__(self, world: World, label: str, real: Any, override: Optional[Dict[str, Any]] = None) -> None:
        self._w = world
        self._label = label
        self._real = real
        self._override = override or {}

    def __getattr__(self, name: str):
        target = self._override.get(name, getattr(self._real, name))
        if not callable(target) or name in self.PLAIN:
            return target

        def call(*args, **kwargs):
            self._w.log(f"{self._label}.{name}", args, kwargs)
            return target(*args, **kwargs)

        return call
