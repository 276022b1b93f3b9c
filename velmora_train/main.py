"""velmora-train: train a skill with RLlib PPO through EnvVelmora, with
simulators in Ray actors and a curriculum of scenarios, then evaluate the
trained agent (an MJPG video and a JSON benchmark report). Each run writes
its own folder under --output-dir: checkpoints, metrics.csv,
learning_curve.png, the video, benchmark.json and the resolved
configuration (config.json).

`velmora-train evaluate CHECKPOINT` runs only the evaluation of a saved
checkpoint (`velmora-train evaluate --help`)."""

from __future__ import annotations

import argparse
import os
import re
import sys
import uuid
from typing import Any, Dict, List, Optional, Sequence

from velmora_core.utils.seeding import derive_seed
from velmora_train.training import settings as job_settings

NETWORK_MGR_NAME = "velmora-network-mgr"
NAMESPACE = "velmora"
DEFAULT_ENV_ID = job_settings.CARTPOLE_ID

# CartPole's curriculum (other environments get theirs from --config).
CURRICULUM: List[Dict[str, Any]] = job_settings.CARTPOLE_CURRICULUM

VIDEO_FILE = "episode.avi"
REPORT_FILE = "benchmark.json"
SUCCESSES_KEY = "num_episodes_succeeded"


def network_mgr_name(run_id: str) -> str:
    """The network manager's actor name: one per run, so jobs share a cluster."""
    return f"{NETWORK_MGR_NAME}-{run_id}"


def new_run_id() -> str:
    return f"run-{uuid.uuid4().hex[:8]}"


def build_agent(success_steps: int = 200, settings: Optional[job_settings.JobSettings] = None) -> Any:
    """The agent: one skill with the settings' teacher and scenarios (by
    default the CartPole balancing skill with the curriculum's scenarios)."""
    if settings is None:
        settings = job_settings.defaults(DEFAULT_ENV_ID)
        settings.skill["success_steps"] = success_steps
    return job_settings.build_agent(settings)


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


def simulator_seed(seed: int, start_iteration: int, worker: int, vector: int) -> int:
    """The seed of the simulator of one sub-environment."""
    return derive_seed(seed, "runner", start_iteration, worker, vector)


def seed_process(seed: int) -> None:
    """Seed this process's generators: Python's, NumPy's and torch's."""
    import random

    import numpy as np

    random.seed(seed)
    np.random.seed(seed)
    try:
        import torch
    except ImportError:
        return
    torch.manual_seed(seed)


