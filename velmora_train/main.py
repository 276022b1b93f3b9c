"""velmora-train: train a CartPole skill with RLlib PPO through EnvVelmora,
with simulators in Ray actors and a curriculum of scenarios, then evaluate
the trained agent (an MJPG video and a JSON benchmark report)."""

from __future__ import annotations

import argparse
import os
import sys
import uuid
from typing import Any, Dict, List, Optional, Sequence

NETWORK_MGR_NAME = "velmora-network-mgr"
NAMESPACE = "velmora"

# Start conditions from easy to hard: the half-width of the initial state draw.
CURRICULUM: List[Dict[str, Any]] = [
    {"name": "calm", "params": {"init_range": 0.05}},
    {"name": "nudged", "params": {"init_range": 0.1}},
    {"name": "pushed", "params": {"init_range": 0.15}},
]


def build_agent(success_steps: int = 200) -> Any:
    """The agent: one CartPole balancing skill with the curriculum's scenarios."""
    from velmora_core.agent import Agent, Skill
    from velmora_core.agent.skill.skill_teacher import SkillTeacher

    skill = Skill("balance", scenarios=CURRICULUM, teacher=SkillTeacher(success_steps=success_steps))
    return Agent(skill)


def client_config(agent: Any, client_id: str, protocol: str, env_init: Dict[str, Any], max_steps: int) -> Any:
    from velmora_core.config.trainer_config import TrainerConfig, TrainerEnvConfig, TrainerTargetConfig
    from velmora_core.networking.sim.client_config import ClientConfig

    return ClientConfig(
        agent=agent,
        skill=agent.get_top_skill(),
        id=client_id,
        trainer=TrainerConfig(target=TrainerTargetConfig(protocol=protocol), env=TrainerEnvConfig(init=env_init)),
        max_steps=max_steps,
    )


def make_env(env_config: Any) -> Any:
    """RLlib's environment creator: one EnvVelmora on its own simulator.

    The network manager is found by name; a simulator is reserved for this
    environment; the simulator-manager handle that `close` needs is attached
    here, since the environment never assigns it."""
    import ray

    from velmora_train.actor.sim_mgr_actor import attach_sim_mgr
    from velmora_train.env.env_velmora import EnvVelmora

    network_mgr = ray.get_actor(env_config.get("network_mgr_name", NETWORK_MGR_NAME), namespace=NAMESPACE)
    sim_id = ray.get(network_mgr.call_sim_mgr.remote("sim_reserve"))
    worker = getattr(env_config, "worker_index", 0)
    vector = getattr(env_config, "vector_index", 0)
    config = client_config(
        env_config["agent"],
        f"{env_config['run_id']}-runner{worker}-{vector}",
        env_config.get("protocol", "ray"),
        dict(env_config.get("env_init", {})),
        int(env_config.get("max_steps", 500)),
    )
    env = EnvVelmora(env_config["run_id"], network_mgr, sim_id, config)
    return attach_sim_mgr(env)


def sub_environments(env_runner: Any) -> List[Any]:
    """The EnvVelmora instances of one env runner (under RLlib's wrappers)."""
    env = getattr(env_runner, "env", None)
    if env is None:
        return []
    vector = env.unwrapped
    return [e.unwrapped for e in getattr(vector, "envs", [vector])]


def set_task_everywhere(algorithm: Any, task: Any) -> None:
    def apply(env_runner: Any) -> int:
        envs = sub_environments(env_runner)
        for env in envs:
            env.set_task(task)
        return len(envs)

    algorithm.env_runner_group.foreach_worker(apply, local_env_runner=True)


