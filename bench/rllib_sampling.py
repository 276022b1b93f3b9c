"""RLlib env-runner sampling throughput through EnvVelmora with an
in-process simulator, against the same sampling of the bare Gymnasium
environment.

Both run in this process with one ``SingleAgentEnvRunner`` (no Ray cluster),
one environment per runner, PPO's default torch RLModule. EnvVelmora gets the
reference collaborators: the in-process network manager and CartPole
simulator (protocol "local"), the real skill processor and teacher, the real
``async_to_sync``. Throughput is env steps per second of ``sample()``, median
of repeated runs, with the module computing actions and with random actions
(which leaves the environment and RLlib's episode bookkeeping).
"""

from __future__ import annotations

import os
import statistics
import time
import uuid

TARGET = 0.5
_CREATED = []


def _velmora_env(env_config):
    from velmora_train.actor.sim_mgr_actor import LocalNetworkMgr, attach_sim_mgr
    from velmora_train.env.env_velmora import EnvVelmora
    from velmora_train.training.job import build_agent, client_config

    network_mgr = LocalNetworkMgr(pool_size=1, env_init={"env_id": "CartPole-v1", "render_mode": None, "seed": 0})
    sim_id = network_mgr.call_sim_mgr.remote("sim_reserve").result()
    agent = build_agent()
    config = client_config(agent, f"bench-{uuid.uuid4().hex[:6]}", "local",
                           {"env_id": "CartPole-v1", "render_mode": None, "seed": 0}, 500)
    env = EnvVelmora("bench-run", network_mgr, sim_id, config)
    _CREATED.append(env)
    return attach_sim_mgr(env)


def _runner(env):
    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.rllib.env.single_agent_env_runner import SingleAgentEnvRunner

    config = (PPOConfig().environment(env).framework("torch")
              .env_runners(num_env_runners=0, num_envs_per_env_runner=1))
    return SingleAgentEnvRunner(config=config)


def _rate(runner, steps, repeats, random_actions):
    runner.sample(num_timesteps=min(steps, 500), random_actions=random_actions)
    rates = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        episodes = runner.sample(num_timesteps=steps, random_actions=random_actions)
        secs = time.perf_counter() - t0
        n = sum(len(e) for e in episodes)
        rates.append(n / secs)
    return statistics.median(rates)


def report(m, quick=False):
    os.environ.setdefault("RAY_DEDUP_LOGS", "1")
    import logging

    logging.getLogger("ray").setLevel(logging.ERROR)
    try:
        from ray.tune.registry import register_env
    except ImportError as exc:  # no RLlib for this interpreter (e.g. the Ray stand-ins on 3.13)
        print(f"RLlib sampling: skipped ({exc})")
        return {"skipped": str(exc)}

    from velmora_core.utils import async_util

    native = m.env["native"]
    if native is None:
        print("rllib: native module missing")
        return {}
    # the reference collaborators, not the bench fakes
    import importlib
    fresh = importlib.import_module("velmora_core.networking.sim.client")
    from velmora_core.singletons.telemetry_historian import telemetry_historian
    from velmora_train.config.skill_processor_context import SkillProcessorContext
    from velmora_train.skill_processors import make_skill_processor
    from velmora_core.spaces import convert_to_velmora_space
    from velmora_core.agent.skill import SkillSelector
    from velmora_core.networking.sim.client_config import ClientConfig
    from velmora_core.networking.status_enum import SimStatus
    from velmora_core.utils import logger as logger_util

    for name, value in {"client": fresh, "telemetry_historian": telemetry_historian,
                        "make_skill_processor": make_skill_processor, "SkillProcessorContext": SkillProcessorContext,
                        "convert_to_velmora_space": convert_to_velmora_space,
                        "logger": logger_util.get_logger(native.__name__), "async_util": async_util,
                        "ClientConfig": ClientConfig, "SkillSelector": SkillSelector, "SimStatus": SimStatus}.items():
        setattr(native, name, value)

    register_env("velmora-bench", _velmora_env)
    steps, repeats = (1000, 2) if quick else (5000, 3)
    out = {}
    try:
        for label, random_actions in (("module actions", False), ("random actions", True)):
            # one runner per mode: an episode must not switch between the two
            bare = _runner("CartPole-v1")
            velmora = _runner("velmora-bench")
            rb = _rate(bare, steps, repeats, random_actions)
            rv = _rate(velmora, steps, repeats, random_actions)
            out[label] = {"bare_steps_per_s": rb, "velmora_steps_per_s": rv, "ratio": rv / rb}
            bare.stop()
            velmora.stop()
    except Exception as exc:  # report what is missing instead of failing the bench
        print(f"rllib sampling: not measured ({type(exc).__name__}: {exc})")
        return {"error": repr(exc)}
    print(f"RLlib SingleAgentEnvRunner.sample(), {steps} env steps x {repeats} runs, CartPole-v1, in process:")
    for label, r in out.items():
        mark = "met" if r["ratio"] >= TARGET else "MISSED"
        print(f"  {label:<15} bare gymnasium {r['bare_steps_per_s']:9.0f} steps/s   EnvVelmora "
              f"{r['velmora_steps_per_s']:9.0f} steps/s   ratio {r['ratio']:.2f}  target >= {TARGET} {mark}")
    return out
