"""The coroutine protocol. Every test runs on the native coroutines and on
their `async def` twins (the `impl` fixture) and expects the same behaviour."""

import asyncio
import collections.abc
import gc
import inspect
import sys
import traceback
import types
import warnings
import weakref

import pytest

from velmora_train._testing import vrt_probe

probe_py = sys.modules["probe_py"]  # loaded by conftest


class Obj:
    """Something to pass in and watch with a weak reference."""


@types.coroutine
def suspend(value=None, log=None):
    """Yields `value` once and returns what was sent; logs how it ended."""
    try:
        sent = yield value
    except BaseException as e:
        if log is not None:
            log.append(e)
        raise
    finally:
        if log is not None:
            log.append("finally")
    return sent


@types.coroutine
def echo():
    first = yield "out-1"
    second = yield ("out-2", first)
    return ("done", first, second)


@types.coroutine
def raising(exc):
    yield
    raise exc


@types.coroutine
def catcher(log, then):
    """Catches what is thrown in: yields once more or returns, per `then`."""
    try:
        yield "first"
    except ValueError as e:
        log.append(e)
        if then == "yield":
            yield "after-throw"
            return "finished"
        return "returned-after-throw"
    return "not thrown"


class Awaitable:
    """An object with __await__ that hands out a generator."""

    def __init__(self, result, steps=1, exc=None):
        self.result, self.steps, self.exc = result, steps, exc

    def __await__(self):
        for _ in range(self.steps):
            yield None
        if self.exc is not None:
            raise self.exc
        return self.result


class BareIterator:
    """An __await__ iterator with only __next__: no send, throw or close."""

    def __init__(self, result):
        self.result, self.done = result, False

    def __iter__(self):
        return self

    def __next__(self):
        if self.done:
            raise StopIteration(self.result)
        self.done = True
        return None


class BareAwaitable:
    def __init__(self, result):
        self.result = result

    def __await__(self):
        return BareIterator(self.result)


class ClosingIterator(BareIterator):
    """Records close(); can fail on it."""

    def __init__(self, log, fail=None):
        super().__init__(None)
        self.log, self.fail = log, fail

    def close(self):
        self.log.append("closed")
        if self.fail is not None:
            raise self.fail


class ClosingAwaitable:
    def __init__(self, log, fail=None):
        self.it = ClosingIterator(log, fail)

    def __await__(self):
        return self.it


def run(main):
    return asyncio.run(main())


# ---- awaiting things under a real loop ----

def _native_coro(v):
    return vrt_probe.ident(v)


def _python_coro(v):
    return probe_py.ident(v)


def _generator_coro(v):
    return suspend_then_return(v)


@types.coroutine
def suspend_then_return(v):
    yield
    return v


def _sleep(v):
    return asyncio.sleep(0.001, result=v)


def _future_later(v):
    fut = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_later(0.001, fut.set_result, v)
    return fut


def _task(v):
    return asyncio.ensure_future(probe_py.return_after(v, asyncio.sleep(0)))


def _custom(v):
    return Awaitable(v, steps=2)


def _bare(v):
    return BareAwaitable(v)


def _nested_native(v):
    return vrt_probe.await_one(vrt_probe.await_one(_future_later(v)))


AWAITABLES = {"native": _native_coro, "python": _python_coro, "generator": _generator_coro, "sleep": _sleep,
              "future": _future_later, "task": _task, "custom": _custom, "bare": _bare,
              "nested-native": _nested_native}


@pytest.mark.parametrize("make", list(AWAITABLES.values()), ids=list(AWAITABLES))
def test_await_under_asyncio(impl, make):
    value = Obj()

    async def main():
        return await impl.await_one(make(value))

    assert run(main) is value


def test_await_two_and_each(impl):
    a, b = Obj(), Obj()

    async def main():
        pair = await impl.await_two(_future_later(a), _custom(b))
        many = await impl.await_each(make(i) for i, make in enumerate(AWAITABLES.values()))
        return pair, many

    pair, many = run(main)
    assert pair[0] is a and pair[1] is b
    assert many == list(range(len(AWAITABLES)))


