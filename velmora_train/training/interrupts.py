"""Ctrl-C and SIGTERM in the job: the first one stops the job where it is
(a KeyboardInterrupt in the main thread, so the job saves what it can and
stops what it started), a second one ends the process at once.

Ray's `ray.init` sets a SIGTERM handler of its own (a plain `sys.exit`);
`install()` again after it puts this one back. Ray's start is not cut off
halfway (a worker left half-connected crashes the process as it ends): a
signal inside `held()` takes effect as the block ends.

Python drops an exception raised where nothing can receive it (a fork hook,
a finaliser, a callback) after reporting it to `sys.unraisablehook`; a
KeyboardInterrupt of this module dropped there is raised again in the main
thread as soon as it runs Python code again, and `check()` is the backstop."""

from __future__ import annotations

import _thread
import contextlib
import os
import signal
import sys
import threading
import time
from typing import Any, Callable, Iterator, Optional, Tuple

SIGNALS = (signal.SIGINT, signal.SIGTERM)


class _State:
    received: Optional[int] = None
    delivered: bool = False  # its KeyboardInterrupt reached the job
    raised: Optional[BaseException] = None  # the KeyboardInterrupt the handler raised last
    again: bool = False  # the next handler call raises the dropped interrupt again
    in_hook: bool = False
    holding: int = 0  # inside held()
    watcher: Optional[Tuple[int, int]] = None  # (the wakeup pipe's write end, the wakeup fd before it)
    own_trips: int = 0  # interrupts this module made with interrupt_main, not yet seen by the watcher
    next_hook: Optional[Callable[[Any], Any]] = None
    pid: Optional[int] = None  # the process install() ran in


_state = _State()


def received() -> Optional[int]:
    """The first signal received (its number), or None."""
    return _state.received


def exit_code() -> int:
    """The shell's code for a job ended by the signal received: 128 + its number."""
    return 128 + int(_state.received or signal.SIGINT)


def _handler(signum: int, _frame: Any) -> None:
    if _state.pid is not None and os.getpid() != _state.pid:
        # a child forked from the job that runs Python before its exec (Ray starts its processes so):
        # the signal that reached the whole group is the job's to act on, not the child's
        return
    if _state.again:  # the interrupt Python dropped, raised again
        if _state.in_hook:  # not inside the hook that reports it: it would be dropped again
            _raise_again_soon()
            return
        _state.again = False
        _raise(signum)
    if _state.received is not None:
        _stop_at_once(signum)
    _state.received = signum
    _watch_for_another()
    if _state.holding:
        os.write(2, f"\nvelmora-train: {signal.Signals(signum).name}: stopping once Ray has started "
                    "(again to stop at once)\n".encode())
        return
    _raise(signum)


_stopping = threading.Lock()
_own_trips_lock = threading.Lock()


def _stop_at_once(signum: int) -> None:
    """The second signal: kill the local Ray this process started and end the
    process. Whoever comes second (the watcher or the main thread's
    handler) waits here for the first to end it."""
    _stopping.acquire()
    try:
        os.write(2, f"\nvelmora-train: {signal.Signals(signum).name} again: stopping at once\n".encode())
        from velmora_train.training import cluster

        cluster.kill_own_ray()
    finally:
        os._exit(128 + signum)


