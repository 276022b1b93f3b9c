import json
import tracemalloc
import weakref

import numpy as np
import pytest
from pydantic import ValidationError

from velmora_core.config.trainer_config import (
    BenchmarkConfig,
    PostProcessingConfig,
    RecordConfig,
    TrainerTargetConfig,
)
from velmora_core.networking.sim.client_config import ClientConfig
from velmora_core.singletons.telemetry_historian import TelemetryHistorian, json_line
from velmora_train.config.step_info import CoordinatedTeacherStepData, TeacherStepData

SECRET = "mqtt://trainer:hunter2@broker:1883"


def test_record_defaults():
    assert (BenchmarkConfig().num_episodes_per_scenario, BenchmarkConfig().file_name) == (3, "benchmark.json")
    assert (RecordConfig().max_frames, RecordConfig().avi_file_name) == (200, "episode.avi")
    post = PostProcessingConfig()
    assert isinstance(post.record, RecordConfig) and isinstance(post.benchmark, BenchmarkConfig)
    assert PostProcessingConfig(record=None, benchmark=None).record is None
    assert TrainerTargetConfig().protocol == "ray"


def test_client_config_fields_and_defaults():
    agent, skill = object(), object()
    cfg = ClientConfig(agent=agent, skill=skill, id="c-1", trainer={"target": {"protocol": "local"},
                                                                     "env": {"init": {"seed": 1}}})
    assert cfg.agent is agent and cfg.skill is skill
    assert cfg.trainer.target.protocol == "local" and cfg.trainer.env.init == {"seed": 1}
    assert (cfg.validate_env, cfg.max_steps, ClientConfig().id) == (False, 1000, None)
    with pytest.raises(ValidationError):
        TrainerTargetConfig(protocol="carrier-pigeon")


def test_secrets_never_show_in_a_whole_record():
    cfg = ClientConfig(historian_moniker=SECRET, id="c-1")
    for text in (str(cfg), repr(cfg), json.dumps(cfg.model_dump(mode="json")), cfg.model_dump_json()):
        assert "hunter2" not in text
    assert cfg.historian_moniker.get_secret_value() == SECRET


@pytest.mark.parametrize("name", ["../escape.avi", "/abs/path.avi", "dir/file.avi", "..", ".", "", "a\\b"])
def test_output_file_names_must_be_bare(name):
    with pytest.raises(ValidationError):
        RecordConfig(avi_file_name=name)
    with pytest.raises(ValidationError):
        BenchmarkConfig(file_name=name)


def test_record_may_skip_the_video_file():
    assert RecordConfig(avi_file_name=None).avi_file_name is None


def test_historian_collects_messages_and_writes_json_lines(tmp_path):
    path = tmp_path / "telemetry.jsonl"
    hist = TelemetryHistorian(path=str(path))
    hist.enable(run_id="run-1", moniker_mqtt=SECRET, topic="velmora", source="test")
    hist.sink(category="base-skill-env", category_sub="step", data={"action": np.int64(1)})
    hist.sink(category="f1", category_sub="end_frame", data=np.arange(3, dtype=np.float32))
    hist.sink(category="Training", category_sub="episode_end", data=object())
    hist.sink(category="c", category_sub="s", data=[np.array(["2020-01-02"], dtype="datetime64[D]"), np.array([b"x"])])
    hist.close()

    lines = [json.loads(line) for line in path.read_text().splitlines()]
    held = hist.messages
    assert lines == [json.loads(json_line(m)) for m in held]
    assert [m["data"] for m in lines[:2]] == [{"action": 1}, [0.0, 1.0, 2.0]]  # the file: arrays as lists
    assert held[0]["data"] == {"action": 1} and held[1]["data"].tolist() == [0.0, 1.0, 2.0]
    assert lines[2]["data"].startswith("<object object") and held[2]["data"] == lines[2]["data"]
    assert lines[3]["data"] == [["2020-01-02"], ["b'x'"]]  # elements JSON has no form for: their text
    assert {m["run_id"] for m in lines} == {"run-1"} and lines[0]["source"] == "test"
    assert "hunter2" not in path.read_text() and "hunter2" not in repr(hist)
    assert [m["category"] for m in hist.find(category_sub="end_frame")] == ["f1"]
    hist.clear()
    assert hist.messages == [] and hist.held_bytes == 0


FRAME = np.zeros((600, 800, 3), dtype=np.uint8)  # an image observation


def numbered_frames(hist, count):
    for i in range(count):
        frame = FRAME.copy()
        frame[0, 0, 0] = i
        hist.sink(category="Training", category_sub="episode_end", data={"obs": frame, "i": i})


