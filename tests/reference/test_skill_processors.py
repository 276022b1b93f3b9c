import asyncio

import gymnasium as gym
import numpy as np
import pytest

from velmora_core.agent import Agent, RLModulePolicy, Skill, SkillCoordinatedSet, SkillSelector, SkillTeacher
from velmora_core.spaces import convert_to_velmora_space
from velmora_core.utils.async_util import run_sync
from velmora_train.config.skill_processor_context import SkillProcessorContext
from velmora_train.skill_processors import (
    CoordinatedSkillProcessor,
    SelectorSkillProcessor,
    SkillProcessor,
    SkillProcessorBase,
    make_skill_processor,
)

OBS = gym.make("CartPole-v1").observation_space
ACT = gym.spaces.Discrete(2)
UPRIGHT = np.zeros(4, dtype=np.float32)
FALLEN = np.float32([0.0, 0.0, 0.3, 0.0])


def context(skill, agent=None, **kw):
    agent = agent or Agent(skill)
    agent.set_sim_sensor_space(convert_to_velmora_space(OBS))
    agent.set_action_space(convert_to_velmora_space(ACT))
    return SkillProcessorContext(agent=agent, skill=skill, network_mgr="handle", is_training=True,
                                 is_validating=False, **kw)


def make(ctx, form="positional"):
    if form == "positional":
        return run_sync(make_skill_processor(ctx))
    return run_sync(make_skill_processor(**{form: ctx}))


@pytest.mark.parametrize("form", ["positional", "context", "config"])
def test_factory_accepts_every_call_form(form):
    skill = Skill("balance")
    ctx = context(skill)
    proc = make(ctx, form)
    assert isinstance(proc, SkillProcessor) and proc.skill is skill and proc.network_mgr == "handle"
    assert asyncio.iscoroutinefunction(make_skill_processor)


def test_factory_refuses_no_context_or_two():
    ctx = context(Skill("s"))
    with pytest.raises(TypeError):
        run_sync(make_skill_processor())
    with pytest.raises(TypeError):
        run_sync(make_skill_processor(ctx, config=ctx))


def test_context_gives_back_what_was_passed_and_is_keyword_only():
    marker = object()
    ctx = SkillProcessorContext(agent=marker, skill=marker, network_mgr=marker, is_training=True,
                                is_validating=True, for_skill_group=True)
    assert (ctx.agent, ctx.skill, ctx.network_mgr) == (marker, marker, marker)
    assert (ctx.is_training, ctx.is_validating, ctx.for_skill_group) == (True, True, True)
    with pytest.raises(TypeError):
        SkillProcessorContext(marker)


@pytest.mark.parametrize("skill, cls", [
    (Skill("plain"), SkillProcessor),
    (SkillSelector("sel", [Skill("a"), Skill("b"), Skill("c")]), SelectorSkillProcessor),
    (SkillCoordinatedSet("set", [Skill("m")]), CoordinatedSkillProcessor),
])
def test_processor_kind_and_gymnasium_spaces(skill, cls):
    proc = make(context(skill))
    assert type(proc) is cls and isinstance(proc, SkillProcessorBase)
    assert proc.get_skill_sensor_space() == OBS
    expected = gym.spaces.Discrete(3) if cls is SelectorSkillProcessor else ACT
    assert proc.get_action_space() == expected
    assert isinstance(proc.get_teacher(), SkillTeacher)


def test_spaces_come_from_the_skill_before_the_agent():
    skill = Skill("s", sensor_space=gym.spaces.Box(-1, 1, (2,)))
    assert make(context(skill)).get_skill_sensor_space() == gym.spaces.Box(-1, 1, (2,))


def test_processor_made_before_the_spaces_are_known():
    # An episode recording makes the processor before anyone sets the spaces.
    trained, untrained = Skill("trained", policy=lambda obs: 1), Skill("untrained")
    agent = Agent(SkillSelector("top", [trained, untrained]))
    proc = make(SkillProcessorContext(agent=agent, skill=trained, network_mgr=None))
    assert run_sync(proc._execute([0.0, 0.0, 0.1, 0.0], explore=True)) == 1
    with pytest.raises(ValueError, match="no sensor space"):
        proc.get_skill_sensor_space()
    idle = make(SkillProcessorContext(agent=agent, skill=untrained, network_mgr=None))
    with pytest.raises(ValueError, match="no action space"):
        run_sync(idle._execute(UPRIGHT))
    agent.set_sim_sensor_space(OBS)
    agent.set_action_space(ACT)
    assert idle.get_skill_sensor_space() == OBS and run_sync(idle._execute(UPRIGHT)) in (0, 1)


def test_sensors_become_clipped_and_unclipped_observations():
    proc = make(context(Skill("s")))
    filtered, unfiltered = run_sync(proc.process_sim_sensors([9.0, 0.5, 0.1, 0.0], None, previous_action=None))
    assert filtered.dtype == np.float32 and OBS.contains(filtered)
    assert filtered[0] == pytest.approx(4.8) and unfiltered[0] == pytest.approx(9.0)