@pytest.mark.parametrize("depth", [1, 2, 5])
def test_nested_mixed(impl, other, depth):
    value = Obj()

    async def main():
        aw = _future_later(value)
        for i in range(depth):
            aw = (impl if i % 2 else other).await_one(aw)
        return await aw

    assert run(main) is value


def test_many_coroutines_concurrently(impl):
    async def main():
        return await asyncio.gather(*(impl.return_after(i, asyncio.sleep(0.001 * (i % 3))) for i in range(200)))

    assert run(main) == list(range(200))


def test_values_go_out_and_come_back(impl):
    coro = impl.await_one(echo())
    assert coro.send(None) == "out-1"
    assert coro.send("in-1") == ("out-2", "in-1")
    with pytest.raises(StopIteration) as info:
        coro.send("in-2")
    assert info.value.value == ("done", "in-1", "in-2")


def test_value_sent_to_bare_iterator_fails_like_python(impl):
    coro = impl.catch_exception(BareAwaitable(1))
    assert coro.send(None) is None
    with pytest.raises(StopIteration) as info:
        coro.send("not None")
    assert isinstance(info.value.value, AttributeError)
    assert str(info.value.value) == "'BareIterator' object has no attribute 'send'"


# ---- exceptions ----

def _raising_coro(exc):
    return probe_py.raise_after(exc, asyncio.sleep(0))


def _raising_native(exc):
    return vrt_probe.raise_after(exc, asyncio.sleep(0))


def _raising_generator(exc):
    return raising(exc)


def _raising_future(exc):
    fut = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_soon(fut.set_exception, exc)
    return fut


def _raising_custom(exc):
    return Awaitable(None, exc=exc)


RAISERS = {"python": _raising_coro, "native": _raising_native, "generator": _raising_generator,
           "future": _raising_future, "custom": _raising_custom}


@pytest.mark.parametrize("make", list(RAISERS.values()), ids=list(RAISERS))
def test_exception_keeps_identity(impl, make):
    exc = KeyError("boom")

    async def propagated():
        with pytest.raises(KeyError) as info:
            await impl.await_one(make(exc))
        return info.value

    async def caught():
        return await impl.catch_exception(make(exc))

    assert run(propagated) is exc
    assert run(caught) is exc


def _frame_names(exc):
    return [f.name for f in traceback.extract_tb(exc.__traceback__)]


async def _fail_in_python(exc):
    raise exc


TRACEBACK_SHAPES = {
    # the frames a failure passes on its way out: each once, innermost last
    "propagated": lambda m, exc: m.await_one(_fail_in_python(exc)),
    "nested": lambda m, exc: m.await_one(m.await_one(_fail_in_python(exc))),
    "raised in body": lambda m, exc: m.raise_after(exc, asyncio.sleep(0)),
    "from a future": lambda m, exc: m.await_one(_raising_future(exc)),
    "caught": lambda m, exc: m.await_one(m.catch_exception(_fail_in_python(exc))),
}


@pytest.mark.parametrize("shape", list(TRACEBACK_SHAPES.values()), ids=list(TRACEBACK_SHAPES))
def test_traceback_holds_the_frames_passed(shape):
    def outcome(m):
        exc = KeyError("boom")

        async def main():
            try:
                result = await shape(m, exc)
            except KeyError as e:
                return e
            return result

        assert run(main) is exc
        return _frame_names(exc)

    native, python = outcome(vrt_probe), outcome(probe_py)
    assert native == python
    assert len(native) >= 2  # the awaiting main and at least one probe frame


def test_traceback_frame_of_a_native_coroutine():
    exc = ValueError("x")
    coro = vrt_probe.raise_after(exc, suspend())
    coro.send(None)
    with pytest.raises(ValueError):
        coro.send(None)
    outer, entry = traceback.extract_tb(exc.__traceback__)
    assert outer.name == "test_traceback_frame_of_a_native_coroutine"
    assert entry.name == "raise_after" and entry.filename == vrt_probe.raise_after.__code__.co_filename
    frame = exc.__traceback__.tb_next.tb_frame
    assert frame.f_code is vrt_probe.raise_after.__code__ and frame.f_globals is vrt_probe.__dict__


