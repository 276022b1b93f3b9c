"""Recording fakes of everything ``env_velmora`` calls.

Every fake appends ``(name, args, kwargs)`` to the one ``World.calls`` log, so
tests can assert call order and arguments across collaborators.

Outcomes are configured per operation name (``"client.step"``,
``"sp.process_action"``, ...):

* ``world.returns(name, value)``     every call gives ``value``
* ``world.returns_seq(name, *vals)`` one value per call, then the fixed/default
* ``world.effect(name, fn)``         ``fn(*args, **kwargs)`` gives the outcome

An outcome that is an exception instance is raised (by the call for
synchronous operations, by the await for asynchronous ones).

Asynchronous operations produce awaitables of the world's ``mode``:

* ``"async"``  a coroutine of an ``async def`` (finishes without suspending)
* ``"future"`` an asyncio ``Future`` settled by the loop a moment later
* ``"yield"``  a generator-based coroutine that suspends once
* ``"hang"``   an asyncio ``Future`` that is never settled (for cancellation)

``world.modes[name]`` overrides the mode of one operation. The world also
records a violation when an outside call is made while an earlier awaitable
has not been awaited to its end, or when an awaitable is never awaited.
"""

from __future__ import annotations

import asyncio
import types
from typing import Any, Callable, Dict, List


class Runaway(BaseException):
    """Raised when a test produced far more calls than any scenario needs."""


class Tag:
    """A distinct value object; ``str`` and ``repr`` differ on purpose."""

    __slots__ = ("label", "payload", "__weakref__")

    def __init__(self, label: str, payload: Any = None) -> None:
        self.label = label
        self.payload = payload

    def __str__(self) -> str:
        return f"<{self.label}>"

    def __repr__(self) -> str:
        return f"Tag({self.label!r})"


class Txt:
    """Value whose text form is ``text`` and whose repr is something else."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __str__(self) -> str:
        return self.text

    def __repr__(self) -> str:
        return f"Txt-repr-{self.text}"


class Call:
    """Outcome computed from the call's arguments."""

    __slots__ = ("fn",)

    def __init__(self, fn: Callable[..., Any]) -> None:
        self.fn = fn


class CallLog(list):
    def names(self) -> List[str]:
        return [c[0] for c in self]

    def of(self, name: str) -> List[tuple]:
        return [c for c in self if c[0] == name]

    def args_of(self, name: str) -> List[tuple]:
        return [c[1] for c in self if c[0] == name]

    def only(self, *prefixes: str) -> List[str]:
        return [c[0] for c in self if c[0].startswith(prefixes)]

    def messages(self, level: str | None = None) -> List[tuple]:
        """(level, text) of logger calls, optionally of one level."""
        out = []
        for name, args, _ in self:
            if name.startswith("logger."):
                lv = name[len("logger."):]
                if level is None or lv == level:
                    out.append((lv, args[0]) if level is None else args[0])
        return out


class _Pending:
    __slots__ = ("name", "done")

    def __init__(self, name: str) -> None:
        self.name = name
        self.done = False


def _deliver(value: Any) -> Any:
    if isinstance(value, BaseException):
        # A fresh traceback per raise: re-raising one object would otherwise
        # keep every earlier traceback (and the frames it holds) alive.
        raise value.with_traceback(None)
    return value


async def _native(value: Any, rec: _Pending) -> Any:
    try:
        return _deliver(value)
    finally:
        rec.done = True


@types.coroutine
def _yield_once(value: Any, rec: _Pending):
    try:
        yield  # bare yield: the running task is rescheduled
        return _deliver(value)
    finally:
        rec.done = True


def _future(value: Any, rec: _Pending):
    loop = asyncio.get_running_loop()
    fut = loop.create_future()

    def settle() -> None:
        rec.done = True
        if fut.cancelled():
            return
        if isinstance(value, BaseException):
            fut.set_exception(value.with_traceback(None))
        else:
            fut.set_result(value)

    loop.call_soon(settle)
    return fut


