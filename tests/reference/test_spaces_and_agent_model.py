import pickle

import gymnasium as gym
import numpy as np
import pytest

from velmora_core import spaces as velmora_spaces
from velmora_core.agent import Agent, Scenario, Skill, SkillCoordinatedPopulation, SkillSelector, SkillTeacher
from velmora_core.spaces import Box, Discrete, Space, convert_to_velmora_space

CARTPOLE_OBS = gym.make("CartPole-v1").observation_space


@pytest.mark.parametrize("description, kind", [
    (CARTPOLE_OBS, Box),
    (gym.spaces.Discrete(3), Discrete),
    (gym.spaces.MultiDiscrete([2, 3]), velmora_spaces.MultiDiscrete),
    (gym.spaces.Dict({"a": gym.spaces.Discrete(2)}), Space),
])
def test_conversion_keeps_the_gymnasium_space_and_survives_pickling(description, kind):
    space = convert_to_velmora_space(description)
    assert type(space) is kind and space.gym_space == description
    assert convert_to_velmora_space(space) is space
    clone = pickle.loads(pickle.dumps(space))
    assert clone == space
    assert clone.contains(clone.sample())


def test_conversion_refuses_what_is_not_a_space():
    with pytest.raises(TypeError):
        convert_to_velmora_space({"type": "Discrete", "n": 2})


def test_box_reshape_contains_and_coerce():
    box = convert_to_velmora_space(CARTPOLE_OBS)
    values = [0.1, 0.2, 0.05, -0.3]
    shaped = box.reshape(values)
    assert shaped.dtype == np.float32 and shaped.shape == (4,)
    assert box.contains(values)
    assert not box.contains([5.0, 0, 0, 0])  # cart outside the track
    assert not box.contains([0.0, 0.0, 0.0])  # wrong shape
    assert not box.contains([np.nan, 0, 0, 0])
    np.testing.assert_array_equal(box.coerce_sample([9.0, 1.0, -1.0, 0.0]), np.float32([4.8, 1.0, -0.41887903, 0.0]))


@pytest.mark.parametrize("low, high, dtype, value", [
    (-1.0, 1.0, np.float32, [1.0, -1.0]),  # both bounds are inside
    (-1.0, 1.0, np.float32, [1.0000001, 0.0]),
    (-1.0, 1.0, np.float32, [np.inf, 0.0]),
    (-1.0, 1.0, np.float32, [0.0, np.nan]),
    (-np.inf, np.inf, np.float32, [-np.inf, np.inf]),
    (0, 3, np.int64, [3, 0]),
    (0, 3, np.int64, [2.7, 0]),  # cast to the box's dtype first
    (0, 3, np.int64, [4, 0]),
])
def test_box_contains_agrees_with_gymnasium(low, high, dtype, value):
    box = Box(low=low, high=high, shape=(2,), dtype=dtype)
    assert box.contains(value) is bool(box.gym_space.contains(box.reshape(value)))


def test_box_unsquash_maps_unit_interval_to_bounds():
    box = Box(low=-2.0, high=4.0, shape=(2,))
    np.testing.assert_allclose(box.unsquash([-1.0, 1.0]), [-2.0, 4.0])
    np.testing.assert_allclose(box.unsquash([0.0, 3.0]), [1.0, 4.0])


@pytest.mark.parametrize("value, contained, coerced", [
    (np.int64(1), True, 1),
    (np.array([2]), True, 2),
    (1.0, True, 1),
    (3, False, 3),
    (-1, False, -1),
    (True, False, None),
    (np.bool_(True), False, None),
    (np.uint8(2), True, 2),
    ("1", False, None),
    (1.5, False, None),
    ([0, 1], False, None),
])
def test_discrete_values(value, contained, coerced):
    space = velmora_spaces.Discrete(3)
    assert space.contains(value) is contained
    if coerced is None:
        with pytest.raises(ValueError):
            space.coerce_sample(value)
    else:
        out = space.coerce_sample(value)
        assert out == coerced and type(out) is int


def test_discrete_sample_is_a_python_int_in_range():
    space = velmora_spaces.Discrete(4)
    samples = {space.sample() for _ in range(200)}
    assert samples == {0, 1, 2, 3} and all(type(s) is int for s in samples)


# -- scenarios ------------------------------------------------------------

def test_scenario_json_round_trip_equality_and_pickle():
    desc = {"name": "long", "params": {"length": {"min": 0.6, "max": 0.8}, "init_range": 0.1}}
    scenario = Scenario.from_json(desc)
    assert scenario.to_json() == desc
    assert Scenario.from_json(scenario.to_json()) == scenario
    assert pickle.loads(pickle.dumps(scenario)) == scenario
    assert scenario != Scenario.from_json({"name": "long", "params": {"length": 0.7}})
    assert scenario and Scenario()  # always truthy, even without parameters
    scenario.to_json()["params"]["length"]["min"] = 0.0  # to_json hands out a copy
    assert scenario.params["length"]["min"] == 0.6


def test_convert_to_constant_is_in_place_and_uses_midpoints():
    scenario = Scenario.from_json({"params": {"length": {"min": 0.6, "max": 0.8}, "gravity": 9.8}})
    assert not scenario.is_constant()
    assert scenario.convert_to_constant() is None
    assert scenario.is_constant()
    assert scenario.params == {"length": pytest.approx(0.7), "gravity": 9.8}


@pytest.mark.parametrize("bad", [
    {"params": {"length": "long"}},
    {"params": {"length": {"min": 1.0}}},
    {"params": {"length": {"min": 2.0, "max": 1.0}}},
    {"params": {"length": float("nan")}},
    {"params": {"length": True}},
    {"params": {"": 1.0}},
    {"name": "x", "extra": 1},
    ["not", "a", "mapping"],
])
def test_scenario_refuses_malformed_descriptions(bad):
    with pytest.raises(ValueError):
        Scenario.from_json(bad)