def test_raised_in_body_keeps_identity(impl):
    exc = LookupError("own")
    coro = impl.raise_after(exc, suspend())
    coro.send(None)
    with pytest.raises(LookupError) as info:
        coro.send(None)
    assert info.value is exc


@pytest.mark.parametrize("exc", [StopIteration(), StopIteration("payload")], ids=["bare", "value"])
def test_stop_iteration_in_body_becomes_runtime_error(impl, exc):
    coro = impl.raise_after(exc, suspend())
    coro.send(None)
    with pytest.raises(RuntimeError) as info:
        coro.send(None)
    assert str(info.value) == "coroutine raised StopIteration"
    assert info.value.__cause__ is exc

    async def main():
        with pytest.raises(RuntimeError, match="coroutine raised StopIteration"):
            await impl.raise_after(StopIteration(1), asyncio.sleep(0))

    run(main)


def _await_error(aw):
    """The error of awaiting `aw` from a Python coroutine."""
    async def main():
        await aw

    coro = main()
    try:
        coro.send(None)
    except TypeError as e:
        return e
    finally:
        coro.close()
    return None


class AwaitReturnsInt:
    def __await__(self):
        return 1


class AwaitReturnsCoroutine:
    def __await__(self):
        self.coro = probe_py.ident(1)
        return self.coro


def _plain_generator():
    yield


NOT_AWAITABLE = {"int": lambda: 1, "generator": _plain_generator, "await-int": AwaitReturnsInt,
                 "await-coroutine": AwaitReturnsCoroutine}


@pytest.mark.parametrize("make", list(NOT_AWAITABLE.values()), ids=list(NOT_AWAITABLE))
def test_not_awaitable(impl, make):
    aw, reference_aw = make(), make()
    error = run(lambda: impl.catch_exception(aw))
    assert type(error) is TypeError
    assert str(error) == str(_await_error(reference_aw))
    for used in (aw, reference_aw):
        if isinstance(used, AwaitReturnsCoroutine):
            used.coro.close()


def test_error_outside_await_in_body(impl):
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        run(lambda: impl.await_each(1))


# ---- results ----

@pytest.mark.parametrize("value", [(1, 2), (), (None,), None, 0, StopIteration(3), [1]],
                         ids=["pair", "empty", "none-tuple", "none", "zero", "stop-iteration", "list"])
def test_result_reaches_awaiter_whole(impl, value):
    with pytest.raises(StopIteration) as info:
        impl.ident(value).send(None)
    assert info.value.value is value

    def delegating():
        return (yield from impl.ident(value).__await__())

    with pytest.raises(StopIteration) as info:
        next(delegating())
    assert info.value.value is value

    async def main():
        return await impl.return_after(value, asyncio.sleep(0))

    assert run(main) is value


# ---- the object ----

def test_coroutine_object(impl):
    coro = impl.await_one(suspend("x"))
    try:
        assert asyncio.iscoroutine(coro)
        assert isinstance(coro, collections.abc.Coroutine)
        assert inspect.isawaitable(coro)
        assert (coro.__name__, coro.__qualname__) == ("await_one", "await_one")
        assert repr(coro).startswith("<coroutine object await_one at 0x")
        assert coro.cr_running is False and coro.cr_await is None
        it = coro.__await__()
        assert isinstance(it, collections.abc.Iterator)
        assert iter(it) is it
        assert next(it) == "x"
        assert coro.cr_await is not None and coro.cr_await.gi_code is suspend.__code__
        for name in ("send", "throw", "close"):
            assert callable(getattr(it, name))
        with pytest.raises(StopIteration) as info:
            it.send("back")
        assert info.value.value == "back"
        assert coro.cr_await is None
    finally:
        coro.close()
    method_coro = impl.Probe().amethod(1)
    assert method_coro.__qualname__ == "Probe.amethod"
    method_coro.close()


def test_names_can_be_set(impl):
    coro = impl.ident(1)
    coro.__name__ = "renamed"
    coro.__qualname__ = "Outer.renamed"
    assert (coro.__name__, coro.__qualname__) == ("renamed", "Outer.renamed")
    with pytest.raises(TypeError, match="__name__ must be set to a string object"):
        coro.__name__ = 1
    coro.close()


