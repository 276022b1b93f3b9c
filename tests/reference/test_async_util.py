import asyncio
import os
import signal
import sys
import threading
import types

import pytest

from velmora_core.utils import async_util
from velmora_core.utils.async_util import async_to_sync, run_sync


class NativeLikeCoroutine:
    """Stands in for a coroutine made by an extension module: has
    send/throw/close/__await__ but is not a types.CoroutineType."""

    def __init__(self, coro):
        self._coro = coro
        self.closed = False

    def send(self, value):
        return self._coro.send(value)

    def throw(self, exc):
        return self._coro.throw(exc)

    def close(self):
        self.closed = True
        return self._coro.close()

    def __await__(self):
        return self


class AwaitOnly:
    def __init__(self, value):
        self.value = value

    def __await__(self):
        return self.value
        yield


@types.coroutine
def _bare_yield():
    yield


async def _value(x):
    return x * 2


def _completed(value):
    fut = asyncio.get_running_loop().create_future()  # the first step sees the loop as running
    fut.set_result(value)
    return fut


@pytest.mark.parametrize("make", [
    pytest.param(lambda x: _value(x), id="coroutine"),
    pytest.param(lambda x: NativeLikeCoroutine(_value(x)), id="native-like"),
    pytest.param(lambda x: AwaitOnly(x * 2), id="await-only"),
    pytest.param(lambda x: _completed(x * 2), id="completed-future"),
])
def test_fast_path_returns_value_without_running_a_loop(make, monkeypatch):
    def no_loop(*a, **k):
        raise AssertionError("the fast path must not run an event loop")

    monkeypatch.setattr(asyncio.BaseEventLoop, "run_until_complete", no_loop)
    for _ in range(3):  # later calls may take what the first one learnt about the type
        assert async_to_sync(make)(21) == 42


async def _later(delay, value):
    loop = asyncio.get_running_loop()
    fut = loop.create_future()
    loop.call_later(delay, fut.set_result, value)
    await _bare_yield()  # a bare yield before the future, as asyncio.sleep(0) does
    return await fut


async def _future_before_first_suspension(value):
    # Like awaiting a Ray ObjectRef: the future is made (bound to the
    # thread's current loop) before anything runs.
    loop = asyncio.get_event_loop()
    fut = loop.create_future()
    threading.Timer(0.02, loop.call_soon_threadsafe, (fut.set_result, value)).start()
    return await fut


@pytest.mark.parametrize("make", [
    pytest.param(lambda: _later(0.02, "done"), id="coroutine"),
    pytest.param(lambda: NativeLikeCoroutine(_later(0.02, "done")), id="native-like"),
    pytest.param(lambda: _future_before_first_suspension("done"), id="future-made-first"),
    pytest.param(lambda: NativeLikeCoroutine(_future_before_first_suspension("done")), id="native-future-made-first"),
])
@pytest.mark.parametrize("where", ["main-thread", "worker-thread"])
def test_awaits_futures_that_complete_later(make, where):
    if where == "main-thread":
        assert async_to_sync(make)() == "done"
        return
    out = {}

    def work():
        try:
            out["value"] = async_to_sync(make)()
        except BaseException as exc:  # reported below
            out["error"] = exc

    t = threading.Thread(target=work)
    t.start()
    t.join(10)
    assert out == {"value": "done"}


def test_runs_inside_a_running_loop_on_a_helper_thread():
    async def inner(x):
        await asyncio.sleep(0.01)
        return x, threading.current_thread()

    async def nested(x):
        await asyncio.sleep(0)
        # Blocking bridge again from inside a loop driven by the bridge.
        return async_to_sync(inner)(x)

    async def outer():
        here = threading.current_thread()
        value, ran_on = async_to_sync(inner)(1)
        value2, _ = async_to_sync(nested)(2)
        return value, value2, ran_on is here

    assert asyncio.run(outer()) == (1, 2, False)


class Boom(Exception):
    pass


async def _raise_now(exc):
    raise exc


async def _raise_later(exc):
    await asyncio.sleep(0.01)
    raise exc


def _in_running_loop(fn, *args):
    async def outer():
        return async_to_sync(fn)(*args)

    return asyncio.run(outer())


@pytest.mark.parametrize("exc_type", [Boom, KeyboardInterrupt, asyncio.CancelledError, SystemExit])
@pytest.mark.parametrize("path", ["fast", "slow", "helper"])
def test_exceptions_propagate_unchanged(exc_type, path):
    exc = exc_type("bad")
    with pytest.raises(exc_type) as info:
        if path == "fast":
            async_to_sync(_raise_now)(exc)
        elif path == "slow":
            async_to_sync(_raise_later)(exc)
        else:
            _in_running_loop(_raise_later, exc)
    if exc_type is not asyncio.CancelledError:  # asyncio may re-make a cancellation
        assert info.value is exc


def test_loop_stays_usable_after_failures():
    with pytest.raises(Boom):
        async_to_sync(_raise_later)(Boom())
    with pytest.raises(KeyboardInterrupt):
        async_to_sync(_raise_later)(KeyboardInterrupt())
    assert async_to_sync(_later)(0.01, 7) == 7


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="needs the main thread")
def test_interrupt_while_waiting_cancels_and_closes_the_awaitable():
    state = {}

    async def wait_forever():
        try:
            await asyncio.sleep(5)
        finally:
            state["cleaned_up"] = True

    coro = NativeLikeCoroutine(wait_forever())
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            async_to_sync(lambda: coro)()
    finally:
        timer.cancel()
    assert state == {"cleaned_up": True}
    assert coro.closed