# -- agent tree -----------------------------------------------------------

@pytest.fixture
def tree():
    swing = Skill("swing")
    balance = Skill("balance", warmup=True)
    hold = Skill("hold")
    top = SkillSelector("top", [swing, balance, hold])
    return Agent(top), top, swing, balance, hold


def test_agent_finds_nodes_and_older_siblings(tree):
    agent, top, swing, balance, hold = tree
    assert agent.get_top_skill() is top
    assert agent.get_node_by_name("balance") is balance
    assert agent.get_older_sibling_skills(balance) == ["swing"]
    assert agent.get_older_sibling_skills(hold) == ["swing", "balance"]
    assert agent.get_older_sibling_skills(top) == []
    with pytest.raises(KeyError):
        agent.get_node_by_name("missing")


def test_warmup_needs_the_flag_and_older_siblings(tree):
    agent, top, swing, balance, hold = tree
    assert agent.skill_needs_warmup(balance) is True
    assert agent.skill_needs_warmup(hold) is False  # no warm-up flag
    assert agent.skill_needs_warmup(Skill("swing", warmup=True)) is False  # looked up by name: no flag


def test_duplicate_skill_names_are_refused():
    with pytest.raises(ValueError):
        Agent(SkillSelector("top", [Skill("a"), Skill("a")]))


def test_selector_action_space_is_the_number_of_children_and_not_custom(tree):
    agent, top, *_ = tree
    assert top.get_action_space() == Discrete(3)
    assert not top.has_custom_action_space()
    top.set_action_space(gym.spaces.Discrete(2))  # the simulator's: recorded, not used
    assert top.get_action_space() == Discrete(3)
    assert len(top.get_children()) == 3


def test_skill_spaces_custom_or_from_the_simulator():
    plain = Skill("plain")
    assert not plain.has_custom_sensor_space() and plain.get_sensor_space() is None
    plain.set_sim_sensor_space(CARTPOLE_OBS)
    assert plain.get_sensor_space() == convert_to_velmora_space(CARTPOLE_OBS)
    custom = Skill("custom", sensor_space=gym.spaces.Box(-1, 1, (2,)), action_space=gym.spaces.Discrete(5))
    custom.set_sim_sensor_space(CARTPOLE_OBS)
    custom.set_action_space(gym.spaces.Discrete(2))
    assert custom.has_custom_sensor_space() and custom.has_custom_action_space()
    assert custom.get_sensor_space().shape == (2,)
    assert custom.get_action_space() == Discrete(5)


def test_skill_current_scenario_defaults_to_its_first_scenario():
    skill = Skill("s", scenarios=[{"name": "a", "params": {"length": 0.5}}, {"name": "b"}])
    assert skill.get_current_scenario() == Scenario(name="a", params={"length": 0.5})
    assert [Scenario.from_json(d).name for d in skill.get_scenarios()] == ["a", "b"]
    assert Skill("none").get_current_scenario() is None


def test_population_members_have_amounts():
    pop = SkillCoordinatedPopulation("pop", [Skill("a", amount=2), Skill("b", amount=3)])
    assert [(m.get_name(), m.get_amount()) for m in pop.get_skills()] == [("a", 2), ("b", 3)]


@pytest.mark.parametrize("sensors, steps, sim_terminated, expected", [
    ([0.0, 0.0, 0.0, 0.0], 1, False, (1.0, False, False)),
    ([0.0, 0.0, 0.0, 0.0], 200, False, (1.0, True, False)),
    ([0.0, 0.0, 0.3, 0.0], 200, False, (0.0, False, True)),   # pole fell
    ([2.5, 0.0, 0.0, 0.0], 5, False, (0.0, False, True)),     # cart left the track
    ([0.0, 0.0, 0.0, 0.0], 5, True, (0.0, False, True)),      # simulator ended the episode
    ([0.0, 0.0, np.nan, 0.0], 5, False, (0.0, False, True)),
])
def test_cartpole_teacher_verdicts(sensors, steps, sim_terminated, expected):
    assert tuple(SkillTeacher.cartpole().evaluate(np.float32(sensors), steps, sim_terminated)) == expected


@pytest.mark.parametrize("success_steps, steps, sim_terminated, expected", [
    (None, 49, False, (-2.0, False, False)),
    (None, 50, False, (-2.0, False, True)),     # the time limit ends the episode: no success
    (50, 50, False, (-2.0, True, False)),       # a success on that step is one
    (80, 60, False, (-2.0, False, True)),
    (None, 50, True, (-2.0, False, True)),
])
def test_teacher_time_limit_ends_episodes_without_success(success_steps, steps, sim_terminated, expected):
    teacher = SkillTeacher(success_steps=success_steps, time_limit=50, reward="simulator")
    assert tuple(teacher.evaluate([0.0, 0.0, 0.0], steps, sim_terminated, sim_reward=-2.0)) == expected


@pytest.mark.parametrize("key", ["success_steps", "time_limit"])
@pytest.mark.parametrize("bad", [0, -3, 2.5, True])
def test_teacher_refuses_step_counts_that_are_not_positive_integers(key, bad):
    with pytest.raises(ValueError, match=f"{key} must be a positive integer or None"):
        SkillTeacher(**{key: bad})


def test_teacher_state_names_the_sensors():
    state = SkillTeacher.cartpole().state([0.1, 0.2, 0.3, 0.4], 7)
    assert list(state) == ["cart_position", "cart_velocity", "pole_angle", "pole_angular_velocity", "steps"]
    assert state["steps"] == 7.0 and state["pole_angle"] == pytest.approx(0.3)
