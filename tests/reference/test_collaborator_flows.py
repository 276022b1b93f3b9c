"""The collaborators driven with the call shapes the native environment and
evaluation code use, against local and Ray-hosted simulators."""

import json
import time

import cloudpickle
import numpy as np
import pytest

from velmora_core.agent import Agent, Scenario, Skill, SkillSelector, SkillTeacher
from velmora_core.networking.sim import client
from velmora_core.networking.sim.client_config import ClientConfig
from velmora_core.networking.status_enum import SimStatus
from velmora_core.singletons.telemetry_historian import json_line, telemetry_historian
from velmora_core.spaces import convert_to_velmora_space
from velmora_core.utils import async_util
from velmora_train.actor.sim_mgr_actor import LocalNetworkMgr, attach_sim_mgr, get_sim_mgr
from velmora_train.config.skill_processor_context import SkillProcessorContext
from velmora_train.config.step_info import TeacherStepData
from velmora_train.skill_processors import make_skill_processor

SCENARIO = {"name": "short-pole", "params": {"length": 0.4, "init_range": 0.05}}


class EnvStandIn:
    """The environment's use of its collaborators, step for step."""

    def __init__(self, run_id, network_mgr_actor, sim_id, cfg):
        self.network_mgr_actor, self.sim_id, self.run_id = network_mgr_actor, sim_id, run_id
        self.cfg, self.agent, self.skill = cfg, cfg.agent, cfg.skill
        self.success_counter = 0
        telemetry_historian.enable(run_id=run_id, moniker_mqtt=cfg.historian_moniker, topic=cfg.historian_topic,
                                   source="sdk-rollout-worker-env-velmora")
        async_util.async_to_sync(self.init)()

    async def init(self):
        self.sim_address = await self.network_mgr_actor.call_sim_mgr.remote("sim_get_address", self.sim_id)
        assert self.sim_address
        self.client = client.make(self.run_id, self.sim_id, self.cfg.id, self.sim_address, self.cfg.trainer.env.init,
                                  self.cfg.trainer.target.protocol)
        self.sim_sensor_space = convert_to_velmora_space(await self.client.sensor_space_info())
        self.sim_action_space = convert_to_velmora_space(await self.client.action_space_info())
        for setter, space in (("set_sim_sensor_space", self.sim_sensor_space),
                              ("set_action_space", self.sim_action_space)):
            if not getattr(self.skill, "has_custom_" + ("sensor" if "sensor" in setter else "action") + "_space")():
                getattr(self.cfg.skill, setter)(space)
                getattr(self.cfg.agent, setter)(space)
                getattr(self.cfg.agent.get_node_by_name(self.cfg.skill.get_name()), setter)(space)
        ctx = SkillProcessorContext(agent=self.agent, skill=self.skill, network_mgr=self.network_mgr_actor,
                                    is_training=True, is_validating=self.cfg.validate_env)
        self.skill_processor = await make_skill_processor(ctx)
        self.observation_space = self.skill_processor.get_skill_sensor_space()
        self.action_space = self.skill_processor.get_action_space()
        scenario = self.cfg.skill.get_current_scenario()
        if scenario:
            await self.client.set_scenario(scenario)

    async def warmup(self, sim_sensors, info):
        prev_action, sim_terminated, sim_truncated, success, teacher_terminated = None, False, False, False, False
        for name in self.agent.get_older_sibling_skills(self.skill):
            sibling = self.agent.get_node_by_name(name)
            ctx = SkillProcessorContext(agent=self.agent, skill=sibling, network_mgr=self.network_mgr_actor,
                                        is_training=False, is_validating=False, for_skill_group=False)
            processor = await make_skill_processor(ctx)
            while not (success or teacher_terminated):
                _, _, _, success, teacher_terminated, _ = await self.skill_processor.step(
                    sim_sensors, 0.0, sim_terminated, sim_truncated, info, prev_action)
                prev_action = await processor._execute(sim_sensors)
                sim_sensors, _, sim_terminated, sim_truncated, info = await self.client.step(prev_action)
                self.warmup_steps += 1
            if teacher_terminated or sim_terminated:
                raise Exception("Skill processor terminated before the skill was warmed up")
        return sim_sensors, info

    async def _reset(self):
        sim_sensors, info = await self.client.reset()
        sim_sensors = self.sim_sensor_space.reshape(sim_sensors)
        self.warmup_steps = 0
        if self.agent.skill_needs_warmup(self.skill):
            sim_sensors, info = await self.warmup(sim_sensors, info)
        await self.skill_processor.reset()
        obs, unfiltered = await self.skill_processor.process_sim_sensors(sim_sensors, info.get("action_mask", None),
                                                                         previous_action=None)
        self.prev_velmora_obs, self.prev_sim_sensors = unfiltered, sim_sensors
        return obs, info

    def reset(self):
        return async_util.async_to_sync(self._reset)()

    async def _step(self, action):
        if isinstance(self.skill, SkillSelector):
            processed, self.prev_action = await self.skill_processor.process_action(
                self.prev_sim_sensors, self.prev_velmora_obs, action)
        else:
            processed = await self.skill_processor.process_action(
                self.prev_sim_sensors, self.prev_velmora_obs, action, unsquash_action=False)
            self.prev_action = processed
        processed = self.sim_action_space.coerce_sample(processed)
        telemetry_historian.sink(category="base-skill-env", category_sub="step", data={"action": processed})
        sim_sensors, sim_reward, sim_terminated, sim_truncated, info = await self.client.step(processed)
        sim_sensors = self.sim_sensor_space.reshape(sim_sensors)
        in_range = self.sim_sensor_space.contains(sim_sensors)
        obs, unfiltered, reward, success, teacher_terminated, _ = await self.skill_processor.step(
            sim_sensors, sim_reward, sim_terminated, sim_truncated, info, self.prev_action)
        terminated = teacher_terminated or success or sim_terminated or not in_range
        if success and not teacher_terminated:
            self.success_counter += 1
        self.prev_velmora_obs, self.prev_sim_sensors = unfiltered, sim_sensors
        if terminated:
            frame = await self.client.get_render()
            telemetry_historian.sink(category="f1", category_sub="end_frame",
                                     data=np.array2string(frame, separator=","))
            telemetry_historian.sink(category="Training", category_sub="episode_end", data=unfiltered)
        return obs, reward, terminated, False, info

    def step(self, action):
        return async_util.async_to_sync(self._step)(action)

    def close(self):
        async def _close():
            await self.client.close()
            self.sim_mgr_actor.sim_set_status.remote(self.sim_id, SimStatus.SIM_CLIENT_DISCONNECTED)

        async_util.async_to_sync(_close)()


