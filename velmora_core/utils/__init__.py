"""Small utilities: logging, warnings set-up and the async/sync bridge."""

from velmora_core.utils import async_util, logger, warnings_util

__all__ = ["async_util", "logger", "warnings_util"]