def _watch_for_another() -> None:
    """After the first signal, a thread ends the process on the next one
    even while the main thread cannot run its handler (Python runs handlers
    in the main thread only, between bytecodes: not inside a long native
    call such as Ray's shutdown). The interpreter's C handler writes each
    signal's number to the wakeup descriptor at once."""
    if _state.watcher is not None:
        return
    read_fd, write_fd = os.pipe()
    os.set_blocking(write_fd, False)
    try:
        previous = signal.set_wakeup_fd(write_fd, warn_on_full_buffer=False)
    except (ValueError, OSError):  # not the main thread: its handler alone stops the job
        os.close(read_fd)
        os.close(write_fd)
        return

    def watch() -> None:
        try:
            while data := os.read(read_fd, 64):  # empty once the write end is closed
                if previous >= 0:  # whoever used the descriptor before still hears of its signals
                    try:
                        os.write(previous, data)
                    except OSError:
                        pass
                for signum in data:
                    if signum not in SIGNALS or _state.watcher is None:
                        continue
                    with _own_trips_lock:
                        if _state.own_trips:
                            _state.own_trips -= 1  # _raise_again_soon's, not a signal
                            continue
                    _stop_at_once(signum)
        finally:
            os.close(read_fd)

    _state.watcher = (write_fd, previous)
    threading.Thread(target=watch, name="velmora-second-signal", daemon=True).start()


def _stop_watching() -> None:
    if _state.watcher is None:
        return
    write_fd, previous = _state.watcher
    _state.watcher = None
    if threading.current_thread() is threading.main_thread():
        try:
            signal.set_wakeup_fd(previous)
        except (ValueError, OSError):
            pass
    os.close(write_fd)  # the watcher's read sees the end and closes its side


def _raise(signum: int) -> None:
    _state.raised = KeyboardInterrupt(signal.Signals(signum).name)
    raise _state.raised


def _raise_again_soon() -> None:
    """The handler once more, from another thread, once the main thread has
    left the place that dropped the interrupt."""

    def trip() -> None:
        time.sleep(0.01)
        _state.again = True
        signum = int(_state.received or signal.SIGINT)
        with _own_trips_lock:
            if _state.watcher is not None:
                _state.own_trips += 1  # it reaches the wakeup descriptor like a signal
        _thread.interrupt_main(signum)

    threading.Thread(target=trip, name="velmora-interrupt", daemon=True).start()


def _unraisable(unraisable: Any) -> None:
    _state.in_hook = True
    try:
        if (unraisable.exc_value is not None and unraisable.exc_value is _state.raised
                and not _state.delivered and _state.received is not None):
            _raise_again_soon()  # handled here: no report of it (a traceback the user need not see)
            return
        (_state.next_hook or sys.__unraisablehook__)(unraisable)
    finally:
        _state.in_hook = False


def install() -> None:
    """This module's handler for SIGINT and SIGTERM (main thread only)."""
    if threading.current_thread() is not threading.main_thread():
        return
    _state.pid = os.getpid()
    for signum in SIGNALS:
        signal.signal(signum, _handler)
    if sys.unraisablehook is not _unraisable:
        _state.next_hook, sys.unraisablehook = sys.unraisablehook, _unraisable


@contextlib.contextmanager
def held() -> Iterator[None]:
    """A first signal inside the block stops the job only as it ends (then
    its KeyboardInterrupt is raised in place of what the block raised); a
    second one still ends the process at once."""
    _state.holding += 1
    try:
        yield
    finally:
        _state.holding -= 1
        if not _state.holding:
            check()


def reset() -> None:
    """Forget a received signal (tests)."""
    _stop_watching()
    _state.received = None
    _state.delivered = False
    _state.raised = None
    _state.again = False
    _state.in_hook = False
    _state.holding = 0
    _state.own_trips = 0


def note(exc: BaseException) -> None:
    """The job caught the interrupt. A KeyboardInterrupt raised by other means
    (the default SIGINT handler) counts as SIGINT."""
    if _state.received is None and isinstance(exc, KeyboardInterrupt):
        _state.received = signal.SIGINT
    _state.delivered = True


def check() -> None:
    """Raise the interrupt again if a signal came but its KeyboardInterrupt
    was lost: raised where Python reports and drops exceptions (a fork
    hook, a finaliser, a callback). The job calls this where it may stop."""
    if _state.received is not None and not _state.delivered:
        raise KeyboardInterrupt(signal_name())


def signal_name() -> str:
    return signal.Signals(_state.received or signal.SIGINT).name