@pytest.fixture(params=["local", "ray"])
def network_mgr(request):
    if request.param == "local":
        mgr = LocalNetworkMgr(pool_size=1)
        yield "local", mgr, lambda: mgr.sim_mgr.list_sims()
        mgr.target.shutdown()
        return
    ray = request.getfixturevalue("ray_local")
    from velmora_train.actor.sim_mgr_actor import NetworkMgrActor

    mgr = NetworkMgrActor.remote(pool_size=1)
    yield "ray", mgr, lambda: ray.get(mgr.call_sim_mgr.remote("list_sims"))
    ray.get(mgr.shutdown.remote())
    ray.kill(mgr)


def make_config(protocol, success_steps=30):
    skill = Skill("balance", scenarios=[SCENARIO], teacher=SkillTeacher.cartpole(success_steps=success_steps))
    agent = Agent(skill)
    cfg = ClientConfig(historian_moniker="mqtt://u:secret@broker", historian_topic="t", agent=agent, skill=skill,
                       id="client-0", trainer={"target": {"protocol": protocol}, "env": {"init": {"seed": 3}}})
    # The rollout worker receives the configuration pickled, as RLlib ships it.
    return cloudpickle.loads(cloudpickle.dumps(cfg))


def test_environment_cycle_runs_episodes_and_frees_the_simulator(network_mgr, historian):
    protocol, mgr, list_sims = network_mgr
    sim_id = async_util.run_sync(mgr.call_sim_mgr.remote("sim_reserve"))
    assert list_sims() == {sim_id: "sim_reserved"}
    cfg = make_config(protocol)
    env = attach_sim_mgr(EnvStandIn("run-1", mgr, sim_id, cfg))
    assert cfg.agent.get_node_by_name("balance") is cfg.skill  # one object after pickling
    assert env.observation_space.shape == (4,) and env.action_space.n == 2

    returns = []
    for _ in range(3):
        obs, info = env.reset()
        assert env.observation_space.contains(obs) and isinstance(info, dict)
        total, done = 0.0, False
        while not done:
            obs, reward, done, truncated, info = env.step(env.action_space.sample())
            assert env.observation_space.contains(obs) and truncated is False
            total += reward
        returns.append(total)
    assert all(0 < r <= 30 for r in returns)
    ends = historian.find(category_sub="episode_end")
    assert len(ends) == 3 and len(ends[0]["data"]) == 4
    assert historian.find(category_sub="end_frame")[0]["data"].startswith("[[[")
    assert all("secret" not in json_line(m) for m in historian.messages)

    env.close()
    # The status call is not awaited by the environment: it lands shortly after.
    deadline = time.monotonic() + 10
    while list_sims() != {sim_id: "sim_free"} and time.monotonic() < deadline:
        time.sleep(0.05)
    assert list_sims() == {sim_id: "sim_free"}


