"""Rendering, the end-of-episode frame, and shutdown."""

import asyncio
import sys

import numpy as np
import pytest

import fakes
from helpers import is_bound, wrapped_callables

CLOSING = "Closing the Client Interface"
DETACHING = "Detaching the Simulator and make it available again in the pool"


def test_render_returns_the_frame(env, world):
    frame = fakes.Tag("frame")
    world.returns("client.get_render", frame)
    assert env.render() is frame
    assert world.calls.names() == ["async_util.async_to_sync", "async_to_sync.run", "client.get_render"]
    assert is_bound(wrapped_callables(world)[0], env, "_render_async")
    assert world.run(env._render_async()) is frame


def test_set_render_mode_stores_the_mode_before_the_client_call(env, world):
    seen = []
    world.effect("client.set_render_mode", lambda mode: seen.append(env.render_mode) or fakes.Tag("ack"))
    assert env.set_render_mode("rgb") is None
    assert seen == ["rgb"] and env.render_mode == "rgb"
    assert world.calls.of("client.set_render_mode")[0][1:] == (("rgb",), {})
    assert is_bound(wrapped_callables(world)[0], env, "_set_render_mode_async")
    assert world.calls.of("async_to_sync.run")[0][1] == ("rgb",)
    ack = world.run(env._set_render_mode_async(render_mode="x"))
    assert ack.label == "ack"


def test_set_render_mode_error_keeps_the_new_mode(env, world):
    boom = RuntimeError("no display")
    world.raises("client.set_render_mode", boom)
    with pytest.raises(RuntimeError) as info:
        env.set_render_mode("human")
    assert info.value is boom and env.render_mode == "human"


@pytest.mark.parametrize(
    "frame,data",
    [
        (np.array([[1, 2], [3, 4]]), "[[1,2],\n [3,4]]"),
        (np.array([1.5, 2.0]), "[1.5,2. ]"),
        ("text frame", "text frame"),
        (b"\x00", b"\x00"),
        ([1, 2], [1, 2]),
        (0, 0),
    ],
    ids=["int-array", "float-array", "str", "bytes", "list", "zero"],
)
def test_end_frame_data(env, world, frame, data):
    world.returns("client.get_render", frame)
    env.episode_number = 12
    assert world.run(env.get_and_send_frame_to_historian()) is None
    (sink,) = world.calls.of("telemetry_historian.sink")
    assert sink[1] == ()
    assert sink[2] == {"category": "f12", "category_sub": "end_frame", "data": data}
    if not isinstance(frame, np.ndarray):
        assert sink[2]["data"] is frame


def test_end_frame_follows_numpy_print_options(env, world):
    frame = np.arange(2000)
    world.returns("client.get_render", frame)
    with np.printoptions(threshold=10, linewidth=40):
        world.run(env.get_and_send_frame_to_historian())
        expected = np.array2string(frame, separator=",")
    (sink,) = world.calls.of("telemetry_historian.sink")
    assert sink[2]["data"] == expected and "..." in expected


def test_end_frame_uses_the_module_numpy(env, world, mod, monkeypatch):
    calls = []

    class FakeNp:
        ndarray = fakes.Tag  # anything of this type counts as an array

        @staticmethod
        def array2string(a, **kw):
            calls.append((a, kw))
            return "ARR"

    monkeypatch.setattr(mod, "np", FakeNp)
    frame = fakes.Tag("img")
    world.returns("client.get_render", frame)
    world.run(env.get_and_send_frame_to_historian())
    assert calls == [(frame, {"separator": ","})]
    assert world.calls.of("telemetry_historian.sink")[0][2]["data"] == "ARR"


@pytest.mark.parametrize("error", [RuntimeError("cannot render"), ValueError(), OSError(5, "io"),
                                   asyncio.TimeoutError()])
def test_failed_frame_fetch_is_silent(env, world, error):
    world.raises("client.get_render", error)
    assert world.run(env.get_and_send_frame_to_historian()) is None
    assert world.calls.names() == ["client.get_render"]


def test_frame_none_sends_nothing(env, world):
    world.returns("client.get_render", None)
    world.run(env.get_and_send_frame_to_historian())
    assert world.calls.names() == ["client.get_render"]


@pytest.mark.parametrize("error", [KeyboardInterrupt(), asyncio.CancelledError(), SystemExit(1)],
                         ids=lambda e: type(e).__name__)
def test_frame_fetch_interrupts_propagate(env, world, error):
    world.raises("client.get_render", error)
    with pytest.raises(BaseException) as info:
        world.run(env.get_and_send_frame_to_historian())
    assert info.value is error


def test_missing_client_is_a_silent_fetch_failure(env, world):
    del env.client
    assert world.run(env.get_and_send_frame_to_historian()) is None
    assert world.calls == []


@pytest.mark.parametrize("failing", ["telemetry_historian.sink"])
def test_end_frame_sink_error_propagates(env, world, failing):
    world.returns("client.get_render", "f")
    boom = RuntimeError("sink")
    world.raises(failing, boom)
    with pytest.raises(RuntimeError) as info:
        world.run(env.get_and_send_frame_to_historian())
    assert info.value is boom


def test_array2string_error_propagates(env, world, mod, monkeypatch):
    boom = MemoryError("too big")

    class FakeNp:
        ndarray = fakes.Tag

        @staticmethod
        def array2string(a, **kw):
            raise boom

    monkeypatch.setattr(mod, "np", FakeNp)
    world.returns("client.get_render", fakes.Tag("img"))
    with pytest.raises(MemoryError) as info:
        world.run(env.get_and_send_frame_to_historian())
    assert info.value is boom


