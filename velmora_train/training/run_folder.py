"""The run folder: everything one run of the job leaves behind.

::

    <output-dir>/<name>/
        config.json          the resolved configuration (options, settings, seeds)
        metrics.csv          one row per training iteration
        learning_curve.png   episode return per iteration, curriculum levels marked
        checkpoints/iter-000008/   RLlib checkpoints (plus velmora_job.json)
        episode.avi          the recorded episode of the trained agent
        benchmark.json       the benchmark report
"""

from __future__ import annotations

import csv
import json
import math
import os
import shutil
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence

CONFIG_FILE = "config.json"
METRICS_FILE = "metrics.csv"
CURVE_FILE = "learning_curve.png"
CHECKPOINTS_DIR = "checkpoints"
JOB_FILE = "velmora_job.json"  # the resolved configuration, inside each checkpoint (written last)
PARTIAL_SUFFIX = ".partial"  # files being written, before they get their final names

METRICS_COLUMNS = [
    "iteration", "env_steps", "env_steps_total", "time_s", "time_total_s", "episodes",
    "episode_return_mean", "episode_return_min", "episode_return_max", "episode_len_mean",
    "curriculum_level", "success_rate", "env_runner_restarts", "env_restarts",
]

ENV_RESTARTS_KEY = "num_env_restarts"  # the env runners' count of environments made again


class Restarts:
    """Restarts since the run began (a resumed run counts on from its
    checkpoint's run): env runners RLlib started again, environments the
    env runners made again after one failed."""

    def __init__(self, earlier_row: Optional[Mapping[str, Any]] = None) -> None:
        def count(key: str) -> int:
            value = (earlier_row or {}).get(key) or 0
            return int(float(value))

        self.runners_before = count("env_runner_restarts")
        self.envs = count("env_restarts")

    def update(self, result: Mapping[str, Any]) -> Dict[str, int]:
        faults = result.get("fault_tolerance", {}) or {}
        self.envs += _count((result.get("env_runners", {}) or {}).get(ENV_RESTARTS_KEY))
        return {"env_runner_restarts": self.runners_before + _count(faults.get("num_remote_worker_restarts")),
                "env_restarts": self.envs}


def _count(value: Any) -> int:
    """A count of RLlib's results: 0 when missing (newer RLlib reports an
    iteration in which nothing was logged as NaN)."""
    try:
        number = float(value)
    except (TypeError, ValueError):
        return 0
    return int(number) if math.isfinite(number) else 0


def metrics_row(result: Mapping[str, Any], curriculum_level: int,
                restarts: Optional[Restarts] = None) -> Dict[str, Any]:
    """One metrics.csv row from an RLlib training result; unknown values stay empty."""
    runners = result.get("env_runners", {}) or {}

    def number(value: Any) -> Any:
        if value is None:
            return ""
        value = float(value)
        return "" if math.isnan(value) else value

    def count(value: Any) -> Any:
        # some RLlib releases hand back counters restored from a checkpoint as floats (400.0)
        return "" if value is None else int(value)

    episodes = runners.get("num_episodes")
    succeeded = runners.get("num_episodes_succeeded")
    success_rate = succeeded / episodes if episodes and succeeded is not None else None
    return {
        "iteration": int(result.get("training_iteration", 0)),
        "env_steps": count(runners.get("num_env_steps_sampled")),
        "env_steps_total": count(runners.get("num_env_steps_sampled_lifetime")),
        "time_s": number(result.get("time_this_iter_s")),
        "time_total_s": number(result.get("time_total_s")),
        "episodes": count(runners.get("num_episodes")),
        "episode_return_mean": number(runners.get("episode_return_mean")),
        "episode_return_min": number(runners.get("episode_return_min")),
        "episode_return_max": number(runners.get("episode_return_max")),
        "episode_len_mean": number(runners.get("episode_len_mean")),
        "curriculum_level": curriculum_level,
        "success_rate": number(success_rate),
        **(restarts or Restarts()).update(result),
    }


def read_metrics(path: str) -> List[Dict[str, str]]:
    if not os.path.exists(path):
        return []
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


