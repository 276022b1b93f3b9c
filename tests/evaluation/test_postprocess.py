"""The post-processing pipeline: output directory, video file, report file and stage guards."""

import json
import os
import pathlib
import types

import cv2
import numpy as np
import pytest

import eval_fakes


def pp_config(record=True, benchmark=True, avi="episode.avi", report="report.json", max_frames=10):
    return types.SimpleNamespace(
        record=types.SimpleNamespace(max_frames=max_frames, avi_file_name=avi) if record else None,
        benchmark=types.SimpleNamespace(num_episodes_per_scenario=1, file_name=report) if benchmark else None,
    )


@pytest.fixture
def stages(ev, patched, monkeypatch):
    """Replaces `record` and `benchmark` with recording fakes; outcomes are settable."""
    box = types.SimpleNamespace(frames=[], report={"skill": {"scenario-0": {}}})

    def record(*args, **kwargs):
        patched.log("record", args, kwargs)
        return eval_fakes._deliver(box.frames)

    def benchmark(*args, **kwargs):
        patched.log("benchmark", args, kwargs)
        return eval_fakes._deliver(box.report)

    monkeypatch.setattr(ev, "record", record)
    monkeypatch.setattr(ev, "benchmark", benchmark)
    return box


def run(ev, w, cfg, out):
    return ev.postprocess(w.agent, w.network_mgr, cfg, w.target_config, out)


def text_frames(ev, n):
    return [ev.create_frame_from_obs(None, f"frame {i}\nsecond line") for i in range(n)]


def test_nothing_configured(ev, patched, stages, tmp_path):
    out = str(tmp_path / "a" / "b" / "c")
    assert run(ev, patched, pp_config(record=False, benchmark=False), out) is None
    assert os.path.isdir(out) and os.listdir(out) == []
    assert patched.calls.logs() == [("info", "Postprocessing the agent..."), ("info", "Postprocessing done")]
    assert patched.calls.only("record", "benchmark") == []


def test_stage_calls(ev, patched, stages, tmp_path):
    w = patched
    cfg = pp_config(avi=None)
    run(ev, w, cfg, str(tmp_path))
    assert w.calls.only("record", "benchmark") == ["record", "benchmark"]
    (rec,) = w.calls.of("record")
    assert rec[1] == (w.agent,)
    assert list(rec[2].items()) == [("network_mgr", w.network_mgr), ("record_config", cfg.record),
                                    ("scenario", None), ("target_config", w.target_config)]
    (bench,) = w.calls.of("benchmark")
    assert bench[1] == (w.agent, w.network_mgr, cfg.benchmark, w.target_config) and bench[2] == {}


def test_video_file(ev, patched, stages, tmp_path):
    stages.frames = text_frames(ev, 10)
    out = str(tmp_path)
    run(ev, patched, pp_config(benchmark=False, avi="episode.avi"), out)
    path = out + "/episode.avi"
    assert patched.calls.logs() == [
        ("info", "Postprocessing the agent..."),
        ("info", "Writing video file to " + path),
        ("info", "Postprocessing done"),
    ]
    cap = cv2.VideoCapture(path)
    try:
        assert cap.isOpened()
        assert int(cap.get(cv2.CAP_PROP_FRAME_COUNT)) == 10
        assert int(cap.get(cv2.CAP_PROP_FRAME_WIDTH)) == 640
        assert int(cap.get(cv2.CAP_PROP_FRAME_HEIGHT)) == 480
        assert cap.get(cv2.CAP_PROP_FPS) == pytest.approx(24.0)
        fourcc = int(cap.get(cv2.CAP_PROP_FOURCC))
        assert bytes((fourcc >> (8 * i)) & 0xFF for i in range(4)) == b"MJPG"
        read = 0
        while True:
            ok, frame = cap.read()
            if not ok:
                break
            assert frame.shape == (480, 640, 3)
            read += 1
        assert read == 10
    finally:
        cap.release()