def make_env(env_config: Any) -> Any:
    """RLlib's environment creator: one EnvVelmora on its own simulator.

    The run's network manager is found by name; a simulator is reserved for
    this environment and seeded for this sub-environment; the
    simulator-manager handle that `close` needs is attached here, since the
    environment never assigns it."""
    import ray

    from velmora_train.actor.sim_mgr_actor import attach_sim_mgr
    from velmora_train.env.env_velmora import EnvVelmora

    name = env_config.get("network_mgr_name") or network_mgr_name(env_config["run_id"])
    network_mgr = ray.get_actor(name, namespace=NAMESPACE)
    sim_id = ray.get(network_mgr.call_sim_mgr.remote("sim_reserve"))
    worker = getattr(env_config, "worker_index", 0)
    vector = getattr(env_config, "vector_index", 0)
    env_init = dict(env_config.get("env_init", {}))
    if isinstance(env_init.get("seed"), int):
        start = int(env_config.get("start_iteration", 0))
        # RLlib's env runners do not seed their own random generators (action sampling, module set-up).
        seed_process(derive_seed(env_init["seed"], "process", start, worker))
        env_init["seed"] = simulator_seed(env_init["seed"], start, worker, vector)
    config = client_config(
        env_config["agent"],
        f"{env_config['run_id']}-runner{worker}-{vector}",
        env_config.get("protocol", "ray"),
        env_init,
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


def curriculum_level(iterations_done: int, iterations_per_task: int, levels: int) -> int:
    """The curriculum level after `iterations_done` training iterations."""
    return min(iterations_done // max(iterations_per_task, 1), levels - 1)


def curriculum_callbacks(schedule: Sequence[Any], iterations_per_task: int) -> Any:
    """A callbacks class that moves every sub-environment to the next task
    after each `iterations_per_task` training iterations, and counts the
    finished episodes the skill's teacher judged a success
    (`num_episodes_succeeded` in the env runners' results, per iteration)."""
    from ray.rllib.algorithms.callbacks import DefaultCallbacks

    class Curriculum(DefaultCallbacks):
        def __init__(self) -> None:
            super().__init__()
            self._successes_at_start: Dict[int, int] = {}

        def on_train_result(self, *, algorithm: Any, result: dict, **kwargs: Any) -> None:
            iteration = int(result.get("training_iteration", 0))
            level = curriculum_level(iteration, iterations_per_task, len(schedule))
            set_task_everywhere(algorithm, schedule[level])
            result["curriculum_level"] = level

        def on_episode_start(self, *, env_runner: Any = None, env_index: int = 0, **kwargs: Any) -> None:
            counter = _success_counter(env_runner, env_index)
            if counter is not None:
                self._successes_at_start[env_index] = counter

        def on_episode_end(self, *, env_runner: Any = None, metrics_logger: Any = None, env_index: int = 0,
                           **kwargs: Any) -> None:
            # The counter moves on the episode's last step: up on success, down (not below 0) otherwise.
            before = self._successes_at_start.pop(env_index, None)
            after = _success_counter(env_runner, env_index)
            if metrics_logger is not None and before is not None and after is not None:
                metrics_logger.log_value(SUCCESSES_KEY, 1 if after > before else 0, reduce="sum",
                                         clear_on_reduce=True)

    return Curriculum


def _success_counter(env_runner: Any, env_index: int) -> Optional[int]:
    envs = sub_environments(env_runner) if env_runner is not None else []
    if env_index >= len(envs) or not hasattr(envs[env_index], "get_success_rate"):
        return None
    return int(envs[env_index].get_success_rate())


def mean_return(result: Dict[str, Any]) -> float:
    runners = result.get("env_runners", {})
    value = runners.get("episode_return_mean", runners.get("episode_reward_mean", float("nan")))
    return float(value)


# --------------------------------------------------------------------------
# Options


def positive_int(text: str) -> int:
    value = _int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def non_negative_int(text: str) -> int:
    value = _int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, got {value}")
    return value


def seed_int(text: str) -> int:
    value = _int(text)
    if not 0 <= value < 2**31:
        raise argparse.ArgumentTypeError(f"must be between 0 and {2**31 - 1}, got {value}")
    return value


def _int(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None


def run_name(text: str) -> str:
    if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9._-]*", text):
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a folder name (letters, digits, '.', '_', '-'; starting with a letter or digit)")
    return text


def _common_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--address", default=None,
                   help="join this Ray cluster ('auto', 'host:port' or 'ray://host:port') instead of starting a "
                        "local Ray; checked within 5 s")
    p.add_argument("--output-dir", default="velmora-output",
                   help="where run folders are made (default velmora-output)")
    p.add_argument("--name", type=run_name, default=None,
                   help="the run folder's name (default: the run id); an existing folder is refused")
    p.add_argument("--benchmark-episodes", type=positive_int, default=2, help="benchmark episodes per scenario (default 2)")
    p.add_argument("--max-frames", type=positive_int, default=300, help="frames of the recorded episode at most (default 300)")
    p.add_argument("--worker-output", action="store_true",
                   help="show the Ray workers' output here too (it is always in Ray's log folder)")


def train_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="velmora-train", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--iterations", type=positive_int, default=8,
                   help="PPO training iterations (default 8; with --resume: further iterations)")
    p.add_argument("--env-runners", type=non_negative_int, default=2,
                   help="RLlib env runners, each with its own simulator (default 2; 0: the driver samples)")
    p.add_argument("--batch-size", type=positive_int, default=2000, help="env steps per training iteration (default 2000)")
    p.add_argument("--envs-per-runner", type=positive_int, default=1,
                   help="environments per env runner, each on its own simulator; more than one reset and step "
                        "concurrently (default 1)")
    p.add_argument("--iterations-per-task", type=positive_int, default=3,
                   help="iterations before the next curriculum task (default 3)")
    p.add_argument("--seed", type=seed_int, default=0,
                   help="seeds RLlib and, derived from it, every simulator and episode (default 0)")
    p.add_argument("--env-id", default=None,
                   help=f"a registered Gymnasium environment with Box or Discrete spaces (default {DEFAULT_ENV_ID})")
    p.add_argument("--config", default=None, metavar="TOML",
                   help="job settings: [skill], [[curriculum]] and [ppo] tables (see the README)")
    p.add_argument("--checkpoint-every", type=non_negative_int, default=5, metavar="K",
                   help="save a checkpoint every K iterations (default 5; 0: only at the end); one is always "
                        "saved at the end")
    p.add_argument("--resume", default=None, metavar="CHECKPOINT",
                   help="continue the run of this checkpoint, with its environment and settings")
    p.add_argument("--evaluate", action=argparse.BooleanOptionalAction, default=True,
                   help="record and benchmark the trained agent at the end (default on)")
    _common_options(p)
    return p


