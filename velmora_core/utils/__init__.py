"""Small utilities: logging, warnings set-up, the async/sync bridge and short busy waits."""

from velmora_core.utils import async_util, busy_wait, logger, warnings_util

__all__ = ["async_util", "busy_wait", "logger", "warnings_util"]
