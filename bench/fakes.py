"""Collaborator fakes shared by the native module and both baselines.

Two sets of awaitable operations:

* ``"async"``: ordinary ``async def`` methods, as a Python collaborator is
  written; awaiting one finishes without suspending.
* ``"future"``: plain callables that return an asyncio ``Future`` made for the
  call and already completed (``asyncio.Future(loop=LOOP)`` then
  ``set_result``). ``LOOP`` is a real asyncio loop that is never started: the
  future is bound to it explicitly, so no current or running loop is needed,
  and awaiting a completed future returns its result without suspending.

Synchronous operations are plain methods returning prepared values; spaces,
historian and logger do nothing beyond that. Every value handed out is made
once, so the fakes allocate nothing but the awaitable of each call.

``async_to_sync`` drives an awaitable with ``send(None)`` and no event loop;
it raises if the awaitable suspends (nothing in the bench should).
"""

from __future__ import annotations

import asyncio
import types
from typing import Any, Dict

LOOP = asyncio.new_event_loop()
_Future = asyncio.Future


class Suspended(RuntimeError):
    pass


def async_to_sync(fn):
    def run(*args, **kwargs):
        aw = fn(*args, **kwargs)
        try:
            aw.send(None)
        except StopIteration as stop:
            return stop.value
        aw.close()
        raise Suspended(f"{fn!r} suspended")

    return run


def drive(aw):
    """Run an awaitable that must finish without suspending; gives its result."""
    try:
        aw.send(None)
    except StopIteration as stop:
        return stop.value
    aw.close()
    raise Suspended("awaitable suspended")


ASYNC_UTIL = types.SimpleNamespace(async_to_sync=async_to_sync)


def done(value, _F=_Future, _loop=LOOP):
    f = _F(loop=_loop)
    f.set_result(value)
    return f


class Tag:
    __slots__ = ("label", "__weakref__")

    def __init__(self, label: str) -> None:
        self.label = label

    def __repr__(self) -> str:
        return f"<{self.label}>"


# ---------------------------------------------------------------- values


class Values:
    """Every object a fake hands out, made once."""

    def __init__(self) -> None:
        self.run_id = "run-1"
        self.sim_id = "sim-1"
        self.address = "local:0"
        self.client_id = "client-1"
        self.protocol = "local"
        self.env_init = {}
        self.spec = Tag("spec")
        self.sensor_desc = Tag("sensor-desc")
        self.action_desc = Tag("action-desc")
        self.obs_space = Tag("obs-space")
        self.agent_action_space = Tag("agent-action-space")
        self.teacher = Tag("teacher")
        self.scenario = Tag("scenario")
        self.raw_sensors = Tag("raw-sensors")
        self.step_sensors = Tag("step-sensors")
        self.reset_info = {"reset": 1}
        self.step_info = {"step": 1}
        self.filtered = Tag("filtered")
        self.unfiltered = Tag("unfiltered")
        self.processed = Tag("processed")
        self.selector_action = Tag("selector-action")
        self.temp_action = Tag("temp-action")
        self.sampled = Tag("sampled")
        self.frame = "end frame"
        self.action = Tag("agent-action")
        self.reset_result = (self.raw_sensors, self.reset_info)
        self.step_result = (self.step_sensors, 0.25, False, False, self.step_info)
        self.sp_continue = (self.filtered, self.unfiltered, 1.5, False, False, None)
        self.sp_success = (self.filtered, self.unfiltered, 1.5, True, False, None)
        self.sp_end = (self.filtered, self.unfiltered, -1.0, False, True, None)
        self.process_sim = (self.filtered, self.unfiltered)
        self.selector_result = (self.processed, self.selector_action)


# ---------------------------------------------------------------- sync fakes


class Space:
    __slots__ = ()

    def reshape(self, values):
        return values

    def contains(self, value):
        return True

    def coerce_sample(self, value):
        return value

    def sample(self):
        return None


class Historian:
    __slots__ = ()

    def enable(self, run_id=None, moniker_mqtt=None, topic=None, source=None):
        pass

    def sink(self, category=None, category_sub=None, data=None):
        pass


