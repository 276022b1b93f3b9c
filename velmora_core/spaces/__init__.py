"""Space objects and their conversion from simulator space descriptions.

A space description is a Gymnasium space (the simulator reports its
``observation_space`` / ``action_space``; Gymnasium spaces pickle, so they
cross Ray). ``convert_to_velmora_space`` also accepts a space object of this
package and returns it unchanged.
"""

from __future__ import annotations

from typing import Any

import gymnasium as gym

from velmora_core.spaces.space import Box, Discrete, MultiBinary, MultiDiscrete, Space

__all__ = ["Box", "Discrete", "MultiBinary", "MultiDiscrete", "Space", "convert_to_velmora_space"]


def convert_to_velmora_space(description: Any) -> Space:
    """Space object for a Gymnasium space (or a space object, returned as is)."""
    if isinstance(description, Space):
        return description
    if isinstance(description, gym.spaces.Box):
        return Box(gym_space=description)
    if isinstance(description, gym.spaces.Discrete):
        return Discrete(gym_space=description)
    if isinstance(description, gym.spaces.MultiBinary):
        return MultiBinary(gym_space=description)
    if isinstance(description, gym.spaces.MultiDiscrete):
        return MultiDiscrete(gym_space=description)
    if isinstance(description, gym.Space):
        return Space(description)
    raise TypeError(f"cannot convert {type(description).__name__} to a space: expected a gymnasium Space")
