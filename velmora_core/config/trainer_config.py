"""Configuration records of training and post-processing (pydantic).

File names (``RecordConfig.avi_file_name``, ``BenchmarkConfig.file_name``)
are joined to an output directory by plain concatenation, so they must be
bare file names: no directory part, not "." or "..".
"""

from __future__ import annotations

from typing import Any, Dict, Optional

from pydantic import BaseModel, ConfigDict, Field, field_validator

from velmora_core.networking.sim.protocol import as_protocol


def _bare_file_name(value: Optional[str]) -> Optional[str]:
    if value is None:
        return None
    if not value or value in (".", "..") or "/" in value or "\\" in value or "\x00" in value:
        raise ValueError(f"expected a bare file name, got {value!r}")
    return value


class TrainerTargetConfig(BaseModel):
    """Where simulators live: ``protocol`` is "ray" or "local"."""

    protocol: str = "ray"

    @field_validator("protocol")
    @classmethod
    def _known_protocol(cls, value: str) -> str:
        return as_protocol(value).value


class TrainerEnvConfig(BaseModel):
    """``init``: entries sent to the simulator when a client connects (for the
    reference simulator: "env_id", "render_mode", "seed", "max_episode_steps")."""

    init: Dict[str, Any] = Field(default_factory=dict)


class TrainerConfig(BaseModel):
    target: TrainerTargetConfig = Field(default_factory=TrainerTargetConfig)
    env: TrainerEnvConfig = Field(default_factory=TrainerEnvConfig)


class RecordConfig(BaseModel):
    max_frames: int = Field(200, ge=0)
    avi_file_name: Optional[str] = "episode.avi"

    @field_validator("avi_file_name")
    @classmethod
    def _check_name(cls, value: Optional[str]) -> Optional[str]:
        return _bare_file_name(value)


class BenchmarkConfig(BaseModel):
    num_episodes_per_scenario: int = 3
    file_name: str = "benchmark.json"

    @field_validator("file_name")
    @classmethod
    def _check_name(cls, value: str) -> str:
        return _bare_file_name(value)


class PostProcessingConfig(BaseModel):
    model_config = ConfigDict(arbitrary_types_allowed=True)

    record: Optional[RecordConfig] = Field(default_factory=RecordConfig)
    benchmark: Optional[BenchmarkConfig] = Field(default_factory=BenchmarkConfig)
