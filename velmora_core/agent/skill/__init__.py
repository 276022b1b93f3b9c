"""Skill kinds and the skill teacher."""

from velmora_core.agent.skill.skill import (
    Skill,
    SkillCoordinatedPopulation,
    SkillCoordinatedSet,
    SkillSelector,
)
from velmora_core.agent.skill.skill_teacher import SkillTeacher

__all__ = ["Skill", "SkillCoordinatedPopulation", "SkillCoordinatedSet", "SkillSelector", "SkillTeacher"]
