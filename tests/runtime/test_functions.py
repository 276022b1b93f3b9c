"""Native functions against plain Python functions of the same signature:
argument binding and its errors, signatures, code objects, binding as
methods, pickling, attributes and module-level lookups."""

import asyncio
import builtins
import collections
import copy
import functools
import gc
import inspect
import pickle
import sys
import traceback
import types
import warnings

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from velmora_train._testing import vrt_probe

probe_py = sys.modules["probe_py"]  # loaded by conftest
IMPLS = {"native": vrt_probe, "python": probe_py}

FUNCTIONS = ["plain", "wide", "kwonly", "opt", "lookup", "via_async_to_sync", "ident", "await_one", "await_two",
             "catch_exception", "raise_after", "return_after", "await_each"]
METHODS = ["method", "amethod"]
ASYNC = {"ident", "await_one", "await_two", "catch_exception", "raise_after", "return_after", "await_each", "amethod"}


def _normalise(value):
    if isinstance(value, (vrt_probe.Probe, probe_py.Probe)):
        return "<self>"
    if isinstance(value, tuple):
        return tuple(_normalise(v) for v in value)
    return value


def outcome(fn, args, kwargs):
    """What a call did: its (normalised) result, or the type and text of its error."""
    try:
        result = fn(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - the outcome is compared
        return ("raised", type(e), str(e))
    if asyncio.iscoroutine(result):
        result.close()
        return ("coroutine",)
    return ("returned", _normalise(result))


def callable_of(module, name, bound):
    if name in METHODS:
        return getattr(module.Probe(), name) if bound else getattr(module.Probe, name)
    return getattr(module, name)


CALLS = [
    # plain(a, b=2, *, c, d=4)
    ("plain", (), {}),
    ("plain", (1,), {}),
    ("plain", (1,), {"c": 3}),
    ("plain", (), {"a": 1, "c": 3}),
    ("plain", (), {"c": 3, "a": 1, "d": 5, "b": 6}),
    ("plain", (1, 2), {"c": 3, "d": 4}),
    ("plain", (1, 2, 3), {}),
    ("plain", (1, 2, 3), {"c": 3}),
    ("plain", (1, 2, 3), {"c": 3, "d": 4}),
    ("plain", (1, 2, 3), {"a": 1}),
    ("plain", (1, 2, 3), {"zz": 1}),
    ("plain", (1,), {"c": 3, "e": 5}),
    ("plain", (1,), {"a": 1, "c": 3}),
    ("plain", (1, 2), {"b": 1, "c": 3}),
    ("plain", (), {"b": 1, "c": 2}),
    ("plain", (), {"d": 1}),
    ("plain", (1,), {"d": 1}),
    ("plain", (1,), {"".join(["c"]): 3}),  # a name that is not interned
    ("plain", (1,), {1: 3}),
    # wide(a, b, c, d=4, *, e, f, g=7)
    ("wide", (), {}),
    ("wide", (1,), {}),
    ("wide", (1, 2), {}),
    ("wide", (), {"b": 2}),
    ("wide", (1, 2, 3), {}),
    ("wide", (1, 2, 3), {"e": 5}),
    ("wide", (1, 2, 3), {"g": 5}),
    ("wide", (1, 2, 3), {"e": 5, "f": 6}),
    ("wide", (1, 2, 3, 4, 5, 6), {}),
    ("wide", (1, 2, 3, 4, 5), {"e": 1, "f": 2, "g": 3}),
    ("wide", (1, 2, 3, 4, 5), {"e": 1}),
    ("wide", (1, 2, 3, 4), {"e": 1, "f": 2, "a": 0}),
    # kwonly(*, k)
    ("kwonly", (), {}),
    ("kwonly", (), {"k": 1}),
    ("kwonly", (1,), {}),
    ("kwonly", (1,), {"k": 1}),
    ("kwonly", (1, 2), {"k": 1}),
    ("kwonly", (), {"j": 1}),
    # opt(a, b=None, *, c=None): defaults that come from the parameters
    ("opt", (), {}),
    ("opt", (1,), {}),
    ("opt", (1, 2), {"c": 3}),
    ("opt", (1, 2, 3), {}),
    ("opt", (1, 2, 3), {"c": 3}),
    # lookup()
    ("lookup", (1,), {}),
    ("lookup", (1, 2), {}),
    ("lookup", (), {"x": 1}),
    # ident(x): binding happens at the call, not at the await
    ("ident", (), {}),
    ("ident", (1, 2), {}),
    ("ident", (), {"y": 1}),
    ("ident", (1,), {}),
    ("ident", (), {"x": 1}),
    ("return_after", (1,), {}),
    # Probe.method(self, x), through the class and through an instance
    ("method", (), {}),
    ("method", (1,), {}),
    ("method", (1, 2), {}),
    ("method", (1, 2, 3), {}),
    ("method", (), {"x": 1, "self": 2}),
    ("amethod", (), {}),
    ("amethod", (1, 2, 3), {}),
]


def with_bound(cases):
    """Each case as it is, and again through an instance for methods."""
    out = []
    for case in cases:
        out.append(pytest.param(*case, False, id=f"{case[0]}-{len(out)}"))
        if case[0] in METHODS:
            out.append(pytest.param(*case, True, id=f"{case[0]}-bound-{len(out)}"))
    return out


@pytest.mark.parametrize("name,args,kwargs,bound", with_bound(CALLS))
def test_binding_matches_python(name, args, kwargs, bound):
    native = outcome(callable_of(vrt_probe, name, bound), args, kwargs)
    python = outcome(callable_of(probe_py, name, bound), args, kwargs)
    assert native == python


def test_binding_texts():
    # A few texts spelled out, so a fault shared by both sides still shows.
    cases = [
        (lambda: vrt_probe.plain(), "plain() missing 1 required positional argument: 'a'"),
        (lambda: vrt_probe.wide(), "wide() missing 3 required positional arguments: 'a', 'b', and 'c'"),
        (lambda: vrt_probe.wide(1, 2, 3), "wide() missing 2 required keyword-only arguments: 'e' and 'f'"),
        (lambda: vrt_probe.plain(1, 2, 3, c=1),
         "plain() takes from 1 to 2 positional arguments but 3 positional arguments "
         "(and 1 keyword-only argument) were given"),
        (lambda: vrt_probe.lookup(1), "lookup() takes 0 positional arguments but 1 was given"),
        (lambda: vrt_probe.plain(1, c=1, e=2), "plain() got an unexpected keyword argument 'e'"),
        (lambda: vrt_probe.plain(1, a=1, c=1), "plain() got multiple values for argument 'a'"),
        (lambda: vrt_probe.Probe().method(1, 2), "Probe.method() takes 2 positional arguments but 3 were given"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text


NAMES = ["a", "b", "c", "d", "e", "f", "g", "k", "x", "self", "zz"]


@settings(max_examples=400, deadline=None)
@given(
    name=st.sampled_from(["plain", "wide", "kwonly", "opt", "lookup", "ident", "method", "amethod"]),
    bound=st.booleans(),
    args=st.lists(st.integers(), max_size=7),
    kwargs=st.dictionaries(st.sampled_from(NAMES), st.integers(), max_size=6),
)
def test_binding_fuzz(name, bound, args, kwargs):
    native = outcome(callable_of(vrt_probe, name, bound), args, kwargs)
    python = outcome(callable_of(probe_py, name, bound), args, kwargs)
    assert native == python


@pytest.mark.parametrize("attr,value", [("__defaults__", (5,)), ("__defaults__", None),
                                        ("__kwdefaults__", {"d": 9}), ("__kwdefaults__", None),
                                        ("__kwdefaults__", {}), ("__qualname__", "Renamed.plain")])
def test_changed_attributes_drive_binding(monkeypatch, attr, value):
    results = []
    for module in IMPLS.values():
        monkeypatch.setattr(module.plain, attr, value)
        results.append([outcome(module.plain, (1,), {"c": 3}), outcome(module.plain, (), {}),
                        outcome(module.plain, (1, 2, 3), {})])
    assert results[0] == results[1]


def test_keyword_defaults_follow_their_dict_changed_in_place(monkeypatch):
    results = []
    for module in IMPLS.values():
        f = module.plain
        monkeypatch.setattr(f, "__kwdefaults__", {"d": 4})
        kw = f.__kwdefaults__
        seen = [outcome(f, (1,), {"c": 3})]  # where "d" sits is remembered
        for i in range(20):
            kw[f"x{i}"] = i  # the table grows and is rebuilt
        del kw["d"]
        kw["d"] = "moved"
        seen.append(outcome(f, (1,), {"c": 3}))
        kw.clear()
        seen.append(outcome(f, (1,), {"c": 3}))  # no default left: the interpreter's error
        kw[7] = "non-str key"
        kw["d"] = "beside a non-str key"
        seen.append(outcome(f, (1,), {"c": 3}))
        results.append(seen)
    assert results[0] == results[1]
    assert results[0][1][1][3] == "moved"


@pytest.mark.parametrize("attr,value", [("__name__", 1), ("__qualname__", None), ("__defaults__", [1]),
                                        ("__kwdefaults__", (1,)), ("__annotations__", 1)])
def test_attribute_type_errors(attr, value):
    errors = []
    for module in IMPLS.values():
        with pytest.raises(TypeError) as info:
            setattr(module.plain, attr, value)
        errors.append(str(info.value))
    assert errors[0] == errors[1]


@pytest.mark.parametrize("name", FUNCTIONS + METHODS)
def test_signature_matches_python(name):
    native = inspect.signature(callable_of(vrt_probe, name, False))
    python = inspect.signature(callable_of(probe_py, name, False))
    assert str(native) == str(python)
    assert [(p.name, p.kind, p.default, p.annotation) for p in native.parameters.values()] == [
        (p.name, p.kind, p.default, p.annotation) for p in python.parameters.values()]
    assert native.return_annotation == python.return_annotation
    assert inspect.getfullargspec(callable_of(vrt_probe, name, False)) == inspect.getfullargspec(
        callable_of(probe_py, name, False))


def test_signature_texts():
    assert str(inspect.signature(vrt_probe.plain)) == "(a: 'int', b=2, *, c: 'Dict[str, Any]', d=4) -> 'Tuple[Any, ...]'"
    assert str(inspect.signature(vrt_probe.Probe().method)) == "(x) -> 'None'"
    assert str(inspect.signature(vrt_probe.Probe.method)) == "(self, x) -> 'None'"
    assert str(inspect.signature(vrt_probe.Probe().amethod)) == "(x)"


@pytest.mark.parametrize("name", FUNCTIONS + METHODS)
def test_function_attributes_match_python(name):
    native = callable_of(vrt_probe, name, False)
    python = callable_of(probe_py, name, False)
    for attr in ("__name__", "__qualname__", "__doc__", "__defaults__", "__kwdefaults__"):
        assert getattr(native, attr) == getattr(python, attr), attr
    assert list(native.__annotations__.items()) == list(python.__annotations__.items())
    assert native.__module__ == vrt_probe.__name__
    assert native.__globals__ is vars(vrt_probe)
    assert native.__closure__ is None
    assert native.__builtins__ is vars(builtins)


def test_plain_attributes():
    f = vrt_probe.plain
    assert f.__annotations__ == {"a": "int", "c": "Dict[str, Any]", "return": "Tuple[Any, ...]"}
    assert f.__defaults__ == (2,)
    assert f.__kwdefaults__ == {"d": 4}
    assert f.__doc__ == "Return the four arguments."
    assert (f.__name__, f.__qualname__, f.__module__) == ("plain", "plain", "velmora_train._testing.vrt_probe")
    assert vrt_probe.Probe.method.__qualname__ == "Probe.method"
    assert repr(f).startswith("<function plain at 0x")


@pytest.mark.parametrize("name,bound", [(n, False) for n in FUNCTIONS + METHODS] + [(n, True) for n in METHODS])
def test_coroutine_function_checks(name, bound):
    native = callable_of(vrt_probe, name, bound)
    python = callable_of(probe_py, name, bound)
    expected = name in ASYNC
    assert inspect.iscoroutinefunction(python) is expected
    assert inspect.iscoroutinefunction(native) is expected
    assert asyncio.iscoroutinefunction(native) is expected
    assert inspect.isgeneratorfunction(native) is False
    assert inspect.isasyncgenfunction(native) is False


@pytest.mark.parametrize("name", FUNCTIONS + METHODS)
def test_code_object(name):
    native = callable_of(vrt_probe, name, False).__code__
    python = callable_of(probe_py, name, False).__code__
    assert isinstance(native, types.CodeType)
    for attr in ("co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_flags", "co_name"):
        assert getattr(native, attr) == getattr(python, attr), attr
    if sys.version_info >= (3, 11):
        assert native.co_qualname == python.co_qualname
    nparams = python.co_argcount + python.co_kwonlyargcount
    assert native.co_varnames == python.co_varnames[:nparams]
    assert bool(native.co_flags & inspect.CO_COROUTINE) is (name in ASYNC)


def test_coroutine_code_is_function_code(impl):
    coro = impl.ident(1)
    assert coro.cr_code is impl.ident.__code__
    coro.close()
    assert coro.cr_code is impl.ident.__code__


def test_binds_as_method(impl):
    obj = impl.Probe()
    m = obj.method
    assert type(m) is types.MethodType
    assert m.__func__ is vars(impl.Probe)["method"]
    assert m.__self__ is obj
    assert m(5) == (obj, 5)
    assert m(x=6) == (obj, 6)
    assert impl.Probe.method is vars(impl.Probe)["method"]
    assert vars(impl.Probe)["method"].__get__(None, impl.Probe) is impl.Probe.method
    assert vars(impl.Probe)["method"].__get__(obj) == m


def test_module_function_stored_in_class_binds(impl):
    holder = type("Holder", (), {"f": impl.plain, "g": impl.ident})
    obj = holder()
    assert type(obj.f) is types.MethodType
    assert obj.f(c=1) == (obj, 2, 1, 4)
    assert asyncio.run(obj.g()) is obj
    assert holder.f is impl.plain


def test_async_method_under_loop(impl):
    obj = impl.Probe()
    assert asyncio.run(obj.amethod(3)) == (obj, 3)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name", ["plain", "ident", "method", "amethod"])
def test_pickles_by_reference(impl, name, protocol):
    fn = callable_of(impl, name, False)
    data = pickle.dumps(fn, protocol)
    assert pickle.loads(data) is fn
    assert impl.__name__.encode() in data
    assert copy.copy(fn) is fn
    assert copy.deepcopy(fn) is fn


def test_pickle_needs_reachable_name(impl, monkeypatch):
    monkeypatch.setattr(impl.plain, "__qualname__", "nowhere")
    with pytest.raises((pickle.PicklingError, AttributeError)):
        pickle.dumps(impl.plain)


def test_instances_and_bound_methods_pickle(impl):
    obj = impl.Probe()
    obj.tag = "t"
    copy_ = pickle.loads(pickle.dumps(obj))
    assert type(copy_) is impl.Probe and copy_.tag == "t"
    m = pickle.loads(pickle.dumps(obj.method))
    assert m.__func__ is impl.Probe.method and m.__self__.tag == "t"


def test_function_dict(impl):
    fn = impl.wide
    saved = dict(fn.__dict__)
    try:
        assert fn.__dict__ == {}
        fn.tag = 1
        assert fn.__dict__ == {"tag": 1} and vars(fn) is fn.__dict__
        fn.__dict__ = {"other": 2}
        assert fn.other == 2 and not hasattr(fn, "tag")
        del fn.other
        with pytest.raises(AttributeError):
            fn.other
        with pytest.raises(TypeError):
            fn.__dict__ = 1
    finally:
        fn.__dict__ = saved


def test_functools_wraps(impl):
    @functools.wraps(impl.plain)
    def wrapper(*args, **kwargs):
        return impl.plain(*args, **kwargs)

    assert wrapper.__name__ == "plain" and wrapper.__doc__ == "Return the four arguments."
    assert wrapper.__wrapped__ is impl.plain
    assert str(inspect.signature(wrapper)) == str(inspect.signature(impl.plain))
    assert wrapper(1, c=3) == (1, 2, 3, 4)


def test_globals_looked_up_at_call_time(impl, monkeypatch):
    monkeypatch.delattr(impl, "probe_value", raising=False)
    with pytest.raises(NameError) as info:
        impl.lookup()
    assert str(info.value) == "name 'probe_value' is not defined"
    monkeypatch.setattr(builtins, "probe_value", "from builtins", raising=False)
    assert impl.lookup() == "from builtins"
    first, second = object(), object()
    monkeypatch.setattr(impl, "probe_value", first, raising=False)
    assert impl.lookup() is first
    monkeypatch.setattr(impl, "probe_value", second)
    assert impl.lookup() is second


def test_run_sync_goes_through_module_async_util(impl, monkeypatch):
    calls = []

    def async_to_sync(fn):
        calls.append(fn)
        return lambda *args: asyncio.run(fn(*args))

    monkeypatch.setattr(impl, "async_util", types.SimpleNamespace(async_to_sync=async_to_sync), raising=False)
    value = object()
    assert impl.via_async_to_sync(impl.ident, value) is value
    obj = impl.Probe()
    assert impl.via_async_to_sync(obj.amethod, 4) == (obj, 4)
    assert calls[0] is impl.ident and calls[1] == obj.amethod

    def failing(fn):
        raise LookupError("no loop")

    monkeypatch.setattr(impl, "async_util", types.SimpleNamespace(async_to_sync=failing))
    with pytest.raises(LookupError, match="no loop"):
        impl.via_async_to_sync(impl.ident, 1)
    monkeypatch.delattr(impl, "async_util")
    with pytest.raises(NameError, match="name 'async_util' is not defined"):
        impl.via_async_to_sync(impl.ident, 1)


def test_class_is_ordinary():
    cls, twin = vrt_probe.Probe, probe_py.Probe
    assert type(cls) is type
    assert cls.__mro__ == (cls, object)
    assert cls.__doc__ is None
    assert (cls.__name__, cls.__qualname__, cls.__module__) == ("Probe", "Probe", vrt_probe.__name__)
    later = {"__static_attributes__", "__firstlineno__"}
    assert [k for k in vars(cls) if k not in later] == [k for k in vars(twin) if k not in later]
    obj = cls()
    obj.anything = 1
    assert vars(obj) == {"anything": 1}


def test_super_starts_after_defining_class(impl):
    class Grandchild(impl.ProbeChild):
        def method(self, x):
            return ("grandchild", super().method(x))

    obj = Grandchild()
    assert obj.method(1) == ("grandchild", ("child", (obj, 1)))
    child = impl.ProbeChild()
    assert child.method(2) == ("child", (child, 2))
    assert impl.ProbeChild.__mro__ == (impl.ProbeChild, impl.Probe, object)
    assert impl.ProbeChild.method.__qualname__ == "ProbeChild.method"


def test_call_time_check_refuses_before_a_coroutine_exists(native):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError) as info:
            native.checked([1])
        assert str(info.value) == "Argument 'mapping' has incorrect type (expected dict, got list)"
        with pytest.raises(TypeError, match=r"expected dict, got collections.OrderedDict\)"):
            native.checked(collections.OrderedDict())
        with pytest.raises(TypeError, match="missing 1 required positional argument: 'mapping'"):
            native.checked()
        gc.collect()
    value = {"k": 1}
    assert asyncio.run(native.checked(value)) is value
    assert inspect.iscoroutinefunction(native.checked)


def test_traceback_holds_the_native_frame_once(native):
    class Failing:
        def method(self, x):
            raise ValueError(x)

    with pytest.raises(ValueError) as info:
        native.call_method(Failing(), 1)
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert names == ["test_traceback_holds_the_native_frame_once", "call_method", "method"]
    # a call refused while binding its arguments never entered the function
    with pytest.raises(TypeError) as info:
        native.call_method(1)
    assert "call_method" not in [f.name for f in traceback.extract_tb(info.value.__traceback__)]
