"""One benchmark episode: `inference_episode_benchmark`."""

import pytest

import eval_fakes
from eval_fakes import Tag


def play(ev, w, skill=None, scenario=None, target_config="world", **kw):
    target = w.target_config if target_config == "world" else target_config
    coro = ev.inference_episode_benchmark(w.context(skill), Tag("bench-config"), scenario, target, **kw)
    return w.run(coro)


def outside_calls(w):
    return [n for n in w.calls.names() if not n.startswith("logger.")]


def test_order_of_operations(ev, patched, any_world):
    w = any_world
    w.client.terminate_at = 2
    scenario = Tag("scenario")
    env_init = {"seed": 1}
    records = play(ev, w, scenario=scenario, env_init=env_init)
    assert len(records) == 2
    assert outside_calls(w) == [
        "sim_mgr.remote", "client.set_scenario",
        "client.sensor_space_info", "convert_to_velmora_space",
        "client.action_space_info", "convert_to_velmora_space",
        "agent.set_sim_sensor_space", "agent.set_action_space", "skill.set_action_space",
        "make_skill_processor", "client.reset",
    ] + ["sp._execute", "sim_action_space.coerce_sample", "client.step"] * 2
    remote = w.calls.of("sim_mgr.remote")[0]
    assert remote[1] == ("create_with_client", w.protocol)
    assert list(remote[2]) == ["env_init", "env_init_items"] and remote[2]["env_init"] is env_init
    sensor, action = w.velmora_spaces.spaces["sim_sensor_space"], w.velmora_spaces.spaces["sim_action_space"]
    assert w.calls.of("agent.set_sim_sensor_space")[0][1] == (sensor,)
    assert w.calls.of("agent.set_action_space")[0][1] == (action,)
    assert w.calls.of("skill.set_action_space")[0][1] == (action,)
    msp = w.calls.of("make_skill_processor")[0]
    assert msp[1] == () and list(msp[2]) == ["config"] and msp[2]["config"].skill is w.skill


def test_first_step_terminates(ev, patched):
    patched.client.terminate_at = 1
    records = play(ev, patched)
    assert len(records) == 1
    (execute,) = patched.calls.of("sp._execute")
    assert execute[1] == (patched.first_obs,)
    assert list(execute[2].items()) == [("explore", False), ("previous_action", None),
                                        ("return_as_teacher_dict", True)]


@pytest.mark.parametrize("truncated", [False, True])
def test_never_terminating_episode_stops_at_1000_steps(ev, patched, truncated):
    patched.client.truncated = truncated
    records = play(ev, patched)
    assert len(records) == 1000
    assert patched.client.steps == 1000
    assert patched.processor.executions == 1000


def test_previous_action_and_observation_flow(ev, patched):
    patched.client.terminate_at = 3
    records = play(ev, patched)
    executes = patched.calls.of("sp._execute")
    steps = patched.calls.of("client.step")
    assert [e[1][0].label for e in executes] == ["obs-0", "obs-1", "obs-2"]
    sent = [s[1][0] for s in steps]
    assert [s.label for s in sent] == ["coerced(action-1)", "coerced(action-2)", "coerced(action-3)"]
    assert [e[2]["previous_action"] for e in executes] == [None, sent[0], sent[1]]
    # the record keeps the agent's own action, not the converted one
    assert [r.kwargs["action"].label for r in records] == ["action-1", "action-2", "action-3"]


def test_step_record_fields(ev, patched):
    teacher = {"terminated": True, "success": "S", "reward": "R", "state": {"k": 1}, "action": Tag("act"),
               "top_selector_action": "TSA", "coordinated_reward": "CR", "extra": "ignored"}
    patched.processor.teacher = lambda n, obs, kw: teacher
    patched.client.terminate_at = 1
    (record,) = play(ev, patched)
    assert type(record) is eval_fakes.TeacherStepData
    assert list(record.kwargs.items()) == [
        ("state", {"k": 1}), ("action", teacher["action"]), ("teacher_reward", "R"), ("teacher_success", "S"),
        ("teacher_terminated", True), ("top_selector_action", "TSA"), ("coordinated_reward", "CR"),
    ]


def test_optional_teacher_entries_default_to_none(ev, patched):
    patched.client.terminate_at = 1
    (record,) = play(ev, patched)
    assert record.kwargs["top_selector_action"] is None and record.kwargs["coordinated_reward"] is None