def test_scenario_reaches_the_simulator(network_mgr):
    protocol, mgr, _ = network_mgr
    sim_id = async_util.run_sync(mgr.call_sim_mgr.remote("sim_reserve"))
    env = EnvStandIn("run-2", mgr, sim_id, make_config(protocol))
    env.reset()
    text_mode = async_util.run_sync(env.client.set_render_mode("text"))
    assert text_mode == "text"
    assert "scenario short-pole" in async_util.run_sync(env.client.get_render())
    with pytest.raises(ValueError):
        async_util.run_sync(env.client.set_scenario({"params": {"not_physics": 1.0}}))


def test_unknown_simulator_has_no_address(network_mgr):
    _, mgr, _ = network_mgr
    assert not async_util.run_sync(mgr.call_sim_mgr.remote("sim_get_address", "sim-404"))


def test_unknown_manager_commands_are_refused(network_mgr):
    _, mgr, _ = network_mgr
    with pytest.raises(Exception, match="unknown simulator-manager command"):
        async_util.run_sync(mgr.call_sim_mgr.remote("__init__"))


def test_benchmark_style_episode_with_a_fresh_reserved_simulator(network_mgr):
    protocol, mgr, list_sims = network_mgr
    skill = Skill("balance", teacher=SkillTeacher.cartpole(success_steps=20), policy=lambda obs: int(obs[2] + 0.5 * obs[3] > 0))
    agent = Agent(skill)
    ctx = SkillProcessorContext(agent=agent, skill=skill, network_mgr=mgr, is_validating=False, is_training=False,
                                for_skill_group=False)

    async def episode(scenario):
        sim_id, sim_client = await ctx.network_mgr.call_sim_mgr.remote("create_with_client", protocol,
                                                                        env_init={"max_episode_steps": 50})
        await sim_client.set_scenario(scenario)
        sensor = convert_to_velmora_space(await sim_client.sensor_space_info())
        action = convert_to_velmora_space(await sim_client.action_space_info())
        ctx.agent.set_sim_sensor_space(sensor)
        ctx.agent.set_action_space(action)
        ctx.skill.set_action_space(action)
        proc = await make_skill_processor(config=ctx)
        obs, _ = await sim_client.reset()
        records, done, prev, truncated = [], False, None, []
        while not done and len(records) < 60:
            teacher = await proc._execute(obs, explore=False, previous_action=prev, return_as_teacher_dict=True)
            records.append(TeacherStepData(state=teacher["state"], action=teacher["action"],
                                           teacher_reward=teacher["reward"], teacher_success=teacher["success"],
                                           teacher_terminated=teacher["terminated"],
                                           top_selector_action=teacher.get("top_selector_action"),
                                           coordinated_reward=teacher.get("coordinated_reward")))
            prev = action.coerce_sample(teacher["action"])
            obs, _, done, trunc, _ = await sim_client.step(prev)
            truncated.append(trunc)
        return sim_id, records, truncated

    scenario = Scenario.from_json(SCENARIO)
    scenario.convert_to_constant()
    sim_a, records, truncated = async_util.async_to_sync(episode)(scenario)
    sim_b, _, _ = async_util.async_to_sync(episode)(scenario)
    assert sim_a != sim_b  # the first stays reserved: evaluation never hands it back
    assert set(list_sims().values()) == {"sim_client_connected"}
    dumped = [r.model_dump(mode="json") for r in records]
    json.dumps(dumped)
    assert dumped[0]["state"]["steps"] == 0.0 and "pole_angle" in dumped[0]["state"]
    assert [r["teacher_success"] for r in dumped].index(True) == 20  # balanced for 20 steps
    assert len(records) == 60 and truncated.index(True) == 49  # env_init's time limit reached the simulator


def test_local_manager_calls_take_effect_without_awaiting():
    mgr = LocalNetworkMgr()
    sim_id = async_util.run_sync(mgr.call_sim_mgr.remote("sim_reserve"))
    sim_mgr = get_sim_mgr(mgr)
    sim_mgr.sim_set_status.remote(sim_id, SimStatus.SIM_CLIENT_DISCONNECTED)  # reference dropped
    assert mgr.sim_mgr.list_sims() == {sim_id: "sim_free"}
    pending = sim_mgr.sim_set_status.remote("sim-404", SimStatus.SIM_FREE)
    with pytest.raises(KeyError):
        async_util.run_sync(pending)