def curriculum_callbacks(schedule: Sequence[Any], iterations_per_task: int) -> Any:
    """A callbacks class that moves every sub-environment to the next task
    after each `iterations_per_task` training iterations."""
    from ray.rllib.algorithms.callbacks import DefaultCallbacks

    class Curriculum(DefaultCallbacks):
        def on_train_result(self, *, algorithm: Any, result: dict, **kwargs: Any) -> None:
            iteration = int(result.get("training_iteration", 0))
            level = min(iteration // max(iterations_per_task, 1), len(schedule) - 1)
            set_task_everywhere(algorithm, schedule[level])
            result["curriculum_level"] = level

    return Curriculum


def mean_return(result: Dict[str, Any]) -> float:
    runners = result.get("env_runners", {})
    value = runners.get("episode_return_mean", runners.get("episode_reward_mean", float("nan")))
    return float(value)


def parse_args(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="velmora-train", description=__doc__)
    p.add_argument("--address", default=None,
                   help="join this Ray cluster (e.g. 'auto' or 'ray://host:10001') instead of starting a local Ray")
    p.add_argument("--iterations", type=int, default=8, help="PPO training iterations (default 8)")
    p.add_argument("--env-runners", type=int, default=2, help="RLlib env runners")
    p.add_argument("--batch-size", type=int, default=2000, help="env steps per training iteration")
    p.add_argument("--envs-per-runner", type=int, default=2,
                   help="environments per env runner, each on its own simulator; they reset and step concurrently")
    p.add_argument("--output-dir", default="velmora-output", help="where the video and the report are written")
    p.add_argument("--iterations-per-task", type=int, default=3, help="iterations before the next curriculum task")
    p.add_argument("--benchmark-episodes", type=int, default=2, help="benchmark episodes per scenario")
    p.add_argument("--seed", type=int, default=0)
    return p.parse_args(argv)


VIDEO_FILE = "episode.avi"
REPORT_FILE = "benchmark.json"


def start_network_mgr(pool_size: int, env_init: Dict[str, Any],
                      sim_actor_options: Optional[Dict[str, Any]] = None) -> Any:
    """The named network manager that `make_env` finds, with `pool_size`
    simulators; `sim_actor_options` places them (Ray actor options)."""
    from velmora_train.actor.sim_mgr_actor import NetworkMgrActor

    kwargs: Dict[str, Any] = {"pool_size": pool_size, "env_init": env_init}
    if sim_actor_options:
        kwargs["sim_actor_options"] = dict(sim_actor_options)
    return NetworkMgrActor.options(name=NETWORK_MGR_NAME, namespace=NAMESPACE).remote(**kwargs)


def ppo_config(run_id: str, agent: Any, env_init: Dict[str, Any], *, env_runners: int = 2,
               batch_size: int = 2000, iterations_per_task: int = 3, seed: int = 0,
               minibatch_size: int = 256, num_epochs: int = 6, envs_per_runner: int = 1,
               concurrent_envs: bool = True) -> Any:
    """The job's PPO set-up: EnvVelmora through `make_env` on simulators in
    Ray, `envs_per_runner` environments per env runner (with
    `concurrent_envs`, more than one reset and step together through
    `ConcurrentEnvRunner`), the curriculum callback, torch threads per process."""
    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.tune.registry import register_env

    from velmora_train.threads import apply_thread_settings

    register_env("velmora", make_env)
    config = (
        PPOConfig()
        .environment("velmora", env_config={
            "run_id": run_id, "agent": agent, "protocol": "ray", "env_init": env_init, "max_steps": 500})
        .framework("torch")
        .env_runners(num_env_runners=env_runners, num_envs_per_env_runner=envs_per_runner)
        .training(train_batch_size_per_learner=batch_size, minibatch_size=minibatch_size, num_epochs=num_epochs,
                  lr=3e-4, gamma=0.99)
        .callbacks(curriculum_callbacks([_scenario(s) for s in CURRICULUM], iterations_per_task))
        .debugging(seed=seed)
    )
    if concurrent_envs and envs_per_runner > 1:
        from velmora_train.vector_env import ConcurrentEnvRunner

        config.env_runners(env_runner_cls=ConcurrentEnvRunner)
    return apply_thread_settings(config)


def evaluate_trained(agent: Any, algo: Any, network_mgr: Any, env_init: Dict[str, Any], output_dir: str,
                     benchmark_episodes: int = 2, max_frames: int = 300) -> Dict[str, str]:
    """Give the skill the trained module and run `postprocess`; returns the
    paths of the video and the report (written or not)."""
    from velmora_core.agent.policy import RLModulePolicy
    from velmora_core.config.trainer_config import (
        BenchmarkConfig,
        PostProcessingConfig,
        RecordConfig,
        TrainerTargetConfig,
    )
    from velmora_train.evaluation.evaluate import postprocess

    skill = agent.get_top_skill()
    skill.set_policy(RLModulePolicy(algo.get_module()))
    _give_agent_spaces(agent, env_init)
    post = PostProcessingConfig(record=RecordConfig(max_frames=max_frames, avi_file_name=VIDEO_FILE),
                                benchmark=BenchmarkConfig(num_episodes_per_scenario=benchmark_episodes,
                                                          file_name=REPORT_FILE))
    postprocess(agent, network_mgr, post, TrainerTargetConfig(protocol="ray"), output_dir)
    return {name: os.path.join(output_dir, name) for name in (VIDEO_FILE, REPORT_FILE)}


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parse_args(argv)
    os.environ.setdefault("RAY_DEDUP_LOGS", "1")
    # Ray's and RLlib's deprecation notices would bury the progress lines (workers inherit this)
    os.environ.setdefault("PYTHONWARNINGS", "ignore::DeprecationWarning")
    import warnings

    warnings.filterwarnings("ignore", category=DeprecationWarning)
    import ray
    from tqdm import tqdm

    if args.address:
        ray.init(address=args.address, namespace=NAMESPACE, log_to_driver=False)
    else:
        ray.init(namespace=NAMESPACE, include_dashboard=False, log_to_driver=False,
                 num_cpus=max(os.cpu_count() or 2, args.env_runners + 1))

    run_id = f"run-{uuid.uuid4().hex[:8]}"
    env_init = {"env_id": "CartPole-v1", "render_mode": "rgb_array", "seed": args.seed}
    network_mgr = start_network_mgr(args.env_runners * args.envs_per_runner, env_init)
    agent = build_agent()

    config = ppo_config(run_id, agent, env_init, env_runners=args.env_runners, batch_size=args.batch_size,
                        iterations_per_task=args.iterations_per_task, seed=args.seed,
                        envs_per_runner=args.envs_per_runner)
    algo = config.build()
    returns: List[float] = []
    with tqdm(range(args.iterations), desc="training", unit="iter", file=sys.stdout) as bar:
        for _ in bar:
            result = algo.train()
            returns.append(mean_return(result))
            bar.set_postfix(mean_return=f"{returns[-1]:.1f}", level=result.get("curriculum_level", 0))
            tqdm.write(f"iteration {len(returns)}: mean episode return {returns[-1]:.1f}", file=sys.stdout)
    print(f"mean episode return: first iteration {returns[0]:.1f}, last iteration {returns[-1]:.1f}")

    output_dir = os.path.abspath(args.output_dir)
    paths = evaluate_trained(agent, algo, network_mgr, env_init, output_dir, benchmark_episodes=args.benchmark_episodes)
    algo.stop()
    for name, path in paths.items():
        print(f"{name}: {path}" if os.path.exists(path) else f"{name}: not written (see the log)")
    ray.shutdown()
    return 0


def _give_agent_spaces(agent: Any, env_init: Dict[str, Any]) -> None:
    """Training set the simulator's spaces on the env runners' copies of the
    agent; the evaluation's skill processors need them on this one too."""
    import gymnasium as gym

    from velmora_core.spaces import convert_to_velmora_space

    env = gym.make(env_init.get("env_id", "CartPole-v1"))
    sensor, action = convert_to_velmora_space(env.observation_space), convert_to_velmora_space(env.action_space)
    env.close()
    for target in (agent, agent.get_top_skill()):
        target.set_sim_sensor_space(sensor)
        target.set_action_space(action)


def _scenario(description: Dict[str, Any]) -> Any:
    from velmora_core.agent import Scenario

    return Scenario.from_json(description)


if __name__ == "__main__":
    sys.exit(main())
