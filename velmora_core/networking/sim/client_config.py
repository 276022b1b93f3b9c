"""Configuration of a training environment's simulator client."""

from __future__ import annotations

from typing import Any, Optional, Union

from pydantic import BaseModel, ConfigDict, Field, SecretStr

from velmora_core.config.trainer_config import TrainerConfig


class ClientConfig(BaseModel):
    """``agent`` and ``skill`` hold the agent model objects (the skill being
    trained and the agent it belongs to); they are not validated so test
    doubles can stand in. ``historian_moniker`` is the telemetry broker
    address, which may carry credentials: it is a secret and shows masked in
    every repr/str of the record."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    historian_moniker: Optional[SecretStr] = None
    historian_topic: Optional[str] = "velmora"
    agent: Any = None
    skill: Any = None
    validate_env: bool = False
    id: Optional[Union[str, int]] = None
    trainer: TrainerConfig = Field(default_factory=TrainerConfig)
    max_steps: Optional[int] = 1000