def test_older_sibling_warms_the_trained_skill_up(network_mgr):
    protocol, mgr, _ = network_mgr
    swing = Skill("swing", policy=lambda obs: int(obs[2] + 0.5 * obs[3] > 0))
    balance = Skill("balance", warmup=True, teacher=SkillTeacher.cartpole(success_steps=5))
    agent = Agent(SkillSelector("top", [swing, balance]))
    cfg = ClientConfig(agent=agent, skill=balance, id="client-w", trainer={"target": {"protocol": protocol}})
    sim_id = async_util.run_sync(mgr.call_sim_mgr.remote("sim_reserve"))
    env = EnvStandIn("run-w", mgr, sim_id, cloudpickle.loads(cloudpickle.dumps(cfg)))
    obs, _ = env.reset()
    # The 5th verdict reports success; that pass's action is still sent.
    assert env.warmup_steps == 5
    assert env.observation_space.contains(obs)
    assert env.step(env.action_space.sample())[2] is False  # counts start over after the warm-up


def balancing(obs):
    return int(obs[2] + 0.5 * obs[3] > 0)


@pytest.fixture
def simulator_steps(monkeypatch):
    """What the in-process simulators' steps returned, in order."""
    from velmora_core.sim.simulator import GymSimulator

    seen, step = [], GymSimulator.step

    def recording(self, action):
        seen.append(step(self, action))
        return seen[-1]

    monkeypatch.setattr(GymSimulator, "step", recording)
    return seen


@pytest.mark.parametrize("env_id, teacher, policy, steps, success", [
    # the simulator's reward as the teacher's; the time limit ends the episode, not as a success
    ("Pendulum-v1", SkillTeacher(reward="simulator", time_limit=30), lambda obs: np.float32([0.5]), 30, False),
    # balanced for the success rule's 20 steps (CartPole's own limit is 500)
    ("CartPole-v1", SkillTeacher.cartpole(success_steps=20), balancing, 20, True),
    # the pole falls: the simulator ends the episode, a failure
    ("CartPole-v1", SkillTeacher.cartpole(success_steps=400), lambda obs: 1, None, False),
])
def test_benchmark_episodes_end_where_training_episodes_end(simulator_steps, env_id, teacher, policy, steps, success):
    from velmora_core.config.trainer_config import BenchmarkConfig, TrainerTargetConfig
    from velmora_train.evaluation import evaluate
    from velmora_train.evaluation.episodes import EvaluationNetworkMgr

    agent = Agent(Skill("s", teacher=teacher, policy=policy))
    mgr = LocalNetworkMgr(env_init={"env_id": env_id, "render_mode": None, "seed": 4})
    report = evaluate.benchmark(agent, EvaluationNetworkMgr(mgr), BenchmarkConfig(num_episodes_per_scenario=2),
                                TrainerTargetConfig(protocol="local"))
    episodes = report["s"]["scenario-0"]
    for k in (0, 1):
        records = episodes[f"episode-{k}"]
        sim = simulator_steps[:len(records) - 1]
        del simulator_steps[:len(records) - 1]
        # one record per state: the first before any step, the last the final state's verdict
        assert (records[0]["teacher_reward"], records[0]["teacher_success"], records[0]["teacher_terminated"]) == (
            0.0, False, False)
        if steps is not None:
            assert len(sim) == steps
        else:
            assert sim[-1][2] and not any(s[2] for s in sim[:-1])  # to the simulator's termination
        last = records[-1]
        assert (last["teacher_success"], last["teacher_terminated"]) == (success, not success)
        assert not any(r["teacher_success"] or r["teacher_terminated"] for r in records[:-1])
        if teacher.reward == "simulator":
            assert [r["teacher_reward"] for r in records[1:]] == pytest.approx([s[1] for s in sim])
        else:  # alive on every step but a failing one
            assert [r["teacher_reward"] for r in records[1:]] == [0.0 if s[2] else 1.0 for s in sim]
    assert simulator_steps == []  # the final decision sends nothing to the simulator


def test_recording_ends_where_training_episodes_end():
    from velmora_core.config.trainer_config import RecordConfig, TrainerTargetConfig
    from velmora_train.evaluation import evaluate
    from velmora_train.evaluation.episodes import EvaluationNetworkMgr

    agent = Agent(Skill("s", teacher=SkillTeacher.cartpole(success_steps=15), policy=balancing))
    frames = evaluate.record(agent, EvaluationNetworkMgr(LocalNetworkMgr(env_init={"seed": 2})),
                             RecordConfig(max_frames=100), None, TrainerTargetConfig(protocol="local"))
    assert len(frames) == 15


