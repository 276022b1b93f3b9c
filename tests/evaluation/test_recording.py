"""Recording one inference episode: `record` and `inference_episode_record`."""

import traceback
import types

import numpy as np
import pytest

from eval_fakes import Tag

LONG_TEXT = (
    "The simulator does not support rendering, ensure the `get_render` method is implemented and returns "
    "either a numpy array or a string."
)


def rec_config(max_frames=10, avi_file_name="episode.avi"):
    return types.SimpleNamespace(max_frames=max_frames, avi_file_name=avi_file_name)


def run_episode(ev, w, record_config=None, scenario=None, target_config="world", skill_context="world"):
    ctx = w.context() if skill_context == "world" else skill_context
    target = w.target_config if target_config == "world" else target_config
    return w.run(ev.inference_episode_record(ctx, record_config, scenario, target))


def episode_calls(w):
    return [n for n in w.calls.names() if not n.startswith("logger.")]


def test_record_builds_the_context_and_runs_the_episode(ev, patched, monkeypatch):
    w = patched
    seen = {}

    async def episode(*args, **kwargs):
        seen["args"], seen["kwargs"] = args, kwargs
        return ["frames"]

    monkeypatch.setattr(ev, "inference_episode_record", episode)
    cfg, scenario = rec_config(), Tag("scenario")
    assert ev.record(w.agent, w.network_mgr, cfg, scenario, w.target_config) == ["frames"]
    names = w.calls.names()
    assert names == ["agent.get_top_skill", "SkillProcessorContext", "async_to_sync"]
    ctx_kwargs = w.calls.of("SkillProcessorContext")[0][2]
    assert list(ctx_kwargs.items()) == [
        ("agent", w.agent), ("skill", w.skill), ("network_mgr", w.network_mgr),
        ("is_validating", False), ("is_training", False), ("for_skill_group", False),
    ]
    assert w.calls.of("async_to_sync")[0][1] == (episode,)
    (ctx, *rest) = seen["args"]
    assert ctx.kwargs == ctx_kwargs and rest == [cfg, scenario, w.target_config] and seen["kwargs"] == {}


def test_record_defaults(ev, patched, monkeypatch):
    seen = {}

    async def episode(*args):
        seen["args"] = args
        return None

    monkeypatch.setattr(ev, "inference_episode_record", episode)
    assert ev.record(agent=patched.agent, network_mgr=patched.network_mgr) is None
    assert seen["args"][1:] == (None, None, None)


def test_episode_order_and_frames(ev, patched, any_world):
    w = any_world
    w.client.terminate_at = 3
    scenario = Tag("scenario")
    frames = run_episode(ev, w, rec_config(10), scenario)
    assert len(frames) == 3
    assert all(f.shape == (480, 640, 3) and f.dtype == np.uint8 for f in frames)
    assert episode_calls(w) == [
        "sim_mgr.remote", "client.set_scenario", "make_skill_processor", "client.reset",
        "client.get_render", "client.get_render",
    ] + ["sp._execute", "client.step", "client.get_render"] * 3
    remote = w.calls.of("sim_mgr.remote")[0]
    assert remote[1] == ("create_with_client", w.protocol) and remote[2] == {}
    assert w.calls.of("client.set_scenario")[0][1] == (scenario,)
    msp = w.calls.of("make_skill_processor")[0]
    assert msp[1] == () and list(msp[2]) == ["context"] and msp[2]["context"].kwargs == w.context().kwargs
    executes = w.calls.of("sp._execute")
    assert [e[1][0].label for e in executes] == ["obs-0", "obs-1", "obs-2"]
    assert all(e[2] == {"explore": True} for e in executes)
    assert [s[1][0].label for s in w.calls.of("client.step")] == ["action-1", "action-2", "action-3"]
    assert w.calls.logs("info") == ["- Frame Height: 480", "- Frame Width: 640"]
    assert w.calls.logs("error") == []


@pytest.mark.parametrize("truncated", [False, True])
def test_never_terminating_episode_stops_at_max_frames(ev, patched, truncated):
    patched.client.truncated = truncated
    frames = run_episode(ev, patched, rec_config(10))
    assert len(frames) == 10
    assert patched.client.steps == 10
    assert patched.client.renders == 12  # probe, first frame, one per step


def test_zero_max_frames(ev, patched):
    assert run_episode(ev, patched, rec_config(0)) == []
    assert patched.client.renders == 2
    assert "sp._execute" not in patched.calls.names()
    assert patched.calls.logs("info") == ["- Frame Height: 480", "- Frame Width: 640"]


def test_max_frames_is_read_at_every_test(ev, patched):
    class Growing:
        reads = 0

        @property
        def max_frames(self):
            Growing.reads += 1
            return 2

    assert len(run_episode(ev, patched, Growing())) == 2
    assert Growing.reads == 3


def test_no_scenario_no_set_scenario(ev, patched):
    patched.client.terminate_at = 1
    run_episode(ev, patched, rec_config(), scenario=None)
    assert "client.set_scenario" not in patched.calls.names()


def test_default_record_config(ev, patched):
    frames = run_episode(ev, patched, None)
    assert patched.calls.names()[0] == "RecordConfig"
    assert patched.calls.of("RecordConfig")[0][1:] == ((), {})
    assert len(frames) == 4  # the fake RecordConfig's max_frames