def test_video_writer_calls(ev, patched, stages, tmp_path, monkeypatch):
    frames = [np.zeros((6, 8, 3), np.uint8) for _ in range(3)]
    stages.frames = frames
    rec = eval_fakes.Recorder(patched, "cv2", cv2)
    writers = []

    class Writer:
        def __init__(self, *args):  # the recorder logs the construction
            writers.append(self)

        def isOpened(self):
            patched.log("writer.isOpened")
            return True

        def write(self, frame):
            patched.log("writer.write", (frame,))

        def release(self):
            patched.log("writer.release")

    rec._override["VideoWriter"] = Writer
    monkeypatch.setattr(ev, "cv2", rec)
    out = str(tmp_path) + "/"
    run(ev, patched, pp_config(benchmark=False, avi="v.avi"), out)
    names = patched.calls.only("cv2.", "writer.")
    assert names == (["cv2.VideoWriter_fourcc", "cv2.VideoWriter", "writer.isOpened"] + ["writer.write"] * 3
                     + ["writer.release"])
    assert patched.calls.of("cv2.VideoWriter_fourcc")[0][1] == ("M", "J", "P", "G")
    args = patched.calls.of("cv2.VideoWriter")[0][1]
    assert args == (str(tmp_path) + "//v.avi", cv2.VideoWriter_fourcc(*"MJPG"), 24.0, (8, 6))
    assert type(args[2]) is float
    assert [c[1][0] for c in patched.calls.of("writer.write")] == frames
    assert all(c[1][0] is f for c, f in zip(patched.calls.of("writer.write"), frames))
    assert ("info", "Writing video file to " + str(tmp_path) + "//v.avi") in patched.calls.logs()


def test_no_video_name(ev, patched, stages, tmp_path):
    stages.frames = text_frames(ev, 2)
    run(ev, patched, pp_config(benchmark=False, avi=None), str(tmp_path))
    assert patched.calls.only("record") == ["record"]
    assert os.listdir(tmp_path) == []
    assert not [m for lv, m in patched.calls.logs() if str(m).startswith("Writing video file to ")]


@pytest.mark.parametrize("frames, error", [(None, TypeError), ([], IndexError)])
def test_nothing_to_write(ev, patched, stages, tmp_path, capsys, frames, error):
    stages.frames = frames
    out = str(tmp_path)
    run(ev, patched, pp_config(), out)
    logs = patched.calls.logs()
    assert logs[1] == ("info", "Writing video file to " + out + "/episode.avi")
    assert logs[2] == ("error", "Error during recording")
    assert logs[3][0] == "error" and type(logs[3][1]) is error
    assert os.listdir(tmp_path) == ["report.json"]
    assert error.__name__ in capsys.readouterr().err


def test_recording_failure_is_logged_and_benchmark_still_runs(ev, patched, stages, tmp_path, capsys):
    exc = AttributeError("The simulator does not support rendering")
    stages.frames = exc
    out = str(tmp_path)
    run(ev, patched, pp_config(), out)
    logs = patched.calls.logs()
    assert logs[:3] == [("info", "Postprocessing the agent..."), ("error", "Error during recording"),
                        ("error", exc)]
    assert logs[2][1] is exc
    assert patched.handled_at_log[:3] == [None, (AttributeError, id(exc)), (AttributeError, id(exc))]
    assert logs[-1] == ("info", "Postprocessing done")
    err = capsys.readouterr().err
    assert "Traceback (most recent call last)" in err
    assert "AttributeError: The simulator does not support rendering" in err
    assert os.path.exists(out + "/report.json")


def test_benchmark_failure(ev, patched, stages, tmp_path, capsys):
    exc = RuntimeError("benchmark broke")
    stages.report = exc
    run(ev, patched, pp_config(record=False), str(tmp_path))
    assert patched.calls.logs() == [
        ("info", "Postprocessing the agent..."),
        ("error", "Error during benchmarking"),
        ("error", exc),
        ("info", "Postprocessing done"),
    ]
    assert "RuntimeError: benchmark broke" in capsys.readouterr().err
    assert os.listdir(tmp_path) == []


def test_report_file(ev, patched, stages, tmp_path):
    report = {"top": {"scenario-0": {"scenario_data": "", "aggregate": {
        "mean": {"x": float("nan"), "ü": 1.5}, "medians": {}, "std_dev": {}, "max": {"y": float("inf")},
        "min": {"y": float("-inf")}}}}}
    stages.report = report
    out = str(tmp_path)
    run(ev, patched, pp_config(record=False, report="bench.json"), out)
    path = out + "/bench.json"
    assert ("info", "Writing benchmark.json to " + path) in patched.calls.logs()
    text = pathlib.Path(path).read_text()
    assert text == json.dumps(report)
    assert os.listdir(tmp_path) == ["bench.json"]  # nothing left beside it
    assert "NaN" in text and "Infinity" in text and "-Infinity" in text and "\\u00fc" in text
    assert "\n" not in text
    with open(path) as f:
        back = json.load(f)
    assert math_nan(back["top"]["scenario-0"]["aggregate"]["mean"]["x"])
    assert list(back["top"]["scenario-0"]["aggregate"]) == ["mean", "medians", "std_dev", "max", "min"]


