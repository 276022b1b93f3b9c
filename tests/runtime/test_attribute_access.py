"""Attribute reads and writes and module-global lookups made by native code
answer exactly as the interpreter's, whatever shape the dicts involved have.
Native code remembers where a name sat in the last dict it was found in, so
the cases interleave objects whose dicts differ and change under it."""

import gc
import itertools
import sys

import pytest

from velmora_train._testing import vrt_probe

get_value, set_value = vrt_probe.get_value, vrt_probe.set_value


class Early:
    def __init__(self, v):
        self.value = v
        self.other = 1


class Late:
    def __init__(self, v):
        for i in range(12):
            setattr(self, f"a{i}", i)
        self.value = v


class OnClass:
    value = "class attribute"


class WithProperty:
    @property
    def value(self):
        return "from property"

    @value.setter
    def value(self, v):
        self.__dict__["_set"] = v


class WithGetattr:
    def __getattr__(self, name):
        return f"computed {name}"


class Slotted:
    __slots__ = ("value",)

    def __init__(self, v):
        self.value = v


def _moved(v):
    o = Early(v)
    del o.value
    for i in range(5):
        setattr(o, f"b{i}", i)
    o.value = v  # now at the end of its dict
    return o


def _replaced_dict(v):
    o = Early("old")
    o.__dict__ = {"x": 1, "y": 2, "value": v}
    return o


def _runtime_key(v):
    o = Early("old")
    del o.value
    o.__dict__["".join(["va", "lue"])] = v  # equal to the name, not the same string object
    return o


def _general_keys(v):
    o = Early(v)
    o.__dict__[1] = "int key"  # the dict is no longer str-keyed only
    return o


class EarlyOverClass(Early):
    value = "class attribute"


def _deleted_over_class(v):
    o = EarlyOverClass(v)
    del o.value  # its inline slot is empty; the class attribute shows through
    return o


def _other_class_same_names(v):
    o = Late(v)
    o.extra = 1
    return o


def _stuffed_property(v):
    o = WithProperty()
    o.__dict__["value"] = v  # the data descriptor still wins
    return o


SHAPES = {
    "early": Early,
    "late": Late,
    "moved": _moved,
    "deleted over a class attribute": _deleted_over_class,
    "more attributes than the first": _other_class_same_names,
    "replaced dict": _replaced_dict,
    "key made at run time": _runtime_key,
    "non-str keys": _general_keys,
    "slots": Slotted,
    "class attribute": lambda v: OnClass(),
    "property over dict": _stuffed_property,
    "__getattr__": lambda v: WithGetattr(),
}


def _python_read(o):
    return o.value


def test_reads_match_the_interpreter_interleaved():
    objs = [(name, make(f"{name}-{i}")) for i in range(3) for name, make in SHAPES.items()]
    for name, o in itertools.chain(objs, reversed(objs), objs):
        assert get_value(o) == _python_read(o), name


@pytest.mark.parametrize("name", list(SHAPES))
def test_reads_follow_changes_to_the_same_object(name):
    o = SHAPES[name]("first")
    warm = [Early("e"), Late("l")]
    for _ in range(20):  # the remembered position settles on other objects
        for w in warm:
            get_value(w)
    assert get_value(o) == _python_read(o)
    try:
        o.value = "second"
    except AttributeError:
        return
    for w in warm:
        get_value(w)
    assert get_value(o) == _python_read(o)


class ReshapingKey:
    """A non-str key that hashes as "value" and, when armed, fills the dict it
    sits in while a lookup of "value" compares it (the table is rebuilt)."""

    def __init__(self, owner):
        self.owner, self.armed, self.added = owner, False, 0

    def __hash__(self):
        return hash("value")

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            for _ in range(40):
                self.owner.__dict__[f"r{self.added}"] = self.added
                self.added += 1
        return NotImplemented


def test_read_whose_lookup_reshapes_the_dict():
    o = Early.__new__(Early)
    key = ReshapingKey(o)
    o.__dict__[key] = "first"  # ahead of the name on its probe sequence
    o.value = "v"
    other = Early("e")
    for r in range(40):  # the remembered position alternates between the two objects
        assert get_value(other) == "e"
        for _ in range(r % 3 + 1):
            key.armed = True
            assert get_value(o) == "v"
    assert key.added > 0 and _python_read(o) == "v"