class FakeObjectRef:
    """Awaitable through ``__await__`` only, as an actor call's reference."""

    def __init__(self, awaitable: Any) -> None:
        self._aw = awaitable

    def __await__(self):
        await_ = getattr(self._aw, "__await__", None)
        # a generator-based coroutine is delegated to: the interpreter refuses it as the iterator
        return (yield from (self._aw if await_ is None else await_()))


# --------------------------------------------------------------------------


class World:
    """All fakes of one test, sharing one call log and one event loop."""

    MAX_CALLS = 60_000

    def __init__(self, mode: str = "async") -> None:
        self.calls = CallLog()
        self.mode = mode
        self.modes: Dict[str, str] = {}
        self.recording = True
        self.violations: List[str] = []
        self._fixed: Dict[str, Any] = {}
        self._queues: Dict[str, list] = {}
        self._pending: List[_Pending] = []
        self._count = 0
        self.hanging: List[Any] = []
        self.loop = asyncio.new_event_loop()

        # values
        self.run_id = Txt("run-17")
        self.sim_id = Txt("sim-3")
        self.address = "10.1.2.3:7000"
        self.spec = Tag("spec")
        self.protocol = Txt("proto-x")
        self.env_init = Tag("env-init")
        self.client_id = Txt("client-9")
        self.sensor_desc = Tag("sensor-desc")
        self.action_desc = Tag("action-desc")
        self.obs_space = Tag("obs-space")
        self.agent_action_space = Tag("agent-action-space")
        self.teacher = Tag("teacher")
        self.scenario = Tag("scenario-0")
        self.raw_sensors = Tag("raw-sensors")
        self.reset_info = {"reset": 1}
        self.filtered = Tag("filtered")
        self.unfiltered = Tag("unfiltered")
        self.processed = Tag("processed")
        self.selector_action = Tag("selector-action")
        self.step_sensors = Tag("step-sensors")
        self.step_info = {"step": 1}
        self.sim_status_ref = Tag("sim-status-ref")

        # collaborators
        self.client_module = FakeClientModule(self)
        self.client = FakeClient(self)
        self.sim_sensor_space = FakeSpace(self, "sim_sensor_space")
        self.sim_action_space = FakeSpace(self, "sim_action_space")
        self.sp = FakeSkillProcessor(self, "sp")
        self.temp_sps: List[FakeSkillProcessor] = []
        self.agent = FakeAgent(self)
        self.skill = FakeSkill(self, "skill", "trained", scenario=self.scenario)
        self.node = FakeSkill(self, "node", "trained-node")
        self.nodes: Dict[str, Any] = {"trained": self.node}
        self.config = FakeClientConfig(
            historian_moniker=Tag("moniker"),
            historian_topic=Tag("topic"),
            agent=self.agent,
            skill=self.skill,
            validate_env=False,
            id=self.client_id,
            trainer=types.SimpleNamespace(
                target=types.SimpleNamespace(protocol=self.protocol),
                env=types.SimpleNamespace(init=self.env_init),
            ),
            max_steps=Tag("max-steps"),
        )
        self.telemetry_historian = FakeHistorian(self)
        self.logger = FakeLogger(self)
        self.network_mgr = FakeActor(self, "network_mgr", {"call_sim_mgr": True})
        self.sim_mgr = FakeActor(self, "sim_mgr", {"sim_set_status": False})
        self.async_util = FakeAsyncUtil(self)

    # ---- configuration ---------------------------------------------------

    def returns(self, name: str, value: Any) -> None:
        self._fixed[name] = value

    def raises(self, name: str, exc: BaseException) -> None:
        self._fixed[name] = exc

    def returns_seq(self, name: str, *values: Any) -> None:
        self._queues.setdefault(name, []).extend(values)

    def effect(self, name: str, fn: Callable[..., Any]) -> None:
        self._fixed[name] = Call(fn)

    def module_attrs(self) -> Dict[str, Any]:
        """Module attributes of env_velmora replaced by fakes."""
        return {
            "client": self.client_module,
            "telemetry_historian": self.telemetry_historian,
            "make_skill_processor": self.make_skill_processor,
            "SkillProcessorContext": self.skill_processor_context,
            "convert_to_velmora_space": self.convert_to_velmora_space,
            "logger": self.logger,
            "async_util": self.async_util,
            "ClientConfig": FakeClientConfig,
            "SkillSelector": FakeSkillSelector,
            "SimStatus": FakeSimStatus,
        }

    def selector_skill(self) -> "FakeSkillSelector":
        """Make the trained skill a selector (before construction)."""
        sel = FakeSkillSelector(self, "skill", "trained", scenario=self.scenario)
        self.skill = sel
        self.config.skill = sel
        return sel

    # ---- machinery -------------------------------------------------------

    def _log(self, name: str, args: tuple, kwargs: dict) -> None:
        if self._pending:
            for p in self._pending:
                if not p.done:
                    self.violations.append(
                        f"{name} called while the awaitable of {p.name} was not awaited to its end"
                    )
            self._pending = [p for p in self._pending if not p.done]
        if not self.recording:
            return
        self._count += 1
        if self._count > self.MAX_CALLS:
            raise Runaway(f"more than {self.MAX_CALLS} calls (last: {name})")
        self.calls.append((name, args, kwargs))

    def _outcome(self, name: str, args: tuple, kwargs: dict, default: Any) -> Any:
        q = self._queues.get(name)
        if q:
            value = q.pop(0)
        elif name in self._fixed:
            value = self._fixed[name]
        else:
            value = default
        if isinstance(value, Call):
            value = value.fn(*args, **kwargs)
        return value

    def sync(self, name: str, args: tuple, kwargs: dict, default: Any = None) -> Any:
        self._log(name, args, kwargs)
        return _deliver(self._outcome(name, args, kwargs, default))

    def aio(self, name: str, args: tuple, kwargs: dict, default: Any = None) -> Any:
        self._log(name, args, kwargs)
        value = self._outcome(name, args, kwargs, default)
        rec = _Pending(name)
        self._pending.append(rec)
        mode = self.modes.get(name, self.mode)
        if mode == "future" and not isinstance(value, Exception) and isinstance(value, BaseException):
            mode = "yield"  # interrupts travel through a suspended coroutine instead
        if mode == "async":
            return _native(value, rec)
        if mode == "yield":
            return _yield_once(value, rec)
        if mode == "future":
            return _future(value, rec)
        if mode == "hang":  # a future nobody settles; only cancellation ends it
            fut = asyncio.get_running_loop().create_future()
            fut.add_done_callback(lambda f: setattr(rec, "done", True))
            self.hanging.append(fut)
            return fut
        raise ValueError(mode)

    def run(self, awaitable: Any) -> Any:
        """Drive ``awaitable`` to its end on the world's loop."""
        box: Dict[str, Any] = {}

        async def runner() -> None:
            try:
                box["value"] = await awaitable
            except BaseException as exc:  # handed back to the caller unchanged
                box["error"] = exc

        self.loop.run_until_complete(runner())
        if "error" in box:
            error = box.pop("error")
            raise error
        return box.pop("value")

    def check(self) -> None:
        never = [p.name for p in self._pending if not p.done]
        problems = self.violations + [f"awaitable of {n} never awaited" for n in never]
        assert not problems, "\n".join(problems)

    def close(self) -> None:
        try:
            self.loop.run_until_complete(asyncio.sleep(0))
        finally:
            self.loop.close()

    # ---- module-level functions -----------------------------------------

    def convert_to_velmora_space(self, *args, **kwargs):
        def pick(desc):
            if desc is self.sensor_desc:
                return self.sim_sensor_space
            if desc is self.action_desc:
                return self.sim_action_space
            return FakeSpace(self, f"space-of-{desc!r}")

        return self.sync("convert_to_velmora_space", args, kwargs, Call(pick))

    def make_skill_processor(self, *args, **kwargs):
        def pick(ctx, *a, **k):
            if ctx.is_training:
                return self.sp
            proc = FakeSkillProcessor(self, f"tmp[{ctx.skill.name}]")
            self.temp_sps.append(proc)
            return proc

        return self.aio("make_skill_processor", args, kwargs, Call(pick))

    def skill_processor_context(self, *args, **kwargs):
        return self.sync(
            "SkillProcessorContext", args, kwargs, Call(lambda **kw: types.SimpleNamespace(**kw))
        )


