"""Loggers on the standard :mod:`logging` module.

``get_logger(name)`` returns ``logging.getLogger(name)``. Handlers and levels
are left to the application (``logging.basicConfig`` or similar); the
library only makes sure its own top-level logger has a ``NullHandler`` so an
unconfigured application sees no "no handler" noise. ``error`` accepts an
exception object as its message, as the standard logger does.
"""

from __future__ import annotations

import logging

logging.getLogger("velmora_core").addHandler(logging.NullHandler())


def get_logger(name: str) -> logging.Logger:
    """Return the standard logger called ``name``."""
    return logging.getLogger(name)
