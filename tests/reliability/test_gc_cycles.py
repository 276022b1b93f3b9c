"""Cycles through a suspended native coroutine are collected, as they are
through a suspended Python coroutine: whatever the coroutine keeps alive (its
arguments, the object it awaits, a local its body holds across the
suspension) is seen by the collector, which breaks the cycle."""

import gc
import types
import weakref

import numpy as np
import pytest

import fakes
from velmora_train._testing import vrt_probe


class Holder:
    made = []

    def __init__(self):
        Holder.made.append(self)


@types.coroutine
def suspend_once():
    yield "suspended"


class AwaitedHolder:
    """Awaitable whose __await__ keeps it alive while the awaiter is suspended."""

    def __await__(self):
        yield "suspended"


async def python_hold_across(factory, aw):
    kept = factory()
    await aw
    return kept


def make_cycle(through, hold_across):
    """A suspended coroutine in a cycle with an object; returns weak references to both."""
    if through == "local":
        Holder.made.clear()
        coro = hold_across(Holder, suspend_once())
        coro.send(None)
        holder = Holder.made.pop()
    elif through == "argument":
        holder = Holder()
        Holder.made.clear()
        coro = vrt_probe.return_after(holder, suspend_once())
        coro.send(None)
    else:  # the object awaited
        holder = AwaitedHolder()
        coro = vrt_probe.await_one(holder)
        coro.send(None)
    holder.coro = coro
    return weakref.ref(holder), weakref.ref(coro)


@pytest.mark.parametrize("through", ["local", "argument", "awaited"])
def test_cycle_through_a_suspended_coroutine_is_collected(through):
    refs = [make_cycle(through, vrt_probe.hold_across) for _ in range(1000)]
    gc.collect()
    assert sum(r() is not None for pair in refs for r in pair) == 0


@pytest.mark.parametrize("hold_across", [vrt_probe.hold_across, python_hold_across], ids=["native", "python"])
def test_collected_like_a_python_coroutine(hold_across):
    holder_ref, coro_ref = make_cycle("local", hold_across)
    gc.collect()
    assert (holder_ref(), coro_ref()) == (None, None)


def test_uncollected_coroutine_keeps_its_local():
    Holder.made.clear()
    coro = vrt_probe.hold_across(Holder, suspend_once())
    coro.send(None)
    holder = Holder.made.pop()
    holder.coro = coro
    ref = weakref.ref(holder)
    del holder
    gc.collect()  # the coroutine is reachable: the local stays
    assert ref() is not None
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value is ref()


# ---- the environment's and the evaluation's bodies -------------------------------------
#
# Each case suspends a body where it holds, between two awaits, an object that a
# collaborator handed out (or that it reaches through a collaborator), then makes
# that object refer back to the suspended coroutine.


class Back:
    """An object a fake hands out; the test points it back at the coroutine."""

    made = []

    def __init__(self):
        Back.made.append(self)


class Proxy:
    """Stands for a fake collaborator; known to nothing but the body that got it."""

    made = []

    def __init__(self, target):
        self._target = target
        Proxy.made.append(self)

    def __getattr__(self, name):
        return getattr(self._target, name)


def suspend_until(coro, reached):
    """Sends into ``coro`` until ``reached()``; it is then suspended in that await."""
    for _ in range(50):
        coro.send(None)
        if reached():
            return
    raise AssertionError("the body never got there")


def close_cycle(obj, coro):
    """Points ``obj`` back at ``coro``; weak references to both."""
    obj.coro = coro
    return weakref.ref(obj), weakref.ref(coro)


def assert_collected(refs):
    gc.collect()
    assert [r() for r in refs] == [None, None]


@pytest.fixture
def stepping_env(harness):
    """Makes a reset environment and its world; only the test holds the environment."""
    from reliability_support import reset_env

    def make():
        env, w = reset_env(harness)
        Back.made.clear()
        return env, w

    return make


@pytest.mark.parametrize(
    "op, result, suspended_in",
    [
        # the reward the simulator gave, held across the processor's step
        ("client.step", lambda *a: (fakes.Tag("s"), Back(), False, False, {}), "sp.step"),
        # the action the processor chose, held across the simulator's step
        ("sp.process_action", lambda *a, **k: Back(), "client.step"),
    ],
    ids=["step-reward", "step-action"],
)
def test_env_step_local_in_a_cycle_is_collected(stepping_env, op, result, suspended_in):
    env, w = stepping_env()
    w.effect(op, result)
    w.effect("sim_action_space.coerce_sample", lambda value: value)
    coro = env._step(fakes.Tag("a"))
    del env
    suspend_until(coro, lambda: w.seen[suspended_in] > 0)
    refs = close_cycle(Back.made.pop(), coro)
    del coro
    assert_collected(refs)


def test_env_client_awaited_in_a_cycle_is_collected(stepping_env):
    env, w = stepping_env()
    env.client = Proxy(w.client)
    Proxy.made.clear()
    coro = env._step(fakes.Tag("a"))
    suspend_until(coro, lambda: w.seen["client.step"] > 0)
    refs = close_cycle(env.client, coro)
    del env, coro
    assert_collected(refs)


class Record:
    """Step record of an episode; made by the body, kept in its list of records."""

    def __init__(self, **fields):
        self.__dict__.update(fields)
        Back.made.append(self)


@pytest.fixture
def eval_world(harness):
    from reliability_support import eval_patch

    w = harness.world("record", "yield")  # every await suspends once
    eval_patch(harness.ev, w, harness.mp, harness.tmp)
    harness.mp.setattr(harness.ev, "TeacherStepData", Record)
    Back.made.clear()
    Proxy.made.clear()
    return w


def processor_proxy(harness, w):
    harness.mp.setattr(harness.ev, "make_skill_processor", lambda *a, **k: w.aio(Proxy(w.processor)))


def client_proxy(harness, w):
    w.network_mgr.result = lambda: (w.sim_id, Proxy(w.client))


def run_until_made(coro, reached):
    """Suspends ``coro`` once ``reached()``; weak references to it and to what points back at it."""
    suspend_until(coro, reached)
    target = Proxy.made.pop() if Proxy.made else Back.made[-1]
    refs = close_cycle(target, coro)
    Back.made.clear()
    return refs


@pytest.mark.parametrize("proxy", [None, processor_proxy, client_proxy], ids=["record", "processor", "client"])
def test_abandoned_benchmark_episode_in_a_cycle_is_collected(harness, eval_world, proxy):
    w = eval_world
    if proxy:
        proxy(harness, w)
    coro = harness.ev.inference_episode_benchmark(w.context(), None, None, w.target_config, {})
    # suspended in the simulator's step after the first record
    refs = run_until_made(coro, lambda: len(Back.made) > 0)
    del coro
    assert_collected(refs)


@pytest.mark.parametrize("proxy", [None, processor_proxy, client_proxy], ids=["frame", "processor", "client"])
def test_abandoned_recording_in_a_cycle_is_collected(harness, eval_world, proxy):
    w = eval_world
    if proxy:
        proxy(harness, w)
    first = np.zeros((2, 2, 3), np.uint8)
    harness.mp.setattr(harness.ev, "create_frame_from_obs",
                       lambda _self, obs: first if isinstance(obs, np.ndarray) else Back())
    w.client.render = lambda n: first if n < 2 else None  # the probe, the first frame, then the loop's
    coro = harness.ev.inference_episode_record(w.context(), None, None, w.target_config)
    # suspended in the agent's next action after the first frame of the loop
    refs = run_until_made(coro, lambda: len(Back.made) > 0 and w.processor.executions == 2)
    del coro
    assert_collected(refs)