def math_nan(x):
    return x != x


def test_report_replaces_existing_file(ev, patched, stages, tmp_path):
    (tmp_path / "report.json").write_text("old content that is longer than the new one" * 10)
    stages.report = {"a": 1}
    run(ev, patched, pp_config(record=False), str(tmp_path))
    assert (tmp_path / "report.json").read_text() == '{"a": 1}'


class FullDisk:
    """A text file that takes its first write and then fails, as a disk that fills up."""

    error = OSError(28, "No space left on device")

    def __init__(self, f):
        self._f, self._writes = f, 0

    def write(self, text):
        self._writes += 1
        if self._writes > 1:
            raise self.error
        return self._f.write(text)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._f.close()

    @property
    def closed(self):
        return self._f.closed


@pytest.mark.parametrize("failure", ["unserialisable", "disk-full", "path-is-a-directory"])
def test_report_that_fails_midway_leaves_no_partial_file(ev, patched, stages, tmp_path, monkeypatch, capsys,
                                                          failure):
    previous = '{"previous": "report"}'
    report = tmp_path / "report.json"
    if failure == "path-is-a-directory":
        report.mkdir()
    else:
        report.write_text(previous)
    opened = []
    real_open = open

    def recording_open(*args, **kwargs):
        f = real_open(*args, **kwargs)
        patched.log("open", args, kwargs)
        if failure == "disk-full":
            f = FullDisk(f)
        opened.append(f)
        return f

    monkeypatch.setattr(ev, "open", recording_open, raising=False)
    stages.report = {"a": [1, 2, 3], "b": object()} if failure == "unserialisable" else {"a": [1, 2, 3], "b": 4}
    run(ev, patched, pp_config(record=False), str(tmp_path))
    (f,) = opened
    ((_, (temp, mode), _),) = patched.calls.of("open")
    assert mode == "w" and temp != str(report) and os.path.dirname(temp) == str(tmp_path)
    assert f.closed
    # the report path holds what it held before, and the temporary file is gone
    assert os.listdir(tmp_path) == ["report.json"]
    if failure != "path-is-a-directory":
        assert report.read_text() == previous
    logs = patched.calls.logs()
    assert logs[-3] == ("error", "Error during benchmarking")
    expected = {"unserialisable": TypeError, "disk-full": OSError, "path-is-a-directory": IsADirectoryError}[failure]
    assert type(logs[-2][1]) is expected and logs[-1] == ("info", "Postprocessing done")
    if failure == "disk-full":
        assert logs[-2][1] is FullDisk.error
    assert expected.__name__ in capsys.readouterr().err


def test_json_is_looked_up_when_called(ev, patched, stages, tmp_path, monkeypatch):
    def dump(obj, f):
        patched.log("json.dump", (obj,))
        f.write("custom")

    monkeypatch.setattr(ev, "json", types.SimpleNamespace(dump=dump))
    run(ev, patched, pp_config(record=False), str(tmp_path))
    assert patched.calls.of("json.dump")[0][1] == (stages.report,)
    assert (tmp_path / "report.json").read_text() == "custom"


def test_non_text_file_names_fail_their_stage(ev, patched, stages, tmp_path):
    stages.frames = text_frames(ev, 1)
    run(ev, patched, pp_config(avi=5, report=7), str(tmp_path))
    logs = patched.calls.logs()
    assert [m for lv, m in logs if lv == "error" and isinstance(m, str)] == [
        "Error during recording", "Error during benchmarking"]
    assert all(isinstance(m, TypeError) for lv, m in logs if lv == "error" and not isinstance(m, str))
    assert os.listdir(tmp_path) == []


def test_interrupts_pass_the_guards(ev, patched, stages, tmp_path):
    stages.frames = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        run(ev, patched, pp_config(), str(tmp_path))
    assert patched.calls.only("benchmark") == []
    assert ("info", "Postprocessing done") not in patched.calls.logs()


