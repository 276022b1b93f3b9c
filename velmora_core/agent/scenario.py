"""Scenarios: the start conditions a simulator runs an episode under.

A scenario has a name and parameters. Each parameter is either a constant
number or a range ``{"min": a, "max": b}``; the simulator draws a ranged
parameter uniformly at every reset. JSON form (``to_json`` / ``from_json``)::

    {"name": "long-pole", "params": {"length": {"min": 0.6, "max": 0.8}, "init_range": 0.05}}

Which parameter names a simulator accepts is the simulator's business (see
``velmora_core.sim``). Scenarios pickle and compare by value.
"""

from __future__ import annotations

import copy
import json
import math
import random
from dataclasses import dataclass, field
from typing import Any, Dict, Optional, Union

Number = Union[int, float]


def _check_number(name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError(f"scenario parameter {name!r} must be a number, got {value!r}")
    if not math.isfinite(value):
        raise ValueError(f"scenario parameter {name!r} must be finite, got {value!r}")
    return value


def _check_param(name: Any, value: Any) -> Any:
    if not isinstance(name, str) or not name:
        raise ValueError(f"scenario parameter names must be non-empty strings, got {name!r}")
    if isinstance(value, dict):
        if set(value) != {"min", "max"}:
            raise ValueError(f"scenario range {name!r} needs exactly the keys 'min' and 'max', got {sorted(value)}")
        low = _check_number(name, value["min"])
        high = _check_number(name, value["max"])
        if low > high:
            raise ValueError(f"scenario range {name!r} has min > max ({low} > {high})")
        return {"min": low, "max": high}
    return _check_number(name, value)


@dataclass
class Scenario:
    name: str = ""
    params: Dict[str, Any] = field(default_factory=dict)

    def __post_init__(self) -> None:
        if not isinstance(self.name, str):
            raise ValueError(f"scenario name must be a string, got {self.name!r}")
        if not isinstance(self.params, dict):
            raise ValueError("scenario params must be a mapping")
        self.params = {k: _check_param(k, v) for k, v in self.params.items()}

    @classmethod
    def from_json(cls, description: Union["Scenario", Dict[str, Any], str]) -> "Scenario":
        """Scenario from its JSON form (a dict, or a JSON text of it)."""
        if isinstance(description, Scenario):
            return copy.deepcopy(description)
        if isinstance(description, str):
            description = json.loads(description)
        if not isinstance(description, dict):
            raise ValueError(f"a scenario description must be a mapping, got {type(description).__name__}")
        unknown = set(description) - {"name", "params"}
        if unknown:
            raise ValueError(f"unknown scenario keys: {sorted(unknown)}")
        return cls(name=description.get("name", ""), params=dict(description.get("params") or {}))

    def to_json(self) -> Dict[str, Any]:
        return {"name": self.name, "params": copy.deepcopy(self.params)}

    def is_constant(self) -> bool:
        return not any(isinstance(v, dict) for v in self.params.values())

    def convert_to_constant(self) -> None:
        """Replace every range by its midpoint, in place (reproducible runs)."""
        self.params = {
            k: (v["min"] + v["max"]) / 2.0 if isinstance(v, dict) else v for k, v in self.params.items()
        }

    def resolve(self, rng: Optional[random.Random] = None) -> Dict[str, float]:
        """Concrete parameter values: ranges drawn uniformly."""
        rng = rng or random
        return {k: rng.uniform(v["min"], v["max"]) if isinstance(v, dict) else v for k, v in self.params.items()}
