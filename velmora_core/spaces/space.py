"""Space objects: Gymnasium spaces with the operations the trainer needs.

Every space wraps a Gymnasium space (``gym_space``) and offers:

* ``reshape(values)``: the values in the space's shape and dtype;
* ``contains(value)``: whether the value lies in the space;
* ``coerce_sample(value)``: the value in the form the simulator takes;
* ``sample()``: a random value, already coerced.

Spaces pickle (they cross Ray) and compare equal when their Gymnasium spaces do.
"""

from __future__ import annotations

from typing import Any, Optional, Sequence

import gymnasium as gym
import numpy as np


class Space:
    """Base space; used as is for Gymnasium spaces without a dedicated kind
    (Dict, Tuple, Text, ...): values pass through unchanged."""

    def __init__(self, gym_space: gym.Space) -> None:
        if not isinstance(gym_space, gym.Space):
            raise TypeError(f"expected a gymnasium Space, got {type(gym_space).__name__}")
        self.gym_space = gym_space

    @property
    def shape(self):
        return self.gym_space.shape

    @property
    def dtype(self):
        return self.gym_space.dtype

    def to_gym(self) -> gym.Space:
        return self.gym_space

    def reshape(self, values: Any) -> Any:
        return values

    def contains(self, value: Any) -> bool:
        try:
            return bool(self.gym_space.contains(value))
        except (TypeError, ValueError):
            return False

    def coerce_sample(self, value: Any) -> Any:
        return value

    def sample(self) -> Any:
        return self.coerce_sample(self.gym_space.sample())

    def seed(self, seed: Optional[int] = None) -> None:
        self.gym_space.seed(seed)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Space) and type(other) is type(self) and other.gym_space == self.gym_space

    def __hash__(self) -> int:
        return hash((type(self).__name__, repr(self.gym_space)))

    def __repr__(self) -> str:
        return f"<velmora {self.gym_space!r}>"


class Box(Space):
    """Continuous box. Values become numpy arrays of the box's dtype and
    shape; ``coerce_sample`` also clips to the bounds."""

    def __init__(self, low: Any = None, high: Any = None, shape: Optional[Sequence[int]] = None,
                 dtype: Any = np.float32, *, gym_space: Optional[gym.spaces.Box] = None) -> None:
        if gym_space is None:
            gym_space = gym.spaces.Box(low=low, high=high, shape=shape, dtype=dtype)
        if not isinstance(gym_space, gym.spaces.Box):
            raise TypeError("Box needs a gymnasium Box")
        super().__init__(gym_space)

    @property
    def low(self) -> np.ndarray:
        return self.gym_space.low

    @property
    def high(self) -> np.ndarray:
        return self.gym_space.high

    def reshape(self, values: Any) -> np.ndarray:
        return np.asarray(values, dtype=self.gym_space.dtype).reshape(self.gym_space.shape)

    def contains(self, value: Any) -> bool:
        try:
            arr = self.reshape(value)
        except (TypeError, ValueError):
            return False
        # Gymnasium's test on a value already in the box's dtype and shape, in
        # one reduction (NaN is outside, as there)
        space = self.gym_space
        return bool(((arr >= space.low) & (arr <= space.high)).all())

    def clip(self, arr: np.ndarray) -> np.ndarray:
        """An array already in the box's shape, clipped to its bounds, in its dtype."""
        space = self.gym_space
        return arr.clip(space.low, space.high).astype(space.dtype, copy=False)

    def coerce_sample(self, value: Any) -> np.ndarray:
        return self.clip(self.reshape(value))

    def unsquash(self, value: Any) -> np.ndarray:
        """Map a value in [-1, 1] onto the (bounded) box."""
        arr = np.clip(self.reshape(value), -1.0, 1.0)
        low, high = self.gym_space.low, self.gym_space.high
        if not (np.all(np.isfinite(low)) and np.all(np.isfinite(high))):
            return arr
        return (low + (arr + 1.0) * 0.5 * (high - low)).astype(self.gym_space.dtype)


class Discrete(Space):
    """``n`` actions numbered from ``start``; values are Python ints."""

    def __init__(self, n: int = None, start: int = 0, *, gym_space: Optional[gym.spaces.Discrete] = None) -> None:
        if gym_space is None:
            if n is None:
                raise TypeError("Discrete needs n")
            gym_space = gym.spaces.Discrete(int(n), start=int(start))
        if not isinstance(gym_space, gym.spaces.Discrete):
            raise TypeError("Discrete needs a gymnasium Discrete")
        super().__init__(gym_space)

    @property
    def n(self) -> int:
        return int(self.gym_space.n)

    @property
    def start(self) -> int:
        return int(self.gym_space.start)

    @staticmethod
    def _as_int(value: Any) -> int:
        if type(value) is int or isinstance(value, np.integer):
            return int(value)
        arr = np.asarray(value)
        if arr.size != 1:
            raise ValueError(f"a discrete value must be a single number, got shape {arr.shape}")
        item = arr.reshape(()).item()
        if isinstance(item, bool) or not isinstance(item, (int, float)) or not float(item).is_integer():
            raise ValueError(f"a discrete value must be a whole number, got {item!r}")
        return int(item)

    def reshape(self, values: Any) -> int:
        return self._as_int(values)

    def contains(self, value: Any) -> bool:
        try:
            v = self._as_int(value)
        except (TypeError, ValueError):
            return False
        return self.start <= v < self.start + self.n

    def coerce_sample(self, value: Any) -> int:
        return self._as_int(value)


class MultiDiscrete(Space):
    def __init__(self, nvec: Any = None, *, gym_space: Optional[gym.spaces.MultiDiscrete] = None) -> None:
        super().__init__(gym_space if gym_space is not None else gym.spaces.MultiDiscrete(nvec))

    def reshape(self, values: Any) -> np.ndarray:
        return np.asarray(values, dtype=self.gym_space.dtype).reshape(self.gym_space.shape)

    def contains(self, value: Any) -> bool:
        try:
            return bool(self.gym_space.contains(self.reshape(value)))
        except (TypeError, ValueError):
            return False

    def coerce_sample(self, value: Any) -> np.ndarray:
        return self.reshape(value)


class MultiBinary(MultiDiscrete):
    def __init__(self, n: Any = None, *, gym_space: Optional[gym.spaces.MultiBinary] = None) -> None:
        Space.__init__(self, gym_space if gym_space is not None else gym.spaces.MultiBinary(n))
