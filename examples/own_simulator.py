"""A simulator of one's own behind EnvVelmora, then two PPO iterations on it.

Run from the repository root (after `scripts/dev-build.sh` or `pip install .`)::

    PYTHONPATH=$PWD python examples/own_simulator.py

`Drift` keeps a point near 0 while it drifts; the agent pushes it left,
not at all, or right. The network manager starts `Drift` actors instead of
the Gymnasium simulator (`simulator_class=`); everything else is the job's
own machinery.
"""

from __future__ import annotations

import random
from typing import Any, Dict, Optional, Tuple

import gymnasium as gym
import numpy as np
import ray

from velmora_core.agent import Agent, Scenario, Skill
from velmora_core.agent.skill.skill_teacher import SkillTeacher
from velmora_core.spaces import convert_to_velmora_space
from velmora_train.actor.sim_mgr_actor import NetworkMgrActor, attach_sim_mgr
from velmora_train.env.env_velmora import EnvVelmora
from velmora_train.training import console, job
from velmora_train.training import rllib_glue as glue


class Drift:
    """What a simulator provides: the methods below, each called through its
    Ray actor (`sim.reset.remote()`), one client at a time."""

    LIMIT = 3.0

    def __init__(self, env_init: Optional[Dict[str, Any]] = None) -> None:
        self.base_init = dict(env_init or {})
        self.rng = random.Random()
        self.scenario: Optional[Scenario] = None
        self.render_mode: Optional[str] = "text"
        self.x = 0.0
        self.steps = 0

    # A client connects with the "init" entries of its ClientConfig (the
    # network manager adds a "seed" per connection); it disconnects on close.
    def connect(self, run_id: Any = None, client_id: Any = None, env_init: Optional[Dict[str, Any]] = None) -> bool:
        init = {**self.base_init, **(env_init or {})}
        self.rng.seed(init.get("seed"))
        self.scenario = None
        return True

    def disconnect(self, client_id: Any = None) -> bool:
        return True

    # Spaces as Gymnasium spaces (Box or Discrete for the RLlib job).
    def sensor_space_info(self) -> gym.Space:
        return gym.spaces.Box(-self.LIMIT, self.LIMIT, shape=(1,), dtype=np.float32)

    def action_space_info(self) -> gym.Space:
        return gym.spaces.Discrete(3)

    def action_space_sample(self) -> Any:
        space = self.action_space_info()
        space.seed(self.rng.randrange(2**31))
        return convert_to_velmora_space(space)

    # Episodes: reset gives (observation, info), step the five values of Gymnasium.
    def reset(self) -> Tuple[np.ndarray, Dict[str, Any]]:
        params = self.scenario.resolve(self.rng) if self.scenario is not None else {}
        self.drift = float(params.get("drift", 0.1))
        self.x = self.rng.uniform(-0.5, 0.5)
        self.steps = 0
        return self._obs(), {}

    def step(self, action: Any) -> Tuple[np.ndarray, float, bool, bool, Dict[str, Any]]:
        self.x += 0.1 * (int(action) - 1) + self.rng.gauss(0.0, self.drift)
        self.steps += 1
        terminated = abs(self.x) > self.LIMIT
        reward = 0.0 if terminated else 1.0 - abs(self.x) / self.LIMIT
        return self._obs(), reward, terminated, False, {}

    def _obs(self) -> np.ndarray:
        return np.array([np.clip(self.x, -self.LIMIT, self.LIMIT)], dtype=np.float32)

    # Scenarios (the curriculum's tasks) take effect at the next reset.
    def set_scenario(self, scenario: Any) -> Optional[Dict[str, Any]]:
        self.scenario = None if scenario is None else Scenario.from_json(scenario)
        return None if self.scenario is None else self.scenario.to_json()

    def get_scenario(self) -> Optional[Scenario]:
        return self.scenario

    # Rendering for the evaluation's video: an RGB array or text.
    def set_render_mode(self, mode: Optional[str]) -> Optional[str]:
        self.render_mode = mode
        return mode

    def get_render(self) -> str:
        cells = ["-"] * 31
        cells[int(round((np.clip(self.x, -self.LIMIT, self.LIMIT) + self.LIMIT) / (2 * self.LIMIT) * 30))] = "#"
        return f"drift  step {self.steps}  x={self.x:+.2f}\n|{''.join(cells)}|"


SCENARIOS = [{"name": "calm", "params": {"drift": 0.05}}, {"name": "windy", "params": {"drift": {"min": 0.1, "max": 0.2}}}]


def make_agent() -> Agent:
    # The teacher ends an episode after 100 steps (success) or when the
    # simulator terminates (failure), and passes the simulator's reward on.
    teacher = SkillTeacher(success_steps=100, reward="simulator")
    return Agent(Skill("hold", scenarios=SCENARIOS, teacher=teacher))


def main() -> None:
    console.quiet()  # Ray's routine notices off, as the job does
    ray.init(namespace=job.NAMESPACE, include_dashboard=False, log_to_driver=False)
    run_id = job.new_run_id()  # any text; it names the run's actors and telemetry
    # The network manager the environment asks for its simulator; make_env finds it by this name.
    network_mgr = NetworkMgrActor.options(name=job.network_mgr_name(run_id), namespace=job.NAMESPACE).remote(
        pool_size=1, env_init={"seed": 0}, simulator_class=Drift)
    try:
        # EnvVelmora by hand: sim_id is a simulator reserved from the network
        # manager, the client config says which agent and skill to train and
        # what the simulator is connected with.
        sim_id = ray.get(network_mgr.call_sim_mgr.remote("sim_reserve"))
        agent = make_agent()
        config = job.client_config(agent, f"{run_id}-by-hand", "ray", {"seed": 1}, 500)
        env = attach_sim_mgr(EnvVelmora(run_id, network_mgr, sim_id, config))
        obs, info = env.reset()
        total, done = 0.0, False
        while not done:
            obs, reward, terminated, truncated, info = env.step(env.action_space.sample())
            total, done = total + reward, terminated or truncated
        print(f"one random episode on {sim_id}: return {total:.1f}")
        env.close()  # hands the simulator back

        # The same simulators under RLlib PPO, through the job's environment creator.
        config = glue.ppo_config(run_id, make_agent(), {"seed": 0}, env_runners=1, batch_size=400, minibatch_size=100,
                                 num_epochs=2, scenarios=SCENARIOS, iterations_per_task=1)
        algo = glue.build_algorithm(config)
        try:
            for _ in range(2):
                result = algo.train()
                print(f"iteration {result['training_iteration']}: mean episode return {glue.mean_return(result):.1f}")
        finally:
            algo.stop()
    finally:
        job.stop_network_mgr(network_mgr)
        ray.shutdown()


if __name__ == "__main__":
    main()
