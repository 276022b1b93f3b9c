"""Benchmark aggregation: episodes per scenario and the report with its statistics."""

import math
import types

import numpy as np
import pytest

import eval_fakes
from eval_fakes import Tag

STATS = ["mean", "medians", "std_dev", "max", "min"]


def config(n):
    return types.SimpleNamespace(num_episodes_per_scenario=n, file_name="benchmark.json")


@pytest.fixture
def episodes(ev, patched, monkeypatch):
    """Replaces the episode function; ``script(call_index, kwargs)`` gives the records."""
    box = types.SimpleNamespace(calls=[], script=lambda i, kw: [])

    async def episode(*args, **kwargs):
        patched.log("episode", args, kwargs)
        box.calls.append(kwargs)
        return box.script(len(box.calls) - 1, kwargs)

    monkeypatch.setattr(ev, "inference_episode_benchmark", episode)
    box.fn = episode
    return box


def rec(state, **extra):
    kw = dict(state=state, action=Tag("a"), teacher_reward=0.0, teacher_success=False, teacher_terminated=False,
              top_selector_action=None, coordinated_reward=None)
    kw.update(extra)
    return eval_fakes.TeacherStepData(**kw)


def test_episode_calls_and_contexts(ev, patched, episodes):
    w = patched
    w.skill.scenarios = ["s0"]
    cfg, target = config(2), w.target_config
    report = ev.benchmark(w.agent, w.network_mgr, cfg, target)
    assert list(report) == ["top-skill"]
    assert len(episodes.calls) == 2
    for kwargs in episodes.calls:
        assert list(kwargs) == ["skill_context", "benchmark_config", "scenario", "target_config"]
        assert kwargs["benchmark_config"] is cfg and kwargs["target_config"] is target
        assert isinstance(kwargs["scenario"], eval_fakes.FakeScenario) and kwargs["scenario"].desc == "s0"
        assert list(kwargs["skill_context"].kwargs.items()) == [
            ("agent", w.agent), ("skill", w.skill), ("network_mgr", w.network_mgr),
            ("is_validating", False), ("is_training", False), ("for_skill_group", False),
        ]
    # a fresh context per episode, each run through async_to_sync of the module attribute
    assert episodes.calls[0]["skill_context"] is not episodes.calls[1]["skill_context"]
    assert [c[1] for c in w.calls.of("async_to_sync")] == [(episodes.fn,), (episodes.fn,)]
    order = [n for n in w.calls.names() if n in ("SkillProcessorContext", "async_to_sync", "episode")]
    assert order == ["SkillProcessorContext", "async_to_sync", "episode"] * 2


def test_scenarios_are_all_prepared_before_the_first_episode(ev, patched, episodes):
    w = patched
    w.skill.scenarios = ["s0", "s1"]
    ev.benchmark(w.agent, w.network_mgr, config(1))
    names = [n for n in w.calls.names() if n.startswith(("Scenario", "scenario", "episode"))]
    assert names == ["Scenario.from_json", "Scenario.from_json", "scenario.convert_to_constant",
                     "scenario.convert_to_constant", "scenario.to_json", "episode", "scenario.to_json", "episode"]


def test_no_scenarios(ev, patched, episodes):
    w = patched
    episodes.script = lambda i, kw: [rec({"k": 1.0})]
    report = ev.benchmark(w.agent, w.network_mgr, config(2))
    entry = report["top-skill"]
    assert list(entry) == ["scenario-0"]
    assert list(entry["scenario-0"]) == ["scenario_data", "episode-0", "episode-1", "aggregate"]
    assert entry["scenario-0"]["scenario_data"] == ""
    assert [c["scenario"] for c in episodes.calls] == [None, None]