class RunFolder:
    def __init__(self, output_dir: str, name: str) -> None:
        self.output_dir = os.path.abspath(output_dir)
        self.name = name
        self.path = os.path.join(self.output_dir, name)
        self.made = False  # by this job: only then may it remove the folder

    def file(self, name: str) -> str:
        return os.path.join(self.path, name)

    @property
    def metrics(self) -> str:
        return self.file(METRICS_FILE)

    @property
    def checkpoints(self) -> str:
        return self.file(CHECKPOINTS_DIR)

    def checkpoint(self, iteration: int) -> str:
        return os.path.join(self.checkpoints, f"iter-{iteration:06d}")

    def create(self) -> bool:
        """Make the folder; False when it exists already (another run has
        it: runs never overwrite each other). `os.mkdir` is atomic, so of
        two jobs claiming one name only one gets it."""
        os.makedirs(self.output_dir, exist_ok=True)
        try:
            os.mkdir(self.path)
        except FileExistsError:
            return False
        self.made = True
        return True

    def remove_if_empty(self) -> None:
        """A job that failed before writing anything leaves no folder behind."""
        if self.made and os.path.isdir(self.path) and not os.listdir(self.path):
            os.rmdir(self.path)

    def remove(self) -> None:
        """The folder and all in it, if this job made it (an interrupted start-up)."""
        if self.made and os.path.isdir(self.path):
            shutil.rmtree(self.path, ignore_errors=True)

    def save_checkpoint(self, iteration: int, save: Callable[[str], Any], job: Mapping[str, Any]) -> str:
        """`save(folder)` writes the checkpoint of ``iteration`` into a
        temporary folder, then the job's file goes in last and the folder
        gets its final name: a checkpoint under its name is complete."""
        path = self.checkpoint(iteration)
        partial = os.path.join(self.checkpoints, f".{os.path.basename(path)}{PARTIAL_SUFFIX}")
        shutil.rmtree(partial, ignore_errors=True)
        try:
            save(partial)
            self.write_json(JOB_FILE, job, directory=partial)
            if os.path.isdir(path):
                shutil.rmtree(path)
            os.rename(partial, path)
        finally:
            shutil.rmtree(partial, ignore_errors=True)
        return path

    def partial_dir(self, name: str) -> str:
        """A fresh folder in the run folder for files that get their final
        names only once complete (`publish`)."""
        path = self.file(f".{name}{PARTIAL_SUFFIX}")
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def publish(self, partial: str, names: Sequence[str]) -> None:
        """Move the named files written in ``partial`` to the run folder, then drop ``partial``."""
        for name in names:
            source = os.path.join(partial, name)
            if os.path.exists(source):
                os.replace(source, self.file(name))
        shutil.rmtree(partial, ignore_errors=True)

    def write_json(self, name: str, data: Any, directory: Optional[str] = None) -> str:
        """Write ``data`` as indented JSON, through a temporary file, so a
        reader never sees half a file."""
        path = os.path.join(directory or self.path, name)
        tmp = f"{path}.tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=2, sort_keys=False)
            f.write("\n")
        os.replace(tmp, path)
        return path

    def start_metrics(self, earlier_rows: Sequence[Mapping[str, Any]] = ()) -> None:
        """Begin metrics.csv, with the rows of the run this one continues."""
        with open(self.metrics, "w", newline="", encoding="utf-8") as f:
            writer = csv.DictWriter(f, METRICS_COLUMNS, extrasaction="ignore")
            writer.writeheader()
            writer.writerows(earlier_rows)

    def append_metrics(self, row: Mapping[str, Any]) -> None:
        with open(self.metrics, "a", newline="", encoding="utf-8") as f:
            csv.DictWriter(f, METRICS_COLUMNS, extrasaction="ignore").writerow(row)


def earlier_metrics(checkpoint: str, iteration: int) -> List[Dict[str, str]]:
    """The metrics rows up to ``iteration`` of the run a checkpoint belongs
    to (<run>/checkpoints/<checkpoint>), if that run's metrics.csv is there."""
    run_dir = os.path.dirname(os.path.dirname(os.path.abspath(checkpoint)))
    rows = read_metrics(os.path.join(run_dir, METRICS_FILE))
    return [r for r in rows if r.get("iteration", "").isdigit() and int(r["iteration"]) <= iteration]


def summary_table(entries: Sequence[tuple]) -> str:
    """Two aligned columns: what, where."""
    width = max((len(what) for what, _ in entries), default=0)
    return "\n".join(f"  {what:<{width}}  {where}" for what, where in entries)
