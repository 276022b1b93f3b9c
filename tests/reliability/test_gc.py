"""Garbage collection: cycles through an environment or a suspended coroutine are collected;
a coroutine dropped suspended or never awaited releases what it holds."""

import gc
import sys
import weakref

import pytest

import eval_fakes
import fakes
from reliability_support import reset_env


class Holder:
    pass


@pytest.mark.parametrize("link", ["self", "bound-method", "dict-of-self"])
def test_cycles_through_an_environment_are_collected(harness, link):
    env, _ = reset_env(harness)
    env.link = {"self": env, "bound-method": env.step, "dict-of-self": {"env": env}}[link]
    ref = weakref.ref(env)
    del env
    gc.collect()
    assert ref() is None


def _suspended_env_coroutine(env, holder):
    return env._step(holder)


def _suspended_eval_coroutine(harness, holder):
    from reliability_support import eval_patch

    w = harness.world("record", "yield")
    eval_patch(harness.ev, w, harness.mp, harness.tmp)
    ctx = w.context()
    ctx.holder = holder
    return harness.ev.inference_episode_benchmark(ctx, None, None, w.target_config, {})


@pytest.mark.parametrize("module", ["env", "evaluate"])
def test_cycle_through_a_suspended_coroutine_is_collected(harness, module):
    holder = Holder()
    if module == "env":
        coro = _suspended_env_coroutine(reset_env(harness)[0], holder)
    else:
        coro = _suspended_eval_coroutine(harness, holder)
    coro.send(None)  # suspended inside its first await
    holder.coro = coro  # the coroutine's argument holds the coroutine
    ref, cref = weakref.ref(holder), weakref.ref(coro)
    del holder, coro
    gc.collect()
    assert ref() is None and cref() is None


@pytest.mark.parametrize("how", ["closed", "dropped"])
def test_suspended_coroutine_releases_its_references(harness, how):
    env, w = reset_env(harness)
    action = fakes.Tag("action")
    base = sys.getrefcount(action)
    coro = env._step(action)
    coro.send(None)
    assert sys.getrefcount(action) > base
    if how == "closed":
        coro.close()
    del coro
    gc.collect()
    assert sys.getrefcount(action) == base
    w.check()  # the awaited operation was finished (closed) too


@pytest.mark.parametrize("module", ["env", "evaluate"])
def test_never_awaited_coroutine_warns_and_releases(harness, module):
    env, _ = reset_env(harness)
    arg = fakes.Tag("arg") if module == "env" else eval_fakes.Tag("arg")
    base = sys.getrefcount(arg)
    if module == "env":
        coro = env._step(arg)
    else:
        w = harness.world("record")
        ctx = w.context()
        ctx.arg = arg
        coro = harness.ev.inference_episode_benchmark(ctx)
        del ctx
    expected = f"coroutine '{coro.__qualname__}' was never awaited"
    with pytest.warns(RuntimeWarning) as record:
        del coro
        gc.collect()
    assert expected in [str(r.message) for r in record]
    assert sys.getrefcount(arg) == base