class Logger:
    __slots__ = ()

    def debug(self, msg, *a):
        pass

    info = warning = error = debug


class Skill:
    def __init__(self, name: str, scenario: Any = None) -> None:
        self.name = name
        self._scenario = scenario

    def get_name(self):
        return self.name

    def get_current_scenario(self):
        return self._scenario

    def has_custom_sensor_space(self):
        return False

    def has_custom_action_space(self):
        return False

    def set_sim_sensor_space(self, space):
        pass

    def set_action_space(self, space):
        pass


class SkillSelector(Skill):
    pass


class Agent:
    def __init__(self, nodes: Dict[str, Any], needs_warmup: bool = False, older=()) -> None:
        self.nodes = nodes
        self.needs_warmup = needs_warmup
        self.older = tuple(older)

    def skill_needs_warmup(self, skill):
        return self.needs_warmup

    def get_older_sibling_skills(self, skill):
        return self.older

    def get_node_by_name(self, name):
        return self.nodes[name]

    def set_sim_sensor_space(self, space):
        pass

    def set_action_space(self, space):
        pass


class ClientConfig:
    def __init__(self, **fields: Any) -> None:
        self.__dict__.update(fields)


class SimStatus:
    SIM_CLIENT_DISCONNECTED = Tag("SIM_CLIENT_DISCONNECTED")


class Context:
    """Stands in for ``SkillProcessorContext``: keeps the keywords."""

    def __init__(self, **kw: Any) -> None:
        self.__dict__.update(kw)


class Sampler:
    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value

    def sample(self):
        return self.value


class ClientModule:
    def __init__(self, kit: "Kit") -> None:
        self._kit = kit

    def make(self, run_id, sim_id, client_id, address, env_init, protocol):
        return self._kit.client


# ---------------------------------------------------------------- async fakes


class AsyncClient:
    def __init__(self, v: Values, step_result=None) -> None:
        self.spec = v.spec
        self._sensor = v.sensor_desc
        self._action = v.action_desc
        self._reset = v.reset_result
        self._step = step_result or v.step_result
        self._frame = v.frame
        self._sampler = Sampler(v.sampled)

    async def sensor_space_info(self):
        return self._sensor

    async def action_space_info(self):
        return self._action

    async def reset(self):
        return self._reset

    async def step(self, action):
        return self._step

    async def set_scenario(self, scenario):
        return None

    async def get_render(self):
        return self._frame

    async def set_render_mode(self, mode):
        return None

    async def action_space_sample(self):
        return self._sampler

    async def close(self):
        return None


class FutureClient(AsyncClient):
    def sensor_space_info(self):
        return done(self._sensor)

    def action_space_info(self):
        return done(self._action)

    def reset(self):
        return done(self._reset)

    def step(self, action):
        return done(self._step)

    def set_scenario(self, scenario):
        return done(None)

    def get_render(self):
        return done(self._frame)

    def set_render_mode(self, mode):
        return done(None)

    def action_space_sample(self):
        return done(self._sampler)

    def close(self):
        return done(None)


class AsyncProcessor:
    """Skill processor. ``step`` reports success on every ``success_every``-th
    call (0: never) and termination on every ``end_every``-th call (0: never)."""

    def __init__(self, v: Values, success_every: int = 0, end_every: int = 0, execute_result=None) -> None:
        self._v = v
        self._continue = v.sp_continue
        self._success = v.sp_success
        self._end = v.sp_end
        self._success_every = success_every
        self._end_every = end_every
        self._n = 0
        self._process_sim = v.process_sim
        self._processed = v.processed
        self._selector = v.selector_result
        self._exec_result = execute_result if execute_result is not None else v.temp_action
        self.obs_space = v.obs_space
        self.agent_action_space = v.agent_action_space
        self.teacher = v.teacher

    def get_skill_sensor_space(self):
        return self.obs_space

    def get_action_space(self):
        return self.agent_action_space

    def get_teacher(self):
        return self.teacher

    def _verdict(self):
        if self._success_every or self._end_every:
            self._n += 1
            if self._end_every and self._n % self._end_every == 0:
                return self._end
            if self._success_every and self._n % self._success_every == 0:
                return self._success
        return self._continue

    async def reset(self):
        return None

    async def process_sim_sensors(self, sensors, action_mask, previous_action=None):
        return self._process_sim

    async def process_action(self, prev_sim_sensors, prev_obs, action, unsquash_action=None):
        if unsquash_action is None:
            return self._selector
        return self._processed

    async def step(self, sensors, reward, terminated, truncated, info, previous_action):
        return self._verdict()

    async def _execute(self, observation, explore=True, previous_action=None, return_as_teacher_dict=False):
        return self._exec_result


