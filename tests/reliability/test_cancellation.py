"""Cancellation and interrupts.

Every asynchronous operation is driven as an asyncio task whose every await
suspends on a future that the test settles; the task is cancelled at its k-th
suspension, for every k. Cancellation must end the operation with
``CancelledError`` and nothing after it: no retry, no log, no later call. Then
interrupts raised by a collaborator at each catch site must pass it untouched.
"""

import asyncio
import sys

import pytest

from reliability_support import Fault

SPIN = 200


def spin(w, until):
    """Lets the loop run until ``until()`` holds (bounded)."""
    for _ in range(SPIN):
        if until():
            return
        w.loop.run_until_complete(asyncio.sleep(0))
    raise AssertionError("the operation neither finished nor waited")


ENV_OPS = {
    "init": lambda env, w: env.init(),
    "_create_client": lambda env, w: env._create_client(w.run_id, w.sim_id, w.address),
    "_reset": lambda env, w: env._reset(),
    "warmup": lambda env, w: env.warmup(w.raw_sensors, {"i": 0}),
    "_step": lambda env, w: env._step(1),
    "get_and_send_frame_to_historian": lambda env, w: env.get_and_send_frame_to_historian(),
    "_close_async": lambda env, w: env._close_async(),
    "_set_scenario_async": lambda env, w: env._set_scenario_async(w.scenario),
    "_set_task_async": lambda env, w: env._set_task_async(w.scenario),
    "_set_render_mode_async": lambda env, w: env._set_render_mode_async("rgb"),
    "_render_async": lambda env, w: env._render_async(),
    "_get_scenario_async": lambda env, w: env._get_scenario_async(),
}
EVAL_OPS = {
    "inference_episode_record": lambda ev, w: ev.inference_episode_record(w.context(), None, "scn", w.target_config),
    "inference_episode_benchmark": lambda ev, w: ev.inference_episode_benchmark(
        w.context(), None, "scn", w.target_config, {}),
}


def prepared(harness, name):
    """A world in gate mode and a function making the operation's coroutine."""
    from reliability_support import _stepping, _warm, env_patch, eval_patch

    mp = harness.mp
    if name in ENV_OPS:
        w = harness.world("step")
        env_patch(harness.mod, w, mp)
        env = _stepping(harness.mod, w)
        _warm(w)
        w.returns("sp.step", (w.filtered, w.unfiltered, 1.5, True, False, None))
        w.returns("client.get_render", "frame")
        return w, lambda: ENV_OPS[name](env, w)
    w = harness.world("record")
    eval_patch(harness.ev, w, mp, harness.tmp)
    w.client.terminate_at = 2
    return w, lambda: EVAL_OPS[name](harness.ev, w)


def drive(w, make, cancel_at):
    """Runs the coroutine as a task; cancels it at suspension ``cancel_at``. Gives (task, suspensions)."""
    w.mode = "gate"
    w.gates.clear()
    w.calls.clear()

    async def outer():
        return await make()

    task = w.loop.create_task(outer())
    n = 0
    while True:
        spin(w, lambda: task.done() or w.waiting())
        if task.done():
            return task, n
        n += 1
        if n == cancel_at:
            calls = len(w.calls)
            task.cancel()
            spin(w, task.done)
            assert len(w.calls) == calls, f"calls after the cancellation: {w.calls.names()[calls:]}"
            return task, n
        w.open_gate()


@pytest.mark.parametrize("name", list(ENV_OPS) + list(EVAL_OPS))
def test_cancelled_at_every_await(harness, name):
    w, make = prepared(harness, name)
    task, total = drive(w, make, cancel_at=0)
    assert task.exception() is None  # the clean run finishes
    if name == "_get_scenario_async":
        assert total == 0  # nothing to await
        return
    assert total >= 1
    for k in range(1, total + 1):
        w, make = prepared(harness, name)
        task, n = drive(w, make, cancel_at=k)
        assert n == k
        assert task.cancelled(), f"suspension {k}: the task ended with {task.exception()!r}"
        waited = [fut for fut, _ in w.gates if fut.cancelled()]
        assert len(waited) == 1, "the awaited future was not cancelled"
        levels = [lv for lv, _ in w.calls.messages()] if hasattr(w.calls, "messages") else [
            lv for lv, _ in w.calls.logs()]
        assert "warning" not in levels and "error" not in levels, f"suspension {k}: {w.calls}"


# ---- interrupts at the catch sites -----------------------------------------------------------------

CATCH_SITES = [
    ("reset", "agent.get_older_sibling_skills", "call"),  # a warm-up attempt
    ("reset", "sp.step", "await"),
    ("reset", "client.step", "await"),
    ("step", "client.get_render", "call"),                # the end-frame fetch
    ("step", "client.get_render", "await"),
    ("record", "client.get_render", "await"),             # the render probe
    ("benchmark", "np.mean", "call"),                     # a statistic
    ("benchmark", "np.max", "call"),
    ("postprocess", "record", "call"),                    # the recording stage
    ("postprocess", "writer.write", "call"),
    ("postprocess", "benchmark", "call"),                 # the benchmarking stage
    ("postprocess", "json.dump", "call"),
]
INTERRUPTS = [KeyboardInterrupt, SystemExit, asyncio.CancelledError]


@pytest.mark.parametrize("exc_type", INTERRUPTS)
@pytest.mark.parametrize("scenario,op,at", CATCH_SITES)
def test_interrupts_pass_every_catch_site(harness, capsys, scenario, op, at, exc_type):
    exc = exc_type()
    w = harness.world(scenario)
    with pytest.raises(exc_type) as info:
        harness.run(w, Fault(op, 1, exc, at))
    # before 3.11 asyncio re-creates a task's CancelledError when its result is read
    if not (exc_type is asyncio.CancelledError and sys.version_info < (3, 11)):
        assert info.value is exc
    assert w.seen[op] == 1  # not retried, nothing after it
    logged = w.calls.messages() if hasattr(w.calls, "messages") else w.calls.logs()
    assert [m for m in logged if m[0] in ("warning", "error")] == []
    assert not [m for m in logged if "unable to compute" in str(m[1])]
    captured = capsys.readouterr()
    assert "Traceback" not in captured.out + captured.err
    if scenario == "postprocess":
        assert ("info", "Postprocessing done") not in logged
