"""Run awaitables from synchronous code.

``async_to_sync(fn)`` returns a plain callable; calling it with arguments
runs ``fn(*args, **kwargs)`` to completion and returns its result, or raises
its exception (the very same object).

``fn`` may return any awaitable: a native coroutine, any object with
``send``/``throw``/``close`` (coroutines implemented in extension modules),
or an object with ``__await__`` only (asyncio futures, Ray ``ObjectRef``).

How it is driven:

* Each calling thread gets a private event loop of its own, made on first
  use (the thread's "current" loop setting is left alone).
* Fast path: the awaitable is made and stepped once
  while that loop is marked as the running loop (without running it), so
  ``asyncio.get_running_loop()``, ``asyncio.sleep()`` and futures created
  before the first suspension (such as the one behind an awaited Ray
  ``ObjectRef``) bind to it. If the awaitable finishes without suspending,
  its value is returned and the loop never runs. Callbacks it scheduled with
  ``call_soon`` then run the next time the loop runs, and there is no current
  task during that first step (``asyncio.timeout()`` needs one).
* Otherwise it is finished with ``loop.run_until_complete``: a small driver
  re-yields the object the awaitable suspended on and then forwards every
  ``send``/``throw`` to it, so asyncio futures and Ray object references work.
* A call made while another call of this module is in progress on the same
  thread (a coroutine that calls a synchronous wrapper again) runs on that
  thread too, with an event loop of its own nesting level (kept for later
  calls at the first few levels). Such nesting stops with ``RecursionError``
  near the interpreter's recursion limit (and after at most 1000 levels).
* If the calling thread is already running some other event loop (inside an
  async Ray actor, Jupyter, an ``async def`` caller), the awaitable cannot run
  on that loop without re-entering it. It is then created and run to
  completion on a helper thread with its own loop while the caller blocks;
  calls nested in it stay on that helper thread.
* Limitation of both: the awaitable must not await futures bound to the
  caller's loop (they fail with asyncio's "attached to a different loop"
  error), and the caller's loop is blocked meanwhile.

Interrupts: ``KeyboardInterrupt``, ``SystemExit`` and ``CancelledError``
raised by the awaitable propagate unchanged. An interrupt that arrives while
the loop waits cancels the awaitable (its ``finally`` blocks run) and is then
re-raised. The awaitable is closed whenever the run fails.
"""

from __future__ import annotations

import asyncio
import queue
import sys
import threading
import types
from typing import Any, Awaitable, Callable, List, Optional

__all__ = ["async_to_sync", "run_sync"]

_get_running_loop = asyncio._get_running_loop  # C accelerated, no warnings
_set_running_loop = asyncio._set_running_loop


def async_to_sync(fn: Callable[..., Awaitable[Any]]) -> Callable[..., Any]:
    """Return a synchronous callable running ``fn``'s awaitable to completion."""
    if not callable(fn):
        raise TypeError(f"async_to_sync expects a callable, got {type(fn).__name__}")

    def run(*args: Any, **kwargs: Any) -> Any:
        if _get_running_loop() is not None or _tls.depth:
            return _run_nested(fn, args, kwargs)
        loop = _tls.loop
        if loop is None or loop.is_closed():
            loop = _thread_loop()
        return _run_on(loop, None, fn, args, kwargs)

    return run


def run_sync(awaitable: Awaitable[Any]) -> Any:
    """Run one awaitable object to completion (same rules as ``async_to_sync``)."""
    return async_to_sync(lambda: awaitable)()


# --------------------------------------------------------------------------
# Calling-thread path


class _Local(threading.local):
    loop: Optional[asyncio.AbstractEventLoop] = None
    job: Optional["_Job"] = None
    depth = 0  # nested calls in progress on this thread

    def __init__(self) -> None:
        # loops of nested calls, one per nesting level
        self.nested: List[asyncio.AbstractEventLoop] = []


_tls = _Local()

# Loops of this many nesting levels are kept for later calls; deeper ones are
# closed when their call ends.
_KEPT_NESTED_LOOPS = 4


def _thread_loop() -> asyncio.AbstractEventLoop:
    loop = _tls.loop
    if loop is None or loop.is_closed():
        loop = _tls.loop = asyncio.new_event_loop()
    return loop


