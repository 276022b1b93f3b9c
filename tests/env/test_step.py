"""Episode step: action paths, simulator step, termination, success counter, telemetry."""

import types

import pytest

import fakes
from helpers import host_unpack_error, is_bound, wrapped_callables


def teacher(success=False, terminated=False, reward=1.5, sixth=None, label="t"):
    return (fakes.Tag(f"{label}-filtered"), fakes.Tag(f"{label}-unfiltered"), reward, success, terminated, sixth)


@pytest.fixture
def senv(reset_env):
    return reset_env


def sinks(world):
    return [c[2] for c in world.calls.of("telemetry_historian.sink")]


def test_plain_skill_step(senv, world):
    env, w = senv, world
    prev_sim, prev_obs = env.prev_sim_sensors, env.prev_velmora_obs
    action, coerced, reshaped = fakes.Tag("action"), fakes.Tag("coerced"), fakes.Tag("reshaped")
    w.returns("sim_action_space.coerce_sample", coerced)
    w.returns("sim_sensor_space.reshape", reshaped)
    result = env.step(action)
    assert type(result) is tuple
    obs, reward, terminated, truncated, info = result
    assert obs is w.filtered and reward == 1.5
    assert terminated is False and truncated is False
    assert info is w.step_info
    assert is_bound(wrapped_callables(w)[0], env, "_step")
    assert w.calls[1:] == [
        ("async_to_sync.run", (action,), {}),
        ("sp.process_action", (prev_sim, prev_obs, action), {"unsquash_action": False}),
        ("sim_action_space.coerce_sample", (w.processed,), {}),
        ("telemetry_historian.sink", (), {"category": "base-skill-env", "category_sub": "step",
                                          "data": {"action": coerced}}),
        ("client.step", (coerced,), {}),
        ("sim_sensor_space.reshape", (w.step_sensors,), {}),
        ("sim_sensor_space.contains", (reshaped,), {}),
        ("sp.step", (reshaped, 0.25, False, False, w.step_info, w.processed), {}),
    ]
    assert env.prev_action is w.processed
    assert env.prev_sim_sensors is reshaped and env.prev_velmora_obs is w.unfiltered
    assert world.run(env._step(action=action))[0] is w.filtered


@pytest.mark.parametrize(
    "selector,validate,path",
    [
        (False, False, "plain"),
        (False, True, "plain"),
        (False, "yes", "plain"),
        (True, False, "pair"),
        (True, 0, "pair"),
        (True, "", "pair"),
        (True, True, "sample"),
        (True, [1], "sample"),
    ],
)
def test_action_paths(senv, world, selector, validate, path):
    env, w = senv, world
    if selector:
        env.skill = fakes.FakeSkillSelector(w, "selector", "sel")
    env.validate_env = validate
    prev_sim, prev_obs = env.prev_sim_sensors, env.prev_velmora_obs
    action, sampled = fakes.Tag("action"), fakes.Tag("sampled")
    w.returns("sampler.sample", sampled)
    env.step(action)
    names = w.calls.names()
    head = names[2:names.index("sim_action_space.coerce_sample")]
    coerced_arg = w.calls.args_of("sim_action_space.coerce_sample")[0][0]
    stepped_prev = w.calls.args_of("sp.step")[0][5]
    if path == "plain":
        assert head == ["sp.process_action"]
        assert w.calls.of("sp.process_action")[0][1:] == ((prev_sim, prev_obs, action), {"unsquash_action": False})
        expected_sim, expected_prev = w.processed, w.processed
    elif path == "pair":
        assert head == ["sp.process_action"]
        assert w.calls.of("sp.process_action")[0][1:] == ((prev_sim, prev_obs, action), {})
        expected_sim, expected_prev = w.processed, w.selector_action
    else:
        assert head == ["client.action_space_sample", "sampler.sample"]
        assert w.calls.of("sampler.sample")[0][1:] == ((), {})
        expected_sim, expected_prev = sampled, sampled
    assert coerced_arg is expected_sim
    assert env.prev_action is expected_prev and stepped_prev is expected_prev


