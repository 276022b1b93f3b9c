"""Constructor: validation, initial attributes, telemetry, running init."""

import pytest

import fakes

ATTRIBUTES_OF_THE_CLASS = [
    "network_mgr_actor", "sim_id", "run_id", "episode_number", "success_counter",
    "current_scenario", "scenarios_trained", "sim_sensor_space", "sim_action_space",
    "prev_velmora_obs", "prev_sim_sensors", "env_config_velmora", "agent", "skill",
    "validate_env", "sim_address", "client", "address", "skill_processor",
    "observation_space", "action_space", "spec", "max_steps", "prev_action",
]


@pytest.mark.parametrize(
    "net,sim,cfg,message",
    [
        (None, None, None, "network_mgr_actor is required"),
        (None, 5, {}, "network_mgr_actor is required"),
        ("net", None, None, "sim_id is required"),
        ("net", None, {}, "sim_id is required"),
        ("net", 0, None, "env_config_velmora is required"),
        ("net", 0, {"id": 1}, "env_config_velmora is required"),
        ("net", "", object(), "env_config_velmora is required"),
    ],
)
def test_invalid_arguments(build, world, monkeypatch, mod, net, sim, cfg, message):
    base_inits = []
    base = mod.EnvVelmora.__bases__[0]
    original = base.__init__

    def recording_init(self, *args, **kwargs):
        base_inits.append((args, kwargs))
        return original(self, *args, **kwargs)

    monkeypatch.setattr(base, "__init__", recording_init)
    network = world.network_mgr if net == "net" else net
    obj, exc = build(network_mgr_actor=network, sim_id=sim, config=cfg)
    assert type(exc) is Exception
    assert exc.args == (message,)
    assert base_inits == [((), {})]
    assert not set(vars(obj)) & set(ATTRIBUTES_OF_THE_CLASS)
    assert world.calls == []


@pytest.mark.parametrize(
    "run_id,sim_id,config_cls",
    [
        (None, 0, fakes.FakeClientConfig),
        ("run", "", fakes.FakeClientConfig),
        (0, 7, fakes.FakeClientConfigSub),
    ],
)
def test_accepted_arguments(make_env, world, run_id, sim_id, config_cls):
    config = config_cls(**vars(world.config))
    env = make_env(run_id=run_id, sim_id=sim_id, config=config)
    assert env.run_id is run_id and env.sim_id is sim_id
    assert env.env_config_velmora is config
    make = world.calls.of("client.make")
    assert [c[1][:2] for c in make] == [(run_id, sim_id)]


def test_attributes_after_construction(make_env, world):
    env = make_env()
    w = world
    expected = {
        "network_mgr_actor": w.network_mgr,
        "sim_id": w.sim_id,
        "run_id": w.run_id,
        "current_scenario": w.scenario,
        "sim_sensor_space": w.sim_sensor_space,
        "sim_action_space": w.sim_action_space,
        "prev_velmora_obs": None,
        "prev_sim_sensors": None,
        "env_config_velmora": w.config,
        "agent": w.agent,
        "skill": w.skill,
        "validate_env": w.config.validate_env,
        "sim_address": w.address,
        "client": w.client,
        "address": w.address,
        "skill_processor": w.sp,
        "observation_space": w.obs_space,
        "action_space": w.agent_action_space,
        "spec": w.spec,
        "max_steps": w.config.max_steps,
    }
    for name, value in expected.items():
        assert getattr(env, name) is value, name
    assert env.episode_number == 0 and type(env.episode_number) is int
    assert env.success_counter == 0 and type(env.success_counter) is int
    assert env.scenarios_trained == [w.scenario] and type(env.scenarios_trained) is list
    own = set(vars(env))
    assert own >= set(expected) | {"episode_number", "success_counter", "scenarios_trained"}
    for absent in ("prev_action", "sim_mgr_actor", "render_mode", "_agent_ids"):
        assert absent not in own, absent


def test_telemetry_enabled_with_keywords_before_init_runs(make_env, world):
    env = make_env()
    assert world.calls[0] == (
        "telemetry_historian.enable",
        (),
        {
            "run_id": world.run_id,
            "moniker_mqtt": world.config.historian_moniker,
            "topic": world.config.historian_topic,
            "source": "sdk-rollout-worker-env-velmora",
        },
    )
    name, (fn,), kwargs = world.calls[1]
    assert name == "async_util.async_to_sync" and kwargs == {}
    assert fn.__self__ is env and fn.__func__ is type(env).__dict__["init"]
    assert world.calls[2] == ("async_to_sync.run", (), {})
    assert world.calls.names().count("telemetry_historian.enable") == 1


def test_exactly_one_address_lookup_and_one_client(make_env, world):
    make_env()
    assert world.calls.names().count("network_mgr.call_sim_mgr.remote") == 1
    assert world.calls.names().count("client.make") == 1


def test_two_environments_are_independent(make_env, world):
    a = make_env()
    b = make_env()
    assert a.scenarios_trained is not b.scenarios_trained
    assert world.calls.names().count("telemetry_historian.enable") == 2
    other = fakes.Tag("other")
    a.set_scenario(other)
    a.success_counter = 4
    assert b.scenarios_trained == [world.scenario]
    assert b.success_counter == 0 and b.current_scenario is world.scenario


@pytest.mark.parametrize("missing", ["historian_moniker", "historian_topic", "agent", "skill", "validate_env"])
def test_configuration_without_a_field_fails_unchanged(build, world, missing):
    delattr(world.config, missing)
    _, exc = build()
    assert isinstance(exc, AttributeError)
    assert "async_util.async_to_sync" not in world.calls.names()


def test_telemetry_error_propagates_and_leaves_earlier_attributes(build, world):
    boom = RuntimeError("historian down")
    world.raises("telemetry_historian.enable", boom)
    obj, exc = build()
    assert exc is boom
    state = vars(obj)
    assert state["network_mgr_actor"] is world.network_mgr
    assert state["sim_id"] is world.sim_id and state["run_id"] is world.run_id
    assert state["episode_number"] == 0 and state["success_counter"] == 0
    assert state["current_scenario"] is None and state["scenarios_trained"] == []
    assert "sim_sensor_space" not in state and "env_config_velmora" not in state


def test_attributes_are_set_in_the_order_of_construction(make_env):
    env = make_env()
    own = [k for k in vars(env) if k in ATTRIBUTES_OF_THE_CLASS]
    assert own == [
        "network_mgr_actor", "sim_id", "run_id",
        "episode_number", "success_counter", "current_scenario", "scenarios_trained",
        "sim_sensor_space", "sim_action_space", "prev_velmora_obs", "prev_sim_sensors",
        "env_config_velmora", "agent", "skill", "validate_env",
        "sim_address", "address", "action_space", "skill_processor",
        "observation_space", "spec", "max_steps", "client",
    ]
