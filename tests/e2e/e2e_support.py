"""Helpers of the end-to-end tests. Functions run on Ray workers live here
(this folder is on the workers' PYTHONPATH), since test modules are not
importable there."""

from __future__ import annotations

import json
import os
import pathlib
import threading
from typing import Any, Dict, List

from velmora_core.sim.simulator import GymSimulator

HERE = pathlib.Path(__file__).resolve().parent
ROOT = str(HERE.parent.parent)

# The simulators' set-up in these runs (the main job's).
ENV_INIT: Dict[str, Any] = {"env_id": "CartPole-v1", "render_mode": "rgb_array", "seed": 0}


def wrapper_chain(env: Any) -> List[str]:
    """Class names from the outermost wrapper down to the environment."""
    names = []
    while True:
        names.append(type(env).__name__)
        if not hasattr(env, "env"):
            return names
        env = env.env


def runner_snapshot(env_runner: Any) -> Dict[str, Any]:
    """What an env runner holds: its process, and per sub-environment the
    wrappers RLlib put around it, its simulator and its current task."""
    from velmora_train.training.rllib_glue import sub_environments

    envs = []
    vector = getattr(env_runner, "env", None)
    wrapped = list(getattr(vector.unwrapped, "envs", [])) if vector is not None else []
    for outer, env in zip(wrapped, sub_environments(env_runner)):
        task = env.get_task()
        envs.append({
            "wrappers": wrapper_chain(outer),
            "sim_id": env.sim_id,
            "task": None if task is None else task.to_json(),
        })
    return {"pid": os.getpid(), "node_id": _node_id(), "envs": envs}


def _node_id() -> str:
    import ray

    return ray.get_runtime_context().get_node_id()


def actor_node_id(actor: Any) -> str:
    """The node an actor runs on, asked inside the actor (any actor class)."""
    import ray

    return ray.get(actor.__ray_call__.remote(lambda _self: ray.get_runtime_context().get_node_id()))


def read_telemetry(path: Any) -> List[Dict[str, Any]]:
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def kill_sim(network_mgr: Any, sim_id: str, timeout: float = 30.0) -> None:
    """Kills the simulator's actor and waits until it is gone (ray.kill
    returns before that: a call made right after may still be served)."""
    import ray

    actor = ray.get(network_mgr.call_sim_mgr.remote("sim_get_address", sim_id)).actor
    ray.kill(actor)
    wait_gone(actor, timeout)


def wait_gone(actor: Any, timeout: float = 30.0) -> None:
    """Returns once the actor is dead; AssertionError if it still answers
    after ``timeout`` seconds."""
    import time

    import ray
    from ray.exceptions import ActorUnavailableError, RayActorError

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            ray.get(actor.__ray_ready__.remote(), timeout=timeout)
        except ActorUnavailableError:
            pass
        except RayActorError:
            return
        time.sleep(0.05)
    raise AssertionError(f"actor {actor} still answers after {timeout:g} s")


def read_rows(folder: Any) -> List[Dict[str, str]]:
    """The rows of a run folder's metrics.csv."""
    import csv

    with open(os.path.join(folder, "metrics.csv"), newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def read_json(path: Any) -> Any:
    with open(path, encoding="utf-8") as f:
        return json.load(f)


class StallingSimulator(GymSimulator):
    """A simulator that stops answering: after ``stall()`` every step blocks
    for ever (inside the operation, as a hung simulator does); ``freeze()``
    blocks the actor's own thread for ever; a connection whose ``env_init``
    has ``stall_connect`` never ends."""

    def __init__(self, env_init: Any = None) -> None:
        super().__init__(env_init)
        self._stalled = threading.Event()

    def stall(self) -> None:
        self._stalled.set()

    def freeze(self) -> None:
        threading.Event().wait()

    def step(self, action: Any) -> Any:
        if self._stalled.is_set():
            threading.Event().wait()
        return super().step(action)

    def connect(self, run_id: Any = None, client_id: Any = None, env_init: Any = None) -> Any:
        if env_init and env_init.get("stall_connect"):  # a simulator that hangs while it connects
            threading.Event().wait()
        return super().connect(run_id, client_id, env_init)