def test_missing_attribute_raises_the_interpreter_error():
    o = Early("x")
    get_value(o)
    del o.value
    with pytest.raises(AttributeError) as native:
        get_value(o)
    with pytest.raises(AttributeError) as python:
        _python_read(o)
    assert str(native.value) == str(python.value) == "'Early' object has no attribute 'value'"


def test_writes_land_where_the_interpreter_puts_them():
    a, b = Early("a"), Late("b")
    for i in range(40):
        target = a if i % 2 else b
        set_value(target, i)
        assert target.value == i and target.__dict__["value"] == i
    p = WithProperty()
    set_value(p, "through setter")
    assert p.__dict__ == {"_set": "through setter"}
    s = Slotted("s")
    set_value(s, "slot")
    assert s.value == "slot"
    fresh = OnClass()
    set_value(fresh, "instance")
    assert fresh.__dict__ == {"value": "instance"} and OnClass.value == "class attribute"
    moved = _moved("m")
    set_value(moved, "again")
    assert list(moved.__dict__).count("value") == 1 and moved.value == "again"


def _python_write(o, v):
    o.value = v


@pytest.mark.parametrize("write", [set_value, _python_write], ids=["native", "python"])
def test_writes_to_empty_slots_keep_the_interpreter_order(write):
    # The same steps through native code and through the interpreter must
    # leave the same attributes in the same order.
    o = Early("a")
    write(o, "b")
    del o.value
    o.later = 1
    write(o, "c")  # the name's slot was empty
    fresh = Early.__new__(Early)  # no attributes at all yet
    write(fresh, "d")
    fresh.other = 2
    state = (list(vars(o).items()), list(vars(fresh).items()), get_value(o), get_value(fresh))
    assert state == ([("other", 1), ("later", 1), ("value", "c")], [("value", "d"), ("other", 2)], "c", "d")


@pytest.mark.skipif(sys.version_info < (3, 11), reason="attributes live outside a dict from 3.11 on")
@pytest.mark.skipif(sys.version_info >= (3, 13),
                    reason="from 3.13 on the collector sees the inline values, not a dict made over them")
def test_native_access_leaves_attributes_where_the_interpreter_keeps_them():
    # Reading, writing and calling through native code must not turn an
    # object's inline attributes into a real dict (that slows every later
    # access to it, from Python code too).
    o, p = Early("a"), Plain()
    p.attr = 1
    for i in range(3):
        get_value(o)
        set_value(o, i)
        vrt_probe.call_method(p, i)
    assert o.value == 2
    for obj in (o, p):
        assert not any(type(r) is dict for r in gc.get_referents(obj))
    vars(o)
    assert any(type(r) is dict for r in gc.get_referents(o))  # the check sees a real dict


def test_globals_lookup_follows_the_module_dict(monkeypatch):
    namespace = vars(sys.modules[vrt_probe.lookup.__module__])
    sentinel = object()
    monkeypatch.setitem(namespace, "probe_value", sentinel)
    assert vrt_probe.lookup() is sentinel
    # the name moves to the end of the dict; many new names reshape the table
    del namespace["probe_value"]
    for i in range(100):
        monkeypatch.setitem(namespace, f"filler_{i}", i)
    moved = object()
    monkeypatch.setitem(namespace, "probe_value", moved)
    for _ in range(40):
        assert vrt_probe.lookup() is moved
    del namespace["probe_value"]
    with pytest.raises(NameError, match="name 'probe_value' is not defined"):
        vrt_probe.lookup()


# ---- method calls: obj.method(arg) made by native code


class Plain:
    def method(self, arg, key=None):
        return ("Plain.method", arg, key)


class Child(Plain):
    pass


class Many:
    def __init__(self):
        for i in range(40):  # more attributes than the shared keys take
            setattr(self, f"m{i}", i)

    def method(self, arg, key=None):
        return ("Many.method", arg, key)


class StaticAndClass:
    method = staticmethod(lambda arg, key=None: ("static", arg, key))


