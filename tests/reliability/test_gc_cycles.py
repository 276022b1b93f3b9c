"""Cycles through a suspended native coroutine are collected, as they are
through a suspended Python coroutine: whatever the coroutine keeps alive (its
arguments, the object it awaits, a local its body holds across the
suspension) is seen by the collector, which breaks the cycle."""

import gc
import types
import weakref

import pytest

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