def test_plain_action_result_is_not_unpacked(senv, world):
    processed = (1, 2)
    world.returns("sp.process_action", processed)
    senv.step(fakes.Tag("a"))
    assert world.calls.args_of("sim_action_space.coerce_sample") == [(processed,)]
    assert senv.prev_action is processed


T = fakes.Tag("T")  # truthy values that are not booleans
S = fakes.Tag("S")
M = [1]


@pytest.mark.parametrize(
    "t_term,t_succ,s_term,inside,expected",
    [
        (T, S, M, True, "teacher_terminated"),
        (T, False, False, False, "teacher_terminated"),
        ("", S, M, True, "teacher_success"),
        (0, S, None, False, "teacher_success"),
        (None, 0, M, True, "sim_terminated"),
        (False, False, M, 0, "sim_terminated"),
        (False, False, False, True, False),
        (0, "", None, fakes.Tag("inside"), False),
        (False, False, False, False, True),
        (None, 0, "", None, True),
        (False, False, False, [], True),
    ],
)
def test_termination_rule(senv, world, t_term, t_succ, s_term, inside, expected):
    world.returns("client.step", (fakes.Tag("s"), 0.0, s_term, False, {}))
    world.returns("sp.step", teacher(success=t_succ, terminated=t_term))
    world.returns("sim_sensor_space.contains", inside)
    terminated = senv.step(fakes.Tag("a"))[2]
    chosen = {"teacher_terminated": t_term, "teacher_success": t_succ, "sim_terminated": s_term}
    assert terminated is chosen.get(expected, expected)
    ended = "client.get_render" in world.calls.names()
    assert ended is bool(terminated)
    assert ("Training" in [k["category"] for k in sinks(world)]) is bool(terminated)


def test_truncation_is_never_reported(senv, world):
    world.returns("client.step", (fakes.Tag("s"), 0.0, False, True, {}))
    world.returns("sp.step", teacher(sixth=True))
    obs, reward, terminated, truncated, info = senv.step(fakes.Tag("a"))
    assert truncated is False and terminated is False
    assert "client.get_render" not in world.calls.names()
    assert [k["category"] for k in sinks(world)] == ["base-skill-env"]


@pytest.mark.parametrize(
    "start,success,terminated,expected",
    [
        (0, True, False, 1),
        (2, "y", 0, 3),
        (5, None, None, 5),
        (0, False, True, 0),
        (1, False, True, 0),
        (4, 0, "t", 3),
        (3, True, True, 2),
        (-3, False, True, 0),
    ],
)
def test_success_counter(senv, world, start, success, terminated, expected):
    senv.success_counter = start
    world.returns("sp.step", teacher(success=success, terminated=terminated))
    senv.step(fakes.Tag("a"))
    assert senv.success_counter == expected and type(senv.success_counter) is int


def test_counter_survives_resets_and_episodes(senv, world):
    world.returns_seq("sp.step", teacher(success=True), teacher(success=True))
    senv.step(1)
    senv.reset()
    senv.step(2)
    assert senv.success_counter == 2


def test_each_step_sees_the_previous_step(senv, world):
    world.returns_seq("sp.step", teacher(label="one"), teacher(label="two"))
    world.returns_seq("sim_sensor_space.reshape", fakes.Tag("r1"), fakes.Tag("r2"))
    senv.step("a1")
    senv.step("a2")
    second = world.calls.args_of("sp.process_action")[1]
    assert second[0].label == "r1" and second[1].label == "one-unfiltered" and second[2] == "a2"
    assert senv.prev_sim_sensors.label == "r2" and senv.prev_velmora_obs.label == "two-unfiltered"


