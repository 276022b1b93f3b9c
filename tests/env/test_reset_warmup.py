"""Episode reset and the skill warm-up with its retries."""

import asyncio

import pytest

import fakes
from helpers import formatted, host_unpack_error, is_bound, wrapped_callables

TERMINATED = "Skill processor terminated before the skill was warmed up"


def teacher(success=False, terminated=False, tag="t"):
    """One result of the skill processor's step."""
    return (fakes.Tag(f"{tag}-f"), fakes.Tag(f"{tag}-u"), 9.0, success, terminated, fakes.Tag("sixth"))


def sim(label, terminated=False, truncated=False, reward=7.0):
    return (fakes.Tag(label), reward, terminated, truncated, {"from": label})


def add_sibling(world, name):
    world.nodes[name] = fakes.FakeSkill(world, f"sibling:{name}", name)
    return world.nodes[name]


# ---- reset ------------------------------------------------------------------


def test_reset_without_warmup(env, world):
    info = {"action_mask": fakes.Tag("mask"), "k": 1}
    world.returns("client.reset", (world.raw_sensors, info))
    reshaped = fakes.Tag("reshaped")
    world.returns("sim_sensor_space.reshape", reshaped)
    obs, got_info = env.reset()
    assert obs is world.filtered and got_info is info
    assert got_info == {"action_mask": info["action_mask"], "k": 1}
    assert world.calls == [
        ("async_util.async_to_sync", (world.calls[0][1][0],), {}),
        ("async_to_sync.run", (), {"seed": None, "options": None}),
        ("client.reset", (), {}),
        ("sim_sensor_space.reshape", (world.raw_sensors,), {}),
        ("agent.skill_needs_warmup", (world.skill,), {}),
        ("sp.reset", (), {}),
        ("sp.process_sim_sensors", (reshaped, info["action_mask"]), {"previous_action": None}),
    ]
    assert is_bound(world.calls[0][1][0], env, "_reset")
    assert env.episode_number == 1
    assert env.prev_velmora_obs is world.unfiltered
    assert env.prev_sim_sensors is reshaped


def test_reset_passes_seed_and_options_and_ignores_them(env, world):
    options = {"x": 1}
    first = env.reset()
    second = env.reset(seed=123, options=options)
    assert first == second
    runs = world.calls.of("async_to_sync.run")
    assert runs[1] == ("async_to_sync.run", (), {"seed": 123, "options": options})
    names = world.calls.names()
    half = len(names) // 2
    assert names[:half] == names[half:]
    assert env.episode_number == 2
    assert world.run(env._reset(seed=1, options=None))[0] is world.filtered


def test_reset_rejects_positional_seed(env):
    with pytest.raises(TypeError):
        env.reset(1)
    with pytest.raises(TypeError):
        env._reset(1)


def test_mask_is_none_without_action_mask(env, world):
    env.reset()
    ((args, kwargs),) = [(c[1], c[2]) for c in world.calls.of("sp.process_sim_sensors")]
    assert args[1] is None and kwargs == {"previous_action": None}


@pytest.mark.parametrize("failing", ["client.reset", "sim_sensor_space.reshape",
                                     "agent.skill_needs_warmup", "sp.reset",
                                     "sp.process_sim_sensors"])
def test_reset_failures_propagate_and_keep_previous_state(reset_env, world, failing):
    env = reset_env
    before = (env.prev_velmora_obs, env.prev_sim_sensors)
    boom = OSError(f"{failing} failed")
    world.raises(failing, boom)
    with pytest.raises(OSError) as info:
        env.reset()
    assert info.value is boom
    assert env.episode_number == 2
    assert (env.prev_velmora_obs, env.prev_sim_sensors) == before
    assert world.calls.names()[-1] == failing


