"""Stand-in for RLlib's TaskSettableEnv: the same interface (see README.md)."""

from typing import Any, List

import gymnasium as gym

TaskType = Any


class TaskSettableEnv(gym.Env):
    def sample_tasks(self, n_tasks: int) -> List[TaskType]:
        raise NotImplementedError

    def set_task(self, task: TaskType) -> None:
        raise NotImplementedError

    def get_task(self) -> TaskType:
        raise NotImplementedError