def test_directory_errors_are_not_caught(ev, patched, stages, monkeypatch):
    boom = PermissionError("no")

    def makedirs(path):
        patched.log("os.makedirs", (path,))
        raise boom

    fake_os = types.SimpleNamespace(
        path=types.SimpleNamespace(exists=lambda p: patched.log("os.path.exists", (p,)) or False),
        makedirs=makedirs)
    monkeypatch.setattr(ev, "os", fake_os)
    with pytest.raises(PermissionError) as info:
        run(ev, patched, pp_config(), "/some/where")
    assert info.value is boom
    assert patched.calls.names() == ["logger.info", "os.path.exists", "os.makedirs"]


def test_existing_directory_is_not_created_again(ev, patched, stages, monkeypatch, tmp_path):
    calls = []
    fake_os = types.SimpleNamespace(path=types.SimpleNamespace(exists=lambda p: True),
                                    makedirs=lambda p: calls.append(p))
    monkeypatch.setattr(ev, "os", fake_os)
    run(ev, patched, pp_config(record=False, benchmark=False), str(tmp_path))
    assert calls == []


def test_config_attributes_are_read_at_each_use(ev, patched, stages, tmp_path):
    class Config:
        reads = []

        def __getattr__(self, name):
            Config.reads.append(name)
            return None

    run(ev, patched, Config(), str(tmp_path))
    assert Config.reads == ["record", "benchmark"]


class Text(str):
    pass


@pytest.mark.parametrize("bad", [None, Text("x"), b"x", 3])
def test_output_dir_must_be_exactly_str(ev, patched, stages, tmp_path, bad):
    with pytest.raises(TypeError) as info:
        run(ev, patched, pp_config(), bad)
    assert str(info.value) == f"Argument 'output_dir' has incorrect type (expected str, got {type(bad).__name__})"
    assert patched.calls == []


def test_path_object_is_refused(ev, patched, stages, tmp_path):
    with pytest.raises(TypeError, match=r"expected str, got PosixPath"):
        run(ev, patched, pp_config(), tmp_path / "out")
    assert patched.calls == []
    assert not (tmp_path / "out").exists()


def test_end_to_end(ev, patched, tmp_path):
    """postprocess with the real record and benchmark against the fakes."""
    w = patched
    w.client.step_result = lambda k, action: (eval_fakes.Tag(f"obs-{k}"), 0.0, k % 3 == 0, False, {})
    w.skill.scenarios = ["s"]
    out = str(tmp_path / "results")
    ev.postprocess(w.agent, w.network_mgr, pp_config(report="benchmark.json"), w.target_config, out)
    assert w.calls.logs("error") == []
    cap = cv2.VideoCapture(out + "/episode.avi")
    assert int(cap.get(cv2.CAP_PROP_FRAME_COUNT)) == 3
    cap.release()
    with open(out + "/benchmark.json") as f:
        report = json.load(f)
    assert list(report["top-skill"]["scenario-0"]) == ["scenario_data", "episode-0", "aggregate"]


def test_frame_refused_midway(ev, patched, stages, tmp_path, capsys):
    # the frames before the refused one stay in a playable file; the report is still written
    stages.frames = text_frames(ev, 2) + ["not an image"] + text_frames(ev, 1)
    out = str(tmp_path)
    assert run(ev, patched, pp_config(), out) is None
    logs = patched.calls.logs()
    assert logs[2] == ("error", "Error during recording")
    assert logs[3][0] == "error" and type(logs[3][1]) is cv2.error
    assert logs[-1] == ("info", "Postprocessing done")
    err = capsys.readouterr().err
    # the traceback names the frame that caught the failure, as Python's would
    assert "Traceback (most recent call last)" in err and ", in postprocess\n" in err and "cv2.error" in err
    cap = cv2.VideoCapture(out + "/episode.avi")
    try:
        assert cap.isOpened() and int(cap.get(cv2.CAP_PROP_FRAME_COUNT)) == 2
    finally:
        cap.release()
    assert json.loads((tmp_path / "report.json").read_text()) == {"skill": {"scenario-0": {}}}


