"""Replacing an attribute of a dependency (Ray, RLlib) for the duration of
one call that has no option for what the job needs."""

from __future__ import annotations

import contextlib
import importlib
from typing import Any, Callable, Iterator

__all__ = ["replacing"]


@contextlib.contextmanager
def replacing(module: str, attribute: str, replace: Callable[[Any], Any]) -> Iterator[None]:
    """`attribute` of `module` (a dotted path) is `replace(original)` inside
    the block; a version without it is left as it is."""
    try:
        owner: Any = importlib.import_module(module)
        *path, name = attribute.split(".")
        for part in path:
            owner = getattr(owner, part)
        original = getattr(owner, name)
    except (ImportError, AttributeError):
        yield
        return
    setattr(owner, name, replace(original))
    try:
        yield
    finally:
        setattr(owner, name, original)