def test_step_reports_teacher_verdicts_over_an_episode():
    proc = make(context(Skill("s", teacher=SkillTeacher.cartpole(success_steps=3))))
    run_sync(proc.reset())
    results = [run_sync(proc.step(UPRIGHT, 1.0, False, False, {}, 0)) for _ in range(3)]
    assert len(results[0]) == 6
    assert [r[2:5] for r in results] == [(1.0, False, False), (1.0, False, False), (1.0, True, False)]
    fallen = run_sync(proc.step(FALLEN, 1.0, True, True, {}, 1))
    assert fallen[2:] == (0.0, False, True, True)
    run_sync(proc.reset())
    assert run_sync(proc.step(UPRIGHT, 0.0, False, False, {}, None))[3] is False  # count starts over


def test_process_action_passes_actions_and_unsquashes_boxes():
    proc = make(context(Skill("s")))
    assert run_sync(proc.process_action(UPRIGHT, UPRIGHT, np.int64(1), unsquash_action=False)) == 1
    box = Skill("b", action_space=gym.spaces.Box(0.0, 10.0, (1,)))
    bproc = make(context(box))
    np.testing.assert_allclose(run_sync(bproc.process_action(None, None, [0.0], unsquash_action=True)), [5.0])
    np.testing.assert_allclose(run_sync(bproc.process_action(None, None, [0.0])), [0.0])


def test_execute_uses_the_attached_policy_and_returns_teacher_dicts():
    skill = Skill("s", policy=lambda obs: int(obs[2] > 0), teacher=SkillTeacher.cartpole(success_steps=2))
    proc = make(context(skill))
    tilted = np.float32([0.0, 0.0, 0.1, 0.0])
    assert run_sync(proc._execute(tilted, explore=True)) == 1
    run_sync(proc.reset())
    first = run_sync(proc._execute(tilted, explore=False, previous_action=None, return_as_teacher_dict=True))
    assert set(first) == {"action", "state", "reward", "success", "terminated"}
    assert first["action"] == 1 and first["state"]["pole_angle"] == pytest.approx(0.1)
    assert (first["reward"], first["success"], first["terminated"]) == (1.0, False, False)
    run_sync(proc._execute(tilted, return_as_teacher_dict=True))
    third = run_sync(proc._execute(FALLEN, return_as_teacher_dict=True))
    assert (third["reward"], third["success"], third["terminated"]) == (0.0, False, True)


def test_untrained_skill_acts_randomly_and_respects_the_action_mask():
    proc = make(context(Skill("s")))
    assert {run_sync(proc._execute(UPRIGHT)) for _ in range(50)} == {0, 1}
    run_sync(proc.process_sim_sensors(UPRIGHT, np.array([0, 1])))
    assert {run_sync(proc._execute(UPRIGHT)) for _ in range(20)} == {1}


def test_selector_turns_a_child_index_into_that_childs_action():
    left, right = Skill("left", policy=lambda obs: 0), Skill("right", policy=lambda obs: 1)
    sel = SkillSelector("sel", [left, right])
    proc = make(context(sel))
    assert run_sync(proc.process_action(UPRIGHT, UPRIGHT, np.int64(1))) == (1, 1)
    assert run_sync(proc.process_action(UPRIGHT, UPRIGHT, 0)) == (0, 0)
    with pytest.raises(ValueError):
        run_sync(proc.process_action(UPRIGHT, UPRIGHT, 2))
    sel.set_policy(lambda obs: 1)
    out = run_sync(proc._execute(UPRIGHT, explore=False, return_as_teacher_dict=True))
    assert (out["action"], out["top_selector_action"]) == (1, 1)
    assert run_sync(proc._execute(UPRIGHT)) == 1


def test_coordinated_skills_report_a_coordinated_reward():
    proc = make(context(SkillCoordinatedSet("set", [Skill("m")])))
    out = run_sync(proc._execute(UPRIGHT, return_as_teacher_dict=True))
    assert out["coordinated_reward"] == out["reward"] == 1.0


class FakeModule:
    """Minimal RLModule surface: logits favouring action 1 for every observation."""

    def __init__(self):
        self.calls = []

    def _out(self, batch):
        import torch

        self.calls.append(tuple(batch["obs"].shape))
        return {"action_dist_inputs": torch.tensor([[-5.0, 5.0]]).repeat(batch["obs"].shape[0], 1)}

    def forward_inference(self, batch):
        return self._out(batch)

    def forward_exploration(self, batch):
        return self._out(batch)

    def get_inference_action_dist_cls(self):
        try:  # newer Ray
            from ray.rllib.core.distribution.torch.torch_distribution import TorchCategorical
        except ImportError:
            from ray.rllib.models.torch.torch_distributions import TorchCategorical
        return TorchCategorical

    get_exploration_action_dist_cls = get_inference_action_dist_cls


def test_rl_module_policy_drives_the_skill():
    pytest.importorskip("torch")
    pytest.importorskip("ray.rllib")
    module = FakeModule()
    skill = Skill("s")
    skill.set_policy(module)
    assert isinstance(skill.policy, RLModulePolicy)
    proc = make(context(skill))
    action = run_sync(proc._execute(UPRIGHT, explore=False))
    assert action == 1 and type(action) is int
    assert module.calls == [(1, 4)]
    explored = [run_sync(proc._execute(UPRIGHT, explore=True)) for _ in range(20)]
    assert explored.count(1) >= 18
