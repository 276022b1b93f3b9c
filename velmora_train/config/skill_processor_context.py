"""Context a skill processor is made from."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any


@dataclass(eq=False, kw_only=True)
class SkillProcessorContext:
    """What a skill processor needs: the agent, the skill it runs, the
    network manager (a Ray actor handle or a local manager) and its mode.
    Values are stored as given, unvalidated."""

    agent: Any = None
    skill: Any = None
    network_mgr: Any = None
    is_training: bool = False
    is_validating: bool = False
    for_skill_group: bool = False