class FutureProcessor(AsyncProcessor):
    def reset(self):
        return done(None)

    def process_sim_sensors(self, sensors, action_mask, previous_action=None):
        return done(self._process_sim)

    def process_action(self, prev_sim_sensors, prev_obs, action, unsquash_action=None):
        if unsquash_action is None:
            return done(self._selector)
        return done(self._processed)

    def step(self, sensors, reward, terminated, truncated, info, previous_action):
        return done(self._verdict())

    def _execute(self, observation, explore=True, previous_action=None, return_as_teacher_dict=False):
        return done(self._exec_result)


class _Remote:
    __slots__ = ("_fn",)

    def __init__(self, fn):
        self._fn = fn

    def remote(self, *args, **kwargs):
        return self._fn(*args, **kwargs)


class Actor:
    """Actor handle whose ``call_sim_mgr.remote(...)`` gives an awaitable."""

    def __init__(self, kind: str, answer: Any) -> None:
        if kind == "async":
            async def call(*args, **kwargs):
                return answer
        else:
            def call(*args, **kwargs):
                return done(answer)
        self.call_sim_mgr = _Remote(call)
        self.sim_set_status = _Remote(lambda *a, **k: None)


# ---------------------------------------------------------------- worlds


def _kinds(kind: str):
    if kind == "async":
        return AsyncClient, AsyncProcessor
    if kind == "future":
        return FutureClient, FutureProcessor
    raise ValueError(kind)


def _factory(kind: str, pick):
    if kind == "async":
        async def make_skill_processor(context=None, config=None):
            return pick(context if context is not None else config)
    else:
        def make_skill_processor(context=None, config=None):
            return done(pick(context if context is not None else config))
    return make_skill_processor


class EnvKit:
    """Everything an environment talks to, for one bench case.

    ``selector``: the trained skill is a selector; ``end_every``: the skill
    processor reports termination every n-th step (1: every step ends an
    episode); ``warmup_steps``: the skill needs warm-up by one older sibling,
    and the teacher reports success on every n-th evaluation.
    """

    def __init__(self, kind: str, selector: bool = False, end_every: int = 0, warmup_steps: int = 0) -> None:
        ClientT, ProcT = _kinds(kind)
        v = self.v = Values()
        self.kind = kind
        self.client = ClientT(v)
        self.sp = ProcT(v, success_every=warmup_steps, end_every=end_every)
        self.temp_sp = ProcT(v)
        self.skill = (SkillSelector if selector else Skill)("trained", scenario=v.scenario)
        self.node = Skill("trained-node")
        self.older = Skill("older")
        self.agent = Agent({"trained": self.node, "older": self.older}, needs_warmup=bool(warmup_steps),
                           older=("older",) if warmup_steps else ())
        self.sensor_space = Space()
        self.action_space = Space()
        self.historian = Historian()
        self.logger = Logger()
        self.client_module = ClientModule(self)
        self.network_mgr = Actor(kind, v.address)
        self.config = ClientConfig(
            historian_moniker="moniker",
            historian_topic="topic",
            agent=self.agent,
            skill=self.skill,
            validate_env=False,
            id=v.client_id,
            trainer=types.SimpleNamespace(
                target=types.SimpleNamespace(protocol=v.protocol),
                env=types.SimpleNamespace(init=v.env_init),
            ),
            max_steps=1000,
        )
        skill, sp, temp_sp = self.skill, self.sp, self.temp_sp
        self.make_skill_processor = _factory(kind, lambda ctx: sp if ctx.skill is skill else temp_sp)
        spaces = {id(v.sensor_desc): self.sensor_space, id(v.action_desc): self.action_space}
        self.convert_to_velmora_space = lambda desc: spaces[id(desc)]

    def module_attrs(self) -> Dict[str, Any]:
        return {
            "client": self.client_module,
            "telemetry_historian": self.historian,
            "make_skill_processor": self.make_skill_processor,
            "SkillProcessorContext": Context,
            "convert_to_velmora_space": self.convert_to_velmora_space,
            "logger": self.logger,
            "async_util": ASYNC_UTIL,
            "ClientConfig": ClientConfig,
            "SkillSelector": SkillSelector,
            "SimStatus": SimStatus,
        }

    def args(self):
        v = self.v
        return (v.run_id, self.network_mgr, v.sim_id, self.config)


