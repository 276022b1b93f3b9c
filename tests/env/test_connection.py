"""Connecting to the simulator: init, _create_client and the two space setters."""

import pytest

import fakes

CREATING = (
    "Creating a 'proto-x' Client Interface on address '10.1.2.3:7000' "
    "(run_id: run-17, sim_id: sim-3, client_id: client-9)"
)


def test_construction_calls_in_order(make_env, world):
    w = world
    env = make_env()
    S, A = w.sim_sensor_space, w.sim_action_space
    calls = w.calls[3:]  # after enable, async_to_sync and the wrapper call
    names = [c[0] for c in calls]
    assert names == [
        "network_mgr.call_sim_mgr.remote", "logger.debug", "logger.debug", "client.make",
        "client.sensor_space_info", "convert_to_velmora_space",
        "client.action_space_info", "convert_to_velmora_space",
        "skill.has_custom_sensor_space", "skill.set_sim_sensor_space", "agent.set_sim_sensor_space",
        "skill.get_name", "agent.get_node_by_name", "node.set_sim_sensor_space",
        "agent.set_sim_sensor_space",
        "skill.has_custom_action_space", "skill.set_action_space", "agent.set_action_space",
        "skill.get_name", "agent.get_node_by_name", "node.set_action_space",
        "SkillProcessorContext", "make_skill_processor",
        "sp.get_skill_sensor_space", "sp.get_action_space",
        "logger.debug", "skill.get_current_scenario", "client.set_scenario", "logger.debug",
    ]
    expected_args = {
        0: (("sim_get_address", w.sim_id), {}),
        1: (("Initializing the Client Interface on address '10.1.2.3:7000'",), {}),
        2: ((CREATING,), {}),
        3: ((w.run_id, w.sim_id, w.client_id, w.address, w.env_init, w.protocol), {}),
        5: ((w.sensor_desc,), {}),
        7: ((w.action_desc,), {}),
        9: ((S,), {}), 10: ((S,), {}), 12: (("trained",), {}), 13: ((S,), {}), 14: ((S,), {}),
        16: ((A,), {}), 17: ((A,), {}), 19: (("trained",), {}), 20: ((A,), {}),
        21: ((), {"agent": w.agent, "skill": w.skill, "network_mgr": w.network_mgr,
                  "is_training": True, "is_validating": w.config.validate_env}),
        25: (("Setting initial scenario",), {}),
        27: ((w.scenario,), {}),
        28: (("Scenario set",), {}),
    }
    for i, (args, kwargs) in expected_args.items():
        assert (calls[i][1], calls[i][2]) == (args, kwargs), (i, calls[i])
    made_ctx = calls[22][1]
    assert len(made_ctx) == 1 and calls[22][2] == {}
    assert made_ctx[0].is_training is True and made_ctx[0].skill is w.skill
    for i in (4, 6, 8, 11, 15, 18, 23, 24, 26):
        assert calls[i][1:] == ((), {}), calls[i]
    assert env.client is w.client


@pytest.mark.parametrize("validate", [True, 0, "yes"])
def test_context_takes_validate_env_as_is(make_env, world, validate):
    world.config.validate_env = validate
    make_env()
    (kw,) = [c[2] for c in world.calls.of("SkillProcessorContext")]
    assert kw["is_validating"] is validate


@pytest.mark.parametrize(
    "address,message", [("", "sim_address is required: "), (None, "sim_address is required: None"),
                        (0, "sim_address is required: 0")]
)
def test_falsy_address(build, world, address, message):
    world.returns("network_mgr.call_sim_mgr.remote", address)
    obj, exc = build()
    assert type(exc) is Exception and exc.args == (message,)
    assert vars(obj)["sim_address"] is address
    assert "client.make" not in world.calls.names()
    assert "client" not in vars(obj)


def test_missing_client_id(build, world):
    world.config.id = None
    obj, exc = build()
    assert type(exc) is Exception
    assert exc.args == ("env_config_velmora.id is required: ClientConfig-text",)
    debug = world.calls.messages("debug")
    assert debug[-1] == (
        "Creating a 'proto-x' Client Interface on address '10.1.2.3:7000' "
        "(run_id: run-17, sim_id: sim-3, client_id: None)"
    )
    assert "client.make" not in world.calls.names()
    assert "address" not in vars(obj) and "client" not in vars(obj)


def test_text_forms_use_str(make_env, world):
    world.returns("network_mgr.call_sim_mgr.remote", fakes.Txt("addr-text"))
    world.run_id, world.sim_id = 12, fakes.Txt("sim-text")
    make_env()
    debug = world.calls.messages("debug")
    assert debug[:2] == [
        "Initializing the Client Interface on address 'addr-text'",
        "Creating a 'proto-x' Client Interface on address 'addr-text' "
        "(run_id: 12, sim_id: sim-text, client_id: client-9)",
    ]