class ClassMethod:
    @classmethod
    def method(cls, arg, key=None):
        return ("classmethod", cls.__name__, arg, key)


class PropertyMethod:
    @property
    def method(self):
        return lambda arg, key=None: ("from property", arg, key)


class GetattrMethod:
    def __getattr__(self, name):
        return lambda arg, key=None: ("__getattr__", name, arg, key)


class SlottedMethod:
    __slots__ = ()

    def method(self, arg, key=None):
        return ("SlottedMethod.method", arg, key)


class ListWithMethod(list):
    def method(self, arg, key=None):
        return ("ListWithMethod.method", arg, key)


def _shadow(arg, key=None):
    return ("instance attribute", arg, key)


def _shadowed_later():
    o = Plain()
    o.method = _shadow
    return o


class RuntimeKeyPlain(Plain):
    pass  # no instance of it ever gets a `method` attribute the usual way


def _shadowed_by_runtime_key():
    # The key is equal to the name but another string object: the class's
    # shared instance keys do not hold the name, so the dict keeps this one.
    o = RuntimeKeyPlain()
    o.__dict__["".join(["meth", "od"])] = _shadow
    return o


def _materialised_dict():
    o = Plain()
    vars(o)  # the instance now has a real dict
    o.other = 1
    return o


def _materialised_and_shadowed():
    o = _materialised_dict()
    o.method = _shadow
    return o


def _non_str_keys():
    o = Plain()
    o.__dict__[1] = "int key"
    return o


METHOD_SHAPES = {
    "plain": Plain,
    "subclass": Child,
    "many attributes": Many,
    "shadowed by an instance attribute": _shadowed_later,
    "shadowed, key made at run time": _shadowed_by_runtime_key,
    "real instance dict": _materialised_dict,
    "real instance dict, shadowed": _materialised_and_shadowed,
    "non-str keys": _non_str_keys,
    "staticmethod": StaticAndClass,
    "classmethod": ClassMethod,
    "property": PropertyMethod,
    "__getattr__": GetattrMethod,
    "slots": SlottedMethod,
    "list subclass": ListWithMethod,
}


def test_method_calls_match_the_interpreter_interleaved():
    objs = [(name, make()) for name, make in METHOD_SHAPES.items() for _ in range(2)]
    for i, (name, o) in enumerate(itertools.chain(objs, reversed(objs), objs)):
        assert vrt_probe.call_method(o, i) == o.method(i), name
        assert vrt_probe.call_method_kw(o, i, "k") == o.method(i, key="k"), name


def test_method_call_sees_an_attribute_set_after_it_was_remembered():
    o, other = Plain(), Plain()
    for _ in range(3):
        assert vrt_probe.call_method(o, 1)[0] == "Plain.method"
    o.method = _shadow
    assert vrt_probe.call_method(o, 2) == ("instance attribute", 2, None)
    assert vrt_probe.call_method(other, 3) == ("Plain.method", 3, None)
    del o.method
    assert vrt_probe.call_method(o, 4) == ("Plain.method", 4, None)


@pytest.mark.parametrize("change", ["class", "base class"])
def test_method_call_follows_the_class_being_changed(change):
    class Base:
        def method(self, arg):
            return ("old", arg)

    class Derived(Base):
        pass

    o = Derived()
    assert vrt_probe.call_method(o, 1) == ("old", 1)
    (Derived if change == "class" else Base).method = lambda self, arg: ("new", arg)
    for i in range(3):  # the first call may take the generic path; the later ones must not go stale
        assert vrt_probe.call_method(o, i) == ("new", i)
    if change == "class":
        del Derived.method
        for i in range(3):
            assert vrt_probe.call_method(o, i) == ("old", i)


def test_method_removing_itself_from_its_class_during_the_call():
    def method(self, arg):
        del Temporary.method
        gc.collect()
        return ("ran", arg)

    Temporary = type("Temporary", (), {"method": method})
    o = Temporary()
    del method
    assert vrt_probe.call_method(o, 1) == ("ran", 1)
    with pytest.raises(AttributeError, match="'Temporary' object has no attribute 'method'"):
        vrt_probe.call_method(o, 2)