def test_evaluation_manager_judges_the_clients_of_either_manager(network_mgr):
    from velmora_core.config.trainer_config import BenchmarkConfig, TrainerTargetConfig
    from velmora_train.evaluation import evaluate
    from velmora_train.evaluation.episodes import EvaluationNetworkMgr

    protocol, mgr, list_sims = network_mgr
    agent = Agent(Skill("balance", scenarios=[SCENARIO], teacher=SkillTeacher.cartpole(success_steps=12),
                        policy=balancing))
    evaluation = EvaluationNetworkMgr(mgr)
    report = evaluate.benchmark(agent, evaluation, BenchmarkConfig(num_episodes_per_scenario=1),
                                TrainerTargetConfig(protocol=protocol))
    records = report["balance"]["scenario-0"]["episode-0"]
    assert len(records) == 13 and records[-1]["teacher_success"] is True
    assert [r["state"]["steps"] for r in records] == [float(n) for n in range(13)]
    assert set(list_sims().values()) == {"sim_client_connected"}  # the benchmark's simulator is its own
    assert get_sim_mgr(evaluation) is not None  # the manager's other calls pass through


class _SimulatorPerEpisode:
    """An evaluation manager that keeps every episode's simulator (none is
    handed back): each episode gets a new one."""

    def __new__(cls, mgr):
        from velmora_train.evaluation.episodes import EvaluationNetworkMgr

        evaluation = EvaluationNetworkMgr(mgr)

        async def keep():
            evaluation._last = None

        evaluation._hand_back = keep
        return evaluation


def _evaluate(mgr, wrapper, protocol):
    """The recording's frames and a benchmark report, through ``wrapper(mgr)``."""
    from velmora_core.config.trainer_config import BenchmarkConfig, RecordConfig, TrainerTargetConfig
    from velmora_train.evaluation import evaluate

    agent = Agent(Skill("balance", scenarios=[SCENARIO, {"name": "long-pole", "params": {"length": 0.7}}],
                        teacher=SkillTeacher.cartpole(success_steps=15), policy=balancing))
    target = TrainerTargetConfig(protocol=protocol)
    evaluation = wrapper(mgr)
    frames = evaluate.record(agent, evaluation, RecordConfig(max_frames=8), None, target)
    return frames, evaluate.benchmark(agent, evaluation, BenchmarkConfig(num_episodes_per_scenario=2), target)


EVALUATION_INIT = {"env_id": "CartPole-v1", "render_mode": "rgb_array", "seed": 5}


@pytest.mark.parametrize("protocol", ["local", "ray", "channel"])
def test_evaluation_episodes_share_one_simulator_and_run_as_on_new_ones(request, protocol):
    from velmora_train.evaluation.episodes import EvaluationNetworkMgr

    # the same episodes on a new in-process simulator each
    fresh = LocalNetworkMgr(env_init=EVALUATION_INIT)
    try:
        fresh_frames, fresh_report = _evaluate(fresh, _SimulatorPerEpisode, "local")
        assert len(fresh.sim_mgr.list_sims()) == 5  # the recording's and the four benchmark episodes'
    finally:
        fresh.target.shutdown()
    if protocol == "local":
        mgr = LocalNetworkMgr(env_init=EVALUATION_INIT)
        list_sims = mgr.sim_mgr.list_sims
    else:
        ray = request.getfixturevalue("ray_local")
        from velmora_train.actor.sim_mgr_actor import NetworkMgrActor

        mgr = NetworkMgrActor.remote(env_init=EVALUATION_INIT)

        def list_sims():
            return ray.get(mgr.call_sim_mgr.remote("list_sims"))
    try:
        frames, report = _evaluate(mgr, EvaluationNetworkMgr, protocol)
        sims = list_sims()
    finally:
        if protocol == "local":
            mgr.target.shutdown()
        else:
            ray.get(mgr.shutdown.remote())
            ray.kill(mgr)
    assert list(sims.values()) == ["sim_client_connected"]  # the last episode's, still connected
    assert len(frames) == len(fresh_frames) == 8
    assert all(np.array_equal(a, b) for a, b in zip(frames, fresh_frames))
    assert report == fresh_report
    episodes = [report["balance"][s][e] for s in ("scenario-0", "scenario-1") for e in ("episode-0", "episode-1")]
    assert len({json.dumps(e[0]["state"]) for e in episodes}) == 4  # each episode started anew, from its own seed
