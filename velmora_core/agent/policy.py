"""Policies a skill acts with.

A policy offers ``compute_action(observation, explore=True)``. ``as_policy``
turns what a user attaches to a skill into one:

* an object that already has ``compute_action``: used as is;
* an RLlib ``RLModule`` (anything with ``forward_inference``), e.g.
  ``algo.get_module()`` after training: wrapped in ``RLModulePolicy``;
* a plain callable ``fn(observation)``: wrapped in ``CallablePolicy``.
"""

from __future__ import annotations

from typing import Any, Callable, Optional

import gymnasium as gym
import numpy as np


class RandomPolicy:
    """Uniformly random actions of a Gymnasium space."""

    def __init__(self, action_space: gym.Space) -> None:
        self.action_space = action_space

    def compute_action(self, observation: Any, explore: bool = True) -> Any:
        return self.action_space.sample()


class CallablePolicy:
    def __init__(self, fn: Callable[[Any], Any]) -> None:
        self.fn = fn

    def compute_action(self, observation: Any, explore: bool = True) -> Any:
        return self.fn(observation)


class RLModulePolicy:
    """Actions from an RLlib (torch) RLModule: ``forward_exploration`` and a
    sample of the exploration distribution when exploring, else
    ``forward_inference`` and the deterministic action. A multi-module is
    narrowed to ``module_id`` (default ``"default_policy"``)."""

    def __init__(self, module: Any, module_id: str = "default_policy") -> None:
        inner = getattr(module, "_rl_modules", None)
        if isinstance(inner, dict):
            module = inner[module_id]
        self.module = module

    def compute_action(self, observation: Any, explore: bool = True) -> Any:
        import torch

        obs = torch.as_tensor(np.asarray(observation, dtype=np.float32)[None])
        with torch.no_grad():
            if explore:
                out = self.module.forward_exploration({"obs": obs})
            else:
                out = self.module.forward_inference({"obs": obs})
            if "actions" in out:
                action = out["actions"]
            else:
                if explore:
                    dist_cls = self.module.get_exploration_action_dist_cls()
                else:
                    dist_cls = self.module.get_inference_action_dist_cls()
                dist = dist_cls.from_logits(out["action_dist_inputs"])
                if not explore:
                    dist = dist.to_deterministic()
                action = dist.sample()
        action = action[0].cpu().numpy() if hasattr(action, "cpu") else np.asarray(action)[0]
        return action.item() if np.ndim(action) == 0 else action


def as_policy(obj: Any) -> Optional[Any]:
    if obj is None or hasattr(obj, "compute_action"):
        return obj
    if hasattr(obj, "forward_inference"):
        return RLModulePolicy(obj)
    if callable(obj):
        return CallablePolicy(obj)
    raise TypeError(f"cannot use {type(obj).__name__} as a policy")
