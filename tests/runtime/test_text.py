"""Texts joined from fixed pieces and values (the runtime's f-string) against
the f-string itself."""

import pytest

from velmora_train._testing import vrt_probe


def python_join(a, b, c, n):
    return f"{a!s}{b!s} \u2192 {c!s}", f"n={n} of {a!s}"


class Shown:
    def __init__(self, text, log=None):
        self.text, self.log = text, log

    def __str__(self):
        if self.log is not None:
            self.log.append(self.text)
        return self.text

    def __format__(self, spec):  # f"{x}" would call this; a text form is str()
        return "formatted"


class SubStr(str):
    pass


@pytest.mark.parametrize("values", [
    ("a", "b", "c", 0),
    ("", "", "", -(2 ** 63)),
    (None, 1.5, [1, "x"], 2 ** 63 - 1),
    ("\u00e9t\u00e9", "\U0001F600", "\u4e2d", 7),
    (Shown("shown"), SubStr("sub"), b"bytes", 42),
], ids=["ascii", "empty", "objects", "non-ascii", "str-not-format"])
def test_text_matches_the_f_string(values):
    got = vrt_probe.join_texts(*values)
    assert got == python_join(*values)
    assert all(type(t) is str for t in got)


def test_values_are_shown_left_to_right():
    log = []
    vrt_probe.join_texts(Shown("1", log), Shown("2", log), Shown("3", log), 5)
    assert log == ["1", "2", "3", "1"]


class Broken:
    def __init__(self, exc):
        self.exc = exc

    def __str__(self):
        raise self.exc


def test_a_failing_text_form_propagates_the_same_exception():
    exc = ValueError("no text")
    with pytest.raises(ValueError) as info:
        vrt_probe.join_texts("a", Broken(exc), "c", 1)
    assert info.value is exc


def test_a_text_form_that_is_not_a_str_is_refused_as_str_refuses_it():
    class NotText:
        def __str__(self):
            return 3

    with pytest.raises(TypeError) as native:
        vrt_probe.join_texts("a", "b", NotText(), 1)
    with pytest.raises(TypeError) as python:
        python_join("a", "b", NotText(), 1)
    assert str(native.value) == str(python.value)