@pytest.mark.parametrize("op", ["client.reset", "sp.process_sim_sensors"])
@pytest.mark.parametrize("value", [(1,), (1, 2, 3), [], None, 5])
def test_reset_results_must_unpack_into_two(env, world, op, value):
    world.returns(op, value)
    etype, text = host_unpack_error(value, 2)
    with pytest.raises(etype) as info:
        env.reset()
    assert str(info.value) == text
    assert env.episode_number == 1 and env.prev_sim_sensors is None


# ---- warm-up through reset ----------------------------------------------------


@pytest.fixture
def warm(env, world):
    """Environment whose skill needs warm-up, with one older sibling 'A'."""
    world.returns("agent.skill_needs_warmup", "yes")
    world.returns("agent.get_older_sibling_skills", ["A"])
    add_sibling(world, "A")
    return env


def test_warmup_result_starts_the_episode(warm, world):
    env = warm
    world.returns_seq("sp.step", teacher(success=True))
    world.returns_seq("client.step", sim("S1"))
    obs, info = env.reset()
    assert info == {"from": "S1"}
    assert [c[0] for c in world.calls[2:]] == [
        "client.reset", "sim_sensor_space.reshape", "agent.skill_needs_warmup",
        "agent.get_older_sibling_skills", "agent.get_node_by_name", "SkillProcessorContext",
        "make_skill_processor", "sp.step", "tmp[A]._execute", "client.step",
        "sp.reset", "sp.process_sim_sensors",
    ]
    (args,) = world.calls.args_of("sp.process_sim_sensors")
    assert args[0].label == "S1" and args[1] is None  # as the simulator step gave them
    assert env.prev_sim_sensors is args[0]
    assert obs is world.filtered


def test_warmup_fails_twice_then_succeeds(warm, world, capsys):
    env = warm
    errors = [ValueError("first"), KeyError("second")]
    world.returns_seq("agent.get_older_sibling_skills", *errors)
    world.returns_seq("sp.step", teacher(success=True))
    world.returns_seq("client.step", sim("S1"))
    obs, info = env.reset()
    assert world.calls.messages("warning") == [
        "Failed to warmup the skill: first, retrying... 0 / 10",
        "Failed to warmup the skill: 'second', retrying... 1 / 10",
    ]
    assert capsys.readouterr().out == "".join(formatted(e) + "\n" for e in errors)
    assert info == {"from": "S1"}
    assert world.calls.names().count("agent.get_older_sibling_skills") == 3
    assert env.episode_number == 1


def test_warmup_always_fails(warm, world, capsys):
    env = warm
    before = (env.prev_velmora_obs, env.prev_sim_sensors)
    errors = [RuntimeError(f"boom {i}") for i in range(12)]
    world.returns_seq("agent.get_older_sibling_skills", *errors)
    world.effect("logger.warning", lambda msg: print("WARN " + msg))
    with pytest.raises(Exception) as info:
        env.reset()
    exc = info.value
    assert type(exc) is Exception
    assert exc.args == ("Failed to warmup the skill after 10 retries",)
    assert exc.__context__ is None and exc.__cause__ is None
    assert world.calls.names().count("agent.get_older_sibling_skills") == 10
    expected = "".join(
        f"WARN Failed to warmup the skill: boom {i}, retrying... {i} / 10\n" + formatted(errors[i]) + "\n"
        for i in range(10)
    )
    assert capsys.readouterr().out == expected
    assert "sp.reset" not in world.calls.names()
    assert env.episode_number == 1
    assert (env.prev_velmora_obs, env.prev_sim_sensors) == before


def test_every_attempt_starts_from_the_reset_values(warm, world, capsys):
    env = warm
    reshaped = fakes.Tag("reshaped")
    world.returns("sim_sensor_space.reshape", reshaped)
    boom = ArithmeticError("teacher broke")
    world.returns_seq("sp.step", teacher(), boom, teacher(success=True))
    world.returns_seq("client.step", sim("S1"), sim("S2"))
    env.reset()
    first_args = [c[1][0] for c in world.calls.of("sp.step")]
    assert [a if a is reshaped else a.label for a in first_args] == [reshaped, "S1", reshaped]
    infos = [c[1][4] for c in world.calls.of("sp.step")]
    assert infos[0] is infos[2] is world.reset_info
    assert world.calls.names().count("client.reset") == 1
    assert formatted(boom) in capsys.readouterr().out


