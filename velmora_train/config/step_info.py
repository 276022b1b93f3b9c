"""Per-step teacher records of benchmark episodes.

Fields keep the values as given (numpy numbers stay numpy, so statistics can
be computed from ``state``); ``model_dump(mode="json")`` converts them to
JSON-ready data (arrays to lists, numpy scalars to Python numbers).
"""

from __future__ import annotations

from typing import Annotated, Any, Dict

from pydantic import BaseModel, ConfigDict, PlainSerializer

from velmora_core.utils.json_util import to_jsonable

JsonReady = Annotated[Any, PlainSerializer(to_jsonable, when_used="json")]


class TeacherStepData(BaseModel):
    model_config = ConfigDict(arbitrary_types_allowed=True)

    state: Dict[str, JsonReady]
    action: JsonReady = None
    teacher_reward: JsonReady = None
    teacher_success: JsonReady = None
    teacher_terminated: JsonReady = None
    top_selector_action: JsonReady = None
    coordinated_reward: JsonReady = None


class CoordinatedTeacherStepData(TeacherStepData):
    """Step record of a coordinated skill (set or population);
    ``coordinated_reward`` is the reward shared by the coordinated skills."""