def _run_on(loop: asyncio.AbstractEventLoop, outer: Optional[asyncio.AbstractEventLoop],
            fn: Callable[..., Awaitable[Any]], args: tuple, kwargs: dict) -> Any:
    # The first step runs with the loop marked as running (it is started only
    # if the awaitable suspends), so get_running_loop(), asyncio.sleep() and
    # futures made by the awaitable find it. `outer` is the running loop to
    # restore afterwards.
    _set_running_loop(loop)
    try:
        aw = fn(*args, **kwargs)
        out: List[Any] = []
        try:
            tp = type(aw)
            if tp is _CoroutineType:
                it = aw
            else:
                await_ = _known_await.get(tp)
                it = await_(aw) if await_ is not None else _yieldable(aw)
            drive = _drive(it, out)
            for first in drive:
                break
            else:
                return out[0]
        except BaseException:
            _close(aw)
            raise
    finally:
        _set_running_loop(outer)
    _finish(loop, drive, first, aw, outer)
    return out[0]


# Nested calls also grow the thread's C stack and hold an event loop each:
# at most this many levels, whatever the recursion limit.
_MAX_NESTING = 1000

# Stack frames a nested call must have left below the interpreter's recursion
# limit: running an event loop (and its error handling) needs them, and a
# loop that runs out of them mid-callback can wait for ever.
_NESTED_HEADROOM = 100


def _has_headroom(frames: int) -> bool:
    try:
        _descend(frames)
    except RecursionError:
        return False
    return True


def _descend(frames: int) -> None:
    if frames:
        _descend(frames - 1)


def _run_nested(fn: Callable[..., Awaitable[Any]], args: tuple, kwargs: dict) -> Any:
    outer = _get_running_loop()
    tls = _tls
    nested = tls.nested
    if outer is not None and outer is not tls.loop and outer not in nested:
        return _run_on_helper(fn, args, kwargs)  # a loop this module does not drive
    # Called from inside a call of this thread: run here, on the loop of this
    # nesting level (the outer loop stays blocked, as for any blocking call).
    depth = tls.depth
    if depth >= _MAX_NESTING or not _has_headroom(_NESTED_HEADROOM):
        raise RecursionError("maximum recursion depth exceeded in nested async_to_sync calls")
    if depth == len(nested):
        nested.append(asyncio.new_event_loop())
    elif nested[depth].is_closed():
        nested[depth] = asyncio.new_event_loop()
    tls.depth = depth + 1
    try:
        return _run_on(nested[depth], outer, fn, args, kwargs)
    finally:
        tls.depth = depth
        if depth >= _KEPT_NESTED_LOOPS:
            nested.pop().close()


_CoroutineType = types.CoroutineType


@types.coroutine
def _drive(it: Any, out: List[Any]):
    # Stores the result rather than returning it: finishing then raises no
    # StopIteration in the caller.
    out.append((yield from it))


def _close(aw: Any) -> None:
    close = getattr(aw, "close", None)
    if close is not None:
        close()


# Built-in and extension types (their attributes cannot change) whose
# __await__ was seen to give an iterator, such as futures and coroutines made
# by extension modules: their __await__ is called straight away.
_IMMUTABLE_TYPE = 1 << 8  # Py_TPFLAGS_IMMUTABLETYPE
_known_await: dict = {}


def _yieldable(aw: Any) -> Any:
    """``aw`` (not a native coroutine) as an object ``yield from`` accepts."""
    tp = type(aw)
    await_ = getattr(tp, "__await__", None)
    if await_ is not None:
        it = await_(aw)
    elif hasattr(aw, "send"):
        it = aw
    else:
        raise TypeError(f"object {tp.__name__!r} is not awaitable")
    itp = type(it)
    if hasattr(itp, "__next__"):
        if await_ is not None and tp.__flags__ & itp.__flags__ & _IMMUTABLE_TYPE:
            _known_await[tp] = await_
        return it
    if hasattr(it, "send"):
        return _by_send(it)
    raise TypeError(f"__await__() of {tp.__name__!r} returned a non-iterator")


def _by_send(aw: Any):
    """Drive an object that has send/throw/close but is not an iterator."""
    try:
        value = aw.send(None)
    except StopIteration as stop:
        return stop.value
    return (yield from _forward(aw, value))


@types.coroutine
def _forward(aw: Any, first: Any):
    """Re-yield ``first`` and keep forwarding the loop's send/throw to ``aw``."""
    value = first
    while True:
        try:
            sent = yield value
        except GeneratorExit:
            _close(aw)
            raise
        except BaseException as exc:
            try:
                value = aw.throw(exc)
            except StopIteration as stop:
                return stop.value
        else:
            try:
                value = aw.send(sent)
            except StopIteration as stop:
                return stop.value


