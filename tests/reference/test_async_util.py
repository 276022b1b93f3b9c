import asyncio
import os
import signal
import threading
import types

import pytest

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
