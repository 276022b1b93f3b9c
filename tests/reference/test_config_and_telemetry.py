import json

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
from velmora_core.singletons.telemetry_historian import TelemetryHistorian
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
    hist.close()

    lines = [json.loads(line) for line in path.read_text().splitlines()]
    assert lines == hist.messages
    assert [m["data"] for m in lines[:2]] == [{"action": 1}, [0.0, 1.0, 2.0]]
    assert lines[2]["data"].startswith("<object object")
    assert {m["run_id"] for m in lines} == {"run-1"} and lines[0]["source"] == "test"
    assert "hunter2" not in path.read_text() and "hunter2" not in repr(hist)
    assert [m["category"] for m in hist.find(category_sub="end_frame")] == ["f1"]
    hist.clear()
    assert hist.messages == []


def test_historian_keeps_a_bounded_history():
    hist = TelemetryHistorian(max_messages=3)
    for i in range(10):
        hist.sink(category="c", category_sub="s", data=i)
    assert [m["data"] for m in hist.messages] == [7, 8, 9]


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
