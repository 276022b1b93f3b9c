"""Suspended environment coroutines: throw, close and cancellation reach the awaited
operation and pass through; handled errors do not leak into later exceptions."""

import asyncio

import numpy as np
import pytest

import fakes
from test_reset_warmup import add_sibling, sim, teacher

only_async = pytest.mark.parametrize("world", ["async"], indirect=True)


@pytest.fixture
def warm(env, world):
    world.returns("agent.skill_needs_warmup", True)
    world.returns("agent.get_older_sibling_skills", ["A"])
    add_sibling(world, "A")
    return env


def suspend_at(coro, world, op):
    """Step ``coro`` until it is suspended inside ``op``."""
    yielded = coro.send(None)
    assert world.calls.names()[-1] == op
    return yielded


@only_async
@pytest.mark.parametrize("exc", [asyncio.CancelledError(), KeyboardInterrupt(), SystemExit(0)],
                         ids=lambda e: type(e).__name__)
def test_interrupt_thrown_into_a_suspended_warmup_ends_the_reset(warm, world, exc):
    world.modes["client.step"] = "yield"
    world.returns_seq("sp.step", teacher(success=True))
    coro = warm._reset()
    suspend_at(coro, world, "client.step")
    with pytest.raises(BaseException) as info:
        coro.throw(exc)
    assert info.value is exc
    assert world.calls.messages() == []
    assert world.calls.names().count("agent.get_older_sibling_skills") == 1
    assert warm.episode_number == 1 and warm.prev_sim_sensors is None


@only_async
def test_error_thrown_into_a_suspended_warmup_is_a_failed_attempt(warm, world, capsys):
    world.modes["client.step"] = "yield"
    world.returns("sp.step", teacher(success=True))
    coro = warm._reset()
    suspend_at(coro, world, "client.step")
    boom = RuntimeError("thrown in")
    assert coro.throw(boom) is None  # suspended again in the next attempt
    assert world.calls.messages("warning") == ["Failed to warmup the skill: thrown in, retrying... 0 / 10"]
    assert world.calls.names().count("agent.get_older_sibling_skills") == 2
    assert "RuntimeError: thrown in" in capsys.readouterr().out
    world.modes.clear()
    with pytest.raises(StopIteration) as done:
        coro.send(None)
    obs, info = done.value.value
    assert obs is world.filtered


@only_async
@pytest.mark.parametrize("method,args,op,mode", [
    ("_step", (1,), "client.step", "yield"),
    ("_reset", (), "client.reset", "yield"),
    ("_close_async", (), "client.close", "yield"),
    ("init", (), "network_mgr.call_sim_mgr.remote", "yield"),
])
def test_close_of_a_suspended_coroutine_closes_the_awaited_one(reset_env, world, method, args, op, mode):
    reset_env.sim_mgr_actor = world.sim_mgr
    world.modes[op] = mode
    coro = getattr(reset_env, method)(*args)
    suspend_at(coro, world, op)
    coro.close()  # the awaited generator's finally marks it done (checked at teardown)
    count = len(world.calls)
    with pytest.raises(RuntimeError):
        coro.send(None)
    assert len(world.calls) == count


@only_async
def test_cancelling_a_task_waiting_on_a_future(warm, world):
    world.modes["client.step"] = "hang"
    world.returns_seq("sp.step", teacher(success=True))

    async def drive():
        return await warm._reset()

    task = world.loop.create_task(drive())
    while not world.hanging:
        world.loop.run_until_complete(asyncio.sleep(0))
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        world.loop.run_until_complete(task)
    assert world.hanging[0].cancelled()
    assert world.calls.messages() == []
    assert world.calls.names().count("agent.get_older_sibling_skills") == 1
    # the environment is still usable afterwards
    world.modes.clear()
    world.returns_seq("sp.step", teacher(success=True))
    assert warm.reset()[0] is world.filtered and warm.episode_number == 2


@pytest.mark.parametrize("swallowed", ["frame", "warmup"])
def test_handled_errors_do_not_become_the_context_of_later_ones(reset_env, world, capsys, swallowed):
    boom = LookupError("later")
    if swallowed == "frame":
        world.returns("sp.step", teacher(terminated=True))
        world.raises("client.get_render", RuntimeError("no frame"))
        world.returns_seq("telemetry_historian.sink", None, boom)
        call = lambda: reset_env.step(1)  # noqa: E731
    else:
        world.returns("agent.skill_needs_warmup", True)
        world.returns_seq("agent.get_older_sibling_skills", RuntimeError("attempt"), [])
        world.raises("sp.reset", boom)
        call = reset_env.reset
    with pytest.raises(LookupError) as info:
        call()
    assert info.value is boom
    assert boom.__context__ is None and boom.__cause__ is None


class AbcMeta(type):
    def __instancecheck__(cls, obj):
        return getattr(obj, "pretend", False)


class Virtual(metaclass=AbcMeta):
    pass


def test_instance_tests_follow_the_host_rules(make_env, env, world, mod, monkeypatch):
    # a skill that is a selector only by the class's own instance check
    monkeypatch.setattr(mod, "SkillSelector", Virtual)
    env.skill.pretend = True
    env.prev_sim_sensors = env.prev_velmora_obs = None
    env.step(1)
    assert world.calls.of("sp.process_action")[0][2] == {}
    assert env.prev_action is world.selector_action
    # a configuration accepted by the class's own instance check
    monkeypatch.setattr(mod, "ClientConfig", Virtual)
    cfg = fakes.FakeClientConfig(**vars(world.config))
    cfg.pretend = True
    assert make_env(config=cfg).env_config_velmora is cfg
    with pytest.raises(Exception, match="env_config_velmora is required"):
        make_env(config=fakes.FakeClientConfig(**vars(world.config)))


def test_array_subclasses_are_arrays(env, world):
    class Frame(np.ndarray):
        pass

    frame = np.array([1, 2]).view(Frame)
    world.returns("client.get_render", frame)
    env.episode_number = 3
    world.run(env.get_and_send_frame_to_historian())
    assert world.calls.of("telemetry_historian.sink")[0][2]["data"] == "[1,2]"