# --------------------------------------------------------------------------


class _Recorder:
    """Base of fakes whose methods are declared in ``SYNC`` / ``ASYNC``."""

    SYNC: Dict[str, Any] = {}
    ASYNC: Dict[str, Any] = {}

    def __init__(self, world: World, label: str) -> None:
        self._w = world
        self._label = label

    def __getattr__(self, attr: str):
        if attr.startswith("__"):
            raise AttributeError(attr)
        cls = type(self)
        if attr in cls.SYNC:
            kind = self._w.sync
        elif attr in cls.ASYNC:
            kind = self._w.aio
        else:
            raise AttributeError(f"{type(self).__name__!s} has no attribute {attr!r}")
        name = f"{self._label}.{attr}"
        default = self._default(attr)

        def op(*args, **kwargs):
            return kind(name, args, kwargs, default)

        op.__name__ = attr
        return op

    def _default(self, attr: str) -> Any:
        return None

    def __repr__(self) -> str:
        return f"<fake {self._label}>"


class FakeClientModule(_Recorder):
    SYNC = {"make": 1}

    def __init__(self, world: World) -> None:
        super().__init__(world, "client")

    def _default(self, attr):
        return Call(lambda *a, **k: self._w.client)


class FakeClient(_Recorder):
    ASYNC = dict.fromkeys(
        [
            "sensor_space_info",
            "action_space_info",
            "reset",
            "step",
            "set_scenario",
            "get_render",
            "set_render_mode",
            "action_space_sample",
            "close",
        ]
    )

    def __init__(self, world: World) -> None:
        super().__init__(world, "client")
        self.spec = world.spec

    def _default(self, attr):
        w = self._w
        return {
            "sensor_space_info": w.sensor_desc,
            "action_space_info": w.action_desc,
            "reset": Call(lambda: (w.raw_sensors, w.reset_info)),
            "step": Call(lambda a: (w.step_sensors, 0.25, False, False, w.step_info)),
            "action_space_sample": Call(lambda: FakeSampler(w)),
        }.get(attr)