async def _resume(aw: Any, first: Any) -> Any:
    return await _forward(aw, first)


def _finish(loop: asyncio.AbstractEventLoop, drive: Any, first: Any, aw: Any,
            outer: Optional[asyncio.AbstractEventLoop]) -> None:
    if asyncio.isfuture(first):
        # A future made for another (idle) loop can only complete there; the
        # loops of calls this one is nested in stay blocked.
        bound = first.get_loop()
        if (bound is not loop and not bound.is_closed() and not bound.is_running() and bound is not _tls.loop
                and bound not in _tls.nested):
            loop = bound
    if outer is not None:
        _set_running_loop(None)  # so that this loop can run; the outer one is restored below
        tracking = sys.get_coroutine_origin_tracking_depth()
        try:
            _run_task(loop, drive, first, aw)
        finally:
            sys.set_coroutine_origin_tracking_depth(tracking)
            _set_running_loop(outer)
    else:
        _run_task(loop, drive, first, aw)


def _run_task(loop: asyncio.AbstractEventLoop, drive: Any, first: Any, aw: Any) -> None:
    try:
        task = loop.create_task(_resume(drive, first))
    except BaseException:
        drive.close()
        _close(aw)
        raise
    job = _current_job()
    if job is not None:
        before = job.attach(loop, task)
    try:
        loop.run_until_complete(task)
    except BaseException:
        if not task.done():
            # Interrupted while waiting: let the awaitable unwind.
            task.cancel()
            try:
                loop.run_until_complete(task)
            except BaseException:
                pass
        if task.done() and not task.cancelled():
            task.exception()  # mark retrieved: no "never retrieved" log
        drive.close()
        _close(aw)
        raise
    finally:
        if job is not None:
            job.attach(*before)  # back to the call this one is nested in, if any


# --------------------------------------------------------------------------
# Helper-thread path (caller already runs an event loop)

def _current_job() -> Optional["_Job"]:
    return _tls.job


class _Job:
    __slots__ = ("fn", "args", "kwargs", "done", "result", "error", "_lock", "_loop", "_task", "_cancel")

    def __init__(self, fn: Callable[..., Any], args: tuple, kwargs: dict) -> None:
        self.fn = fn
        self.args = args
        self.kwargs = kwargs
        self.done = threading.Event()
        self.result: Any = None
        self.error: Optional[BaseException] = None
        self._lock = threading.Lock()
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._task: Optional[asyncio.Task] = None
        self._cancel = False

    def attach(self, loop, task) -> tuple:
        """Make ``task`` (on ``loop``) the one a cancel reaches; returns the
        loop and task attached before."""
        with self._lock:
            before = self._loop, self._task
            self._loop, self._task = loop, task
            if task is not None and self._cancel:
                loop.call_soon_threadsafe(task.cancel)
            return before

    def cancel(self) -> None:
        with self._lock:
            self._cancel = True
            if self._task is not None:
                self._loop.call_soon_threadsafe(self._task.cancel)

    def run(self) -> None:
        _tls.job = self
        try:
            self.result = async_to_sync(self.fn)(*self.args, **self.kwargs)  # no loop runs here
        except BaseException as exc:  # handed to the waiting caller
            self.error = exc
        finally:
            _tls.job = None
            self.done.set()


class _Helper:
    def __init__(self) -> None:
        self.jobs: "queue.SimpleQueue[_Job]" = queue.SimpleQueue()
        self.thread = threading.Thread(target=self._main, name="velmora-async-helper", daemon=True)
        self.thread.start()

    def _main(self) -> None:
        while True:
            job = self.jobs.get()
            job.run()
            del job
            if not _release(self):
                return


_MAX_IDLE_HELPERS = 4
_idle: List[_Helper] = []
_idle_lock = threading.Lock()


def _acquire() -> _Helper:
    with _idle_lock:
        if _idle:
            return _idle.pop()
    return _Helper()


def _release(helper: _Helper) -> bool:
    with _idle_lock:
        if len(_idle) < _MAX_IDLE_HELPERS:
            _idle.append(helper)
            return True
    return False


def _run_on_helper(fn: Callable[..., Any], args: tuple, kwargs: dict) -> Any:
    job = _Job(fn, args, kwargs)
    _acquire().jobs.put(job)
    try:
        job.done.wait()
    except BaseException:
        job.cancel()
        raise
    if job.error is not None:
        error, job.error = job.error, None
        raise error
    return job.result
