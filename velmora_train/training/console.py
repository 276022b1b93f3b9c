"""Console output of the job: notices users cannot act on kept out, the
progress bar on a terminal only, plain lines otherwise."""

from __future__ import annotations

import atexit
import logging
import os
import sys
import warnings
from typing import Any, Optional, TextIO

# Ray and RLlib log these on every run; none of them is about the user's set-up.
NOISY_LOG_MESSAGES = (
    "You are running PPO on the new API stack",
    "Could not create a Catalog object for your RLModule",
    "Install gputil for GPU system monitoring",
    "DeprecationWarning:",
    "If your trainable is slow to initialize",  # Tune's advice on reuse_actors: not ours to follow
)
NOISY_LOGGERS = (
    "ray._common.deprecation",
    "ray.rllib",
    "ray.rllib.algorithms.algorithm_config",
    "ray.rllib.algorithms.ppo.ppo",
    "ray.rllib.core.rl_module.rl_module",
    "ray.rllib.utils.deprecation",
    "ray.tune.trainable.trainable",
    "ray.tune.utils.util",
)


class _DropNoise(logging.Filter):
    def filter(self, record: logging.LogRecord) -> bool:
        message = record.getMessage()
        return not any(text in message for text in NOISY_LOG_MESSAGES)


def environment_for_workers() -> None:
    """Environment variables the Ray processes this job starts inherit (set
    before Ray starts): deprecation warnings off from interpreter start."""
    os.environ.setdefault("PYTHONWARNINGS", "ignore::DeprecationWarning,ignore::PendingDeprecationWarning")
    os.environ.setdefault("RAY_DEDUP_LOGS", "1")


def quiet() -> None:
    """Deprecation warnings and Ray's routine notices off in this process.
    Run it after importing Ray: importing Ray installs its own warning filter
    in front of earlier ones."""
    for category in (DeprecationWarning, PendingDeprecationWarning):
        warnings.filterwarnings("ignore", category=category)
    drop = _DropNoise()
    for name in NOISY_LOGGERS:
        logger = logging.getLogger(name)
        if not any(isinstance(f, _DropNoise) for f in logger.filters):
            logger.addFilter(drop)


def quiet_worker() -> None:
    """Ray's worker set-up hook: the same quiet in every worker of the job."""
    import ray  # noqa: F401  (its warning filter first, ours in front of it)

    quiet()


def no_colour_reset_at_exit() -> None:
    """Ray's command-line logger sets colorama up when Ray starts, which then
    writes a colour reset (ESC[0m) to a terminal as the interpreter exits,
    after the job's last line. The job writes no colours: nothing to reset."""
    initialise = getattr(sys.modules.get("colorama"), "initialise", None)
    reset_all = getattr(initialise, "reset_all", None)
    if reset_all is not None:
        atexit.unregister(reset_all)


class Progress:
    """Per-iteration lines on stdout; on a terminal also a tqdm bar on stderr."""

    def __init__(self, total: int, initial: int = 0, stream: Optional[TextIO] = None,
                 bar_stream: Optional[TextIO] = None) -> None:
        self.stream = stream or sys.stdout
        bar_stream = bar_stream or sys.stderr
        self.bar: Any = None
        if _isatty(bar_stream):
            from tqdm import tqdm

            self.bar = tqdm(total=total, initial=initial, desc="training", unit="iter", file=bar_stream,
                            dynamic_ncols=True)

    def line(self, text: str) -> None:
        if self.bar is not None:
            self.bar.write(text, file=self.stream)
        else:
            print(text, file=self.stream, flush=True)

    def advance(self, **postfix: Any) -> None:
        if self.bar is not None:
            self.bar.set_postfix(**postfix, refresh=False)
            self.bar.update(1)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None


def _isatty(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def say(text: str) -> None:
    print(text, flush=True)