class FakeSampler(_Recorder):
    SYNC = {"sample": 1}

    def __init__(self, world: World) -> None:
        super().__init__(world, "sampler")

    def _default(self, attr):
        return Tag("sampled")


class FakeSpace(_Recorder):
    SYNC = dict.fromkeys(["reshape", "contains", "coerce_sample", "sample"])

    def _default(self, attr):
        label = self._label
        return {
            "reshape": Call(lambda v: Tag(f"{label}.reshaped", v)),
            "contains": True,
            "coerce_sample": Call(lambda v: Tag("coerced", v)),
            "sample": Tag(f"{label}.sample"),
        }[attr]


class FakeSkillProcessor(_Recorder):
    SYNC = dict.fromkeys(["get_skill_sensor_space", "get_action_space", "get_teacher"])
    ASYNC = dict.fromkeys(["reset", "process_sim_sensors", "process_action", "step", "_execute"])

    def _default(self, attr):
        w = self._w
        label = self._label

        def process_action(*a, **k):
            if "unsquash_action" in k:
                return w.processed
            return (w.processed, w.selector_action)

        return {
            "get_skill_sensor_space": w.obs_space,
            "get_action_space": w.agent_action_space,
            "get_teacher": w.teacher,
            "process_sim_sensors": Call(lambda *a, **k: (w.filtered, w.unfiltered)),
            "process_action": Call(process_action),
            "step": Call(lambda *a: (w.filtered, w.unfiltered, 1.5, False, False, None)),
            "_execute": Tag(f"{label}.action"),
        }.get(attr)