@pytest.mark.parametrize("bounds, held", [
    ({"max_messages": 3}, [7, 8, 9]),
    ({"max_bytes": int(4.5 * FRAME.nbytes)}, [6, 7, 8, 9]),
    ({"max_messages": 2, "max_bytes": int(4.5 * FRAME.nbytes)}, [8, 9]),
    ({"max_messages": None, "max_bytes": None}, list(range(10))),
])
def test_historian_keeps_the_newest_messages_within_both_bounds(bounds, held):
    hist = TelemetryHistorian(**bounds)
    numbered_frames(hist, 10)
    assert [m["data"]["i"] for m in hist.messages] == held
    assert [m["data"]["obs"][0, 0, 0] for m in hist.messages] == held  # each its own copy
    if bounds.get("max_bytes"):
        assert hist.held_bytes <= bounds["max_bytes"]
        hist.configure(max_bytes=2 * FRAME.nbytes)  # a tighter bound applies at once
        assert [m["data"]["i"] for m in hist.messages] == held[-1:]


def test_historian_holds_arrays_as_read_only_copies_of_their_own_size():
    hist = TelemetryHistorian(max_bytes=10 * FRAME.nbytes)
    tracemalloc.start()
    try:
        numbered_frames(hist, 40)
        held_memory = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert held_memory < 11 * FRAME.nbytes  # nested lists of the same frames would take ~30 times more
    obs = hist.messages[-1]["data"]["obs"]
    assert type(obs) is np.ndarray and (obs.shape, obs.dtype) == (FRAME.shape, FRAME.dtype)
    with pytest.raises(ValueError, match="read-only"):
        obs[0, 0, 0] = 1

    big = np.ones((1000, 1000))  # a view is copied: the history keeps no one else's buffer alive
    hist.sink(category="c", category_sub="s", data=big[:1, :3])
    alive = weakref.ref(big)
    big[0, 0] = 5.0  # nor does it change with it
    del big
    assert alive() is None and hist.messages[-1]["data"].tolist() == [[1.0, 1.0, 1.0]]
    hist.sink(category="c", category_sub="s", data=np.array([{"a": np.arange(2)}, None], dtype=object))
    assert hist.messages[-1]["data"][0]["a"].tolist() == [0, 1] and hist.messages[-1]["data"][1] is None


@pytest.mark.parametrize("run_id", ["r" * 20000, ["r" * 20000], 2 ** 70000], ids=["text", "list", "int"])
def test_historian_sizes_follow_the_tags_enable_sets(run_id):
    hist = TelemetryHistorian()
    held = []
    for tag in ("short", run_id, "short"):
        hist.enable(run_id=tag, topic="t", source="s")
        hist.sink(category="c", category_sub="step", data={"action": 1})
        held.append(hist.held_bytes)
    assert held[1] - held[0] > 8000  # the long run id is counted in its message
    assert held[2] - held[1] == held[0]
    assert [m["run_id"] for m in hist.messages] == ["short", run_id, "short"]


def test_historian_holds_a_message_larger_than_its_bound_without_its_data(tmp_path):
    path = tmp_path / "telemetry.jsonl"
    hist = TelemetryHistorian(max_bytes=FRAME.nbytes // 2, path=str(path))
    hist.sink(category="Training", category_sub="episode_end", data=FRAME)
    hist.sink(category="base-skill-env", category_sub="step", data={"action": 1})
    hist.close()
    dropped, step = hist.messages
    assert dropped["data"] is None and dropped["dropped"] > FRAME.nbytes and dropped["category"] == "Training"
    assert step["data"] == {"action": 1} and "dropped" not in step
    assert hist.held_bytes < 4096
    first = json.loads(path.read_text().splitlines()[0])  # the file has it whole
    assert np.array_equal(np.array(first["data"], dtype=np.uint8), FRAME)


def test_historian_file_from_the_environment(tmp_path, monkeypatch):
    path = tmp_path / "from-env.jsonl"
    monkeypatch.setenv("VELMORA_TELEMETRY_FILE", str(path))
    hist = TelemetryHistorian()
    hist.sink(category="c", category_sub="s", data=None)
    hist.close()
    assert json.loads(path.read_text())["category"] == "c"


@pytest.mark.parametrize("cls", [TeacherStepData, CoordinatedTeacherStepData])
def test_step_records_dump_json_ready_and_keep_numbers(cls):
    record = cls(state={"pole_angle": np.float32(0.25), "pair": np.array([1, 2])}, action=np.int64(1),
                 teacher_reward=np.float64(1.0), teacher_success=np.bool_(True), teacher_terminated=False,
                 top_selector_action=None, coordinated_reward={"a": np.float32(0.5)})
    dumped = record.model_dump(mode="json")
    assert json.loads(json.dumps(dumped)) == dumped
    assert dumped["state"] == {"pole_angle": 0.25, "pair": [1, 2]}
    assert (dumped["action"], dumped["teacher_success"], dumped["coordinated_reward"]) == (1, True, {"a": 0.5})
    assert np.mean(list(record.state.values())[0]) == pytest.approx(0.25)  # state stays numeric
