"""Random calls of every function of both modules bind exactly as a plain
Python function of the same signature: the same TypeError text when binding
fails, and no binding error when it succeeds."""

from __future__ import annotations

import inspect
import warnings

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

env_velmora = pytest.importorskip("velmora_train.env.env_velmora")
evaluate = pytest.importorskip("velmora_train.evaluation.evaluate")


def _functions():
    cls = env_velmora.EnvVelmora
    for name, value in vars(cls).items():
        if callable(value) and not isinstance(value, type):
            yield value
    for name in ("create_frame_from_obs", "record", "inference_episode_record", "benchmark",
                 "inference_episode_benchmark", "postprocess"):
        yield getattr(evaluate, name)


FUNCTIONS = list(_functions())


class Marker:
    """A value no function body can use, so bodies fail fast and harmlessly."""

    def __repr__(self) -> str:
        return "Marker()"


def twin_of(fn):
    """A plain Python function with fn's name, qualname and signature."""
    sig = inspect.signature(fn)
    params = []
    for p in sig.parameters.values():
        text = p.name if p.default is inspect.Parameter.empty else f"{p.name}=None"
        if p.kind is inspect.Parameter.KEYWORD_ONLY and "*" not in params:
            params.append("*")
        params.append(text)
    ns: dict = {}
    exec(f"def {fn.__name__}({', '.join(params)}):\n    return locals()\n", ns)
    twin = ns[fn.__name__]
    twin.__qualname__ = fn.__qualname__
    return twin


def binding_error(fn, args, kwargs):
    """The binding TypeError text of calling fn, or None when binding succeeded."""
    prefix = f"{fn.__qualname__}()"
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = fn(*args, **kwargs)
    except TypeError as e:
        text = str(e)
        return text if text.startswith(prefix) else None
    except BaseException:  # the body ran: binding succeeded
        return None
    if inspect.iscoroutine(result) or hasattr(result, "close") and inspect.iscoroutinefunction(fn):
        result.close()
    return None


@st.composite
def calls(draw, fn):
    names = list(inspect.signature(fn).parameters)
    nargs = draw(st.integers(min_value=0, max_value=len(names) + 2))
    pool = names + ["bogus", "self_", "kwargs"]
    keywords = draw(st.lists(st.sampled_from(pool), unique=True, max_size=len(pool)))
    return tuple(Marker() for _ in range(nargs)), {k: Marker() for k in keywords}


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__qualname__)
@settings(max_examples=150, deadline=None)
@given(data=st.data())
def test_random_calls_bind_like_python(fn, data):
    args, kwargs = data.draw(calls(fn))
    twin = twin_of(fn)
    try:
        twin(*args, **kwargs)
        expected = None
    except TypeError as e:
        expected = str(e)
    assert binding_error(fn, args, kwargs) == expected
