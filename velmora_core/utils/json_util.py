"""Conversion of arbitrary values to JSON-ready data."""

from __future__ import annotations

from enum import Enum
from typing import Any

import numpy as np

_PLAIN = (str, int, float, bool, type(None))


def to_jsonable(value: Any) -> Any:
    """Return ``value`` as JSON-ready data.

    numpy arrays become (nested) lists and numpy scalars Python numbers;
    mappings, sequences and sets are converted element-wise (mapping keys
    become strings); pydantic models are dumped in JSON mode (secret fields
    stay masked); enums give their value; anything else its ``str`` form.
    """
    if isinstance(value, _PLAIN):
        return value
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, dict):
        return {_key(k): to_jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple, set, frozenset)):
        return [to_jsonable(v) for v in value]
    if isinstance(value, Enum):
        return to_jsonable(value.value)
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
