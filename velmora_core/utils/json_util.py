"""Conversion of arbitrary values to JSON-ready data."""

from __future__ import annotations

from enum import Enum
from typing import Any, Callable, Optional

import numpy as np

_PLAIN = (str, int, float, bool, type(None))


def to_jsonable(value: Any, array: Optional[Callable[[np.ndarray], Any]] = None) -> Any:
    """Return ``value`` as JSON-ready data.

    numpy arrays become (nested) lists, or what ``array`` makes of each one
    when it is given; numpy scalars become Python numbers; mappings,
    sequences and sets are converted element-wise (mapping keys become
    strings); pydantic models are dumped in JSON mode (secret fields stay
    masked); enums give their value; anything else its ``str`` form.
    """
    if isinstance(value, _PLAIN):
        return value
    if isinstance(value, np.ndarray):
        return value.tolist() if array is None else array(value)
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, dict):
        return {_key(k): to_jsonable(v, array) for k, v in value.items()}
    if isinstance(value, (list, tuple, set, frozenset)):
        return [to_jsonable(v, array) for v in value]
    if isinstance(value, Enum):
        return to_jsonable(value.value, array)
    dump = getattr(value, "model_dump", None)
    if callable(dump):
        try:
            return dump(mode="json")
        except Exception:  # a model holding values pydantic cannot serialise
            pass
    return str(value)


def _key(key: Any) -> str:
    if isinstance(key, str):
        return key
    if isinstance(key, np.generic):
        key = key.item()
    if isinstance(key, Enum):
        key = key.value
    return str(key)