class Scenario:
    def __init__(self, description):
        self.description = description

    @classmethod
    def from_json(cls, description):
        return cls(description)

    def convert_to_constant(self):
        pass

    def to_json(self):
        return self.description


class TopSkill(Skill):
    def __init__(self, name, scenarios):
        super().__init__(name)
        self._scenarios = scenarios

    def get_scenarios(self):
        return self._scenarios

    def get_children(self):
        return ()


class SkillCoordinatedSet(Skill):
    pass


class SkillCoordinatedPopulation(Skill):
    pass


STATE_KEYS = ("x", "x_dot", "theta", "theta_dot", "reward", "progress", "energy", "distance")


class EvalKit:
    """Collaborators of the evaluation functions: a simulator that never ends
    an episode (so an episode runs to its 1000-step bound), a skill processor
    whose teacher dictionary has eight state entries, ``n_scenarios``
    scenarios on the top skill."""

    def __init__(self, kind: str, n_scenarios: int = 5) -> None:
        ClientT, ProcT = _kinds(kind)
        v = self.v = Values()
        self.kind = kind
        self.obs = Tag("obs")
        v.reset_result = (self.obs, {})
        v.step_result = (self.obs, 0.0, False, False, {})
        self.client = ClientT(v)
        self.state = {k: float(i) + 0.5 for i, k in enumerate(STATE_KEYS)}
        self.teacher = {"action": 1, "state": self.state, "reward": 1.0, "success": False, "terminated": False}
        self.sp = ProcT(v, execute_result=self.teacher)
        self.skill = TopSkill("top", [{"name": f"scenario {i}"} for i in range(n_scenarios)])
        self.agent = Agent({})
        self.agent.get_top_skill = lambda: self.skill
        self.sensor_space = Space()
        self.action_space = Space()
        self.logger = Logger()
        self.network_mgr = Actor(kind, (v.sim_id, self.client))
        self.target_config = types.SimpleNamespace(protocol=v.protocol)
        self.scenario = Scenario({"name": "scenario"})
        sp = self.sp
        self.make_skill_processor = _factory(kind, lambda ctx: sp)
        spaces = {id(v.sensor_desc): self.sensor_space, id(v.action_desc): self.action_space}
        self.velmora_spaces = types.SimpleNamespace(
            convert_to_velmora_space=lambda desc: spaces[id(desc)],
            Discrete=lambda n: self.action_space,
        )

    def context(self):
        return Context(agent=self.agent, skill=self.skill, network_mgr=self.network_mgr, is_validating=False,
                       is_training=False, for_skill_group=False)

    def module_attrs(self) -> Dict[str, Any]:
        return {
            "async_util": ASYNC_UTIL,
            "SkillProcessorContext": Context,
            "make_skill_processor": self.make_skill_processor,
            "Scenario": Scenario,
            "logger": self.logger,
            "velmora_spaces": self.velmora_spaces,
            "SkillSelector": SkillSelector,
            "SkillCoordinatedSet": SkillCoordinatedSet,
            "SkillCoordinatedPopulation": SkillCoordinatedPopulation,
        }


def patch(module, attrs: Dict[str, Any]) -> Dict[str, Any]:
    """Set module attributes; gives the previous values for ``patch`` back."""
    old = {}
    for name, value in attrs.items():
        old[name] = getattr(module, name, None)
        setattr(module, name, value)
    return old
