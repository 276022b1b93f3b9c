"""Waiting without sleeping, for a short while.

A thread that sleeps until a socket is readable pays, once woken, for the
wake-up and then runs on cold caches; a message that comes within a few
milliseconds is met sooner by a waiter that keeps looking. Clients look for
their simulator's reply, simulators for their client's next request.

``budget()`` is how long (seconds) a waiter with nothing else to do may look
before it sleeps: ``VELMORA_BUSY_WAIT_US`` microseconds, by default 3000
when this process may run on 4 CPUs or more and none on fewer (there the
CPUs are needed for work). ``spin(ready, seconds)`` calls ``ready()`` until
it returns something true or the time is up, giving way to any other
runnable thread between calls, and returns its last result.
"""

from __future__ import annotations

import os
import time
from typing import Any, Callable, Optional

__all__ = ["BUSY_WAIT_ENV", "budget", "spin"]

BUSY_WAIT_ENV = "VELMORA_BUSY_WAIT_US"
_DEFAULT_US = 3000.0
_MIN_CPUS = 4
_MAX_US = 1e6

_budget: Optional[float] = None


def _cpus() -> int:
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 1
    return os.cpu_count() or 1


def budget() -> float:
    """Seconds a waiter may look before it sleeps (read once per process)."""
    global _budget
    if _budget is None:
        text = os.environ.get(BUSY_WAIT_ENV, "").strip()
        if text:
            try:
                micros = float(text)
            except ValueError:
                raise ValueError(f"{BUSY_WAIT_ENV} must be a number of microseconds, got {text!r}") from None
            if not 0.0 <= micros <= _MAX_US:  # NaN included
                raise ValueError(f"{BUSY_WAIT_ENV} must be between 0 and {_MAX_US:.0f} microseconds, got {text!r}")
        else:
            micros = _DEFAULT_US if _cpus() >= _MIN_CPUS else 0.0
        _budget = micros * 1e-6
    return _budget


def spin(ready: Callable[[], Any], seconds: float) -> Any:
    """``ready()``'s first true result within ``seconds``, else its last one."""
    result = ready()
    if result or seconds <= 0:
        return result
    until = time.monotonic() + seconds
    while True:
        os.sched_yield()
        result = ready()
        if result or time.monotonic() >= until:
            return result