def test_two_scenarios_three_episodes(ev, patched, episodes):
    w = patched
    w.skill.scenarios = ["s0", "s1"]
    episodes.script = lambda i, kw: [rec({"k": float(i)})]
    report = ev.benchmark(w.agent, w.network_mgr, config(3))
    entry = report["top-skill"]
    assert list(entry) == ["scenario-0", "scenario-1"]
    for idx in (0, 1):
        scenario = entry[f"scenario-{idx}"]
        assert list(scenario) == ["scenario_data", "episode-0", "episode-1", "episode-2", "aggregate"]
        assert scenario["scenario_data"] == {"scenario": f"s{idx}"}
        assert list(scenario["aggregate"]) == STATS
    # statistics are per scenario: 0,1,2 then 3,4,5
    assert entry["scenario-0"]["aggregate"]["mean"] == {"k": 1.0}
    assert entry["scenario-1"]["aggregate"]["mean"] == {"k": 4.0}


def test_step_entries_are_json_dumps_in_order(ev, patched, episodes):
    w = patched
    episodes.script = lambda i, kw: [rec({"k": 1}, action=Tag("first")), rec({"k": 2}, action=Tag("second"))]
    report = ev.benchmark(w.agent, w.network_mgr, config(1))
    steps = report["top-skill"]["scenario-0"]["episode-0"]
    assert [s["action"] for s in steps] == ["first", "second"]
    assert steps[0] == {"state": {"k": 1}, "action": "first", "teacher_reward": 0.0, "teacher_success": False,
                        "teacher_terminated": False, "top_selector_action": None, "coordinated_reward": None}


def test_zero_episodes(ev, patched, episodes):
    w = patched
    w.skill.scenarios = ["s0"]
    report = ev.benchmark(w.agent, w.network_mgr, config(0))
    scenario = report["top-skill"]["scenario-0"]
    assert list(scenario) == ["scenario_data", "aggregate"]
    assert scenario["aggregate"] == {k: {} for k in STATS}
    assert list(scenario["aggregate"]) == STATS
    assert episodes.calls == []


def test_statistics(ev, patched, episodes):
    w = patched
    values = iter([[1, 2], [3, 4]])
    episodes.script = lambda i, kw: [rec({"v": x, "once": 7} if x == 1 else {"v": x}) for x in next(values)]
    report = ev.benchmark(w.agent, w.network_mgr, config(2))
    agg = report["top-skill"]["scenario-0"]["aggregate"]
    assert agg["mean"]["v"] == 2.5 and agg["medians"]["v"] == 2.5
    assert math.isclose(agg["std_dev"]["v"], math.sqrt(1.25))
    assert agg["min"]["v"] == 1.0 and agg["max"]["v"] == 4.0
    assert agg["std_dev"]["once"] == 0.0 and agg["mean"]["once"] == 7.0
    for stat in STATS:
        assert list(agg[stat]) == ["v", "once"]
        assert all(isinstance(x, float) for x in agg[stat].values())


def test_sequences_are_flattened(ev, patched, episodes):
    episodes.script = lambda i, kw: [rec({"pos": [1.0, 5.0]}), rec({"pos": [3.0, 7.0]})]
    agg = ev.benchmark(patched.agent, patched.network_mgr, config(1))["top-skill"]["scenario-0"]["aggregate"]
    assert agg["mean"]["pos"] == 4.0 and agg["max"]["pos"] == 7.0 and agg["min"]["pos"] == 1.0
    assert agg["medians"]["pos"] == 4.0


def test_keys_in_first_met_order_across_steps(ev, patched, episodes):
    episodes.script = lambda i, kw: [rec({"b": 1}), rec({"a": 2, "b": 3}), rec({"c": 4})]
    agg = ev.benchmark(patched.agent, patched.network_mgr, config(1))["top-skill"]["scenario-0"]["aggregate"]
    assert list(agg["mean"]) == ["b", "a", "c"]
    assert agg["mean"] == {"b": 2.0, "a": 2.0, "c": 4.0}


def test_statistic_failure_drops_the_key(ev, patched, episodes):
    episodes.script = lambda i, kw: [rec({"good": 1.0, "bad": "text"}), rec({"good": 3.0, "bad": 2.0})]
    agg = ev.benchmark(patched.agent, patched.network_mgr, config(1))["top-skill"]["scenario-0"]["aggregate"]
    for stat in STATS:
        assert list(agg[stat]) == ["good"]
    try:
        np.mean(["text", 2.0])
    except Exception as exc:  # the text numpy gives
        expected = f"unable to compute mean of bad -- exception {exc}"
        numpy_error = type(exc)
    assert patched.calls.logs() == [("info", expected)]
    # logged while the failure is being handled, as in an except block
    assert patched.handled_at_log[0][0] is numpy_error


