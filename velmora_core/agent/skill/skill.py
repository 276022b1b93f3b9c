"""Skills: the nodes of an agent.

* ``Skill``: a behaviour trained on its own, with scenarios, a teacher, an
  optional custom sensor/action space and an optional trained policy.
* ``SkillSelector``: picks one of its children at each step; its action space
  is ``Discrete(number of children)``.
* ``SkillCoordinatedSet``: skills acting together.
* ``SkillCoordinatedPopulation``: a set whose members come in amounts
  (``member.get_amount()``).

Spaces given to or set on a skill are stored as space objects
(``velmora_core.spaces``); Gymnasium spaces are converted on the way in.
"""

from __future__ import annotations

from typing import Any, Iterable, List, Optional, Sequence, Union

from velmora_core.agent.policy import as_policy
from velmora_core.agent.scenario import Scenario
from velmora_core.agent.skill.skill_teacher import SkillTeacher
from velmora_core.spaces import Discrete, Space, convert_to_velmora_space


def _space_or_none(space: Any) -> Optional[Space]:
    return None if space is None else convert_to_velmora_space(space)


class Skill:
    def __init__(self, name: str, *, scenarios: Optional[Iterable[Any]] = None,
                 teacher: Optional[SkillTeacher] = None, sensor_space: Any = None, action_space: Any = None,
                 policy: Any = None, current_scenario: Any = None, warmup: bool = False,
                 amount: int = 1) -> None:
        if not isinstance(name, str) or not name:
            raise ValueError("a skill needs a non-empty name")
        self.name = name
        # Descriptions are kept in JSON form; Scenario.from_json checks them now.
        self.scenarios: List[Any] = [Scenario.from_json(s).to_json() for s in (scenarios or [])]
        self.teacher = teacher if teacher is not None else SkillTeacher()
        self._custom_sensor_space = _space_or_none(sensor_space)
        self._custom_action_space = _space_or_none(action_space)
        self.sim_sensor_space: Optional[Space] = None
        self.action_space: Optional[Space] = None
        self.policy = as_policy(policy)
        if current_scenario is None and self.scenarios:
            current_scenario = self.scenarios[0]
        self._current_scenario = None if current_scenario is None else Scenario.from_json(current_scenario)
        self.warmup = bool(warmup)
        self.amount = int(amount)

    # -- identity and scenarios ------------------------------------------

    def get_name(self) -> str:
        return self.name

    def get_amount(self) -> int:
        return self.amount

    def get_scenarios(self) -> List[Any]:
        return list(self.scenarios)

    def get_current_scenario(self) -> Optional[Scenario]:
        return self._current_scenario

    def set_current_scenario(self, scenario: Any) -> None:
        self._current_scenario = None if scenario is None else Scenario.from_json(scenario)

    # -- spaces -----------------------------------------------------------

    def has_custom_sensor_space(self) -> bool:
        return self._custom_sensor_space is not None

    def has_custom_action_space(self) -> bool:
        return self._custom_action_space is not None

    def set_sim_sensor_space(self, space: Any) -> None:
        self.sim_sensor_space = _space_or_none(space)

    def set_action_space(self, space: Any) -> None:
        self.action_space = _space_or_none(space)

    def get_sensor_space(self) -> Optional[Space]:
        """The skill's observation space: its custom one, else the simulator's."""
        return self._custom_sensor_space or self.sim_sensor_space

    def get_action_space(self) -> Optional[Space]:
        return self._custom_action_space or self.action_space

    # -- teacher and policy -----------------------------------------------

    def get_teacher(self) -> SkillTeacher:
        return self.teacher

    def set_policy(self, policy: Any) -> None:
        """Attach a trained policy (an RLModule, a callable obs -> action, or
        an object with ``compute_action``); None goes back to random actions."""
        self.policy = as_policy(policy)

    def get_policy(self) -> Any:
        return self.policy

    def children(self) -> List["Skill"]:
        return []

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.name!r})"


class SkillSelector(Skill):
    """Its action space is always ``Discrete(number of children)``. It is not
    a custom space: the simulator's action space still reaches the agent (the
    children act in it); ``set_action_space`` only records what it is given."""

    def __init__(self, name: str, children: Sequence[Skill], **kwargs: Any) -> None:
        if not children:
            raise ValueError("a skill selector needs at least one child")
        if "action_space" in kwargs:
            raise TypeError("a selector's action space is Discrete(number of children)")
        super().__init__(name, **kwargs)
        self._children = list(children)
        self._selector_space = Discrete(len(self._children))

    def get_children(self) -> List[Skill]:
        return list(self._children)

    def get_action_space(self) -> Space:
        return self._selector_space

    def children(self) -> List[Skill]:
        return list(self._children)


class SkillCoordinatedSet(Skill):
    def __init__(self, name: str, skills: Sequence[Skill], **kwargs: Any) -> None:
        if not skills:
            raise ValueError(f"a {type(self).__name__} needs at least one skill")
        super().__init__(name, **kwargs)
        self._skills = list(skills)

    def get_skills(self) -> List[Skill]:
        return list(self._skills)

    def children(self) -> List[Skill]:
        return list(self._skills)


class SkillCoordinatedPopulation(SkillCoordinatedSet):
    """Members come in amounts: ``Skill(..., amount=3)``."""


AnySkill = Union[Skill, SkillSelector, SkillCoordinatedSet, SkillCoordinatedPopulation]
