"""Frame composition: text onto a black canvas, RGB arrays to BGR, anything else unchanged."""

import cv2
import numpy as np
import pytest

import eval_fakes


def drawn(lines):
    """What OpenCV itself draws for these lines with the module's placement."""
    img = np.zeros((480, 640, 3), dtype=np.uint8)
    for i, line in enumerate(lines):
        cv2.putText(img, line, (10, 50 + 20 * i), cv2.FONT_HERSHEY_SIMPLEX, 0.5, (255, 255, 255), 1)
    return img


class Text(str):
    pass


THIRTY = "\n".join(f"line {i:02d} ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz 0123456789" * 2
                   for i in range(30))


@pytest.mark.parametrize(
    "text",
    [
        "hello",
        "first line\nsecond line",
        "a\n\nc",  # an empty line keeps its slot
        "carriage\r\nreturn",
        THIRTY,  # lines run past the last row and the last column
        Text("subclass\nof str"),
        "naïve café ✓\nПривет \ufffd",  # valid text beyond ASCII goes to OpenCV as it is
    ],
    ids=["one-line", "two-lines", "empty-line", "carriage-return", "thirty-lines", "str-subclass", "non-ascii"],
)
def test_text_matches_opencv_drawing(ev, text):
    frame = ev.create_frame_from_obs(None, text)
    assert type(frame) is np.ndarray
    assert frame.shape == (480, 640, 3) and frame.dtype == np.uint8
    assert np.array_equal(frame, drawn(str.split(text, "\n")))


@pytest.mark.parametrize(
    "text, shown",
    [
        ("score: 12 \udce9", ["score: 12 ?"]),
        ("\ud83d\ude00 two halves\nnext line", ["?? two halves", "next line"]),  # not a pair in a str
        ("fine\n\udcff", ["fine", "?"]),
        (Text("sub \udc80class"), ["sub ?class"]),
    ],
    ids=["lone-surrogate", "surrogate-halves", "own-line", "str-subclass"],
)
def test_text_utf8_cannot_encode_is_drawn_with_a_replacement(ev, text, shown):
    # OpenCV takes text as UTF-8; a lone surrogate used to bring the process down
    frame = ev.create_frame_from_obs(None, text)
    assert frame.shape == (480, 640, 3) and frame.dtype == np.uint8
    assert np.array_equal(frame, drawn(shown))
    assert frame[30:56].any()


def test_empty_text_is_black(ev):
    frame = ev.create_frame_from_obs(None, "")
    assert frame.shape == (480, 640, 3) and frame.dtype == np.uint8
    assert not frame.any()


def test_line_placement(ev):
    frame = ev.create_frame_from_obs(None, "HHHH\nHHHH")
    ink = frame.any(axis=2)
    # the second line is the first one moved down by exactly 20 rows
    assert ink[30:56].any()
    assert np.array_equal(ink[30:56], ink[50:76])
    assert not ink[:30].any() and not ink[76:].any()
    # capitals end on the baseline row of the first line, starting near column 10
    rows = np.flatnonzero(ink[:56].any(axis=1))
    assert rows.max() in (49, 50)
    cols = np.flatnonzero(ink.any(axis=0))
    assert 10 <= cols.min() <= 12


def test_thirty_lines_fall_off_the_canvas(ev):
    frame = ev.create_frame_from_obs(None, THIRTY)
    lines = THIRTY.split("\n")
    # line 21 has its baseline at row 470; everything from line 22 on is what
    # would be drawn at rows 490 and below, so it changes nothing above row 479
    # beyond what drawing lines 0..22 gives
    assert np.array_equal(frame, drawn(lines[:23]))
    assert frame[470].any()


def test_trailing_line_feed_adds_an_empty_line(ev):
    assert np.array_equal(ev.create_frame_from_obs(None, "abc\n"), ev.create_frame_from_obs(None, "abc"))


def test_every_call_gets_a_new_canvas(ev):
    a = ev.create_frame_from_obs(None, "x")
    b = ev.create_frame_from_obs(None, "x")
    assert a is not b
    before = b.copy()
    a[:] = 7
    assert np.array_equal(b, before)


