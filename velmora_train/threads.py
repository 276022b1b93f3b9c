"""Torch thread counts for RLlib's learners and env runners.

Torch starts as many intra-op threads as the machine has cores, in every
process that imports it. The learner of a job with ``num_learners=0`` runs in
the algorithm's own process, which Ray leaves alone, so on a shared or busy
machine its small matrix products spend most of their time in thread hand-offs
and spinning. ``apply_thread_settings(config)`` gives each process the threads
of the CPUs it was given:

* learner: ``num_cpus_for_main_process`` when the learner is local
  (``num_learners=0``), else ``num_cpus_per_learner``;
* env runners: ``num_cpus_per_env_runner``;

at least one each, overridable with ``learner_threads`` / ``env_runner_threads``.
The counts are set with ``torch.set_num_threads`` in the processes themselves,
through the config's callbacks: in the algorithm's process (and on every
remote learner) when the algorithm has been set up, and on each remote env
runner when its environment is created (so a restarted env runner gets them
too). Call it after ``config.callbacks(...)``: it subclasses the callbacks
class set at that moment.
"""

from __future__ import annotations

import math
from typing import Any, Optional

__all__ = ["apply_thread_settings", "default_env_runner_threads", "default_learner_threads", "set_torch_threads"]


def _cpus(value: Any) -> int:
    """Whole CPUs of a resource setting ("auto" and fractions count as one)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return 1
    return max(int(math.floor(value)), 1)


def default_learner_threads(config: Any) -> int:
    if int(getattr(config, "num_learners", 0) or 0) == 0:
        return _cpus(getattr(config, "num_cpus_for_main_process", 1))
    return _cpus(getattr(config, "num_cpus_per_learner", 1))


def default_env_runner_threads(config: Any) -> int:
    return _cpus(getattr(config, "num_cpus_per_env_runner", 1))


def set_torch_threads(threads: int) -> int:
    """``torch.set_num_threads(threads)`` in this process; returns the count."""
    import torch

    if torch.get_num_threads() != threads:
        torch.set_num_threads(threads)
    return torch.get_num_threads()


def _check(name: str, value: Optional[int]) -> None:
    if value is not None and (isinstance(value, bool) or not isinstance(value, int) or value < 1):
        raise ValueError(f"{name} must be a positive integer, got {value!r}")


def apply_thread_settings(config: Any, *, learner_threads: Optional[int] = None,
                          env_runner_threads: Optional[int] = None) -> Any:
    """Make the algorithm built from ``config`` set its torch thread counts
    (see the module doc); returns ``config``."""
    _check("learner_threads", learner_threads)
    _check("env_runner_threads", env_runner_threads)
    base = config.callbacks_class
    if not isinstance(base, type):
        raise TypeError(f"thread settings need a callbacks class, got {type(base).__name__}")
    learner = learner_threads if learner_threads is not None else default_learner_threads(config)
    runner = env_runner_threads if env_runner_threads is not None else default_env_runner_threads(config)
    return config.callbacks(_with_threads(base, learner, runner))


def _with_threads(base: type, learner: int, runner: int) -> type:
    class ThreadSettings(base):  # type: ignore[misc, valid-type]
        learner_threads = learner
        env_runner_threads = runner

        # the base class first: settings applied later (an outer subclass) win

        def on_algorithm_init(self, *, algorithm: Any, **kwargs: Any) -> None:
            super().on_algorithm_init(algorithm=algorithm, **kwargs)
            # the local learner (and the local env runner) live in this process
            set_torch_threads(self.learner_threads)
            group = getattr(algorithm, "learner_group", None)
            if group is not None and not group.is_local:
                threads = self.learner_threads
                group.foreach_learner(lambda _learner: set_torch_threads(threads))

        def on_environment_created(self, *, env_runner: Any, **kwargs: Any) -> None:
            super().on_environment_created(env_runner=env_runner, **kwargs)
            # the local env runner shares the algorithm's process: its count is the learner's
            if getattr(env_runner, "worker_index", 0) > 0:
                set_torch_threads(self.env_runner_threads)

    ThreadSettings.__name__ = ThreadSettings.__qualname__ = f"{base.__name__}WithThreads"
    return ThreadSettings
