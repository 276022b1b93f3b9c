"""Seconds per training iteration of the training job's PPO set-up.

    python -m bench.training_iteration [--iterations 4] [--threads torch|job]
        [--vector-env sync|concurrent] [--envs-per-runner N] [--protocol ray|channel] [--json FILE]

Starts a local Ray, the network manager with one simulator per environment
(simulators in Ray actors) and builds `velmora_train.training.rllib_glue.ppo_config` with
the job's defaults (2 env runners of 2 concurrent environments, 2,000 env
steps per iteration; ``--vector-env sync --envs-per-runner 1`` is the job's
earlier set-up). Per
iteration it prints the wall time and RLlib's own timers (smoothed over iterations):
sampling (`env_runner_sampling_timer`) and the learner update
(`learner_update_timer`).
The first iteration (module warm-up, first resets) is left out of the medians.

``--protocol`` picks how the environments reach their simulators (the job's
Ray-actor calls, or the simulators' direct channel; before/after figures).

``--threads torch`` takes the thread settings off again (torch's default
thread count in every process, as the job had before), ``job`` keeps them.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import time
import uuid


def run(iterations: int, threads: str, vector_env: str, envs_per_runner: int, env_runners: int,
        batch_size: int, protocol: str = "ray") -> dict:
    os.environ.setdefault("RAY_DEDUP_LOGS", "1")
    os.environ.setdefault("PYTHONWARNINGS", "ignore::DeprecationWarning")
    import warnings

    warnings.filterwarnings("ignore", category=DeprecationWarning)
    import ray

    from velmora_train.training import job
    from velmora_train.training import rllib_glue as glue

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ray.init(address="local", namespace=job.NAMESPACE, include_dashboard=False, log_to_driver=False,
             num_cpus=max(os.cpu_count() or 2, env_runners + 1),
             runtime_env={"env_vars": {"PYTHONPATH": root}})
    try:
        env_init = {"env_id": "CartPole-v1", "render_mode": "rgb_array", "seed": 0}
        run_id = f"bench-{uuid.uuid4().hex[:8]}"
        network_mgr = job.start_network_mgr(run_id, env_runners * envs_per_runner, env_init)
        agent = job.build_agent()
        config = glue.ppo_config(run_id, agent, env_init, env_runners=env_runners,
                                 batch_size=batch_size, envs_per_runner=envs_per_runner,
                                 concurrent_envs=vector_env == "concurrent")
        config.env_config["protocol"] = protocol
        if threads == "torch":
            base = config.callbacks_class
            if hasattr(base, "learner_threads"):  # the thread-settings subclass: back to the job's callbacks
                config.callbacks(base.__bases__[0])
        algo = glue.build_algorithm(config)
        rows = []
        try:
            for i in range(iterations):
                t0 = time.perf_counter()
                result = algo.train()
                wall = time.perf_counter() - t0
                timers = result.get("timers", {})
                row = {"iteration": i + 1, "wall_s": wall,
                       "sampling_s": float(timers.get("env_runner_sampling_timer", float("nan"))),
                       "learner_s": float(timers.get("learner_update_timer", float("nan"))),
                       "mean_return": glue.mean_return(result)}
                rows.append(row)
                print(f"iteration {row['iteration']}: {wall:6.2f} s  (sampling {row['sampling_s']:.2f} s, "
                      f"learner {row['learner_s']:.2f} s)  mean return {row['mean_return']:.1f}", flush=True)
        finally:
            algo.stop()
    finally:
        ray.shutdown()
    steady = rows[1:] or rows
    out = {"protocol": protocol, "threads": threads, "vector_env": vector_env, "envs_per_runner": envs_per_runner,
           "env_runners": env_runners, "batch_size": batch_size, "rows": rows,
           "median_wall_s": statistics.median(r["wall_s"] for r in steady),
           "median_sampling_s": statistics.median(r["sampling_s"] for r in steady),
           "median_learner_s": statistics.median(r["learner_s"] for r in steady)}
    print(f"protocol={protocol} threads={threads} vector_env={vector_env} envs_per_runner={envs_per_runner}: "
          f"median {out['median_wall_s']:.2f} s/iteration (sampling {out['median_sampling_s']:.2f} s, "
          f"learner {out['median_learner_s']:.2f} s), last mean return {rows[-1]['mean_return']:.1f}")
    return out


def main() -> None:
    p = argparse.ArgumentParser(prog="python -m bench.training_iteration", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--iterations", type=int, default=4)
    p.add_argument("--threads", choices=("torch", "job"), default="job")
    p.add_argument("--vector-env", choices=("sync", "concurrent"), default="concurrent")
    p.add_argument("--envs-per-runner", type=int, default=2)
    p.add_argument("--env-runners", type=int, default=2)
    p.add_argument("--batch-size", type=int, default=2000)
    p.add_argument("--protocol", choices=("ray", "channel"), default="ray")
    p.add_argument("--json", default=None)
    args = p.parse_args()
    out = run(args.iterations, args.threads, args.vector_env, args.envs_per_runner, args.env_runners,
              args.batch_size, args.protocol)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
