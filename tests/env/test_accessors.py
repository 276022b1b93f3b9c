"""Accessors and the checks against the simulator's spaces."""

import pytest

import fakes


def test_plain_accessors_return_the_attributes(env, world):
    env._agent_ids = {"agent-0"}
    assert env.get_agent_ids() is env._agent_ids
    assert env.sensor_space_info() is world.obs_space
    assert env.action_space_info() is world.agent_action_space
    assert env.get_skill() is world.skill
    replaced = fakes.Tag("other-space")
    env.observation_space = replaced
    env.skill = replaced
    assert env.sensor_space_info() is replaced and env.get_skill() is replaced
    assert world.calls == []


def test_get_agent_ids_without_ids(env):
    with pytest.raises(AttributeError):
        env.get_agent_ids()


def test_get_teacher_asks_the_skill_processor(env, world):
    teacher = fakes.Tag("t2")
    world.returns("sp.get_teacher", teacher)
    assert env.get_teacher() is teacher
    assert world.calls == [("sp.get_teacher", (), {})]


@pytest.mark.parametrize("value", [True, 0, None, [], fakes.Tag("yes"), "no"])
@pytest.mark.parametrize("method,space", [("check_action", "sim_action_space"),
                                          ("check_sim_sensors", "sim_sensor_space")])
def test_checks_return_contains_unchanged(env, world, method, space, value):
    probe = fakes.Tag("probe")
    world.returns(f"{space}.contains", value)
    assert getattr(env, method)(probe) is value
    assert world.calls == [(f"{space}.contains", (probe,), {})]


def test_checks_accept_keywords(env, world):
    env.check_action(action=1)
    env.check_sim_sensors(sim_sensors=2)
    assert world.calls.args_of("sim_action_space.contains") == [(1,)]
    assert world.calls.args_of("sim_sensor_space.contains") == [(2,)]


@pytest.mark.parametrize("value", [0, 7, -2, 10**30, None])
def test_get_success_rate_returns_the_counter(env, value):
    env.success_counter = value
    assert env.get_success_rate() is value


@pytest.mark.parametrize("value", [1.0, "3", [1], fakes.Tag("n")])
def test_get_success_rate_rejects_non_integers(env, value):
    env.success_counter = value
    with pytest.raises(TypeError):
        env.get_success_rate()


def test_reset_success_rate(env):
    env.success_counter = 9
    assert env.reset_success_rate() is None
    assert env.get_success_rate() == 0 and type(env.success_counter) is int


@pytest.mark.parametrize(
    "call,failing",
    [
        (lambda e: e.get_teacher(), "sp.get_teacher"),
        (lambda e: e.check_action(1), "sim_action_space.contains"),
        (lambda e: e.check_sim_sensors(1), "sim_sensor_space.contains"),
    ],
)
def test_accessor_errors_propagate(env, world, call, failing):
    boom = ZeroDivisionError(failing)
    world.raises(failing, boom)
    with pytest.raises(ZeroDivisionError) as info:
        call(env)
    assert info.value is boom