def test_episode_end_sends_frame_then_episode_end(senv, world):
    final = teacher(terminated=True, label="end")
    world.returns("sp.step", final)
    world.returns("client.get_render", "frame-text")
    obs, reward, terminated, truncated, info = senv.step(fakes.Tag("a"))
    names = world.calls.names()
    assert names[-4:] == ["sp.step", "client.get_render", "telemetry_historian.sink", "telemetry_historian.sink"]
    assert sinks(world)[1:] == [
        {"category": "f1", "category_sub": "end_frame", "data": "frame-text"},
        {"category": "Training", "category_sub": "episode_end", "data": final[1]},
    ]
    assert sinks(world)[2]["data"] is final[1]
    assert obs is final[0] and terminated is True


@pytest.mark.parametrize(
    "failing,prev_action_set",
    [
        ("sp.process_action", False),
        ("sim_action_space.coerce_sample", True),
        ("telemetry_historian.sink", True),
        ("client.step", True),
        ("sim_sensor_space.reshape", True),
        ("sim_sensor_space.contains", True),
        ("sp.step", True),
    ],
)
def test_step_failures_propagate_and_state(senv, world, failing, prev_action_set):
    env = senv
    env.success_counter = 2
    world.returns("sp.step", teacher(success=True))
    before = (env.prev_sim_sensors, env.prev_velmora_obs)
    boom = RuntimeError(failing)
    world.raises(failing, boom)
    with pytest.raises(RuntimeError) as info:
        env.step(fakes.Tag("a"))
    assert info.value is boom
    assert world.calls.names()[-1] == failing
    if prev_action_set:
        assert env.prev_action is world.processed
    else:
        assert "prev_action" not in vars(env)
    assert env.success_counter == 2
    assert (env.prev_sim_sensors, env.prev_velmora_obs) == before


def test_episode_end_message_failure_comes_after_the_state_updates(senv, world):
    world.returns("sp.step", teacher(success=True, label="x"))
    boom = RuntimeError("sink")
    world.returns_seq("telemetry_historian.sink", None, None, boom)
    world.returns("client.get_render", "frame")
    with pytest.raises(RuntimeError) as info:
        senv.step(fakes.Tag("a"))
    assert info.value is boom
    assert senv.success_counter == 1
    assert senv.prev_velmora_obs.label == "x-unfiltered"


@pytest.mark.parametrize(
    "op,value,n,selector",
    [
        ("client.step", (1, 2, 3, 4), 5, False),
        ("client.step", (1, 2, 3, 4, 5, 6), 5, False),
        ("client.step", None, 5, False),
        ("sp.step", (1, 2, 3, 4, 5), 6, False),
        ("sp.step", [1, 2, 3, 4, 5, 6, 7], 6, False),
        ("sp.process_action", (1, 2, 3), 2, True),
        ("sp.process_action", fakes.Tag("single"), 2, True),
    ],
)
def test_step_unpacking_errors(senv, world, op, value, n, selector):
    if selector:
        senv.skill = fakes.FakeSkillSelector(world, "selector", "sel")
    world.returns(op, value)
    etype, text = host_unpack_error(value, n)
    with pytest.raises(etype) as info:
        senv.step(fakes.Tag("a"))
    assert str(info.value) == text


def test_step_accepts_any_iterable_of_the_right_length(senv, world):
    world.returns("client.step", [fakes.Tag("s"), 0.5, False, False, {"l": 1}])
    world.effect("sp.step", lambda *a: iter(teacher()))
    obs, reward, terminated, truncated, info = senv.step(1)
    assert info == {"l": 1} and reward == 1.5


@pytest.mark.parametrize("method,args", [("step", (1,)), ("reset", ())])
@pytest.mark.parametrize("result,error", [([1, 2], TypeError), ("text", TypeError), (None, None), ((1,), None)])
def test_sync_result_must_be_a_tuple_or_none(senv, mod, monkeypatch, method, args, result, error):
    monkeypatch.setattr(mod, "async_util", types.SimpleNamespace(async_to_sync=lambda fn: lambda *a, **k: result))
    if error:
        with pytest.raises(error):
            getattr(senv, method)(*args)
    else:
        assert getattr(senv, method)(*args) is result