def evaluate_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="velmora-train evaluate",
                                description="Record and benchmark the agent of a saved checkpoint (the video and "
                                            "benchmark.json go to a new run folder).")
    p.add_argument("checkpoint", help="a checkpoint folder of a run (<run>/checkpoints/iter-...)")
    p.add_argument("--seed", type=seed_int, default=None,
                   help="seed of the evaluation's simulators (default: the checkpoint's run seed)")
    _common_options(p)
    return p


def parse_args(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    """The training options, every value checked (argparse's error and exit
    code 2 on the first bad one), before anything starts."""
    p = train_parser()
    args = p.parse_args(argv)
    args.command = "train"
    from velmora_train.training import checks

    checks.check_train(p, args)
    return args


def parse_evaluate_args(argv: Sequence[str]) -> argparse.Namespace:
    p = evaluate_parser()
    args = p.parse_args(argv)
    args.command = "evaluate"
    from velmora_train.training import checks

    checks.check_evaluate(p, args)
    return args


# --------------------------------------------------------------------------
# Ray pieces


def start_network_mgr(run_id: str, pool_size: int, env_init: Dict[str, Any],
                      sim_actor_options: Optional[Dict[str, Any]] = None) -> Any:
    """The run's named network manager that `make_env` finds, with
    `pool_size` simulators; `sim_actor_options` places them (Ray actor options)."""
    import ray

    from velmora_train.actor.sim_mgr_actor import NetworkMgrActor

    kwargs: Dict[str, Any] = {"pool_size": pool_size, "env_init": env_init}
    if sim_actor_options:
        kwargs["sim_actor_options"] = dict(sim_actor_options)
    handle: Any = NetworkMgrActor.options(name=network_mgr_name(run_id), namespace=NAMESPACE).remote(**kwargs)
    ray.get(handle.call_sim_mgr.remote("list_sims"))  # started, or its error here
    return handle


def stop_network_mgr(network_mgr: Any) -> None:
    """Stop the run's simulators, simulator manager and network manager."""
    import ray

    try:
        ray.get(network_mgr.shutdown.remote(), timeout=30)
    finally:
        ray.kill(network_mgr)


def ppo_config(run_id: str, agent: Any, env_init: Dict[str, Any], *, env_runners: int = 2,
               batch_size: int = 2000, iterations_per_task: int = 3, seed: int = 0,
               minibatch_size: int = 256, num_epochs: int = 6, scenarios: Optional[Sequence[Any]] = None,
               ppo: Optional[Dict[str, Any]] = None, start_iteration: int = 0, envs_per_runner: int = 1,
               concurrent_envs: bool = True) -> Any:
    """The job's PPO set-up: EnvVelmora through `make_env` on the run's
    simulators in Ray, `envs_per_runner` environments per env runner (with
    `concurrent_envs`, more than one reset and step together through
    `ConcurrentEnvRunner`), the curriculum callback, torch threads per
    process; `ppo` holds further `PPOConfig.training` settings."""
    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.tune.registry import register_env

    from velmora_train.threads import apply_thread_settings

    register_env("velmora", make_env)
    training: Dict[str, Any] = {"minibatch_size": minibatch_size, "num_epochs": num_epochs, "lr": 3e-4,
                                "gamma": 0.99, **(ppo or {})}
    training["minibatch_size"] = min(int(training["minibatch_size"]), batch_size)
    schedule = [_scenario(s) for s in (CURRICULUM if scenarios is None else scenarios)]
    config = (
        PPOConfig()
        .environment("velmora", env_config={
            "run_id": run_id, "network_mgr_name": network_mgr_name(run_id), "agent": agent, "protocol": "ray",
            "env_init": env_init, "max_steps": 500, "start_iteration": start_iteration})
        .framework("torch")
        .env_runners(num_env_runners=env_runners, num_envs_per_env_runner=envs_per_runner)
        .training(train_batch_size_per_learner=batch_size, **training)
        .callbacks(curriculum_callbacks(schedule, iterations_per_task))
        .debugging(seed=seed)
    )
    if concurrent_envs and envs_per_runner > 1:
        from velmora_train.vector_env import ConcurrentEnvRunner

        config.env_runners(env_runner_cls=ConcurrentEnvRunner)
    return apply_thread_settings(config)


def job_ppo_config(args: argparse.Namespace, run_id: str, agent: Any, env_init: Dict[str, Any],
                   settings: job_settings.JobSettings, start_iteration: int = 0) -> Any:
    """`ppo_config` from the job's options and settings."""
    return ppo_config(run_id, agent, env_init, env_runners=args.env_runners, batch_size=args.batch_size,
                      iterations_per_task=args.iterations_per_task, seed=args.seed, scenarios=settings.curriculum,
                      ppo=settings.ppo, start_iteration=start_iteration, envs_per_runner=args.envs_per_runner)


def evaluate_trained(agent: Any, algo: Any, network_mgr: Any, env_init: Dict[str, Any], output_dir: str,
                     benchmark_episodes: int = 2, max_frames: int = 300) -> Dict[str, str]:
    """Give the skill the trained module (of `algo`, or an RLModule) and run
    `postprocess`; returns the paths of the video and the report (written or not)."""
    from velmora_core.agent.policy import RLModulePolicy
    from velmora_core.config.trainer_config import (
        BenchmarkConfig,
        PostProcessingConfig,
        RecordConfig,
        TrainerTargetConfig,
    )
    from velmora_train.evaluation.evaluate import postprocess

    module = algo.get_module() if hasattr(algo, "get_module") else algo
    skill = agent.get_top_skill()
    skill.set_policy(RLModulePolicy(module))
    _give_agent_spaces(agent, env_init)
    post = PostProcessingConfig(record=RecordConfig(max_frames=max_frames, avi_file_name=VIDEO_FILE),
                                benchmark=BenchmarkConfig(num_episodes_per_scenario=benchmark_episodes,
                                                          file_name=REPORT_FILE))
    postprocess(agent, network_mgr, post, TrainerTargetConfig(protocol="ray"), output_dir)
    return {name: os.path.join(output_dir, name) for name in (VIDEO_FILE, REPORT_FILE)}


def main(argv: Optional[Sequence[str]] = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    from velmora_train.training import commands

    if argv[:1] == ["evaluate"]:
        return commands.run_evaluation(parse_evaluate_args(argv[1:]))
    if argv[:1] == ["train"]:
        argv = argv[1:]
    return commands.run_training(parse_args(argv))


def _give_agent_spaces(agent: Any, env_init: Dict[str, Any]) -> None:
    """Training set the simulator's spaces on the env runners' copies of the
    agent; the evaluation's skill processors need them on this one too."""
    import gymnasium as gym

    from velmora_core.spaces import convert_to_velmora_space

    env = gym.make(env_init.get("env_id", DEFAULT_ENV_ID))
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
