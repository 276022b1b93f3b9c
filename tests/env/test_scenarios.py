"""Scenarios and curriculum tasks."""

import pytest

import fakes

WARNING = "We wanted to set a scenario but it was None. Ignoring."


class Scn:
    """Scenario compared by value."""

    def __init__(self, key):
        self.key = key

    def __eq__(self, other):
        return isinstance(other, Scn) and other.key == self.key

    __hash__ = None


def wrapped(world):
    return [c[1][0] for c in world.calls.of("async_util.async_to_sync")]


@pytest.mark.parametrize("falsy", [None, {}, 0, ""])
def test_set_scenario_ignores_falsy(env, world, falsy):
    before = env.current_scenario
    assert env.set_scenario(falsy) is None
    assert world.calls.names() == ["async_util.async_to_sync", "async_to_sync.run", "logger.warning"]
    assert world.calls.messages("warning") == [WARNING]
    assert env.get_task() is before and env.scenarios_trained == [world.scenario]


def test_set_scenario_records_distinct_scenarios_and_always_calls_client(env, world):
    result = fakes.Tag("ack")
    world.returns("client.set_scenario", result)
    a1, a2, b = Scn("a"), Scn("a"), Scn("b")
    for s in (a1, a2, b, a1):
        assert env.set_scenario(s) is None
    assert env.scenarios_trained == [world.scenario, a1, b]
    assert env.scenarios_trained[1] is a1
    assert world.calls.args_of("client.set_scenario") == [(a1,), (a2,), (b,), (a1,)]
    assert env.current_scenario is a1
    fn = wrapped(world)[0]
    assert fn.__self__ is env and fn.__func__ is type(env).__dict__["_set_scenario_async"]
    assert world.calls.of("async_to_sync.run")[0] == ("async_to_sync.run", (a1,), {})


def test_set_scenario_async_yields_the_client_result(env, world):
    result = fakes.Tag("ack")
    world.returns("client.set_scenario", result)
    assert world.run(env._set_scenario_async(Scn("x"))) is result
    assert world.run(env._set_scenario_async(None)) is None


def test_set_task_takes_any_scenario_without_recording_it(env, world):
    result = fakes.Tag("ack")
    world.returns("client.set_scenario", result)
    task = Scn("t")
    assert env.set_task(task) is None
    assert env.get_task() is task and env.scenarios_trained == [world.scenario]
    assert env.set_task(None) is None
    assert env.current_scenario is None
    assert world.calls.args_of("client.set_scenario") == [(task,), (None,)]
    assert world.calls.messages() == []
    fn = wrapped(world)[0]
    assert fn.__func__ is type(env).__dict__["_set_task_async"] and fn.__self__ is env
    assert world.run(env._set_task_async(task)) is result


def test_get_task_and_get_scenario_agree(env, world):
    task = Scn("t")
    env.set_task(task)
    world.calls.clear()
    assert env.get_task() is task
    assert world.calls == []
    assert env.get_scenario() is task
    assert world.calls.names() == ["async_util.async_to_sync", "async_to_sync.run"]
    fn = wrapped(world)[0]
    assert fn.__func__ is type(env).__dict__["_get_scenario_async"] and fn.__self__ is env
    env.set_scenario(Scn("s"))
    assert env.get_scenario() is env.get_task() is env.current_scenario


@pytest.mark.parametrize("door", ["set_scenario", "set_task"])
def test_client_error_leaves_the_new_scenario_reported(env, world, door):
    boom = ConnectionError("sim gone")
    world.raises("client.set_scenario", boom)
    s = Scn("new")
    with pytest.raises(ConnectionError) as info:
        getattr(env, door)(s)
    assert info.value is boom
    assert env.get_task() is s
    assert (s in env.scenarios_trained) is (door == "set_scenario")


def test_falsy_check_uses_the_truth_value(env, world):
    class Falsy:
        def __bool__(self):
            return False

    env.set_scenario(Falsy())
    assert world.calls.messages("warning") == [WARNING]
    assert "client.set_scenario" not in world.calls.names()
