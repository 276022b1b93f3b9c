"""Skill processors and their factory.

``await make_skill_processor(context)`` (also ``context=...`` or
``config=...``) makes the processor for ``context.skill``:

* ``SkillProcessor`` for a plain ``Skill``;
* ``SelectorSkillProcessor`` for a ``SkillSelector``: the agent's action is
  the index of a child; ``process_action`` returns ``(simulator action of that
  child, index)``;
* ``CoordinatedSkillProcessor`` for coordinated sets and populations: acts
  like a plain skill and reports the teacher reward as ``coordinated_reward``.

A context for evaluation whose network manager is an ``EvaluationNetworkMgr``
gets a processor that judges the client that manager handed out last.
"""

from __future__ import annotations

from typing import Any, Dict, Optional, Tuple

from velmora_core.agent.skill import SkillCoordinatedSet, SkillSelector
from velmora_train.config.skill_processor_context import SkillProcessorContext
from velmora_train.evaluation.episodes import EvaluationNetworkMgr
from velmora_train.skill_processors.base import SkillProcessorBase

__all__ = [
    "CoordinatedSkillProcessor", "SelectorSkillProcessor", "SkillProcessor", "SkillProcessorBase",
    "create_skill_processor", "make_skill_processor",
]


class SkillProcessor(SkillProcessorBase):
    """Processor of a plain skill."""


class SelectorSkillProcessor(SkillProcessorBase):
    def __init__(self, context: Any) -> None:
        super().__init__(context)
        self.children = [
            create_skill_processor(SkillProcessorContext(
                agent=self.agent, skill=child, network_mgr=self.network_mgr, is_training=False,
                is_validating=self.is_validating, for_skill_group=True))
            for child in self.skill.get_children()
        ]

    def _child_action(self, index: Any, sim_sensors: Any) -> Tuple[Any, int]:
        space = self.action_space  # Discrete(number of children), always known
        index = space.coerce_sample(index)
        if not space.contains(index):
            raise ValueError(f"selector {self.skill.get_name()!r} has no child {index!r}")
        child = self.children[index - space.start]
        child_obs, _ = child.observe(sim_sensors)
        return child.compute_action(child_obs, explore=False), index

    async def process_action(self, prev_sim_sensors: Any, prev_obs: Any, action: Any,
                             unsquash_action: bool = False) -> Tuple[Any, int]:
        return self._child_action(action, prev_sim_sensors)

    async def _execute(self, observation: Any, explore: bool = True, previous_action: Any = None,
                       return_as_teacher_dict: bool = False) -> Any:
        chosen = await super()._execute(observation, explore, previous_action, return_as_teacher_dict)
        index = chosen["action"] if return_as_teacher_dict else chosen
        sim_action, index = self._child_action(index, observation)
        if not return_as_teacher_dict:
            return sim_action
        chosen["action"] = sim_action
        chosen["top_selector_action"] = index
        return chosen


class CoordinatedSkillProcessor(SkillProcessorBase):
    def extra_teacher_entries(self, verdict: Any, action: Any) -> Dict[str, Any]:
        return {"coordinated_reward": verdict.reward}


def processor_class(skill: Any) -> type:
    if isinstance(skill, SkillSelector):
        return SelectorSkillProcessor
    if isinstance(skill, SkillCoordinatedSet):
        return CoordinatedSkillProcessor
    return SkillProcessor


def create_skill_processor(context: Any) -> SkillProcessorBase:
    """Synchronous form of ``make_skill_processor``."""
    return processor_class(context.skill)(context)


async def make_skill_processor(context: Optional[Any] = None, *, config: Optional[Any] = None) -> SkillProcessorBase:
    if context is not None and config is not None:
        raise TypeError("make_skill_processor takes the context once: positionally, as context= or as config=")
    ctx = context if context is not None else config
    if ctx is None:
        raise TypeError("make_skill_processor needs a skill-processor context")
    processor = create_skill_processor(ctx)
    if isinstance(ctx.network_mgr, EvaluationNetworkMgr) and not ctx.is_training:
        client = ctx.network_mgr.take_client()  # the simulator of this evaluation episode
        if client is not None:
            client.judge_with(processor)
    return processor
