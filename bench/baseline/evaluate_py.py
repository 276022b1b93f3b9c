"""Plain-Python evaluation functions used by the bench: frame composition,
benchmark episodes and benchmark aggregation, with the same algorithm and the
same collaborator calls as the native module.

Bench baseline only: the package never imports it. The bench also compiles
this very file with Cython (as a pure-Python module).
"""

from typing import Any, Dict, List, Optional, Tuple, TypeVar, Union

import json
import os

import numpy as np
import cv2

from velmora_core.agent import Agent, Scenario, Skill, SkillSelector, SkillCoordinatedSet, SkillCoordinatedPopulation
import velmora_core.spaces as velmora_spaces
from velmora_core.networking.sim.client import Client
from velmora_core.config.trainer_config import BenchmarkConfig, RecordConfig, PostProcessingConfig, TrainerTargetConfig
from velmora_core.utils import async_util
from velmora_train.config.skill_processor_context import SkillProcessorContext
from velmora_train.config.step_info import TeacherStepData, CoordinatedTeacherStepData
from velmora_train.skill_processors import make_skill_processor
import velmora_core.utils.logger as logger_util

logger = logger_util.get_logger(__name__)


def create_frame_from_obs(self, obs: "Union[str, np.ndarray]") -> "np.ndarray":
    """Create a frame from the observation

    Args:
        obs (Union[str, np.ndarray]): The observation

    Returns:
        np.ndarray: The frame
    """
    if isinstance(obs, str):
        img = np.zeros((480, 640, 3), dtype=np.uint8)
        y0, dy = 50, 20
        for i, line in enumerate(obs.split("\n")):
            y = y0 + i * dy
            cv2.putText(img, line, (10, y), cv2.FONT_HERSHEY_SIMPLEX, 0.5, (255, 255, 255), 1)
        return img
    if isinstance(obs, np.ndarray):
        return cv2.cvtColor(obs, cv2.COLOR_RGB2BGR)
    return obs


def benchmark(agent: "Agent", network_mgr: "Any", benchmark_config: "BenchmarkConfig",
              target_config: "TrainerTargetConfig" = None):
    results = {}
    top_skill = agent.get_top_skill()
    results[top_skill.get_name()] = {}
    scenarios = [Scenario.from_json(s) for s in top_skill.get_scenarios()]
    for s in scenarios:
        s.convert_to_constant()
    if len(scenarios) == 0:
        scenarios = [None]
    for index, scenario in enumerate(scenarios):
        pooled_state = {}
        scenario_data = "" if scenario is None else scenario.to_json()
        results[top_skill.get_name()][f"scenario-{index}"] = {}
        results[top_skill.get_name()][f"scenario-{index}"]["scenario_data"] = scenario_data
        for episode in range(benchmark_config.num_episodes_per_scenario):
            skill_context = SkillProcessorContext(
                agent=agent,
                skill=top_skill,
                network_mgr=network_mgr,
                is_validating=False,
                is_training=False,
                for_skill_group=False,
            )
            records = async_util.async_to_sync(inference_episode_benchmark)(
                skill_context=skill_context,
                benchmark_config=benchmark_config,
                scenario=scenario,
                target_config=target_config,
            )
            episode_list = [r.model_dump(mode="json") for r in records]
            for r in records:
                for key, value in r.state.items():
                    if key not in pooled_state:
                        pooled_state[key] = []
                    pooled_state[key].append(value)
            results[top_skill.get_name()][f"scenario-{index}"][f"episode-{episode}"] = episode_list
        mean, median, std, max_, min_ = {}, {}, {}, {}, {}
        for key, values in pooled_state.items():
            try:
                mean[key] = np.mean(values).astype(float)
                median[key] = np.median(values).astype(float)
                std[key] = np.std(values).astype(float)
                min_[key] = np.min(values).astype(float)
                max_[key] = np.max(values).astype(float)
            except Exception as e:
                logger.info(f"unable to compute mean of {key} -- exception {e}")
        results[top_skill.get_name()][f"scenario-{index}"]["aggregate"] = {
            "mean": mean,
            "medians": median,
            "std_dev": std,
            "max": max_,
            "min": min_,
        }
    return results


async def inference_episode_benchmark(
    skill_context: "SkillProcessorContext",
    benchmark_config: "BenchmarkConfig" = BenchmarkConfig(),
    scenario: "Optional[Scenario]" = None,
    target_config: "TrainerTargetConfig" = None,
    env_init: "Dict[str, Any]" = {},
) -> "List[Union[TeacherStepData, CoordinatedTeacherStepData]]":
    """Record the agent executing in the simulator."""
    if type(env_init) is not dict:
        raise TypeError("Argument 'env_init' has incorrect type")
    if isinstance(skill_context.skill, SkillCoordinatedSet) or isinstance(
        skill_context.skill, SkillCoordinatedPopulation
    ):
        step_class = CoordinatedTeacherStepData
    else:
        step_class = TeacherStepData
    if isinstance(skill_context.skill, SkillCoordinatedPopulation):
        counts = {}
        for member in skill_context.skill.get_skills():
            amount = member.get_amount()
            counts[member.get_name()] = amount
        env_init.update(counts)
    _, sim_client = await skill_context.network_mgr.call_sim_mgr.remote(
        "create_with_client", target_config.protocol, env_init=env_init
    )
    if scenario is not None:
        await sim_client.set_scenario(scenario)
    sim_sensor_space = velmora_spaces.convert_to_velmora_space(await sim_client.sensor_space_info())
    sim_action_space = velmora_spaces.convert_to_velmora_space(await sim_client.action_space_info())
    skill_context.agent.set_sim_sensor_space(sim_sensor_space)
    skill_context.agent.set_action_space(sim_action_space)
    if isinstance(skill_context.skill, SkillSelector):
        skill_context.skill.set_action_space(velmora_spaces.Discrete(len(skill_context.skill.get_children())))
    else:
        skill_context.skill.set_action_space(sim_action_space)
    skill_processor = await make_skill_processor(config=skill_context)
    obs, _ = await sim_client.reset()
    step = 0
    done = False
    previous_action = None
    records = []
    MAX_STEPS = 1000
    while not done and step < MAX_STEPS:
        teacher = await skill_processor._execute(
            obs, explore=False, previous_action=previous_action, return_as_teacher_dict=True
        )
        action = teacher["action"]
        records.append(
            step_class(
                state=teacher["state"],
                action=action,
                teacher_reward=teacher["reward"],
                teacher_success=teacher["success"],
                teacher_terminated=teacher["terminated"],
                top_selector_action=teacher.get("top_selector_action", None),
                coordinated_reward=teacher.get("coordinated_reward", None),
            )
        )
        step += 1
        if isinstance(skill_context, SkillSelector):
            action = sim_action_space.coerce_sample(sim_action_space.sample())
        else:
            action = sim_action_space.coerce_sample(action)
        obs, _, done, _, _ = await sim_client.step(action)
        previous_action = action
    return records