def test_teacher_entries_are_read_in_order(ev, patched):
    class Teacher(dict):
        def __getitem__(self, key):
            patched.log("teacher[]", (key,))
            return super().__getitem__(key)

        def get(self, key, default=None):
            patched.log("teacher.get", (key, default))
            return super().get(key, default)

    patched.processor.teacher = lambda n, obs, kw: Teacher(
        action=Tag("a"), state={}, reward=0, success=0, terminated=1)
    patched.client.terminate_at = 1
    play(ev, patched)
    reads = [(n, c[0]) for n, c, _ in patched.calls if n.startswith("teacher")]
    assert reads == [("teacher[]", "action"), ("teacher[]", "state"), ("teacher[]", "reward"),
                     ("teacher[]", "success"), ("teacher[]", "terminated"),
                     ("teacher.get", "top_selector_action"), ("teacher.get", "coordinated_reward")]


@pytest.mark.parametrize("missing", ["action", "state", "reward", "success", "terminated"])
def test_missing_teacher_entry_is_a_key_error(ev, patched, missing):
    teacher = {"action": Tag("a"), "state": {}, "reward": 0, "success": 0, "terminated": 0}
    del teacher[missing]
    patched.processor.teacher = lambda n, obs, kw: teacher
    with pytest.raises(KeyError) as info:
        play(ev, patched)
    assert info.value.args == (missing,)
    assert patched.client.steps == 0


@pytest.mark.parametrize(
    "kind, record_class",
    [
        ("plain", eval_fakes.TeacherStepData),
        ("selector", eval_fakes.TeacherStepData),
        ("set", eval_fakes.CoordinatedTeacherStepData),
        ("population", eval_fakes.CoordinatedTeacherStepData),
    ],
)
def test_record_class_per_skill_kind(ev, patched, kind, record_class):
    w = patched
    skill = {
        "plain": lambda: eval_fakes.FakeSkill(w, "s"),
        "selector": lambda: eval_fakes.FakeSkillSelector(w, "s"),
        "set": lambda: eval_fakes.FakeSkillCoordinatedSet(w, "s"),
        "population": lambda: eval_fakes.FakeSkillCoordinatedPopulation(w, "s", members=[("m", 1)]),
    }[kind]()
    w.client.terminate_at = 2
    records = play(ev, w, skill=skill, env_init={})
    assert [type(r) for r in records] == [record_class, record_class]


def test_selector_gets_a_discrete_space(ev, patched):
    w = patched
    selector = eval_fakes.FakeSkillSelector(w, "sel", children=3)
    w.client.terminate_at = 1
    play(ev, w, skill=selector)
    assert w.calls.of("Discrete")[0][1] == (3,)
    assert w.calls.of("skill.set_action_space")[0][1] == (("Discrete", 3),)
    assert w.calls.of("agent.set_sim_sensor_space")[0][1] == (w.velmora_spaces.spaces["sim_sensor_space"],)
    assert w.calls.of("agent.set_action_space")[0][1] == (w.velmora_spaces.spaces["sim_action_space"],)
    # the agent's action still goes to the simulator, converted
    assert w.calls.of("client.step")[0][1][0].label == "coerced(action-1)"


def test_population_counts_merge_into_env_init(ev, patched):
    w = patched
    population = eval_fakes.FakeSkillCoordinatedPopulation(w, "pop", members=[("a", 2), ("b", 3)])
    env_init = {"x": 0, "a": -1}
    w.client.terminate_at = 1
    play(ev, w, skill=population, env_init=env_init)
    assert w.calls.only("member") == ["member[a].get_amount", "member[a].get_name",
                                      "member[b].get_amount", "member[b].get_name"]
    remote = w.calls.of("sim_mgr.remote")[0]
    assert remote[2]["env_init"] is env_init
    assert remote[2]["env_init_items"] == [("x", 0), ("a", 2), ("b", 3)]
    assert env_init == {"x": 0, "a": 2, "b": 3}


def test_population_spec_example(ev, patched):
    w = patched
    population = eval_fakes.FakeSkillCoordinatedPopulation(w, "pop", members=[("a", 2), ("b", 3)])
    env_init = {"x": 1}
    w.client.terminate_at = 1
    play(ev, w, skill=population, env_init=env_init)
    assert w.calls.of("sim_mgr.remote")[0][2]["env_init_items"] == [("x", 1), ("a", 2), ("b", 3)]
    assert list(env_init.items()) == [("x", 1), ("a", 2), ("b", 3)]


