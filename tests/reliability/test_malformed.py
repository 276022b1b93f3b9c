"""Malformed collaborator results at every unpacking and iteration site of both modules give
the interpreter's own errors and texts, found by doing the same unpacking in Python."""

import itertools

import pytest

import eval_fakes
import fakes

# (scenario, operation whose result is replaced, names it is unpacked into)
UNPACK_SITES = [
    ("reset", "client.reset", 2),
    ("reset", "sp.process_sim_sensors", 2),
    ("warmup", "sp.step", 6),
    ("warmup", "client.step", 5),
    ("step", "client.step", 5),
    ("step", "sp.step", 6),
    ("step/selector", "sp.process_action", 2),
    ("record", "sim_mgr.remote", 2),
    ("record", "client.reset", 2),
    ("record", "client.step", 5),
    ("inference_episode_benchmark/population", "sim_mgr.remote", 2),
    ("inference_episode_benchmark/population", "client.reset", 2),
    ("inference_episode_benchmark/population", "client.step", 5),
]


def _raising_gen():
    yield 1
    raise LookupError("iterator broke")


def _broken_gen():
    raise LookupError("iterator broke")
    yield  # noqa: unreachable - makes this a generator


BAD = {
    "short-tuple": lambda: (1,),
    "long-list": lambda: [1, 2, 3, 4, 5, 6, 7],
    "endless-iterator": lambda: itertools.count(),
    "str": lambda: "abcd",
    "dict": lambda: {"a": 1, "b": 2, "c": 3},
    "int": lambda: 5,
    "none": lambda: None,
    "raising-iterator": _raising_gen,
    "broken-iterator": _broken_gen,
}


def python_outcome(make, n, pattern):
    """What plain Python gives for the same unpacking: (type, text)."""
    names = ", ".join(f"_{i}" for i in range(n))
    try:
        exec(pattern.format(names=names), {"value": make()})
    except Exception as exc:
        return type(exc), str(exc)
    return None, None


@pytest.mark.parametrize("bad", list(BAD))
@pytest.mark.parametrize("scenario,op,n", UNPACK_SITES)
def test_wrong_results_at_unpack_sites(harness, scenario, op, n, bad):
    etype, text = python_outcome(BAD[bad], n, "{names}, = value")
    if etype is None:
        pytest.skip("unpacks in Python too")
    w = harness.world(scenario)
    w.replace[(op, 1)] = BAD[bad]()
    with pytest.raises(Exception) as info:
        harness.run(w)
    assert (type(info.value), str(info.value)) == (etype, text)


def test_wrong_warmup_result_is_a_failed_attempt(harness):
    """The warm-up result is unpacked inside the attempt: a bad one is retried like any failure."""
    etype, text = python_outcome(lambda: (1, 2, 3), 2, "{names}, = value")
    w = harness.world("reset")

    async def warmup(sensors, info):
        return (1, 2, 3)

    def install(name):
        if name == "client.reset" and w.subject is not None:
            w.subject.warmup = warmup  # reached through the instance, as a patch would be

    w.on_call = install
    with pytest.raises(Exception) as info:
        harness.run(w)
    assert type(info.value) is Exception and info.value.args == ("Failed to warmup the skill after 10 retries",)
    assert etype is ValueError
    assert w.calls.messages("warning") == [f"Failed to warmup the skill: {text}, retrying... {i} / 10"
                                           for i in range(10)]


def _state_with_items(value):
    return type("State", (), {"items": lambda self: value})()


# site -> (scenario, installs the malformed value, the Python statement that consumes it the same way)
ITERATION_SITES = {
    "older-siblings": ("warmup", lambda h, w, v: w.replace.__setitem__(("agent.get_older_sibling_skills", 1), v),
                       "for _ in value: pass"),
    "scenarios": ("benchmark", lambda h, w, v: setattr(w.skill, "get_scenarios", lambda: v), "for _ in value: pass"),
    "population-members": ("inference_episode_benchmark/population",
                           lambda h, w, v: h.mp.setattr(eval_fakes.FakeSkillCoordinatedPopulation, "get_skills",
                                                        lambda self: v), "for _ in value: pass"),
    "state-items": ("benchmark", lambda h, w, v: setattr(w.processor, "teacher", lambda n, obs, kw: {
        "action": fakes.Tag("a"), "state": _state_with_items(v), "reward": 0, "success": 0, "terminated": True}),
        "for {names}, in value: pass"),
}


@pytest.mark.parametrize("bad", ["int", "none", "broken-iterator", "short-tuple", "str"])
@pytest.mark.parametrize("site", list(ITERATION_SITES))
def test_wrong_results_at_iteration_sites(harness, site, bad):
    scenario, install, pattern = ITERATION_SITES[site]
    # state items are pairs: the bad value is one of the pairs
    make = (lambda: [BAD[bad]()]) if site == "state-items" else BAD[bad]
    etype, text = python_outcome(make, 2, pattern)
    if etype is None:
        pytest.skip("accepted in Python too")
    w = harness.world(scenario)
    install(harness, w, make())
    with pytest.raises(Exception) as info:
        harness.run(w)
    assert (type(info.value), str(info.value)) == (etype, text)