def rgb(h, w, channels, dtype=np.uint8):
    rng = np.random.default_rng(7)
    return (rng.integers(0, 250, size=(h, w, channels)) + 1).astype(dtype)


@pytest.mark.parametrize("dtype", [np.uint8, np.float32])
def test_rgb_array_becomes_bgr(ev, dtype):
    arr = rgb(5, 7, 3, dtype)
    before = arr.copy()
    frame = ev.create_frame_from_obs(None, arr)
    assert frame is not arr
    assert frame.shape == (5, 7, 3) and frame.dtype == dtype
    assert np.array_equal(frame, arr[:, :, ::-1])
    assert np.array_equal(arr, before)


def test_four_channels_drop_the_fourth(ev):
    arr = rgb(4, 6, 4)
    frame = ev.create_frame_from_obs(None, arr)
    assert frame.shape == (4, 6, 3)
    assert np.array_equal(frame, arr[:, :, 2::-1])


def test_array_subclass_is_an_array(ev):
    class Image(np.ndarray):
        pass

    arr = rgb(3, 3, 3).view(Image)
    assert np.array_equal(ev.create_frame_from_obs(None, arr), np.asarray(arr)[:, :, ::-1])


@pytest.mark.parametrize(
    "arr", [np.zeros((4, 5), np.uint8), np.zeros((4, 5, 2), np.uint8), np.zeros((4, 5, 3), np.int64)],
    ids=["one-channel", "two-channels", "int64"])
def test_arrays_follow_opencv_conversion(ev, arr):
    """Whatever OpenCV's conversion does with the array, the frame does the same."""
    try:
        expected = cv2.cvtColor(arr, cv2.COLOR_RGB2BGR)
    except cv2.error as exc:
        with pytest.raises(cv2.error) as info:
            ev.create_frame_from_obs(None, arr)
        assert str(info.value) == str(exc)
    else:
        assert np.array_equal(ev.create_frame_from_obs(None, arr), expected)


@pytest.mark.parametrize("obs", [None, [1, 2, 3], 5, 2.5, b"bytes", {"a": 1}])
def test_other_values_come_back_unchanged(ev, obs):
    assert ev.create_frame_from_obs(None, obs) is obs


@pytest.mark.parametrize("self_value", [None, object(), "text", np.zeros(3)])
def test_self_is_ignored(ev, self_value):
    assert np.array_equal(ev.create_frame_from_obs(self_value, "same\ntext"), drawn(["same", "text"]))
    arr = rgb(2, 2, 3)
    assert np.array_equal(ev.create_frame_from_obs(self_value, arr), arr[:, :, ::-1])


def test_keyword_arguments(ev):
    assert np.array_equal(ev.create_frame_from_obs(self=1, obs="kw"), drawn(["kw"]))


def test_opencv_and_numpy_are_looked_up_when_called(ev, world, monkeypatch):
    monkeypatch.setattr(ev, "cv2", eval_fakes.Recorder(world, "cv2", cv2))
    monkeypatch.setattr(ev, "np", eval_fakes.Recorder(world, "np", np))
    img = ev.create_frame_from_obs(None, "a\nb")
    zeros, put_a, put_b = world.calls
    assert zeros[0] == "np.zeros" and zeros[1] == ((480, 640, 3),)
    assert zeros[2]["dtype"] is np.uint8
    for call, i, line in [(put_a, 0, "a"), (put_b, 1, "b")]:
        assert call[0] == "cv2.putText"
        args = call[1]
        assert args[0] is img
        assert args[1:] == (line, (10, 50 + 20 * i), cv2.FONT_HERSHEY_SIMPLEX, 0.5, (255, 255, 255), 1)
        assert type(args[4]) is float
    world.calls.clear()
    arr = rgb(2, 2, 3)
    ev.create_frame_from_obs(None, arr)
    (call,) = world.calls
    assert call[0] == "cv2.cvtColor" and call[1][0] is arr and call[1][1] == cv2.COLOR_RGB2BGR