def test_silent_fetch_failure_inside_a_step(reset_env, world):
    world.returns("sp.step", (1, fakes.Tag("u"), 0.0, False, True, None))
    world.raises("client.get_render", RuntimeError("cannot render"))
    assert reset_env.step(1)[2] is True
    cats = [c[2]["category"] for c in world.calls.of("telemetry_historian.sink")]
    assert cats == ["base-skill-env", "Training"]
    assert world.calls.messages() == []


def test_first_episode_frame_category(reset_env, world):
    world.returns("sp.step", (1, 2, 0.0, True, False, None))
    world.returns("client.get_render", "frame")
    reset_env.step(1)
    cats = [c[2]["category"] for c in world.calls.of("telemetry_historian.sink")]
    assert cats == ["base-skill-env", "f1", "Training"]


# ---- close --------------------------------------------------------------------


def test_close_order(env, world):
    env.sim_mgr_actor = world.sim_mgr
    world.returns("client.close", fakes.Tag("closed"))
    assert env.close() is None
    assert world.calls[1:] == [
        ("async_to_sync.run", (), {}),
        ("logger.debug", (CLOSING,), {}),
        ("client.close", (), {}),
        ("logger.debug", (DETACHING,), {}),
        ("sim_mgr.sim_set_status.remote", (world.sim_id, fakes.FakeSimStatus.SIM_CLIENT_DISCONNECTED), {}),
    ]
    assert is_bound(wrapped_callables(world)[0], env, "_close_async")
    assert env.client is world.client


def test_close_without_client(env, world):
    env.sim_mgr_actor = world.sim_mgr
    env.client = None
    env.close()
    assert world.calls.names()[2:] == ["logger.debug", "logger.debug", "sim_mgr.sim_set_status.remote"]


def test_close_without_sim_mgr_actor_fails_after_closing(env, world):
    with pytest.raises(AttributeError, match="sim_mgr_actor"):
        env.close()
    assert world.calls.names()[2:] == ["logger.debug", "client.close", "logger.debug"]


@pytest.mark.parametrize("error", [ConnectionResetError("gone"), RuntimeError("The actor died unexpectedly")],
                         ids=lambda e: type(e).__name__)
def test_close_client_error_still_hands_the_simulator_back(env, world, error):
    # a simulator whose actor died must not stay reserved: the manager is told, then the client's error is raised
    env.sim_mgr_actor = world.sim_mgr
    handled = []
    world.effect("sim_mgr.sim_set_status.remote", lambda *a: handled.append(sys.exc_info()[1]))
    world.raises("client.close", error)
    with pytest.raises(type(error)) as info:
        env.close()
    assert info.value is error and error.__context__ is None
    assert handled == [error]  # told while the client's error is being handled
    assert world.calls.names()[2:] == ["logger.debug", "client.close", "logger.debug", "sim_mgr.sim_set_status.remote"]
    assert world.calls.of("sim_mgr.sim_set_status.remote")[0][1] == (
        world.sim_id, fakes.FakeSimStatus.SIM_CLIENT_DISCONNECTED)


@pytest.mark.parametrize("manager_error", [RuntimeError("manager gone"), None], ids=["failing", "missing"])
def test_close_client_error_wins_over_a_manager_error(env, world, manager_error):
    boom = ConnectionResetError("gone")
    world.raises("client.close", boom)
    if manager_error is not None:  # else no handle: reading it is the manager's failure
        env.sim_mgr_actor = world.sim_mgr
        world.raises("sim_mgr.sim_set_status.remote", manager_error)
    with pytest.raises(ConnectionResetError) as info:
        env.close()
    assert info.value is boom
    later = boom.__context__
    assert later is manager_error if manager_error is not None else isinstance(later, AttributeError)
    assert later.__context__ is None  # no cycle back to the client's error
    assert boom.__traceback__ is not None


@pytest.mark.parametrize("error", [KeyboardInterrupt(), asyncio.CancelledError(), SystemExit(1)],
                         ids=lambda e: type(e).__name__)
def test_close_interrupted_by_the_client_propagates_at_once(env, world, error):
    env.sim_mgr_actor = world.sim_mgr
    world.raises("client.close", error)
    with pytest.raises(BaseException) as info:
        env.close()
    assert info.value is error
    assert world.calls.names()[2:] == ["logger.debug", "client.close"]


@pytest.mark.parametrize("error", [KeyboardInterrupt(), asyncio.CancelledError()], ids=lambda e: type(e).__name__)
def test_close_interrupt_while_handing_back_beats_the_client_error(env, world, error):
    env.sim_mgr_actor = world.sim_mgr
    boom = ConnectionResetError("gone")
    world.raises("client.close", boom)
    world.raises("sim_mgr.sim_set_status.remote", error)
    with pytest.raises(BaseException) as info:
        env.close()
    assert info.value is error and error.__context__ is boom


def test_close_manager_error_propagates(env, world):
    env.sim_mgr_actor = world.sim_mgr
    boom = RuntimeError("actor died")
    world.raises("sim_mgr.sim_set_status.remote", boom)
    with pytest.raises(RuntimeError) as info:
        env.close()
    assert info.value is boom
    assert "client.close" in world.calls.names()


def test_close_uses_the_module_status(env, world, mod, monkeypatch):
    status = type("Status", (), {"SIM_CLIENT_DISCONNECTED": fakes.Tag("custom-status")})
    monkeypatch.setattr(mod, "SimStatus", status)
    env.sim_mgr_actor = world.sim_mgr
    env.close()
    assert world.calls.of("sim_mgr.sim_set_status.remote")[0][1][1] is status.SIM_CLIENT_DISCONNECTED
