"""The environment's base class: RLlib's ``TaskSettableEnv`` where the
installed RLlib has it, else an equivalent of this package's own (a
``gymnasium.Env`` with the same ``sample_tasks`` / ``set_task`` /
``get_task``). Chosen once, at import."""

from __future__ import annotations

from typing import Any, List

__all__ = ["TaskSettableEnv", "FROM_RLLIB"]

# what a newer RLlib lacks: the module, or the package of it
_REMOVED = ("ray.rllib.env.apis.task_settable_env", "ray.rllib.env.apis")

try:
    from ray.rllib.env.apis.task_settable_env import TaskSettableEnv
except ModuleNotFoundError as exc:
    if exc.name not in _REMOVED:
        raise  # something else is missing (Ray itself, a module RLlib needs): not a newer RLlib
    import gymnasium as gym

    FROM_RLLIB = False

    class TaskSettableEnv(gym.Env):  # type: ignore[no-redef]
        """A ``gymnasium.Env`` whose task (a curriculum's level) can be set."""

        def sample_tasks(self, n_tasks: int) -> List[Any]:
            """``n_tasks`` tasks of this environment."""
            raise NotImplementedError

        def set_task(self, task: Any) -> None:
            """Switch to ``task``."""
            raise NotImplementedError

        def get_task(self) -> Any:
            """The current task."""
            raise NotImplementedError
else:
    FROM_RLLIB = True
