"""Public synchronous methods run their async twins through async_util.async_to_sync,
and collaborator errors reach the caller as the very same object."""

import pytest

import fakes
from helpers import is_bound, wrapped_callables

BRIDGED = [
    ("reset", (), "_reset"),
    ("step", (fakes.Tag("a"),), "_step"),
    ("render", (), "_render_async"),
    ("set_render_mode", ("m",), "_set_render_mode_async"),
    ("set_task", (fakes.Tag("task"),), "_set_task_async"),
    ("set_scenario", (fakes.Tag("scn"),), "_set_scenario_async"),
    ("get_scenario", (), "_get_scenario_async"),
    ("close", (), "_close_async"),
]

DIRECT = [
    ("get_task", ()), ("get_success_rate", ()), ("reset_success_rate", ()), ("get_skill", ()),
    ("get_teacher", ()), ("skill_needs_warmup", ()), ("check_sim_sensors", (1,)),
    ("check_action", (1,)), ("sensor_space_info", ()), ("action_space_info", ()),
    ("set_skill_sensor_space", (1,)), ("set_action_space", (1,)),
]


@pytest.mark.parametrize("method,args,twin", BRIDGED, ids=[b[0] for b in BRIDGED])
def test_public_method_runs_its_bound_twin(reset_env, world, method, args, twin):
    env = reset_env
    env.sim_mgr_actor = world.sim_mgr
    getattr(env, method)(*args)
    (fn,) = wrapped_callables(world)
    assert is_bound(fn, env, twin)
    assert world.calls.names()[:2] == ["async_util.async_to_sync", "async_to_sync.run"]
    assert world.calls.of("async_to_sync.run")[0][1] == args


@pytest.mark.parametrize("method,args", DIRECT, ids=[d[0] for d in DIRECT])
def test_direct_methods_do_not_use_the_bridge(env, world, method, args):
    getattr(env, method)(*args)
    assert "async_util.async_to_sync" not in world.calls.names()


def test_the_bridge_is_looked_up_when_called(env, world, mod, monkeypatch):
    seen = []

    class Other:
        @staticmethod
        def async_to_sync(fn):
            seen.append(fn)
            return lambda *a, **k: world.run(fn(*a, **k))

    monkeypatch.setattr(mod, "async_util", Other)
    env.get_scenario()
    assert len(seen) == 1 and is_bound(seen[0], env, "_get_scenario_async")


class Boom(Exception):
    pass


class Interrupt(BaseException):
    pass


IDENTITY = [
    ("reset", (), "client.reset"),
    ("reset", (), "sp.process_sim_sensors"),
    ("step", (1,), "sp.process_action"),
    ("step", (1,), "client.step"),
    ("step", (1,), "sp.step"),
    ("step", (1,), "telemetry_historian.sink"),
    ("render", (), "client.get_render"),
    ("set_render_mode", ("m",), "client.set_render_mode"),
    ("set_task", (1,), "client.set_scenario"),
    ("set_scenario", (1,), "client.set_scenario"),
    ("close", (), "client.close"),
    ("get_teacher", (), "sp.get_teacher"),
    ("skill_needs_warmup", (), "agent.skill_needs_warmup"),
    ("check_action", (1,), "sim_action_space.contains"),
    ("set_action_space", (1,), "agent.set_action_space"),
    ("set_skill_sensor_space", (1,), "skill.has_custom_sensor_space"),
]


@pytest.mark.parametrize("exc_type", [Boom, Interrupt])
@pytest.mark.parametrize("method,args,failing", IDENTITY, ids=[f"{m}-{f}" for m, _, f in IDENTITY])
def test_collaborator_errors_keep_their_identity(reset_env, world, method, args, failing, exc_type):
    exc = exc_type(failing)
    world.raises(failing, exc)
    with pytest.raises(exc_type) as info:
        getattr(reset_env, method)(*args)
    assert info.value is exc
    assert info.value.args == (failing,)


@pytest.mark.parametrize("exc_type", [Boom, Interrupt])
@pytest.mark.parametrize(
    "failing",
    ["network_mgr.call_sim_mgr.remote", "client.make", "client.sensor_space_info",
     "convert_to_velmora_space", "make_skill_processor", "SkillProcessorContext",
     "skill.get_current_scenario", "client.set_scenario", "logger.debug"],
)
def test_construction_errors_keep_their_identity(make_env, world, failing, exc_type):
    exc = exc_type(failing)
    world.raises(failing, exc)
    with pytest.raises(exc_type) as info:
        make_env()
    assert info.value is exc
