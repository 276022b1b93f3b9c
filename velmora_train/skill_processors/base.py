"""Skill processors: between the simulator, a skill's policy and its teacher.

A processor is made for one skill from a ``SkillProcessorContext``. It
turns simulator sensors into the skill's observations, agent actions into
simulator actions, and asks the skill's teacher for reward, success and
termination. The observation and action spaces are the skill's own (custom)
spaces, else those the simulator reported (set on the skill, or on the
agent), looked up when first needed; they are returned as Gymnasium spaces.
A skill with a policy can act before its spaces are known (episode
recording makes its processor before anyone tells the agent the spaces).

Observations: ``unfiltered`` is the sensors in the sensor space's shape and
dtype, ``filtered`` the same clipped to the space's bounds (what the policy
sees). An info "action_mask" is remembered and respected by random actions.

A processor that judges an evaluation client (``judging``, see
``velmora_train.evaluation.episodes``) reports in its teacher dictionaries
the verdict of its last ``step`` instead of judging the observation alone.
"""

from __future__ import annotations

from typing import Any, Dict, Optional, Tuple

import gymnasium as gym
import numpy as np

from velmora_core.agent.skill.skill_teacher import SkillTeacher, TeacherVerdict
from velmora_core.spaces import Box, Discrete, Space


NO_VERDICT = TeacherVerdict(0.0, False, False)


class SkillProcessorBase:
    def __init__(self, context: Any) -> None:
        self.context = context
        self.agent = context.agent
        self.skill = context.skill
        self.network_mgr = context.network_mgr
        self.is_training = bool(context.is_training)
        self.is_validating = bool(context.is_validating)
        if self.skill is None:
            raise ValueError("the skill-processor context has no skill")
        self.teacher: SkillTeacher = self.skill.get_teacher()
        self._sensor_space: Optional[Space] = None
        self._action_space: Optional[Space] = None
        self.steps = 0  # simulator steps judged by step() since reset()
        self.exec_steps = 0  # actions chosen by _execute() since reset()
        self.action_mask: Optional[np.ndarray] = None
        self.last_verdict: Optional[TeacherVerdict] = None  # of the last step()
        self.judging = False  # an evaluation client's steps go through step()
        self.reports_verdicts = False  # _execute has handed out teacher dictionaries

    # Spaces are looked up when first needed: a processor made for an episode
    # recording exists before anyone has told the agent the simulator's spaces.

    @property
    def sensor_space(self) -> Optional[Space]:
        if self._sensor_space is None:
            self._sensor_space = self._lookup(self.skill.get_sensor_space, "get_sim_sensor_space")
        return self._sensor_space

    @property
    def action_space(self) -> Optional[Space]:
        if self._action_space is None:
            self._action_space = self._lookup(self.skill.get_action_space, "get_action_space")
        return self._action_space

    def _lookup(self, from_skill: Any, agent_getter: str) -> Optional[Space]:
        space = from_skill()
        if space is None and self.agent is not None:
            space = getattr(self.agent, agent_getter)()
        return space

    def _required(self, space: Optional[Space], kind: str) -> Space:
        if space is None:
            raise ValueError(
                f"skill {self.skill.get_name()!r} has no {kind} space: set the simulator's spaces on the skill "
                f"or the agent first")
        return space

    # -- spaces and teacher ------------------------------------------------

    def get_skill_sensor_space(self) -> gym.Space:
        return self._required(self.sensor_space, "sensor").gym_space

    def get_action_space(self) -> gym.Space:
        return self._required(self.action_space, "action").gym_space

    def get_teacher(self) -> SkillTeacher:
        return self.teacher

    # -- episode -----------------------------------------------------------

    async def reset(self) -> None:
        self.steps = 0
        self.exec_steps = 0
        self.action_mask = None
        self.last_verdict = None

    def observe(self, sensors: Any) -> Tuple[Any, Any]:
        space = self.sensor_space
        if space is None:  # spaces not known yet: observations as the simulator gave them
            return sensors, sensors
        unfiltered = space.reshape(sensors)
        if isinstance(space, Box):
            filtered = space.clip(unfiltered)
        else:
            filtered = unfiltered
        return filtered, unfiltered

    async def process_sim_sensors(self, sensors: Any, action_mask: Any, previous_action: Any = None) -> Tuple[Any, Any]:
        self.action_mask = None if action_mask is None else np.asarray(action_mask, dtype=np.int8)
        return self.observe(sensors)

    async def process_action(self, prev_sim_sensors: Any, prev_obs: Any, action: Any,
                             unsquash_action: bool = False) -> Any:
        if unsquash_action and isinstance(self.action_space, Box):
            return self.action_space.unsquash(action)
        return action

    async def step(self, sensors: Any, reward: Any, terminated: Any, truncated: Any, info: Dict[str, Any],
                   previous_action: Any) -> Tuple[Any, Any, float, bool, bool, bool]:
        mask = info.get("action_mask") if isinstance(info, dict) else None
        filtered, unfiltered = await self.process_sim_sensors(sensors, mask, previous_action)
        self.steps += 1
        verdict = self.last_verdict = self.teacher.evaluate(unfiltered, self.steps, terminated, sim_reward=reward)
        return filtered, unfiltered, verdict.reward, verdict.success, verdict.terminated, bool(truncated)

    # -- acting ------------------------------------------------------------

    def compute_action(self, observation: Any, explore: bool = True) -> Any:
        """The skill's policy's action, or a random one while it has none."""
        policy = getattr(self.skill, "policy", None)
        if policy is not None:
            return policy.compute_action(observation, explore=explore)
        space = self._required(self.action_space, "action")
        if self.action_mask is not None and isinstance(space, Discrete):
            return space.gym_space.sample(mask=self.action_mask)
        return space.gym_space.sample()

    async def _execute(self, observation: Any, explore: bool = True, previous_action: Any = None,
                       return_as_teacher_dict: bool = False) -> Any:
        filtered, unfiltered = self.observe(observation)
        action = self.compute_action(filtered, explore=explore)
        if not return_as_teacher_dict:
            self.exec_steps += 1
            return action
        self.reports_verdicts = True
        if self.judging:  # the verdict of the step that led here; none before the first
            verdict = self.last_verdict or NO_VERDICT
        else:
            verdict = self.teacher.evaluate(unfiltered, self.exec_steps)
        out = {
            "action": action,
            "state": self.teacher.state(unfiltered, self.exec_steps),
            "reward": verdict.reward,
            "success": verdict.success,
            "terminated": verdict.terminated,
        }
        self.exec_steps += 1
        out.update(self.extra_teacher_entries(verdict, action))
        return out

    def extra_teacher_entries(self, verdict: Any, action: Any) -> Dict[str, Any]:
        return {}

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.skill.get_name()!r})"
