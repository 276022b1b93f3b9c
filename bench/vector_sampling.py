"""Env steps per second of one RLlib env runner for each simulator protocol
(``local``: in the runner's process; ``ray``: Ray actor calls; ``channel``:
Ray actors reached over their direct channel): Gymnasium's sync vector env
against `ConcurrentVectorEnv`, for N sub-environments.

    python -m bench.vector_sampling [--envs 1,2,4,8] [--protocols local,ray,channel]
        [--steps 2000] [--repeats 3] [--json FILE]

Each protocol's per-step round trip comes first: one client's ``step``
awaited through ``async_to_sync`` (median of 2,000, a reset when an episode
ends), nothing else; then the same with 4 ms of other work between two
steps (median of 500), as an env runner's own work spaces them: a remote
simulator then waits longer than it looks for the next request.

One `SingleAgentEnvRunner` (sync) or `ConcurrentEnvRunner` (concurrent) in
this process, `num_envs_per_env_runner = N`, each sub-environment an
EnvVelmora made by the training job's `make_env` on a CartPole simulator of
its own in a Ray actor (the job's network manager, the job's simulator
set-up, image rendering at episode ends included). PPO's default torch
RLModule computes the actions (one torch thread). Figures: env steps per
second of `sample(num_timesteps=steps)`, median of the repeats, after one
warm-up call; the two runners of one N exist together and their runs
alternate. Under each row, RLlib's own work per vector step (the time of
`sample` outside the vector env's steps): a concurrent vector step cannot
take less, so (a sync vector step) / (the concurrent runner's own work) is
the most concurrent can gain over sync with any protocol.

Beside them, the bound the machine's Ray sets: the same simulator calls with
nothing else (no RLlib, no EnvVelmora), N simulators in Ray actors stepped
with random actions (and reset when their episode ends), one call after
another or the N calls of a vector step submitted together and fetched with
one ``ray.get``; and the same over the channel (N channel clients, one
step after another through ``async_to_sync``, or the N steps of a vector
step awaited together on one event loop). Their runs alternate with the
runners' runs.
"""

from __future__ import annotations

import argparse
import functools
import json
import os
import random
import statistics
import time
import uuid
from typing import Callable, List


def _runner(cls, envs: int, run_id: str, agent, env_init, protocol: str):
    from ray.rllib.algorithms.ppo import PPOConfig

    config = (PPOConfig()
              .environment("velmora-local" if protocol == "local" else "velmora",
                           env_config={"run_id": run_id, "agent": agent, "protocol": protocol,
                                       "env_init": env_init, "max_steps": 500})
              .framework("torch")
              .env_runners(num_env_runners=0, num_envs_per_env_runner=envs, env_runner_cls=cls))
    return cls(config=config)


class _SimulatorCalls:
    """The simulators' Ray calls alone: per vector step, each of the first n
    simulators takes a step (a reset instead once its episode ended), one
    call after another or all submitted together."""

    def __init__(self, sims) -> None:
        self._sims = sims
        self._ended = [False] * len(sims)  # the simulator's episode ended: it resets next
        self._rng = random.Random(0)

    def sampler(self, n: int, together: bool) -> Callable[[int], int]:
        return functools.partial(self._sample, n, together)

    def _call(self, i: int):
        sim = self._sims[i]
        return sim.reset.remote() if self._ended[i] else sim.step_with_end_frame.remote(self._rng.randrange(2))

    def _took(self, i: int, value) -> int:
        if self._ended[i]:
            self._ended[i] = False
            return 0
        (_, _, terminated, truncated, _), _ = value
        self._ended[i] = bool(terminated or truncated)
        return 1

    def _sample(self, n: int, together: bool, num_timesteps: int) -> int:
        import ray

        done = 0
        while done < num_timesteps:
            if together:
                values = ray.get([self._call(i) for i in range(n)])
                done += sum(self._took(i, v) for i, v in enumerate(values))
            else:
                done += sum(self._took(i, ray.get(self._call(i))) for i in range(n))
        return done


class _ChannelCalls:
    """The channel's steps alone: per vector step, each of the first n
    clients takes a step (a reset instead once its episode ended), one
    after another or all awaited together on one loop."""

    def __init__(self, clients) -> None:
        import asyncio

        self._clients = clients
        self._ended = [True] * len(clients)
        self._rng = random.Random(0)
        self._loop = asyncio.new_event_loop()

    def sampler(self, n: int, together: bool) -> Callable[[int], int]:
        return functools.partial(self._sample, n, together)

    async def _one(self, i: int) -> int:
        if self._ended[i]:
            self._ended[i] = False
            await self._clients[i].reset()
            return 0
        _, _, terminated, truncated, _ = await self._clients[i].step(self._rng.randrange(2))
        self._ended[i] = bool(terminated or truncated)
        return 1

    async def _together(self, n: int) -> int:
        import asyncio

        return sum(await asyncio.gather(*(self._one(i) for i in range(n))))

    def _sample(self, n: int, together: bool, num_timesteps: int) -> int:
        from velmora_core.utils.async_util import run_sync

        done = 0
        while done < num_timesteps:
            if together:
                done += self._loop.run_until_complete(self._together(n))
            else:
                done += sum(run_sync(self._one(i)) for i in range(n))
        return done