def test_later_statistic_failure_keeps_earlier_maps(ev, patched, episodes, monkeypatch):
    class Failing(Exception):
        def __str__(self):
            return "min exploded"

    def bad_min(values):
        raise Failing()

    monkeypatch.setattr(ev, "np", eval_fakes.Recorder(patched, "np", np, {"min": bad_min}))
    episodes.script = lambda i, kw: [rec({"k": 1.0}), rec({"k": 2.0})]
    agg = ev.benchmark(patched.agent, patched.network_mgr, config(1))["top-skill"]["scenario-0"]["aggregate"]
    assert agg["mean"] == {"k": 1.5} and agg["medians"] == {"k": 1.5} and agg["std_dev"] == {"k": 0.5}
    assert agg["min"] == {} and agg["max"] == {}
    assert patched.calls.only("np.") == ["np.mean", "np.median", "np.std", "np.min"]
    assert patched.calls.of("np.mean")[0][1] == ([1.0, 2.0],)
    assert patched.calls.logs("info") == ["unable to compute mean of k -- exception min exploded"]


def test_statistics_let_interrupts_through(ev, patched, episodes, monkeypatch):
    def interrupted(values):
        raise KeyboardInterrupt

    monkeypatch.setattr(ev, "np", eval_fakes.Recorder(patched, "np", np, {"median": interrupted}))
    episodes.script = lambda i, kw: [rec({"k": 1.0})]
    with pytest.raises(KeyboardInterrupt):
        ev.benchmark(patched.agent, patched.network_mgr, config(1))


def test_failing_episode_ends_the_benchmark(ev, patched, episodes):
    boom = RuntimeError("simulator gone")

    def script(i, kw):
        if i == 1:
            raise boom
        return [rec({"k": 1})]

    episodes.script = script
    with pytest.raises(RuntimeError) as info:
        ev.benchmark(patched.agent, patched.network_mgr, config(3))
    assert info.value is boom


@pytest.mark.parametrize("n, error", [(2.0, TypeError), ("3", TypeError), (None, TypeError)])
def test_episode_count_must_be_an_integer(ev, patched, episodes, n, error):
    with pytest.raises(error):
        ev.benchmark(patched.agent, patched.network_mgr, config(n))
    assert episodes.calls == []


def test_negative_episode_count_gives_no_episodes(ev, patched, episodes):
    report = ev.benchmark(patched.agent, patched.network_mgr, config(-2))
    assert list(report["top-skill"]["scenario-0"]) == ["scenario_data", "aggregate"]


def test_state_none_is_an_attribute_error(ev, patched, episodes):
    episodes.script = lambda i, kw: [rec(None)]
    with pytest.raises(AttributeError, match="items"):
        ev.benchmark(patched.agent, patched.network_mgr, config(1))


def test_end_to_end_with_the_episode_function(ev, patched):
    """benchmark driving the real episode function against the fakes."""
    w = patched
    w.client.step_result = lambda k, action: (Tag(f"obs-{k}"), 0.0, k % 2 == 0, False, {})
    w.skill.scenarios = ["only"]
    report = ev.benchmark(w.agent, w.network_mgr, config(2), w.target_config)
    scenario = report["top-skill"]["scenario-0"]
    assert list(scenario) == ["scenario_data", "episode-0", "episode-1", "aggregate"]
    assert len(scenario["episode-0"]) == 2 and scenario["episode-0"][0]["action"] == "action-1"
    # speed 1, 2 in episode 0 and 3, 4 in episode 1 (the processor counts on)
    assert scenario["aggregate"]["mean"] == {"speed": 2.5, "height": 25.0}
    assert [c[1][0] for c in w.calls.of("client.set_scenario")][0].desc == "only"
    # no env_init passed: the shared default went with every request
    shared = ev.inference_episode_benchmark.__defaults__[3]
    assert all(c[2]["env_init"] is shared for c in w.calls.of("sim_mgr.remote"))
