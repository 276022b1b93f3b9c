"""Timing loops and the repeated-run median.

A loop times ``n`` calls with ``perf_counter_ns`` and gives the elapsed
nanoseconds. Asynchronous loops run inside one coroutine that is driven with
``send(None)`` (nothing suspends), so no bridge is counted.
"""

from __future__ import annotations

import gc
import statistics
from itertools import repeat
from time import perf_counter_ns
from typing import Callable, Dict, List

from bench.fakes import drive


def sync0(fn, n):
    t0 = perf_counter_ns()
    for _ in repeat(None, n):
        fn()
    return perf_counter_ns() - t0


def sync1(fn, a, n):
    t0 = perf_counter_ns()
    for _ in repeat(None, n):
        fn(a)
    return perf_counter_ns() - t0


def sync2(fn, a, b, n):
    t0 = perf_counter_ns()
    for _ in repeat(None, n):
        fn(a, b)
    return perf_counter_ns() - t0


def sync_star(fn, args, n):
    t0 = perf_counter_ns()
    for _ in repeat(None, n):
        fn(*args)
    return perf_counter_ns() - t0


def bridge0(a2s, fn, n):
    """``a2s(fn)()`` per call: the sync form of a zero-argument coroutine function."""
    t0 = perf_counter_ns()
    for _ in repeat(None, n):
        a2s(fn)()
    return perf_counter_ns() - t0


def bridge_star(a2s, fn, args, n):
    t0 = perf_counter_ns()
    for _ in repeat(None, n):
        a2s(fn)(*args)
    return perf_counter_ns() - t0


async def _a0(fn, n):
    for _ in repeat(None, n):
        await fn()


async def _a1(fn, a, n):
    for _ in repeat(None, n):
        await fn(a)


async def _astar(fn, args, n):
    for _ in repeat(None, n):
        await fn(*args)


def async0(fn, n):
    co = _a0(fn, n)
    t0 = perf_counter_ns()
    drive(co)
    return perf_counter_ns() - t0


def async1(fn, a, n):
    co = _a1(fn, a, n)
    t0 = perf_counter_ns()
    drive(co)
    return perf_counter_ns() - t0


def async_star(fn, args, n):
    co = _astar(fn, args, n)
    t0 = perf_counter_ns()
    drive(co)
    return perf_counter_ns() - t0


def median_runs(runners: Dict[str, Callable[[int], int]], n: int, repeats: int, warmup: int) -> Dict[str, float]:
    """Median ns per call of each runner. Runs are interleaved (one run of
    each runner per round, the order rotating) so that drift hits all alike;
    the cyclic collector is paused while a run is timed."""
    names = list(runners)
    samples: Dict[str, List[float]] = {k: [] for k in names}
    for name in names:
        runners[name](warmup)
    gc.collect()
    for r in range(repeats):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            gc.disable()
            try:
                elapsed = runners[name](n)
            finally:
                gc.enable()
            samples[name].append(elapsed / n)
    return {k: statistics.median(v) for k, v in samples.items()}