def test_warmup_termination_is_retried_with_its_message(warm, world, capsys):
    env = warm
    world.returns_seq("sp.step", teacher(terminated=True), teacher(success=True))
    world.returns_seq("client.step", sim("S1"), sim("S2"))
    env.reset()
    assert world.calls.messages("warning") == [f"Failed to warmup the skill: {TERMINATED}, retrying... 0 / 10"]
    out = capsys.readouterr().out
    assert out.rstrip("\n").endswith(f"Exception: {TERMINATED}")


@pytest.mark.parametrize(
    "exc", [KeyboardInterrupt(), SystemExit(3), asyncio.CancelledError()],
    ids=lambda e: type(e).__name__,
)
@pytest.mark.parametrize("where", ["agent.get_older_sibling_skills", "client.step"])
def test_warmup_interrupts_are_never_retried(warm, world, capsys, exc, where):
    env = warm
    world.returns_seq("sp.step", teacher(success=True))
    world.raises(where, exc)
    with pytest.raises(BaseException) as info:
        env.reset()
    assert info.value is exc
    assert world.calls.names().count(where) == 1
    assert world.calls.messages() == []
    assert capsys.readouterr().out == ""
    assert env.episode_number == 1 and env.prev_sim_sensors is None


# ---- warmup itself ------------------------------------------------------------


def run_warmup(env, world, sensors, info):
    return world.run(env.warmup(sensors, info))


def test_warmup_without_siblings_returns_its_arguments(env, world):
    s, i = fakes.Tag("s"), {"i": 1}
    world.returns("agent.get_older_sibling_skills", iter(()))
    result = run_warmup(env, world, s, i)
    assert type(result) is tuple and result[0] is s and result[1] is i
    assert world.calls.names() == ["agent.get_older_sibling_skills"]
    assert world.calls[0][1] == (world.skill,)


def test_warmup_steps_until_the_teacher_succeeds(env, world):
    w = world
    sib = add_sibling(w, "A")
    w.returns("agent.get_older_sibling_skills", ["A"])
    w.returns_seq("sp.step", teacher(), teacher(), teacher(success="ok"))
    w.returns_seq("client.step", sim("S1", terminated=True), sim("S2", truncated=True), sim("S3"))
    w.returns_seq("tmp[A]._execute", fakes.Tag("a1"), fakes.Tag("a2"), fakes.Tag("a3"))
    s0, i0 = fakes.Tag("s0"), {"i": 0}
    s, i = run_warmup(env, w, s0, i0)
    assert s.label == "S3" and i == {"from": "S3"}
    ctx_kwargs = w.calls.of("SkillProcessorContext")[0][2]
    assert ctx_kwargs == {"agent": w.agent, "skill": sib, "network_mgr": w.network_mgr,
                          "is_training": False, "is_validating": False, "for_skill_group": False}
    steps = w.calls.args_of("sp.step")
    labels = lambda x: x if not isinstance(x, fakes.Tag) else x.label  # noqa: E731
    assert [tuple(labels(a) for a in args) for args in steps] == [
        ("s0", 0.0, False, False, i0, None),
        ("S1", 0.0, True, False, {"from": "S1"}, "a1"),
        ("S2", 0.0, False, True, {"from": "S2"}, "a2"),
    ]
    assert all(type(args[1]) is float for args in steps)
    assert [labels(a[0]) for a in w.calls.args_of("tmp[A]._execute")] == ["s0", "S1", "S2"]
    assert [labels(a[0]) for a in w.calls.args_of("client.step")] == ["a1", "a2", "a3"]
    assert "sim_sensor_space.reshape" not in w.calls.names()
    assert "sim_sensor_space.contains" not in w.calls.names()
    assert w.calls.of("make_skill_processor")[0][1][0].skill is sib