def test_non_awaitable_result_is_a_type_error():
    with pytest.raises(TypeError):
        async_to_sync(lambda: 42)()
    with pytest.raises(TypeError):
        async_to_sync(42)


def test_run_sync_runs_one_awaitable():
    assert run_sync(_later(0.01, "x")) == "x"


# ---- calls nested in calls ------------------------------------------------------


class Reentrant:
    """A synchronous wrapper whose coroutine calls the wrapper again, `levels` times
    (for ever when None); records the threads alive and the loops seen."""

    def __init__(self, suspend, levels=None):
        self.suspend, self.levels = suspend, levels
        self.depth = self.max_depth = self.max_threads = 0
        self.loops = []

    def call(self):
        return async_to_sync(self._body)()

    async def _body(self):
        if self.suspend:
            await asyncio.sleep(0)
        self.loops.append(asyncio.get_running_loop())
        self.depth += 1
        self.max_depth = max(self.max_depth, self.depth)
        self.max_threads = max(self.max_threads, threading.active_count())
        try:
            if self.levels is not None and self.depth > self.levels:
                return "bottom"
            return self.call()
        finally:
            self.depth -= 1


def _from(where, fn):
    if where == "plain":
        return fn()

    async def caller():  # inside a loop this module does not drive
        return fn()

    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(caller())
    finally:
        loop.close()


@pytest.mark.parametrize("where", ["plain", "running-loop"])
@pytest.mark.parametrize("suspend", [False, True], ids=["first-step", "after-suspending"])
def test_unbounded_reentry_stops_with_recursion_error_on_one_thread(where, suspend):
    threads = threading.active_count()
    r = Reentrant(suspend)
    with pytest.raises(RecursionError):
        _from(where, r.call)
    assert r.depth == 0 and 10 < r.max_depth < sys.getrecursionlimit()
    assert r.max_threads <= threads + 1  # at most the one helper for a foreign running loop
    assert _from(where, Reentrant(suspend, levels=3).call) == "bottom"  # still usable afterwards
    assert async_to_sync(_later)(0.01, 5) == 5


@pytest.mark.parametrize("suspend", [False, True], ids=["first-step", "after-suspending"])
def test_nesting_is_capped_whatever_the_recursion_limit(suspend, monkeypatch):
    monkeypatch.setattr(async_util, "_MAX_NESTING", 30)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(50_000)
    try:
        r = Reentrant(suspend)
        with pytest.raises(RecursionError):
            r.call()
    finally:
        sys.setrecursionlimit(limit)
    assert r.max_depth == 31  # the outermost call and 30 nested ones


@pytest.mark.parametrize("suspend", [False, True], ids=["first-step", "after-suspending"])
def test_nested_calls_run_on_loops_of_their_own_and_reuse_them(suspend):
    first = Reentrant(suspend, levels=6)
    assert first.call() == "bottom"
    assert len(set(map(id, first.loops))) == 7  # one loop per level
    again = Reentrant(suspend, levels=6)
    again.call()
    kept = async_util._KEPT_NESTED_LOOPS
    assert again.loops[:kept + 1] == first.loops[:kept + 1]  # the thread's loop and the kept ones
    assert all(not loop.is_closed() for loop in again.loops[:kept + 1])
    assert all(loop.is_closed() for loop in again.loops[kept + 1:])


def test_nested_call_leaves_the_outer_loop_blocked_and_its_task_current():
    ran = []

    async def inner():
        await asyncio.sleep(0.01)
        return asyncio.current_task()

    async def outer():
        loop = asyncio.get_running_loop()
        await asyncio.sleep(0)
        mine = asyncio.current_task()
        loop.call_soon(ran.append, "outer callback")
        inner_task = async_to_sync(inner)()
        seen = list(ran)
        assert asyncio.get_running_loop() is loop and asyncio.current_task() is mine
        await asyncio.sleep(0)
        return seen, inner_task is not mine, ran

    assert async_to_sync(outer)() == ([], True, ["outer callback"])


@pytest.mark.parametrize("exc_type", [Boom, KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("suspend", [False, True], ids=["first-step", "after-suspending"])
def test_nested_errors_propagate_unchanged(exc_type, suspend):
    exc = exc_type("deep")

    async def outer():
        if suspend:
            await asyncio.sleep(0)
        return async_to_sync(_raise_later if suspend else _raise_now)(exc)

    with pytest.raises(exc_type) as info:
        async_to_sync(outer)()
    assert info.value is exc
    assert async_to_sync(_later)(0.01, 1) == 1


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="needs the main thread")
def test_interrupt_reaches_a_helper_call_after_a_nested_call_finished():
    cleaned = threading.Event()

    async def on_helper():
        await asyncio.sleep(0)  # now a task on the helper's loop
        assert async_to_sync(_later)(0.01, 1) == 1  # nested, on the helper thread
        try:
            await asyncio.sleep(5)
        finally:
            cleaned.set()

    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            _from("running-loop", async_to_sync(on_helper))
    finally:
        timer.cancel()
    assert cleaned.wait(2)
