"""Skill teacher: judges the simulator state for one skill.

The reference teacher rewards survival: ``reward_alive`` for every step in
which the skill has not failed, ``reward_fail`` on the step it fails. It
fails when the simulator reports termination or a sensor leaves its limit
(``limits`` maps a sensor index to the largest allowed absolute value), and
succeeds once ``success_steps`` steps have passed without failing
(``success_steps=None``: never). ``time_limit`` ends an episode after that
many steps, neither a success nor a failure (``None``: no limit). With ``reward="simulator"`` the reward is
the simulator's own for the step instead (0.0 where none is given), for
environments whose reward says more than survival. ``SkillTeacher.cartpole()``
is the teacher for balancing CartPole.
"""

from __future__ import annotations

import math
from typing import Any, Dict, List, NamedTuple, Optional, Sequence

import numpy as np


REWARD_SOURCES = ("survival", "simulator")


class TeacherVerdict(NamedTuple):
    reward: float
    success: bool
    terminated: bool


class SkillTeacher:
    def __init__(self, *, success_steps: Optional[int] = 200, limits: Optional[Dict[int, float]] = None,
                 state_keys: Optional[Sequence[str]] = None, reward_alive: float = 1.0,
                 reward_fail: float = 0.0, reward: str = "survival", time_limit: Optional[int] = None) -> None:
        if reward not in REWARD_SOURCES:
            raise ValueError(f"reward must be one of {', '.join(REWARD_SOURCES)}, got {reward!r}")
        for name, steps in (("success_steps", success_steps), ("time_limit", time_limit)):
            if steps is not None and (not isinstance(steps, int) or isinstance(steps, bool) or steps < 1):
                raise ValueError(f"{name} must be a positive integer or None")
        self.success_steps = success_steps
        self.time_limit = time_limit
        self.limits = {int(k): float(v) for k, v in (limits or {}).items()}
        self.state_keys: Optional[List[str]] = list(state_keys) if state_keys is not None else None
        self.reward_alive = float(reward_alive)
        self.reward_fail = float(reward_fail)
        self.reward = reward

    @classmethod
    def cartpole(cls, success_steps: Optional[int] = 200) -> "SkillTeacher":
        return cls(
            success_steps=success_steps,
            limits={0: 2.4, 2: 12 * 2 * math.pi / 360},
            state_keys=["cart_position", "cart_velocity", "pole_angle", "pole_angular_velocity"],
        )

    @staticmethod
    def _flat(sensors: Any) -> Optional[np.ndarray]:
        try:
            arr = np.asarray(sensors, dtype=np.float64).reshape(-1)
        except (TypeError, ValueError):
            return None
        return arr

    def out_of_limits(self, sensors: Any) -> bool:
        if not self.limits:
            return False
        flat = self._flat(sensors)
        if flat is None:
            return False
        return any(i < flat.size and not abs(flat[i]) <= limit for i, limit in self.limits.items())

    def evaluate(self, sensors: Any, steps: int, sim_terminated: Any = False,
                 sim_reward: Any = None) -> TeacherVerdict:
        """Verdict after ``steps`` steps of the episode ending in ``sensors``:
        terminated on failure and at the time limit (unless that step succeeds)."""
        failed = bool(sim_terminated) or self.out_of_limits(sensors)
        success = (not failed) and self.success_steps is not None and steps >= self.success_steps
        timed_out = not success and self.time_limit is not None and steps >= self.time_limit
        if self.reward == "simulator":
            reward = 0.0 if sim_reward is None else float(sim_reward)
        else:
            reward = self.reward_fail if failed else self.reward_alive
        return TeacherVerdict(reward, success, failed or timed_out)

    def state(self, sensors: Any, steps: int) -> Dict[str, float]:
        """Named numbers describing the state (benchmark statistics)."""
        out: Dict[str, float] = {}
        flat = self._flat(sensors)
        if flat is not None:
            for i, value in enumerate(flat.tolist()):
                key = self.state_keys[i] if self.state_keys and i < len(self.state_keys) else f"sensor_{i}"
                out[key] = value
        out["steps"] = float(steps)
        return out

    def __repr__(self) -> str:
        return (f"SkillTeacher(success_steps={self.success_steps}, time_limit={self.time_limit}, limits={self.limits}, "
                f"reward={self.reward!r})")