def _local_env(env_config):
    """EnvVelmora on a simulator in this process (its own in-process network manager)."""
    from velmora_train.actor.sim_mgr_actor import LocalNetworkMgr, attach_sim_mgr
    from velmora_train.env.env_velmora import EnvVelmora
    from velmora_train.training import job
    from velmora_core.utils.async_util import run_sync

    env_init = dict(env_config["env_init"])
    mgr = LocalNetworkMgr(pool_size=1, env_init=env_init)
    sim_id = run_sync(mgr.call_sim_mgr.remote("sim_reserve"))
    config = job.client_config(env_config["agent"], f"{env_config['run_id']}-local-{uuid.uuid4().hex[:6]}", "local",
                               env_init, 500)
    return attach_sim_mgr(EnvVelmora(env_config["run_id"], mgr, sim_id, config))


SPACED_S = 4e-3  # other work between two steps of the spaced round trip


def _round_trip(client, n: int = 2000, pause: float = 0.0) -> float:
    """Median seconds of one step of ``client`` through async_to_sync,
    ``pause`` seconds of busy work (not a sleep) before each."""
    from velmora_core.utils.async_util import async_to_sync, run_sync

    step, times, rng = async_to_sync(client.step), [], random.Random(0)
    run_sync(client.reset())
    for _ in range(n):
        if pause:
            until = time.perf_counter() + pause
            while time.perf_counter() < until:
                pass
        t0 = time.perf_counter()
        _, _, terminated, truncated, _ = step(rng.randrange(2))
        times.append(time.perf_counter() - t0)
        if terminated or truncated:
            run_sync(client.reset())
    return statistics.median(times)


def _round_trips(network_mgr, env_init, protocols) -> dict:
    import ray

    from velmora_core.networking.sim import client as client_mod
    from velmora_core.sim.simulator import GymSimulator

    out = {}
    for protocol in protocols:
        if protocol == "local":
            client = client_mod.make("bench", "local", "rt", GymSimulator(env_init), env_init, "local")
        else:
            sim_id, client = ray.get(network_mgr.call_sim_mgr.remote("create_with_client", protocol,
                                                                     env_init=env_init))
        out[protocol] = _round_trip(client), _round_trip(client, 500, SPACED_S)
    return out


def _runner_steps(runner, steps: int) -> int:
    return sum(len(e) for e in runner.sample(num_timesteps=steps))


class _RunnerSampler:
    """``sample(num_timesteps=steps)`` of one env runner, its vector env's
    steps timed: the rest of each vector step is RLlib's own work (module,
    connectors, episodes), which no protocol changes."""

    def __init__(self, runner) -> None:
        self._runner = runner
        self._env_time = 0.0
        self._vector_steps = 0
        self.own: List[float] = []  # seconds of RLlib's own work per vector step, one per run
        step = runner._try_env_step

        def timed(actions):
            t0 = time.perf_counter()
            try:
                return step(actions)
            finally:
                self._env_time += time.perf_counter() - t0
                self._vector_steps += 1

        runner._try_env_step = timed

    def __call__(self, steps: int) -> int:
        self._env_time, self._vector_steps = 0.0, 0
        t0 = time.perf_counter()
        took = _runner_steps(self._runner, steps)
        self.own.append((time.perf_counter() - t0 - self._env_time) / max(self._vector_steps, 1))
        return took


def _rates(samplers, steps: int, repeats: int) -> list:
    """Median env steps per second of each sampler (a function of the step
    count that returns the steps it took); their runs alternate, so a change
    in the machine's load falls on all of them, and every other round goes
    backwards, so no sampler always runs right after the same one or first."""
    for sample in samplers:
        sample(min(steps, 200))
    rates: List[List[float]] = [[] for _ in samplers]
    for k in range(repeats):
        order = range(len(samplers)) if k % 2 == 0 else reversed(range(len(samplers)))
        for i in order:
            t0 = time.perf_counter()
            took = samplers[i](steps)
            rates[i].append(took / (time.perf_counter() - t0))
    return [statistics.median(r) for r in rates]


