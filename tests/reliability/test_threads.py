"""Environments used from several threads: each call runs on the calling thread's own loop
(the reference ``async_to_sync``), with awaitables that really suspend."""

import asyncio
import sys
import threading

import pytest

import fakes
from reliability_support import EnvWorld, env_patch
from velmora_core.utils import async_util as reference_async_util

STEPS = 200


@pytest.fixture
def threaded(mod, monkeypatch):
    w = EnvWorld("future")
    env_patch(mod, w, monkeypatch)
    monkeypatch.setattr(mod, "async_util", reference_async_util)
    # every result carries what it was made from, so each step's result can be traced to its action
    w.effect("sp.process_action", lambda s, o, action, **k: fakes.Tag("processed", action))
    w.effect("client.step", lambda a: (fakes.Tag("raw", a), 0.5, False, False, {"sent": a}))
    w.effect("sp.step", lambda s, r, t, tr, info, prev: (s, fakes.Tag("u", s), 1.0, False, False, None))
    yield w
    w.loop.close()


def action_of(obs):
    # reshaped(raw(coerced(processed(action))))
    return obs.payload.payload.payload.payload


def drive(env, actions, out):
    try:
        env.reset()
        for a in actions:
            obs, reward, terminated, truncated, info = env.step(a)
            out.append((a, obs, info))
    except BaseException as exc:  # reported by the main thread
        out.append(exc)


def check(results):
    for a, obs, info in results:
        assert action_of(obs) is a
        assert info["sent"].payload.payload is a


def test_environments_stepped_from_several_threads_at_once(mod, threaded):
    w = threaded
    envs = [mod.EnvVelmora(w.run_id, w.network_mgr, w.sim_id, w.config) for _ in range(6)]
    w.recording = False
    barrier = threading.Barrier(len(envs))
    outs = [[] for _ in envs]

    def worker(env, i):
        barrier.wait()
        drive(env, [fakes.Tag(f"a{i}-{k}") for k in range(STEPS)], outs[i])

    threads = [threading.Thread(target=worker, args=(e, i)) for i, e in enumerate(envs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    for i, (env, out) in enumerate(zip(envs, outs)):
        assert len(out) == STEPS and not any(isinstance(r, BaseException) for r in out), out[-1:]
        check(out)
        assert all(a.label.startswith(f"a{i}-") for a, _, _ in out)
        assert env.episode_number == 1 and env.prev_action.payload is out[-1][0]


def test_one_environment_used_from_two_threads_in_turn(mod, threaded):
    w = threaded
    env = mod.EnvVelmora(w.run_id, w.network_mgr, w.sim_id, w.config)
    outs = []
    for turn in range(2):
        out = []
        t = threading.Thread(target=drive, args=(env, [fakes.Tag(f"t{turn}-{k}") for k in range(50)], out))
        t.start()
        t.join(60)
        assert len(out) == 50 and not isinstance(out[-1], BaseException), out[-1:]
        check(out)
        outs.append(out)
    assert env.episode_number == 2
    # each step's action processing saw the previous step of the same thread's episode
    last = outs[1][-1]
    assert env.prev_velmora_obs.payload is last[1]


@pytest.mark.parametrize("on", ["calling-thread", "running-loop"])
def test_render_reentered_from_the_client_stops_with_recursion_error(mod, threaded, on):
    # a client whose get_render renders the environment again: no thread per level, no crash
    w = threaded
    env = mod.EnvVelmora(w.run_id, w.network_mgr, w.sim_id, w.config)
    w.recording = False
    seen = {"levels": 0, "threads": 0}

    def get_render():
        seen["levels"] += 1
        seen["threads"] = max(seen["threads"], threading.active_count())
        return env.render()

    w.effect("client.get_render", get_render)
    threads = threading.active_count()
    with pytest.raises(RecursionError):
        if on == "calling-thread":
            env.render()
        else:
            async def caller():
                return env.render()

            loop = asyncio.new_event_loop()
            try:
                loop.run_until_complete(caller())
            finally:
                loop.close()
    assert 10 < seen["levels"] < sys.getrecursionlimit()
    assert seen["threads"] <= threads + 1
    w.returns("client.get_render", "frame")
    assert env.render() == "frame"
