"""Writing the evaluation's output files: inputs that OpenCV cannot take leave the
process alive (they used to end it inside OpenCV, before any report was written),
and a report whose writing fails at any point never leaves a partial document."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import types

import pytest

# Runs in a child process, so that a crash inside OpenCV shows as a failed case.
CHILD = textwrap.dedent(
    """
    import json, os, sys, types
    from velmora_train.evaluation import evaluate as ev

    frame = ev.create_frame_from_obs(None, "score: 12 \\udce9\\n\\ud83d")
    print("frame", frame.shape, bool(frame[30:56].any()), bool(frame[50:76].any()))
    out = os.fsdecode(os.fsencode(sys.argv[1]) + b"/run-\\xff")
    ev.record = lambda *a, **k: [frame, frame]
    ev.benchmark = lambda *a: {"skill": {"scenario-0": {"aggregate": {"mean": {"x": float("nan")}}}}}
    config = types.SimpleNamespace(record=types.SimpleNamespace(max_frames=2, avi_file_name="episode.avi"),
                                   benchmark=types.SimpleNamespace(num_episodes_per_scenario=1,
                                                                   file_name="report.json"))
    ev.postprocess(None, None, config, None, out)
    print("files", sorted(os.listdir(out)))
    with open(out + "/report.json") as f:
        print("report", f.read())
    """
)


def test_opencv_inputs_leave_the_process_alive(ev, tmp_path):
    # surrogate text to draw, and an output directory whose name is not UTF-8
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    if "ASAN_OPTIONS" in env:  # leaks are looked for in this process; the child's report would fail its exit
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    out = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path)], capture_output=True, text=True,
                         env=env, cwd=tmp_path, timeout=300)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines == ["frame (480, 640, 3) True True", "files ['report.json']",
                     'report {"skill": {"scenario-0": {"aggregate": {"mean": {"x": NaN}}}}}']
    assert "Error during recording" in out.stderr
    assert "ValueError: Video file path cannot be encoded as UTF-8: " in out.stderr


# ---- the report, failing at every write -------------------------------------------------------

REPORT = {"skill": {f"scenario-{i}": {"scenario_data": "", "episode-0": [{"state": {"x": i, "y": [i, 2 * i]}}],
                                      "aggregate": {"mean": {"x": float(i)}, "medians": {}, "std_dev": {},
                                                    "max": {}, "min": {}}} for i in range(3)}}
PREVIOUS = '{"previous": "report"}'


class Stop(Exception):
    pass


class CountingFile:
    """A text file whose n-th write raises (0: none); counts the writes."""

    def __init__(self, f, fail_at, exc):
        self._f, self._fail_at, self._exc = f, fail_at, exc
        self.writes = 0

    def write(self, text):
        self.writes += 1
        if self.writes == self._fail_at:
            raise self._exc
        return self._f.write(text)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._f.close()


def write_report(ev, monkeypatch, out, fail_at=0, exc=None):
    files = []

    def counting_open(*args, **kwargs):
        files.append(CountingFile(open(*args, **kwargs), fail_at, exc))
        return files[-1]

    monkeypatch.setattr(ev, "open", counting_open, raising=False)
    monkeypatch.setattr(ev, "benchmark", lambda *a: REPORT)
    monkeypatch.setattr(ev, "logger", types.SimpleNamespace(info=lambda m: None, error=lambda m: None))
    config = types.SimpleNamespace(record=None, benchmark=types.SimpleNamespace(file_name="report.json"))
    try:
        ev.postprocess(None, None, config, None, str(out))
    finally:
        monkeypatch.undo()
    (f,) = files
    return f.writes


@pytest.mark.parametrize("exc_type", [OSError, KeyboardInterrupt])
def test_report_failing_at_any_write_leaves_the_previous_one(ev, monkeypatch, tmp_path, capsys, exc_type):
    clean = tmp_path / "clean"
    clean.mkdir()
    writes = write_report(ev, monkeypatch, clean)
    assert (clean / "report.json").read_text() == json.dumps(REPORT)
    assert writes > 3
    for n in range(1, writes + 1):
        out = tmp_path / f"fail-{n}"
        out.mkdir()
        (out / "report.json").write_text(PREVIOUS)
        exc = exc_type(f"write {n}")
        if exc_type is KeyboardInterrupt:
            with pytest.raises(KeyboardInterrupt) as info:
                write_report(ev, monkeypatch, out, n, exc)
            assert info.value is exc
        else:
            write_report(ev, monkeypatch, out, n, exc)
        assert os.listdir(out) == ["report.json"], f"write {n}"
        assert (out / "report.json").read_text() == PREVIOUS, f"write {n}"
    capsys.readouterr()