def test_probe_failure(ev, patched):
    w = patched
    cause = RuntimeError("no renderer")

    def render(n):
        raise cause

    w.client.render = render
    with pytest.raises(AttributeError) as info:
        run_episode(ev, w, rec_config())
    assert type(info.value) is AttributeError
    assert str(info.value) == "The simulator does not support rendering"
    assert info.value.__context__ is cause
    frames = [f.name for f in traceback.extract_tb(cause.__traceback__)]
    assert frames[0] == "inference_episode_record" and frames.count("inference_episode_record") == 1
    assert frames[-1] == "render"
    assert w.calls.logs() == [("error", LONG_TEXT)]
    assert w.handled_at_log == [(RuntimeError, id(cause))]  # logged while handling the failure, as in an except block
    assert episode_calls(w) == ["sim_mgr.remote", "make_skill_processor", "client.reset", "client.get_render"]


def test_probe_lets_interrupts_through(ev, patched):
    patched.client.render = lambda n: KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        run_episode(ev, patched, rec_config())
    assert patched.calls.logs() == []


def test_probe_result_is_not_used(ev, patched):
    renders = {0: None, 1: "first"}
    patched.client.render = lambda n: renders.get(n, "later")
    patched.client.terminate_at = 1
    frames = run_episode(ev, patched, rec_config())
    assert len(frames) == 1 and frames[0].shape == (480, 640, 3)


def test_first_frame_not_an_array_gives_none(ev, patched):
    patched.client.render = lambda n: "text" if n == 0 else None
    assert run_episode(ev, patched, rec_config()) is None
    assert patched.calls.logs() == [("error", "Frame is not a numpy array, got <class 'NoneType'>")]
    assert "sp._execute" not in patched.calls.names()


def test_first_frame_type_text(ev, patched):
    patched.client.render = lambda n: Tag("odd")
    assert run_episode(ev, patched, rec_config()) is None
    assert patched.calls.logs("error") == ["Frame is not a numpy array, got <class 'eval_fakes.Tag'>"]


def test_frames_are_composed_through_the_module_attribute(ev, patched, monkeypatch):
    seen = []

    def compose(self, obs):
        seen.append((self, obs))
        return np.zeros((2, 3, 4, 5))

    monkeypatch.setattr(ev, "create_frame_from_obs", compose)
    patched.client.render = lambda n: f"render-{n}"
    text = "Frame shape is not valid, expected 3 dimensions, got 4"
    with pytest.raises(ValueError) as info:
        run_episode(ev, patched, rec_config())
    assert str(info.value) == text
    assert patched.calls.logs() == [("error", text)]
    assert seen == [(None, "render-1")]


def test_one_dimensional_first_frame_is_an_index_error(ev, patched, monkeypatch):
    monkeypatch.setattr(ev, "create_frame_from_obs", lambda self, obs: np.zeros(3))
    with pytest.raises(IndexError):
        run_episode(ev, patched, rec_config())


def test_array_renders(ev, patched):
    rng = np.random.default_rng(3)
    images = [rng.integers(0, 255, (6, 8, 3), dtype=np.uint8) for _ in range(4)]
    patched.client.render = lambda n: images[n]
    patched.client.terminate_at = 2
    frames = run_episode(ev, patched, rec_config())
    assert len(frames) == 2
    for frame, image in zip(frames, images[2:]):
        assert frame.shape == (6, 8, 3) and np.array_equal(frame, image[:, :, ::-1])
    assert patched.calls.logs("info") == ["- Frame Height: 6", "- Frame Width: 8"]


def test_later_renders_are_not_validated(ev, patched):
    odd = Tag("odd")
    patched.client.render = lambda n: "text" if n < 2 else odd
    patched.client.terminate_at = 2
    frames = run_episode(ev, patched, rec_config())
    assert frames[0] is odd and frames[1] is odd


def test_later_render_failure_propagates(ev, patched):
    boom = RuntimeError("render broke")

    def render(n):
        if n == 2:
            raise boom
        return "text"

    patched.client.render = render
    with pytest.raises(RuntimeError) as info:
        run_episode(ev, patched, rec_config())
    assert info.value is boom
    assert patched.calls.logs("error") == []


@pytest.mark.parametrize(
    "where, value",
    [
        ("remote", lambda w: (w.sim_id, w.client, "extra")),
        ("remote", lambda w: (w.client,)),
        ("reset", lambda w: (w.first_obs,)),
        ("step", lambda w: (1, 2, 3, 4)),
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
        run_episode(ev, w, rec_config())


def test_sim_id_may_be_anything(ev, patched):
    patched.network_mgr.result = lambda: (None, patched.client)
    patched.client.terminate_at = 1
    assert len(run_episode(ev, patched, rec_config())) == 1


def test_missing_target_or_context(ev, patched):
    with pytest.raises(AttributeError, match="protocol"):
        run_episode(ev, patched, rec_config(), target_config=None)
    assert "sim_mgr.remote" not in patched.calls.names()
    with pytest.raises(AttributeError, match="network_mgr"):
        run_episode(ev, patched, rec_config(), skill_context=None)


def test_max_frames_none_fails_at_the_first_test(ev, patched):
    with pytest.raises(TypeError):
        run_episode(ev, patched, rec_config(None))
    assert "sp._execute" not in patched.calls.names()


def test_nothing_runs_before_the_await(ev, patched):
    coro = ev.inference_episode_record(patched.context(), rec_config(), None, patched.target_config)
    assert patched.calls == []
    coro.close()


def test_record_end_to_end(ev, patched):
    patched.client.terminate_at = 5
    frames = ev.record(patched.agent, patched.network_mgr, rec_config(), None, patched.target_config)
    assert len(frames) == 5
