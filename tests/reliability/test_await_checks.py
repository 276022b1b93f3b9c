"""`await` in a native coroutine accepts and refuses what the interpreter's own
`await` does, with the same errors: the object awaited and what its
`__await__` returns."""

import types

import pytest

from velmora_train._testing import vrt_probe


async def python_await_one(aw):
    return await aw


@types.coroutine
def generator_coroutine():
    yield "suspended"
    return "generator-coroutine"


async def python_coroutine():
    return "python-coroutine"


def plain_generator():
    yield "suspended"


class AwaitReturns:
    """An awaitable whose __await__ returns what `make` makes."""

    def __init__(self, make):
        self.make = make
        self.made = []

    def __await__(self):
        value = self.make()
        self.made.append(value)
        return value


def failing_await():
    raise ValueError("in __await__")


CASES = {
    "__await__ returns a generator-based coroutine": lambda: AwaitReturns(generator_coroutine),
    "__await__ returns a coroutine": lambda: AwaitReturns(python_coroutine),
    "__await__ returns a native coroutine": lambda: AwaitReturns(lambda: vrt_probe.ident(1)),
    "__await__ returns an int": lambda: AwaitReturns(lambda: 5),
    "__await__ returns an iterable, not an iterator": lambda: AwaitReturns(lambda: [1]),
    "__await__ returns an iterator": lambda: AwaitReturns(lambda: iter(["suspended"])),
    "__await__ returns a generator": lambda: AwaitReturns(plain_generator),
    "__await__ raises": lambda: AwaitReturns(failing_await),
    "a generator-based coroutine": generator_coroutine,
    "a plain generator": plain_generator,
    "an int": lambda: 5,
    "None": lambda: None,
}


def drive(coro):
    """Sends None until the coroutine ends: ("yielded", values, result) or ("raised", type, args)."""
    yielded = []
    try:
        while True:
            yielded.append(coro.send(None))
    except StopIteration as stop:
        return ("returned", yielded, stop.value)
    except Exception as exc:
        return ("raised", type(exc), exc.args)
    finally:
        coro.close()


def close_made(aw):
    for made in getattr(aw, "made", []):
        if hasattr(made, "close"):
            made.close()


@pytest.mark.parametrize("case", list(CASES))
def test_await_checks_match_the_interpreter(case):
    expected_aw, native_aw = CASES[case](), CASES[case]()
    expected = drive(python_await_one(expected_aw))
    got = drive(vrt_probe.await_one(native_aw))
    close_made(expected_aw)
    close_made(native_aw)
    assert got == expected
