"""Helpers of the vector env tests: in-process EnvVelmora sub-environments
with slowed-down clients, value comparison, and what the Ray tests ask the
env runners. This folder is on the Ray workers' PYTHONPATH (test modules
are not importable there)."""

from __future__ import annotations

import asyncio
import functools
import uuid
from typing import Any, Dict, List

import gymnasium as gym
import numpy as np

from velmora_core.utils.async_util import run_sync
from velmora_train.actor.sim_mgr_actor import LocalNetworkMgr, attach_sim_mgr
from velmora_train.env.env_velmora import EnvVelmora
from velmora_train.training import job

LOCAL_ID = "VelmoraVectorLocal-v0"


class Flight:
    """Counts the client calls waiting at the same time."""

    def __init__(self) -> None:
        self.now = 0
        self.most = 0
        self.finished: List[Any] = []

    def enter(self) -> None:
        self.now += 1
        self.most = max(self.most, self.now)

    def leave(self, who: Any) -> None:
        self.now -= 1
        self.finished.append(who)


class SlowClient:
    """A simulator client whose `reset` and `step` wait `delay` seconds on the
    running loop before the simulator answers; `fail_on_step` makes step
    number k (1-based) raise `error` after the wait."""

    def __init__(self, client: Any, flight: Flight, name: Any, delay: float = 0.002) -> None:
        self._client = client
        self._flight = flight
        self.name = name
        self.delay = delay
        self.steps = 0
        self.fail_on_step = None
        self.error: BaseException = RuntimeError(f"simulator {name} failed")

    def __getattr__(self, attr: str) -> Any:
        return getattr(self._client, attr)

    async def _wait(self) -> None:
        self._flight.enter()
        try:
            await asyncio.sleep(self.delay)
        finally:
            self._flight.leave(self.name)

    async def reset(self) -> Any:
        await self._wait()
        return await self._client.reset()

    async def step(self, action: Any) -> Any:
        self.steps += 1
        await self._wait()
        if self.fail_on_step == self.steps:
            raise self.error
        return await self._client.step(action)


def local_velmora(sim_seed: int, render_mode: Any = None, cls: type = EnvVelmora) -> EnvVelmora:
    """EnvVelmora (or the subclass `cls`) on an in-process CartPole simulator
    seeded with `sim_seed`."""
    init = {"env_id": "CartPole-v1", "render_mode": render_mode, "seed": sim_seed}
    network_mgr = LocalNetworkMgr(pool_size=1, env_init=init)
    sim_id = run_sync(network_mgr.call_sim_mgr.remote("sim_reserve"))
    config = job.client_config(job.build_agent(), f"vector-{sim_seed}-{uuid.uuid4().hex[:4]}", "local",
                               dict(init), 500)
    return attach_sim_mgr(cls("run-vector", network_mgr, sim_id, config))


def env_fns(count: int, **kwargs: Any) -> List[Any]:
    return [functools.partial(gym.make, LOCAL_ID, sim_seed=i, **kwargs) for i in range(count)]


def slow_down(vector: Any, flight: Flight, delay: float = 0.002) -> List[SlowClient]:
    """Every sub-environment's client replaced by a SlowClient over it."""
    clients = []
    for i, env in enumerate(vector.envs):
        velmora = env.unwrapped
        velmora.client = SlowClient(velmora.client, flight, i, delay)
        clients.append(velmora.client)
    return clients


def sim_statuses(vector: Any) -> List[Dict[str, str]]:
    """Per sub-environment, the statuses of its network manager's simulators."""
    return [env.unwrapped.network_mgr_actor.sim_mgr.list_sims() for env in vector.envs]


def same(a, b):
    """Equal values of the same types, arrays element for element."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return type(a) is type(b) and a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)
    if isinstance(a, dict):
        return type(b) is dict and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def describe(env_runner: Any) -> Dict[str, Any]:
    """The env runner's class, its vector env, and per sub-environment the
    wrappers, simulator and task; the process's torch thread count."""
    import torch

    from velmora_train.training.rllib_glue import sub_environments

    vector = env_runner.env.unwrapped
    wrappers = []
    for outer in vector.envs:
        names, env = [], outer
        while True:
            names.append(type(env).__name__)
            if not hasattr(env, "env"):
                break
            env = env.env
        wrappers.append(names)
    envs = sub_environments(env_runner)
    tasks = [e.get_task() for e in envs]
    return {
        "torch_threads": torch.get_num_threads(),
        "runner": type(env_runner).__name__,
        "vector": type(vector).__name__,
        "wrappers": wrappers,
        "sims": [e.sim_id for e in envs],
        "clients": [e.client.client_id for e in envs],
        "seeds": [e.client.env_init.get("seed") for e in envs],
        "tasks": [None if t is None else t.to_json() for t in tasks],
    }