def test_later_member_with_equal_name_wins(ev, patched):
    w = patched
    population = eval_fakes.FakeSkillCoordinatedPopulation(w, "pop", members=[("a", 2), ("a", 5)])
    env_init = {}
    w.client.terminate_at = 1
    play(ev, w, skill=population, env_init=env_init)
    assert env_init == {"a": 5}


def test_other_kinds_leave_env_init_alone(ev, patched):
    env_init = {"x": 1}
    patched.client.terminate_at = 1
    play(ev, patched, skill=eval_fakes.FakeSkillCoordinatedSet(patched, "set"), env_init=env_init)
    assert env_init == {"x": 1}
    assert patched.calls.only("member", "skill.get_skills") == []


def test_shared_default_env_init(ev, patched):
    w = patched
    shared = ev.inference_episode_benchmark.__defaults__[3]
    assert shared == {}
    population = eval_fakes.FakeSkillCoordinatedPopulation(w, "pop", members=[("a", 2), ("b", 3)])
    w.client.terminate_at = 1
    play(ev, w, skill=population)
    w.client.steps = 0
    play(ev, w, skill=eval_fakes.FakeSkill(w, "plain"))
    first, second = w.calls.of("sim_mgr.remote")
    assert first[2]["env_init"] is shared and second[2]["env_init"] is shared
    assert second[2]["env_init_items"] == [("a", 2), ("b", 3)]
    assert ev.inference_episode_benchmark.__defaults__[3] is shared


def test_default_benchmark_config_is_one_instance(ev):
    d1 = ev.inference_episode_benchmark.__defaults__
    d2 = ev.inference_episode_benchmark.__defaults__
    assert d1[0] is d2[0] and d1[3] is d2[3]
    assert d1[1] is None and d1[2] is None
    assert type(d1[0]).__name__ == "BenchmarkConfig"


def test_missing_target_config_fails_after_the_merge(ev, patched):
    w = patched
    population = eval_fakes.FakeSkillCoordinatedPopulation(w, "pop", members=[("a", 2)])
    env_init = {}
    with pytest.raises(AttributeError, match="protocol"):
        play(ev, w, skill=population, target_config=None, env_init=env_init)
    assert env_init == {"a": 2}
    assert "sim_mgr.remote" not in w.calls.names()


@pytest.mark.parametrize(
    "where, value",
    [
        ("remote", lambda w: (w.sim_id,)),
        ("reset", lambda w: (w.first_obs, {}, "extra")),
        ("step", lambda w: (1, 2, 3, 4, 5, 6)),
    ],
)
def test_wrong_result_lengths(ev, patched, where, value):
    w = patched
    if where == "remote":
        w.network_mgr.result = value(w)
    elif where == "reset":
        w.client.reset_result = value(w)
    else:
        w.client.step_result = lambda k, a: value(w)
    with pytest.raises(ValueError, match="values to unpack"):
        play(ev, w)


def test_collaborator_errors_propagate_unchanged(ev, patched):
    boom = RuntimeError("step failed")
    patched.client.step_result = lambda k, a: boom
    with pytest.raises(RuntimeError) as info:
        play(ev, patched)
    assert info.value is boom


def test_benchmark_config_is_not_consulted(ev, patched):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(f"read {name}")

    patched.client.terminate_at = 1
    coro = ev.inference_episode_benchmark(patched.context(), Untouchable(), None, patched.target_config, {})
    assert len(patched.run(coro)) == 1


@pytest.mark.parametrize("bad", [None, [], (), type("SubDict", (dict,), {})(), "x"])
@pytest.mark.parametrize("as_keyword", [False, True])
def test_env_init_must_be_exactly_a_dict(ev, patched, bad, as_keyword, recwarn):
    ctx = patched.context()
    with pytest.raises(TypeError) as info:
        if as_keyword:
            ev.inference_episode_benchmark(ctx, env_init=bad)
        else:
            ev.inference_episode_benchmark(ctx, None, None, patched.target_config, bad)
    assert str(info.value) == (
        f"Argument 'env_init' has incorrect type (expected dict, got {type(bad).__name__})")
    assert patched.calls == []
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


def test_coroutine_names(ev, patched):
    coro = ev.inference_episode_benchmark(patched.context())
    try:
        assert coro.__name__ == "inference_episode_benchmark"
        assert coro.__qualname__ == "inference_episode_benchmark"
        assert patched.calls == []
    finally:
        coro.close()