@pytest.mark.parametrize("avi", ["missing-dir/episode.avi", "a-directory"])
def test_video_file_that_cannot_be_opened(ev, patched, stages, tmp_path, capsys, avi):
    (tmp_path / "a-directory").mkdir()
    stages.frames = text_frames(ev, 3)
    out = str(tmp_path)
    path = out + "/" + avi
    run(ev, patched, pp_config(avi=avi), out)
    logs = patched.calls.logs()
    assert logs[:3] == [("info", "Postprocessing the agent..."), ("info", "Writing video file to " + path),
                        ("error", "Error during recording")]
    assert type(logs[3][1]) is OSError and str(logs[3][1]) == "Unable to open video file " + path
    assert logs[4:] == [("info", "Writing benchmark.json to " + out + "/report.json"), ("info", "Postprocessing done")]
    assert "OSError: Unable to open video file " + path in capsys.readouterr().err
    assert sorted(os.listdir(tmp_path)) == ["a-directory", "report.json"]
    assert os.listdir(tmp_path / "a-directory") == []


def test_writer_that_did_not_open_is_given_no_frame(ev, patched, stages, tmp_path, monkeypatch):
    stages.frames = text_frames(ev, 2)

    class Closed:
        def __init__(self, *args):
            pass

        def isOpened(self):
            return False

        def write(self, frame):
            patched.log("writer.write", (frame,))

        def release(self):
            patched.log("writer.release")

    monkeypatch.setattr(ev, "cv2", eval_fakes.Recorder(patched, "cv2", cv2, {"VideoWriter": Closed}))
    run(ev, patched, pp_config(), str(tmp_path))
    assert patched.calls.only("writer.") == []
    assert ("error", "Error during recording") in patched.calls.logs()
    assert os.listdir(tmp_path) == ["report.json"]


def non_utf8(tmp_path, name):
    """A path as os.fsdecode gives it for bytes that are not UTF-8 (lone surrogates)."""
    return os.fsdecode(os.fsencode(str(tmp_path)) + b"/" + name)


@pytest.mark.parametrize("where", ["directory", "file-name", "null-character"])
def test_video_path_opencv_cannot_take_fails_the_stage(ev, patched, stages, tmp_path, capsys, where):
    # such a path used to bring the process down inside OpenCV, before any report was written
    out, avi = {
        "directory": (non_utf8(tmp_path, b"run-\xff"), "episode.avi"),
        "file-name": (str(tmp_path), os.fsdecode(b"episode-\xe9.avi")),
        "null-character": (str(tmp_path), "episode\0.avi"),
    }[where]
    stages.frames = text_frames(ev, 3)
    path = out + "/" + avi
    run(ev, patched, pp_config(avi=avi), out)
    logs = patched.calls.logs()
    assert logs[:3] == [("info", "Postprocessing the agent..."), ("info", "Writing video file to " + path),
                        ("error", "Error during recording")]
    error = logs[3][1]
    assert type(error) is ValueError
    if where == "null-character":
        assert str(error) == "Video file path contains a null character: " + repr(path)
    else:
        assert str(error) == "Video file path cannot be encoded as UTF-8: " + repr(path)
        assert type(error.__cause__) is UnicodeEncodeError
    assert logs[-1] == ("info", "Postprocessing done")
    assert "ValueError: Video file path" in capsys.readouterr().err
    assert os.listdir(out) == ["report.json"]
    assert json.loads(pathlib.Path(out, "report.json").read_text()) == stages.report


def test_surrogate_renderings_and_a_non_utf8_directory_end_to_end(ev, patched, tmp_path):
    """The real recording and benchmark: the frames are drawn, the video fails alone, the report is written."""
    w = patched
    w.client.render = lambda n: f"step {n} \udce9\n\ud83d"
    w.client.step_result = lambda k, action: (eval_fakes.Tag(f"obs-{k}"), 0.0, k % 3 == 0, False, {})
    frames = ev.record(w.agent, w.network_mgr, types.SimpleNamespace(max_frames=10), None, w.target_config)
    assert len(frames) == 3
    assert all(f.shape == (480, 640, 3) and f[30:56].any() and f[50:76].any() for f in frames)
    out = non_utf8(tmp_path, b"results-\xff")
    ev.postprocess(w.agent, w.network_mgr, pp_config(report="benchmark.json"), w.target_config, out)
    assert w.calls.logs("error")[0] == "Error during recording"
    assert w.calls.logs()[-1] == ("info", "Postprocessing done")
    with open(out + "/benchmark.json") as f:
        assert list(json.load(f)["top-skill"]) == ["scenario-0"]
