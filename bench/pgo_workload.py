"""The workload behind the profile-guided build of the native modules.

    python bench/pgo_workload.py DIR

DIR holds the instrumented env_velmora and evaluate modules; running them
here writes the profile that the optimised build then reads. What runs is
what training and evaluation do most: EnvVelmora on the reference
collaborators (in-process simulator, the real async_to_sync) for whole
episodes, and every bench case of the native modules (both fakes sets,
synchronous methods and awaited bodies), a few hundred calls each. Failure
paths are left out on purpose: code the profile never sees is laid out as
cold, away from the hot paths.
"""

from __future__ import annotations

import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

SIZES = dict(step=400, reset=400, warmup=20, scenario=400, construct=100, frame=20, episode=3,
             bench=1, bench_shape=(2, 2, 100), bench_repeats=1)


def _reference_episodes(env_mod, steps: int) -> int:
    """EnvVelmora on the reference collaborators, as the training job makes it."""
    from velmora_train.actor.sim_mgr_actor import LocalNetworkMgr, attach_sim_mgr
    from velmora_train.main import CURRICULUM, _scenario, build_agent, client_config

    env_init = {"env_id": "CartPole-v1", "render_mode": None, "seed": 0}
    network_mgr = LocalNetworkMgr(pool_size=1, env_init=env_init)
    sim_id = network_mgr.call_sim_mgr.remote("sim_reserve").result()
    agent = build_agent()
    config = client_config(agent, "pgo-workload", "local", dict(env_init), 500)
    env = attach_sim_mgr(env_mod.EnvVelmora("pgo-run", network_mgr, sim_id, config))
    tasks = [_scenario(c) for c in CURRICULUM]
    done = 0
    episode = 0
    while done < steps:
        env.set_task(tasks[episode % len(tasks)])
        env.get_task()
        env.reset()
        for _ in range(500):
            _, _, terminated, truncated, _ = env.step(env.action_space.sample())
            done += 1
            if terminated or truncated or done >= steps:
                break
        episode += 1
    env.close()
    return done


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        raise SystemExit(__doc__)
    from bench import build, cases

    t0 = time.perf_counter()
    env_mod = build.load_native("velmora_train.env.env_velmora", argv[0], fallback=False)
    eval_mod = build.load_native("velmora_train.evaluation.evaluate", argv[0], fallback=False)
    steps = _reference_episodes(env_mod, 3000)
    m = cases.Modules(env={"native": env_mod}, eval={"native": eval_mod}, floors={}, notes=[])
    kinds = ("async", "future")
    all_cases = cases.env_cases(m, kinds, SIZES) + cases.eval_cases(m, kinds, SIZES)
    for case in all_cases:
        case.impls["native"](case.n)
    print(f"pgo workload: {steps} reference steps, {len(all_cases)} bench cases, "
          f"{time.perf_counter() - t0:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
