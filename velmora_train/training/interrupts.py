"""Ctrl-C and SIGTERM in the job: the first one stops the job where it is
(a KeyboardInterrupt in the main thread, so the job saves what it can and
stops what it started), a second one ends the process at once.

Ray's `ray.init` sets a SIGTERM handler of its own (a plain `sys.exit`);
`install()` again after it puts this one back."""

from __future__ import annotations

import os
import signal
import threading
from typing import Any, Optional

SIGNALS = (signal.SIGINT, signal.SIGTERM)


class _State:
    received: Optional[int] = None
    delivered: bool = False  # its KeyboardInterrupt reached the job


_state = _State()


def received() -> Optional[int]:
    """The first signal received (its number), or None."""
    return _state.received


def exit_code() -> int:
    """The shell's code for a job ended by the signal received: 128 + its number."""
    return 128 + int(_state.received or signal.SIGINT)


def _handler(signum: int, _frame: Any) -> None:
    if _state.received is not None:
        try:
            os.write(2, f"\nvelmora-train: {signal.Signals(signum).name} again: stopping at once\n".encode())
            from velmora_train.training import cluster

            cluster.kill_own_ray()
        finally:
            os._exit(128 + signum)
    _state.received = signum
    raise KeyboardInterrupt(signal.Signals(signum).name)


def install() -> None:
    """This module's handler for SIGINT and SIGTERM (main thread only)."""
    if threading.current_thread() is not threading.main_thread():
        return
    for signum in SIGNALS:
        signal.signal(signum, _handler)


def reset() -> None:
    """Forget a received signal (tests)."""
    _state.received = None
    _state.delivered = False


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