class FakeAgent(_Recorder):
    SYNC = dict.fromkeys(
        [
            "skill_needs_warmup",
            "get_older_sibling_skills",
            "get_node_by_name",
            "set_sim_sensor_space",
            "set_action_space",
        ]
    )

    def __init__(self, world: World) -> None:
        super().__init__(world, "agent")

    def _default(self, attr):
        return {
            "skill_needs_warmup": False,
            "get_older_sibling_skills": Call(lambda s: []),
            "get_node_by_name": Call(lambda n: self._w.nodes[n]),
        }.get(attr)


class FakeSkill(_Recorder):
    SYNC = dict.fromkeys(
        [
            "get_name",
            "get_current_scenario",
            "has_custom_sensor_space",
            "has_custom_action_space",
            "set_sim_sensor_space",
            "set_action_space",
        ]
    )

    def __init__(self, world: World, label: str, name: str, scenario: Any = None) -> None:
        super().__init__(world, label)
        self.name = name
        self._scenario = scenario

    def _default(self, attr):
        return {
            "get_name": self.name,
            "get_current_scenario": Call(lambda: self._scenario),
            "has_custom_sensor_space": False,
            "has_custom_action_space": False,
        }.get(attr)


class FakeSkillSelector(FakeSkill):
    pass


class FakeClientConfig:
    def __init__(self, **fields: Any) -> None:
        self.__dict__.update(fields)

    def __str__(self) -> str:
        return "ClientConfig-text"

    def __repr__(self) -> str:
        return "ClientConfig-repr"


class FakeClientConfigSub(FakeClientConfig):
    pass


class FakeSimStatus:
    SIM_CLIENT_DISCONNECTED = Tag("SIM_CLIENT_DISCONNECTED")


class FakeHistorian(_Recorder):
    SYNC = dict.fromkeys(["enable", "sink"])

    def __init__(self, world: World) -> None:
        super().__init__(world, "telemetry_historian")


class FakeLogger(_Recorder):
    SYNC = dict.fromkeys(["debug", "info", "warning", "error"])

    def __init__(self, world: World) -> None:
        super().__init__(world, "logger")


class _RemoteMethod:
    def __init__(self, world: World, name: str, awaited: bool) -> None:
        self._w = world
        self._name = name
        self._awaited = awaited

    def remote(self, *args, **kwargs):
        name = f"{self._name}.remote"
        if self._awaited:
            return FakeObjectRef(self._w.aio(name, args, kwargs, self._w.address))
        return self._w.sync(name, args, kwargs, self._w.sim_status_ref)


class FakeActor:
    """Actor handle: each method is invoked through its ``remote`` form."""

    def __init__(self, world: World, label: str, methods: Dict[str, bool]) -> None:
        for method, awaited in methods.items():
            setattr(self, method, _RemoteMethod(world, f"{label}.{method}", awaited))
        self._label = label

    def __repr__(self) -> str:
        return f"<fake actor {self._label}>"


class FakeAsyncUtil:
    """``async_to_sync`` that records the callable and drives it on the world's loop."""

    def __init__(self, world: World) -> None:
        self._w = world

    def async_to_sync(self, fn):
        w = self._w
        w._log("async_util.async_to_sync", (fn,), {})

        def run(*args, **kwargs):
            w._log("async_to_sync.run", args, kwargs)
            return w.run(fn(*args, **kwargs))

        return run