def test_later_siblings_get_a_processor_but_no_steps(env, world):
    w = world
    add_sibling(w, "A")
    add_sibling(w, "B")
    w.returns("agent.get_older_sibling_skills", ("A", "B"))
    w.returns_seq("sp.step", teacher(success=True))
    w.returns_seq("client.step", sim("S1"))
    s, i = run_warmup(env, w, fakes.Tag("s0"), {})
    assert s.label == "S1"
    assert w.calls.names() == [
        "agent.get_older_sibling_skills",
        "agent.get_node_by_name", "SkillProcessorContext", "make_skill_processor",
        "sp.step", "tmp[A]._execute", "client.step",
        "agent.get_node_by_name", "SkillProcessorContext", "make_skill_processor",
    ]
    assert [c[1] for c in w.calls.of("agent.get_node_by_name")] == [("A",), ("B",)]


@pytest.mark.parametrize(
    "teacher_results,sim_results",
    [
        ([teacher(terminated=True)], [sim("S1")]),
        ([teacher(success=True, terminated=True)], [sim("S1")]),
        ([teacher(), teacher(success=True)], [sim("S1"), sim("S2", terminated=1)]),
    ],
    ids=["teacher-terminated", "both", "success-after-terminal-sim-step"],
)
def test_warmup_ends_in_termination(env, world, teacher_results, sim_results):
    add_sibling(world, "A")
    world.returns("agent.get_older_sibling_skills", ["A"])
    world.returns_seq("sp.step", *teacher_results)
    world.returns_seq("client.step", *sim_results)
    with pytest.raises(Exception) as info:
        run_warmup(env, world, fakes.Tag("s0"), {})
    assert type(info.value) is Exception and info.value.args == (TERMINATED,)
    assert world.calls.names().count("client.step") == len(sim_results)


@pytest.mark.parametrize(
    "op,value,n",
    [
        ("sp.step", (1, 2, 3, 4, 5), 6),
        ("sp.step", (1, 2, 3, 4, 5, 6, 7), 6),
        ("client.step", (1, 2, 3, 4), 5),
        ("client.step", None, 5),
    ],
)
def test_warmup_unpacking_errors(env, world, op, value, n):
    add_sibling(world, "A")
    world.returns("agent.get_older_sibling_skills", ["A"])
    world.returns_seq("sp.step", teacher())
    world.returns_seq(op, value)
    etype, text = host_unpack_error(value, n)
    with pytest.raises(etype) as info:
        run_warmup(env, world, fakes.Tag("s0"), {})
    assert str(info.value) == text


@pytest.mark.parametrize("value", [None, 0, "", "yes", fakes.Tag("x"), True])
def test_skill_needs_warmup_returns_the_agent_answer(env, world, value):
    world.returns("agent.skill_needs_warmup", value)
    assert env.skill_needs_warmup() is value
    assert world.calls == [("agent.skill_needs_warmup", (world.skill,), {})]


@pytest.mark.parametrize("value", [0, "", None, []])
def test_falsy_warmup_answer_skips_warmup(env, world, value):
    world.returns("agent.skill_needs_warmup", value)
    env.reset()
    assert "agent.get_older_sibling_skills" not in world.calls.names()


def own_agent_and_skill(env, world):
    """Gives the environment an agent and skill of its own, apart from the configuration's."""
    agent = fakes.FakeAgent(world)
    agent._label = "own-agent"
    env.agent, env.skill = agent, fakes.FakeSkill(world, "own-skill", "own")
    world.calls.clear()
    return env.skill


def test_warmup_uses_the_environment_agent_and_skill(env, world):
    skill = own_agent_and_skill(env, world)
    assert env.skill_needs_warmup() is False
    s, i = fakes.Tag("s"), {"i": 1}
    assert run_warmup(env, world, s, i) == (s, i)
    assert world.calls == [("own-agent.skill_needs_warmup", (skill,), {}),
                           ("own-agent.get_older_sibling_skills", (skill,), {})]
