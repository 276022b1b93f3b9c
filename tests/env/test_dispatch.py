"""Methods reach each other through the instance, as ordinary methods do, and the
module's globals are looked up when the code runs."""

import sys

import pytest

import fakes


@pytest.fixture
def sub_cls(mod):
    calls = []

    class Sub(mod.EnvVelmora):
        def skill_needs_warmup(self):
            calls.append("skill_needs_warmup")
            return True

        async def warmup(self, sim_sensors, info):
            calls.append(("warmup", sim_sensors, info))
            return fakes.Tag("warm-sensors"), {"warm": True}

        def check_sim_sensors(self, sim_sensors):
            calls.append(("check_sim_sensors", sim_sensors))
            return False

        async def get_and_send_frame_to_historian(self):
            calls.append("frame")

        async def _set_scenario_async(self, scenario):
            calls.append(("_set_scenario_async", scenario))
            return "ignored"

        def set_action_space(self, action_space):
            calls.append(("set_action_space", action_space))

    Sub.calls = calls
    return Sub


def test_overridden_methods_are_used(sub_cls, patched):
    w = patched
    env = sub_cls(w.run_id, w.network_mgr, w.sim_id, w.config)
    assert sub_cls.calls == [("set_action_space", w.sim_action_space),
                             ("_set_scenario_async", w.scenario)]
    assert env.current_scenario is None  # the override did not set it
    del sub_cls.calls[:]
    obs, info = env.reset()
    assert sub_cls.calls[0] == "skill_needs_warmup"
    assert sub_cls.calls[1][0] == "warmup"
    assert info == {"warm": True}
    assert env.prev_sim_sensors.label == "warm-sensors"
    del sub_cls.calls[:]
    terminated = env.step(1)[2]
    assert terminated is True  # negated range check from the override
    assert [c if isinstance(c, str) else c[0] for c in sub_cls.calls] == ["check_sim_sensors", "frame"]


def test_create_client_can_be_called_alone(env, world):
    old = env.client
    result = world.run(env._create_client("r2", "s2", "addr-2"))
    assert result is world.client
    assert env.client is old and env.address == "addr-2"
    assert world.calls.of("client.make")[0][1][:4] == ("r2", "s2", world.client_id, "addr-2")
    assert world.calls.messages("debug")[0] == (
        "Creating a 'proto-x' Client Interface on address 'addr-2' "
        "(run_id: r2, sim_id: s2, client_id: client-9)"
    )


def test_init_yields_none_and_looks_up_again(env, world):
    assert world.run(env.init()) is None
    assert world.calls.names().count("network_mgr.call_sim_mgr.remote") == 1


def test_action_mask_is_read_with_get_and_a_default(env, world):
    class Info:
        def __init__(self):
            self.asked = []

        def get(self, *args):
            self.asked.append(args)
            return "mask"

    info = Info()
    world.returns("client.reset", (1, info))
    obs, got = env.reset()
    assert got is info and info.asked == [("action_mask", None)]
    assert world.calls.args_of("sp.process_sim_sensors")[0][1] == "mask"


@pytest.mark.parametrize("number,category", [(12, "f12"), (fakes.Txt("seven"), "fseven"), (True, "fTrue")])
def test_end_frame_category_is_the_text_of_the_episode_number(env, world, number, category):
    env.episode_number = number
    world.returns("client.get_render", "frame")
    world.run(env.get_and_send_frame_to_historian())
    assert world.calls.of("telemetry_historian.sink")[0][2]["category"] == category


def test_status_reference_is_dropped(env, world):
    env.sim_mgr_actor = world.sim_mgr
    ref = world.sim_status_ref
    before = sys.getrefcount(ref)
    env.close()
    after = sys.getrefcount(ref)
    assert after == before


def test_tracebacks_go_through_the_module_print(env, world, mod, monkeypatch, capsys):
    printed = []
    monkeypatch.setattr(mod, "print", lambda *a, **k: printed.append((a, k)), raising=False)
    world.returns("agent.skill_needs_warmup", True)
    boom = RuntimeError("once")
    world.returns_seq("agent.get_older_sibling_skills", boom)
    env.reset()
    assert len(printed) == 1
    (args, kwargs) = printed[0]
    assert len(args) == 1 and kwargs == {} and args[0].endswith("RuntimeError: once\n")
    assert capsys.readouterr().out == ""


def test_init_takes_the_scenario_from_the_configuration_skill(env, world):
    # the environment's own skill is not asked; the configuration's is
    env.skill = fakes.FakeSkill(world, "own-skill", "own", scenario="own-scenario")
    world.calls.clear()
    world.run(env.init())
    assert "own-skill.get_current_scenario" not in world.calls.names()
    assert world.calls.args_of("client.set_scenario") == [(world.scenario,)]
