"""Many episodes in a row: no reference to the objects passed in is kept, memory stays flat."""

import gc
import os
import sys
import tracemalloc

import numpy as np

import fakes

EPISODE = 40
STEPS = 10_000


# sanitizer builds keep freed memory in quarantine, so resident size says nothing there
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_ten_thousand_steps(make_env, world, capsys):
    w = world
    env = make_env()
    env.sim_mgr_actor = w.sim_mgr
    w.recording = False

    action = fakes.Tag("agent-action")
    sensors = fakes.Tag("sim-sensors")
    reshaped = fakes.Tag("reshaped")
    info = {"action_mask": fakes.Tag("mask")}
    filtered, unfiltered = fakes.Tag("filtered"), fakes.Tag("unfiltered")
    processed, coerced = fakes.Tag("processed"), fakes.Tag("coerced")
    frame = np.zeros((2, 3), dtype=np.uint8)
    watched = [action, sensors, reshaped, info, filtered, unfiltered, processed, coerced, frame, env]

    state = {"step": 0, "episode": 0, "sibling_calls": 0}
    w.nodes["A"] = fakes.FakeSkill(w, "sibling:A", "A")
    w.returns("client.reset", (sensors, info))
    w.returns("client.step", (sensors, 0.5, False, False, info))
    w.returns("sim_sensor_space.reshape", reshaped)
    w.returns("sim_action_space.coerce_sample", coerced)
    w.returns("sp.process_action", processed)
    w.returns("sp.process_sim_sensors", (filtered, unfiltered))
    w.returns("client.get_render", frame)

    def sp_step(sensors_, reward, *rest):
        if reward == 0.0:  # a warm-up evaluation: the skill is ready at once
            return (filtered, unfiltered, 0.0, True, False, None)
        state["step"] += 1
        return (filtered, unfiltered, 1.0, state["step"] % 7 == 0, state["step"] % EPISODE == 0, None)

    def needs_warmup(skill):
        return state["episode"] % 10 == 0

    def siblings(skill):
        state["sibling_calls"] += 1
        if state["sibling_calls"] % 2:
            raise RuntimeError("first attempt fails")
        return ["A"]

    w.effect("sp.step", sp_step)
    w.effect("agent.skill_needs_warmup", needs_warmup)
    w.effect("agent.get_older_sibling_skills", siblings)
    w.returns("tmp[A]._execute", processed)

    def run(episodes):
        for _ in range(episodes):
            state["episode"] += 1
            state["step"] = 0
            obs, got_info = env.reset()
            assert obs is filtered and got_info is info
            while True:
                result = env.step(action)
                if result[2]:
                    break
            del result, obs, got_info
            capsys.readouterr()

    run(10)  # settle caches, loop machinery and the first episodes
    gc.collect()
    base_refs = [sys.getrefcount(o) for o in watched]
    base_objects = len(gc.get_objects())
    base_rss = rss_bytes()
    tracemalloc.start()
    base_traced = tracemalloc.get_traced_memory()[0]

    run(STEPS // EPISODE)

    gc.collect()
    traced = tracemalloc.get_traced_memory()[0] - base_traced
    tracemalloc.stop()
    refs = [sys.getrefcount(o) for o in watched]
    assert refs == base_refs
    assert len(gc.get_objects()) - base_objects < 200
    assert traced < 256 * 1024, traced
    if not SANITIZED:
        assert rss_bytes() - base_rss < 16 * 1024 * 1024
    assert env.episode_number == 10 + STEPS // EPISODE
    env.close()


def test_failure_paths_keep_no_references(reset_env, world, capsys):
    w, env = world, reset_env
    w.recording = False
    action = fakes.Tag("agent-action")
    step_error = RuntimeError("simulator step failed")
    warm_error = ValueError("warm-up failed")
    w.raises("client.step", step_error)
    w.returns("agent.skill_needs_warmup", True)
    w.raises("agent.get_older_sibling_skills", warm_error)

    def run(n):
        for i in range(n):
            try:
                env.step(action)
            except RuntimeError as exc:
                assert exc is step_error
            if i % 20 == 0:
                try:
                    env.reset()
                except Exception as exc:
                    assert exc.args == ("Failed to warmup the skill after 10 retries",)
                capsys.readouterr()

    watched = [action, step_error, warm_error, env]
    run(100)
    gc.collect()
    base_refs = [sys.getrefcount(o) for o in watched]
    base_objects = len(gc.get_objects())
    run(3000)
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    assert refs == base_refs
    assert len(gc.get_objects()) - base_objects < 200