def test_await_iterator_drives_coroutine(impl):
    coro = impl.await_one(echo())
    it = coro.__await__()
    assert it.send(None) == "out-1"
    assert it.send(1) == ("out-2", 1)
    with pytest.raises(ValueError, match="thrown"):
        it.throw(ValueError("thrown"))
    it.close()
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


# ---- protocol corner cases ----

def test_reentry_raises_already_executing(impl):
    holder = []

    @types.coroutine
    def reenter():
        try:
            holder[0].send(None)
        except ValueError as e:
            holder.append((e, holder[0].cr_running))
        yield "after"
        return "ok"

    coro = impl.await_one(reenter())
    holder.append(coro)
    assert coro.send(None) == "after"
    error, running = holder[1]
    assert type(error) is ValueError and str(error) == "coroutine already executing" and running is True
    assert coro.cr_running is False
    with pytest.raises(StopIteration):
        coro.send(None)
    del holder[:]


def test_awaiting_itself(impl):
    box = []

    def items():
        yield box[0]

    coro = impl.await_each(items())
    box.append(coro)
    with pytest.raises(ValueError) as info:
        coro.send(None)
    assert str(info.value) == "coroutine already executing"
    del box[:]


def test_cannot_reuse_finished(impl):
    coro = impl.ident(1)
    with pytest.raises(StopIteration):
        coro.send(None)
    for action in (lambda: coro.send(None), lambda: coro.throw(KeyError("k"))):
        with pytest.raises(RuntimeError) as info:
            action()
        assert str(info.value) == "cannot reuse already awaited coroutine"
    assert coro.close() is None

    async def main():
        await coro

    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        run(main)


def test_non_none_to_just_started(impl):
    coro = impl.ident(1)
    with pytest.raises(TypeError) as info:
        coro.send(1)
    assert str(info.value) == "can't send non-None value to a just-started coroutine"
    with pytest.raises(StopIteration):
        coro.send(None)


@pytest.mark.parametrize("form", ["instance", "type"])
def test_throw_into_not_started(impl, form):
    obj = Obj()
    ref = weakref.ref(obj)
    coro = impl.return_after(obj, suspend())
    del obj
    exc = KeyError("early")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(KeyError) as info:
            coro.throw(exc if form == "instance" else KeyError)
        if form == "instance":
            assert info.value is exc
        # the traceback of a Python body keeps its frame
        del info, exc
        assert ref() is None
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.send(None)
        del coro
        gc.collect()


def test_throw_errors(impl):
    coro = impl.ident(1)
    with pytest.raises(TypeError) as info:
        coro.throw(1)
    assert str(info.value) == "exceptions must be classes or instances deriving from BaseException, not int"
    with pytest.raises(TypeError) as info:
        coro.throw()
    assert str(info.value) == "throw expected at least 1 argument, got 0"
    with pytest.raises(StopIteration):
        coro.send(None)


def test_awaiting_a_coroutine_being_awaited(impl, other):
    if impl is probe_py and other is vrt_probe:
        pytest.xfail("the interpreter checks this for its own coroutine type only; "
                     "an `await` of ours goes through __await__")
    inner = other.await_one(suspend())
    first = probe_py.await_one(inner)
    first.send(None)
    second = impl.catch_exception(inner)
    with pytest.raises(StopIteration) as info:
        second.send(None)
    assert type(info.value.value) is RuntimeError
    assert str(info.value.value) == "coroutine is being awaited already"
    # the first awaiter is undisturbed
    with pytest.raises(StopIteration) as info:
        first.send("value")
    assert info.value.value == "value"


# ---- throw() forwarding ----

@pytest.mark.parametrize("then", ["yield", "return"])
def test_throw_forwarded_to_awaited(impl, other, then):
    log = []
    coro = impl.await_one(other.await_one(catcher(log, then)))
    assert coro.send(None) == "first"
    exc = ValueError("in")
    if then == "yield":
        assert coro.throw(exc) == "after-throw"
        with pytest.raises(StopIteration) as info:
            coro.send(None)
        assert info.value.value == "finished"
    else:
        with pytest.raises(StopIteration) as info:
            coro.throw(exc)
        assert info.value.value == "returned-after-throw"
    assert log == [exc] and log[0] is exc


