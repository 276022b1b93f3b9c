"""Agent model: agents, skills, teachers, scenarios and policies."""

from velmora_core.agent.agent import Agent
from velmora_core.agent.policy import CallablePolicy, RandomPolicy, RLModulePolicy, as_policy
from velmora_core.agent.scenario import Scenario
from velmora_core.agent.skill import (
    Skill,
    SkillCoordinatedPopulation,
    SkillCoordinatedSet,
    SkillSelector,
    SkillTeacher,
)

__all__ = [
    "Agent", "CallablePolicy", "RLModulePolicy", "RandomPolicy", "Scenario", "Skill",
    "SkillCoordinatedPopulation", "SkillCoordinatedSet", "SkillSelector", "SkillTeacher", "as_policy",
]