def run(envs_list, steps: int, repeats: int, protocols=("local", "ray", "channel")) -> dict:
    os.environ.setdefault("RAY_DEDUP_LOGS", "1")
    os.environ.setdefault("PYTHONWARNINGS", "ignore::DeprecationWarning")
    import warnings

    warnings.filterwarnings("ignore", category=DeprecationWarning)
    import logging

    import ray
    import torch
    from ray.rllib.env.single_agent_env_runner import SingleAgentEnvRunner
    from ray.tune.registry import register_env

    from velmora_core.sim.actor import SimulatorActor
    from velmora_train.training import job
    from velmora_train.training import rllib_glue as glue
    from velmora_train.training.rllib_glue import ConcurrentEnvRunner

    logging.getLogger("ray").setLevel(logging.ERROR)
    torch.set_num_threads(1)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ray.init(address="local", namespace=job.NAMESPACE, include_dashboard=False, log_to_driver=False,
             runtime_env={"env_vars": {"PYTHONPATH": root}})
    out = {"steps": steps, "repeats": repeats, "rows": []}
    try:
        env_init = {"env_id": "CartPole-v1", "render_mode": "rgb_array", "seed": 0}
        run_id = f"bench-{uuid.uuid4().hex[:8]}"
        network_mgr = job.start_network_mgr(run_id, 2 * max(envs_list), env_init)  # grows on demand
        register_env("velmora", glue.make_env)
        register_env("velmora-local", _local_env)
        agent = job.build_agent()
        sims = [SimulatorActor.remote(env_init) for _ in range(max(envs_list))]
        ray.get([sim.reset.remote() for sim in sims])
        calls = _SimulatorCalls(sims)
        channel_calls = None
        if "channel" in protocols:
            made = ray.get([network_mgr.call_sim_mgr.remote("create_with_client", "channel", env_init=env_init)
                            for _ in range(max(envs_list))])
            channel_calls = _ChannelCalls([client for _, client in made])
        trips = _round_trips(network_mgr, env_init, protocols)
        out["round_trip_us"] = {p: t * 1e6 for p, (t, _) in trips.items()}
        out["round_trip_spaced_us"] = {p: t * 1e6 for p, (_, t) in trips.items()}
        print("per-step round trip (one client, async_to_sync): "
              + "   ".join(f"{p} {us:.0f} us" for p, us in out["round_trip_us"].items())
              + f";  with {SPACED_S * 1e3:g} ms of other work between steps: "
              + "   ".join(f"{p} {us:.0f} us" for p, us in out["round_trip_spaced_us"].items()))
        print(f"one env runner, {steps} env steps x {repeats} runs, module actions; env steps/s sync / concurrent;")
        print("Ray's calls alone (no RLlib, no EnvVelmora): the same simulator calls one after another / together"
              + ("; the same over the channel:" if channel_calls else ":"))
        for n in envs_list:
            runners = [_runner(cls, n, run_id, agent, env_init, protocol)
                       for protocol in protocols for cls in (SingleAgentEnvRunner, ConcurrentEnvRunner)]
            alone = [calls.sampler(n, together) for together in (False, True)]
            if channel_calls is not None:
                alone += [channel_calls.sampler(n, together) for together in (False, True)]
            samplers = [_RunnerSampler(r) for r in runners]
            try:
                rates = _rates(samplers + alone, steps, repeats)
            finally:
                for runner in runners:
                    runner.stop()
            alone_rates = rates[2 * len(protocols):]
            row = {"envs": n, "ray_alone_sequential": alone_rates[0], "ray_alone_together": alone_rates[1],
                   "ray_alone_ratio": alone_rates[1] / alone_rates[0]}
            channel_alone = ""
            if channel_calls is not None:
                row.update(channel_alone_sequential=alone_rates[2], channel_alone_together=alone_rates[3],
                           channel_alone_ratio=alone_rates[3] / alone_rates[2])
                channel_alone = (f"   | channel alone {alone_rates[2]:6.0f} / {alone_rates[3]:6.0f} "
                                 f"({alone_rates[3] / alone_rates[2]:.2f}x)")
            for k, protocol in enumerate(protocols):
                sync, concurrent = rates[2 * k], rates[2 * k + 1]
                own = [statistics.median(sampler.own) for sampler in samplers[2 * k:2 * k + 2]]
                # a concurrent vector step takes at least RLlib's own work: its most over sync
                ceiling = (n / sync) / own[1]
                row[protocol] = {"sync": sync, "concurrent": concurrent, "ratio": concurrent / sync,
                                 "rllib_own_ms": {"sync": own[0] * 1e3, "concurrent": own[1] * 1e3},
                                 "ratio_ceiling": ceiling}
            out["rows"].append(row)
            print(f"  N={n}: " + "   ".join(
                f"{p} {row[p]['sync']:6.0f} / {row[p]['concurrent']:6.0f} ({row[p]['ratio']:.2f}x)" for p in protocols)
                + f"   | Ray alone {alone_rates[0]:6.0f} / {alone_rates[1]:6.0f}" + channel_alone, flush=True)
            print("        RLlib's own work per vector step, ms, sync / concurrent (concurrent's ceiling over sync): "
                  + "   ".join(f"{p} {row[p]['rllib_own_ms']['sync']:.2f} / {row[p]['rllib_own_ms']['concurrent']:.2f}"
                               f" ({row[p]['ratio_ceiling']:.1f}x)" for p in protocols), flush=True)
        for sim in sims:
            ray.kill(sim)
        ray.get(network_mgr.shutdown.remote())
    finally:
        ray.shutdown()
    return out


def main() -> None:
    p = argparse.ArgumentParser(prog="python -m bench.vector_sampling", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--envs", default="1,2,4,8")
    p.add_argument("--protocols", default="local,ray,channel")
    p.add_argument("--steps", type=int, default=2000)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--json", default=None)
    args = p.parse_args()
    out = run([int(x) for x in args.envs.split(",")], args.steps, args.repeats, args.protocols.split(","))
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