def test_throw_without_delegate_throw_reaches_body(impl):
    coro = impl.catch_exception(BareAwaitable(1))
    assert coro.send(None) is None
    exc = ValueError("to body")
    with pytest.raises(StopIteration) as info:
        coro.throw(exc)
    assert info.value.value is exc


def test_throw_not_caught_by_delegate_propagates(impl):
    log = []
    coro = impl.catch_exception(suspend(log=log))
    coro.send(None)
    exc = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt) as info:
        coro.throw(exc)
    assert info.value is exc and log == [exc, "finally"]


# ---- cancellation ----

def test_cancellation_reaches_suspended_body_and_passes_through(impl, other):
    log = []

    async def recorder():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError as e:
            log.append(e)
            raise

    async def main():
        # catch_exception takes only the Exception family: CancelledError passes.
        task = asyncio.ensure_future(impl.catch_exception(other.await_one(recorder())))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    task = run(main)
    assert task.cancelled()
    assert len(log) == 1 and isinstance(log[0], asyncio.CancelledError)


def test_cancellation_of_awaited_future(impl):
    async def main():
        fut = asyncio.get_running_loop().create_future()
        task = asyncio.ensure_future(impl.catch_exception(fut))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return fut, task

    fut, task = run(main)
    assert fut.cancelled() and task.cancelled()


async def suspend_forever(log):
    try:
        await asyncio.sleep(10)
    except BaseException as e:
        log.append(e)
        raise


def test_wait_for_timeout(impl):
    log = []

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(impl.await_one(suspend_forever(log)), 0.01)

    run(main)
    assert isinstance(log[0], asyncio.CancelledError)


def test_cancelled_error_raised_by_awaited_passes(impl):
    exc = asyncio.CancelledError()

    async def main():
        with pytest.raises(asyncio.CancelledError) as info:
            await impl.catch_exception(raising(exc))
        return info.value

    assert run(main) is exc


# ---- close() and deallocation ----

def test_close_suspended_closes_awaited(impl, other):
    log = []
    coro = impl.await_one(other.await_one(suspend(log=log)))
    coro.send(None)
    assert coro.close() is None
    assert type(log[0]) is GeneratorExit and log[1] == "finally"
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)
    assert coro.close() is None


def test_close_calls_close_of_awaited_iterator(impl):
    log = []
    coro = impl.catch_exception(ClosingAwaitable(log))
    coro.send(None)
    coro.close()
    assert log == ["closed"]


def test_close_failure_seen_by_body(impl):
    log = []
    coro = impl.catch_exception(ClosingAwaitable(log, fail=ValueError("close failed")))
    coro.send(None)
    # the body catches the failure and returns: close() still succeeds
    result = coro.close()
    if sys.version_info < (3, 13):
        assert result is None
    assert log == ["closed"]
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_close_failure_of_awaited_raised_from_close(impl):
    exc = KeyError("close failed")
    coro = impl.await_one(ClosingAwaitable([], fail=exc))
    coro.send(None)
    with pytest.raises(KeyError) as info:
        coro.close()
    assert info.value is exc


def test_close_not_started_does_not_warn(impl):
    obj = Obj()
    ref = weakref.ref(obj)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        coro = impl.ident(obj)
        del obj
        coro.close()
        # from 3.12 on the interpreter's own coroutines keep an unstarted
        # frame's locals until the coroutine goes; the native ones let go at once
        if impl is vrt_probe or sys.version_info < (3, 12):
            assert ref() is None
        del coro
        gc.collect()
    assert ref() is None


@pytest.mark.parametrize("end", ["close", "del", "finish", "raise", "throw"])
def test_references_released(impl, end):
    obj, first = Obj(), Obj()
    obj_ref, first_ref = weakref.ref(obj), weakref.ref(first)
    base = sys.getrefcount(obj)
    log = []
    # await_two holds the first result while it awaits the second
    coro = impl.await_two(impl.ident(first), suspend(obj, log=log))
    del first
    assert coro.send(None) is obj
    assert first_ref() is not None
    if end == "close":
        coro.close()
    elif end == "del":
        del coro
    elif end == "finish":
        with pytest.raises(StopIteration) as info:
            coro.send(None)
        del info
    elif end == "raise":
        with pytest.raises(KeyError):
            coro.throw(KeyError())
    elif end == "throw":
        with pytest.raises(GeneratorExit):
            coro.throw(GeneratorExit())
    assert "finally" in log
    log.clear()
    assert first_ref() is None
    assert sys.getrefcount(obj) == base
    del obj
    assert obj_ref() is None


