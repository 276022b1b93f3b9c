"""Env steps per second of one RLlib env runner with simulators in Ray actors:
Gymnasium's sync vector env against `ConcurrentVectorEnv`, for N sub-environments.

    python -m bench.vector_sampling [--envs 1,2,4,8] [--steps 2000] [--repeats 3] [--json FILE]

One `SingleAgentEnvRunner` (sync) or `ConcurrentEnvRunner` (concurrent) in
this process, `num_envs_per_env_runner = N`, each sub-environment an
EnvVelmora made by the training job's `make_env` on a CartPole simulator of
its own in a Ray actor (the job's network manager, the job's simulator
set-up, image rendering at episode ends included). PPO's default torch
RLModule computes the actions (one torch thread). Figures: env steps per
second of `sample(num_timesteps=steps)`, median of the repeats, after one
warm-up call; the two runners of one N exist together and their runs
alternate.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import time
import uuid


def _runner(cls, envs: int, run_id: str, agent, env_init):
    from ray.rllib.algorithms.ppo import PPOConfig

    config = (PPOConfig()
              .environment("velmora", env_config={"run_id": run_id, "agent": agent, "protocol": "ray",
                                                  "env_init": env_init, "max_steps": 500})
              .framework("torch")
              .env_runners(num_env_runners=0, num_envs_per_env_runner=envs, env_runner_cls=cls))
    return cls(config=config)


def _rates(runners, steps: int, repeats: int) -> list:
    """Median env steps per second of each runner; their runs alternate, so
    a change in the machine's load falls on both."""
    for runner in runners:
        runner.sample(num_timesteps=min(steps, 200))
    rates = [[] for _ in runners]
    for _ in range(repeats):
        for runner, out in zip(runners, rates):
            t0 = time.perf_counter()
            episodes = runner.sample(num_timesteps=steps)
            secs = time.perf_counter() - t0
            out.append(sum(len(e) for e in episodes) / secs)
    return [statistics.median(r) for r in rates]


def run(envs_list, steps: int, repeats: int) -> dict:
    os.environ.setdefault("RAY_DEDUP_LOGS", "1")
    os.environ.setdefault("PYTHONWARNINGS", "ignore::DeprecationWarning")
    import warnings

    warnings.filterwarnings("ignore", category=DeprecationWarning)
    import logging

    import ray
    import torch
    from ray.rllib.env.single_agent_env_runner import SingleAgentEnvRunner
    from ray.tune.registry import register_env

    from velmora_train import main as job
    from velmora_train.vector_env import ConcurrentEnvRunner

    logging.getLogger("ray").setLevel(logging.ERROR)
    torch.set_num_threads(1)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ray.init(namespace=job.NAMESPACE, include_dashboard=False, log_to_driver=False,
             runtime_env={"env_vars": {"PYTHONPATH": root}})
    out = {"steps": steps, "repeats": repeats, "rows": []}
    try:
        env_init = {"env_id": "CartPole-v1", "render_mode": "rgb_array", "seed": 0}
        run_id = f"bench-{uuid.uuid4().hex[:8]}"
        network_mgr = job.start_network_mgr(run_id, 2 * max(envs_list), env_init)
        register_env("velmora", job.make_env)
        agent = job.build_agent()
        print(f"one env runner, simulators in Ray actors, {steps} env steps x {repeats} runs, module actions:")
        for n in envs_list:
            runners = [_runner(cls, n, run_id, agent, env_init) for cls in (SingleAgentEnvRunner, ConcurrentEnvRunner)]
            try:
                sync, concurrent = _rates(runners, steps, repeats)
            finally:
                for runner in runners:
                    runner.stop()
            row = {"envs": n, "sync": sync, "concurrent": concurrent}
            row["ratio"] = row["concurrent"] / row["sync"]
            out["rows"].append(row)
            print(f"  N={n}: sync {row['sync']:7.0f} steps/s   concurrent {row['concurrent']:7.0f} steps/s   "
                  f"{row['ratio']:.2f}x", flush=True)
        ray.get(network_mgr.shutdown.remote())
    finally:
        ray.shutdown()
    return out


def main() -> None:
    p = argparse.ArgumentParser(prog="python -m bench.vector_sampling", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--envs", default="1,2,4,8")
    p.add_argument("--steps", type=int, default=2000)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--json", default=None)
    args = p.parse_args()
    out = run([int(x) for x in args.envs.split(",")], args.steps, args.repeats)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
