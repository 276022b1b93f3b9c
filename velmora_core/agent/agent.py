"""The agent: a tree of skills under one top skill."""

from __future__ import annotations

from typing import Any, Dict, Iterator, List, Optional, Union

from velmora_core.agent.skill.skill import Skill
from velmora_core.spaces import Space, convert_to_velmora_space


class Agent:
    """Skill names are unique within an agent. A skill "needs warm-up" when
    it was made with ``warmup=True`` and has older siblings (children of the
    same parent listed before it): those then bring the simulator into the
    state the skill starts from."""

    def __init__(self, top_skill: Skill, *, name: str = "agent") -> None:
        if not isinstance(top_skill, Skill):
            raise TypeError("the top skill must be a Skill")
        self.name = name
        self.top_skill = top_skill
        self.sim_sensor_space: Optional[Space] = None
        self.action_space: Optional[Space] = None
        self._parents: Dict[str, Optional[Skill]] = {}
        self._nodes: Dict[str, Skill] = {}
        self._index(top_skill, None)

    def _index(self, skill: Skill, parent: Optional[Skill]) -> None:
        if skill.get_name() in self._nodes:
            raise ValueError(f"duplicate skill name {skill.get_name()!r}")
        self._nodes[skill.get_name()] = skill
        self._parents[skill.get_name()] = parent
        for child in skill.children():
            self._index(child, skill)

    @staticmethod
    def _name(skill: Union[Skill, str]) -> str:
        return skill if isinstance(skill, str) else skill.get_name()

    def get_top_skill(self) -> Skill:
        return self.top_skill

    def skills(self) -> Iterator[Skill]:
        return iter(self._nodes.values())

    def get_node_by_name(self, name: str) -> Skill:
        try:
            return self._nodes[name]
        except KeyError:
            raise KeyError(f"agent {self.name!r} has no skill named {name!r}") from None

    def get_parent(self, skill: Union[Skill, str]) -> Optional[Skill]:
        return self._parents[self._name(skill)]

    def get_older_sibling_skills(self, skill: Union[Skill, str]) -> List[str]:
        name = self._name(skill)
        self.get_node_by_name(name)
        parent = self._parents[name]
        if parent is None:
            return []
        names = [c.get_name() for c in parent.children()]
        return names[: names.index(name)]

    def skill_needs_warmup(self, skill: Union[Skill, str]) -> bool:
        node = self.get_node_by_name(self._name(skill))
        return bool(node.warmup and self.get_older_sibling_skills(node))

    def set_sim_sensor_space(self, space: Any) -> None:
        self.sim_sensor_space = None if space is None else convert_to_velmora_space(space)

    def set_action_space(self, space: Any) -> None:
        self.action_space = None if space is None else convert_to_velmora_space(space)

    def get_sim_sensor_space(self) -> Optional[Space]:
        return self.sim_sensor_space

    def get_action_space(self) -> Optional[Space]:
        return self.action_space

    def __repr__(self) -> str:
        return f"Agent({self.name!r}, top_skill={self.top_skill!r})"