def test_arguments_released_when_done(impl):
    obj = Obj()
    ref = weakref.ref(obj)
    coro = impl.return_after(obj, asyncio.sleep(0))
    del obj

    async def main():
        await coro

    run(main)
    # the coroutine is still alive, its arguments are not
    assert ref() is None
    assert coro.cr_code is impl.return_after.__code__


def test_dealloc_suspended(impl):
    log = []
    obj = Obj()
    ref = weakref.ref(obj)
    coro = impl.return_after(obj, suspend(log=log))
    del obj
    coro.send(None)
    coro_ref = weakref.ref(coro)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        del coro
    assert coro_ref() is None and ref() is None
    assert type(log[0]) is GeneratorExit


def test_never_awaited_warns_and_frees(impl):
    obj = Obj()
    ref = weakref.ref(obj)
    with pytest.warns(RuntimeWarning) as record:
        impl.ident(obj)
        impl.Probe().amethod(obj)
        gc.collect()
    messages = [str(w.message) for w in record if issubclass(w.category, RuntimeWarning)]
    assert "coroutine 'ident' was never awaited" in messages
    assert "coroutine 'Probe.amethod' was never awaited" in messages
    del obj, record  # a warning keeps its coroutine as the source
    gc.collect()
    assert ref() is None


def test_never_awaited_warns_for_every_object_made(impl):
    # Coroutine objects freed after finishing, or after their finalizer ran,
    # must not carry anything over into the next one made.
    for _ in range(40):
        with pytest.warns(RuntimeWarning, match="coroutine 'ident' was never awaited"):
            impl.ident(1)
            gc.collect()
        for value in range(3):
            coro = impl.ident(value)
            with pytest.raises(StopIteration) as stop:
                coro.send(None)
            assert stop.value.value == value
            assert coro.cr_frame is None
            del coro


def test_never_awaited_as_error_is_unraisable(impl, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        impl.ident(1)
        gc.collect()
    assert len(seen) == 1
    assert type(seen[0].exc_value) is RuntimeWarning
    assert str(seen[0].exc_value) == "coroutine 'ident' was never awaited"


def test_weakref_cleared_before_finalizer(impl):
    coro = impl.ident(1)
    ref = weakref.ref(coro)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        del coro
        gc.collect()
        # the warning keeps the coroutine as its source; the weak reference is gone all the same
        assert ref() is None
    assert any("was never awaited" in str(w.message) for w in record)
    del record
    gc.collect()


class Holder:
    pass


@pytest.mark.parametrize("started", [True, False], ids=["suspended", "not-started"])
def test_cycle_through_arguments_collected(impl, started):
    log = []
    holder = Holder()
    ref = weakref.ref(holder)
    holder.coro = impl.return_after(holder, suspend(log=log))
    coro_ref = weakref.ref(holder.coro)
    if started:
        holder.coro.send(None)
    del holder
    assert ref() is not None  # only the collector breaks the cycle
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        gc.collect()
        gc.collect()
    assert ref() is None and coro_ref() is None
    if started:
        assert type(log[0]) is GeneratorExit
    else:
        assert any("was never awaited" in str(w.message) for w in record)


def test_cycle_through_delegate_collected(impl):
    box = []

    async def inner():
        keep = box  # noqa: F841 - the frame holds the box, the box holds the outer coroutine
        await suspend()

    coro = impl.await_one(inner())
    box.append(coro)
    coro.send(None)
    ref = weakref.ref(coro)
    del coro, box
    gc.collect()
    assert ref() is None


def test_too_deep_a_chain_raises_recursion_error(impl):
    async def main():
        aw = asyncio.sleep(0, result=1)
        for _ in range(5 * sys.getrecursionlimit()):
            aw = impl.await_one(aw)
        with pytest.raises(RecursionError):
            await aw

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the levels never reached were never awaited
        run(main)
        gc.collect()
