"""Small helpers shared by the environment tests."""

import traceback


def host_unpack_error(value, n):
    """The error the interpreter itself raises when unpacking ``value`` into ``n`` names."""
    names = ", ".join(f"_{i}" for i in range(n))
    try:
        exec(f"{names}, = value", {"value": value})
    except (TypeError, ValueError) as exc:
        return type(exc), str(exc)
    raise AssertionError("value unpacks")


def formatted(exc):
    """What ``traceback.format_exc()`` gives while ``exc`` is being handled."""
    return "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))


def wrapped_callables(world):
    """Callables handed to ``async_util.async_to_sync``, in order."""
    return [c[1][0] for c in world.calls.of("async_util.async_to_sync")]


def is_bound(fn, env, name):
    return getattr(fn, "__self__", None) is env and fn.__func__ is type(env).__dict__[name]