@pytest.mark.parametrize(
    "failing,present,absent",
    [
        ("network_mgr.call_sim_mgr.remote", [], ["sim_address"]),
        ("client.make", ["sim_address"], ["address", "client"]),
        ("client.sensor_space_info", ["address"], ["client"]),
        ("convert_to_velmora_space", ["address"], ["client"]),
        ("client.action_space_info", ["address"], ["client"]),
        ("node.set_action_space", ["address"], ["skill_processor", "client"]),
        ("make_skill_processor", ["address"], ["skill_processor", "client"]),
        ("sp.get_action_space", ["skill_processor", "observation_space"], ["spec", "client"]),
        ("client.set_scenario", ["client", "current_scenario"], []),
    ],
)
def test_connection_errors_propagate_unchanged(build, world, failing, present, absent):
    boom = LookupError(f"failing {failing}")
    world.raises(failing, boom)
    obj, exc = build()
    assert exc is boom
    state = vars(obj)
    assert all(k in state for k in present), present
    assert not [k for k in absent if k in state]
    assert world.calls.names()[-1] == failing
    assert not world.calls.messages("warning") and not world.calls.messages("error")


def test_node_failure_keeps_earlier_configuration_updates(build, world):
    del world.nodes["trained"]
    _, exc = build()
    assert isinstance(exc, KeyError)
    assert world.calls.names()[-4:] == [
        "skill.set_sim_sensor_space", "agent.set_sim_sensor_space",
        "skill.get_name", "agent.get_node_by_name",
    ]


def test_initial_scenario_none(make_env, world):
    world.skill._scenario = None
    env = make_env()
    assert env.current_scenario is None and env.scenarios_trained == []
    assert world.calls.messages()[-3:] == [
        ("debug", "Setting initial scenario"),
        ("warning", "We wanted to set a scenario but it was None. Ignoring."),
        ("debug", "Scenario set"),
    ]
    assert "client.set_scenario" not in world.calls.names()


def test_spaces_come_from_the_skill_processor_after_setters(make_env, world):
    env = make_env()
    assert env.observation_space is world.obs_space
    assert env.action_space is world.agent_action_space
    assert env.address is env.sim_address


# ---- space setters ----------------------------------------------------------


def test_custom_sensor_space_makes_no_configuration_call(env, world):
    world.returns("skill.has_custom_sensor_space", 1)
    before = env.observation_space
    assert env.set_skill_sensor_space(fakes.Tag("S2")) is None
    assert world.calls.names() == ["skill.has_custom_sensor_space"]
    assert env.observation_space is before


def test_custom_action_space_keeps_action_space(env, world):
    world.returns("skill.has_custom_action_space", "yes")
    before = env.action_space
    assert env.set_action_space(fakes.Tag("A2")) is None
    assert world.calls.names() == ["skill.has_custom_action_space"]
    assert env.action_space is before


def test_set_action_space_assigns_action_space(env, world):
    space = fakes.Tag("A2")
    assert env.set_action_space(space) is None
    assert env.action_space is space
    assert world.calls.names()[-1] == "node.set_action_space"


def test_setters_read_the_configuration_afresh(env, world):
    """The custom-space test uses the environment's skill, the updates the configuration's."""
    cfg_skill = fakes.FakeSkill(world, "cfg_skill", "other")
    world.nodes["other"] = fakes.FakeSkill(world, "node2", "other-node")
    env.env_config_velmora.skill = cfg_skill
    space = fakes.Tag("S3")
    env.set_skill_sensor_space(space)
    env.set_action_space(space)
    assert world.calls.names() == [
        "skill.has_custom_sensor_space", "cfg_skill.set_sim_sensor_space",
        "agent.set_sim_sensor_space", "cfg_skill.get_name", "agent.get_node_by_name",
        "node2.set_sim_sensor_space", "agent.set_sim_sensor_space",
        "skill.has_custom_action_space", "cfg_skill.set_action_space",
        "agent.set_action_space", "cfg_skill.get_name", "agent.get_node_by_name",
        "node2.set_action_space",
    ]
    assert world.calls.of("agent.get_node_by_name")[0][1] == ("other",)


def test_setters_accept_keywords(env, world):
    space = fakes.Tag("S4")
    env.set_skill_sensor_space(sensor_space=space)
    env.set_action_space(action_space=space)
    assert env.action_space is space
