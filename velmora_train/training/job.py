"""The training job's pieces outside RLlib: the run's names (run id, Ray
namespace, network manager), the agent and its curriculum, the simulator
clients' configuration and seeds, the network manager's start and stop, and
the evaluation of a trained module. What the job takes from RLlib is in
`velmora_train.training.rllib_glue`."""

from __future__ import annotations

import os
import uuid
from typing import Any, Dict, List, Optional

from velmora_core.utils.seeding import derive_seed
from velmora_train.training import settings as job_settings

NETWORK_MGR_NAME = "velmora-network-mgr"
NAMESPACE = "velmora"
DEFAULT_ENV_ID = job_settings.CARTPOLE_ID

# CartPole's curriculum (other environments get theirs from --config).
CURRICULUM: List[Dict[str, Any]] = job_settings.CARTPOLE_CURRICULUM

# how environments reach their simulators (velmora_core.networking.sim.protocol)
DEFAULT_PROTOCOL = "channel"
VIDEO_FILE = "episode.avi"
REPORT_FILE = "benchmark.json"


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


def scenario(description: Dict[str, Any]) -> Any:
    """The Scenario of one curriculum entry (its JSON description)."""
    from velmora_core.agent import Scenario

    return Scenario.from_json(description)


def curriculum_level(iterations_done: int, iterations_per_task: int, levels: int) -> int:
    """The curriculum level after `iterations_done` training iterations."""
    return min(iterations_done // max(iterations_per_task, 1), levels - 1)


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


def start_network_mgr(run_id: str, pool_size: int, env_init: Dict[str, Any],
                      sim_actor_options: Optional[Dict[str, Any]] = None, wait: bool = True) -> Any:
    """The run's named network manager that the env factory finds, with
    `pool_size` simulators; `sim_actor_options` places them (Ray actor options).
    With `wait` false it returns as soon as the actor is asked for (its
    processes start meanwhile): `wait_for_network_mgr` before using it."""
    from velmora_train.actor.sim_mgr_actor import NetworkMgrActor

    kwargs: Dict[str, Any] = {"pool_size": pool_size, "env_init": env_init}
    if sim_actor_options:
        kwargs["sim_actor_options"] = dict(sim_actor_options)
    handle: Any = NetworkMgrActor.options(name=network_mgr_name(run_id), namespace=NAMESPACE).remote(**kwargs)
    if wait:
        wait_for_network_mgr(handle)
    return handle


def wait_for_network_mgr(network_mgr: Any) -> None:
    """Returns once the network manager and its first simulators have started; their error, if any, here."""
    import ray

    ray.get(network_mgr.call_sim_mgr.remote("list_sims"))


def stop_network_mgr(network_mgr: Any) -> None:
    """Stop the run's simulators, simulator manager and network manager."""
    import ray

    try:
        ray.get(network_mgr.shutdown.remote(), timeout=30)
    finally:
        ray.kill(network_mgr)


def evaluate_trained(agent: Any, algo: Any, network_mgr: Any, env_init: Dict[str, Any], output_dir: str,
                     benchmark_episodes: int = 2, max_frames: int = 300,
                     protocol: str = DEFAULT_PROTOCOL) -> Dict[str, str]:
    """Give the skill the trained module (of `algo`, or an RLModule) and run
    `postprocess`; returns the paths of the video and the report (written or not)."""
    from velmora_core.agent.policy import RLModulePolicy
    from velmora_core.config.trainer_config import (
        BenchmarkConfig,
        PostProcessingConfig,
        RecordConfig,
        TrainerTargetConfig,
    )
    from velmora_train.evaluation.episodes import EvaluationNetworkMgr
    from velmora_train.evaluation.evaluate import postprocess

    module = algo.get_module() if hasattr(algo, "get_module") else algo
    skill = agent.get_top_skill()
    skill.set_policy(RLModulePolicy(module))
    _give_agent_spaces(agent, env_init)
    post = PostProcessingConfig(record=RecordConfig(max_frames=max_frames, avi_file_name=VIDEO_FILE),
                                benchmark=BenchmarkConfig(num_episodes_per_scenario=benchmark_episodes,
                                                          file_name=REPORT_FILE))
    # its episodes end where training's do, judged by the skill's teacher
    postprocess(agent, EvaluationNetworkMgr(network_mgr), post, TrainerTargetConfig(protocol=protocol), output_dir)
    return {name: os.path.join(output_dir, name) for name in (VIDEO_FILE, REPORT_FILE)}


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
