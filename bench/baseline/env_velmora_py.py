"""Plain-Python ``EnvVelmora``: the same algorithm and the same collaborator
calls as the native class, written the way a Python developer would.

Bench baseline only: the package never imports it. The bench also compiles
this very file with Cython (as a pure-Python module) for the second baseline.
"""

from typing import Any, Dict, Iterable, SupportsFloat, Tuple, Union

import velmora_core.networking.sim.client as client
import velmora_core.utils.logger as logger_util
import numpy as np
from velmora_core.agent.skill import SkillSelector, Skill
from velmora_core.agent.skill.skill_teacher import SkillTeacher
from velmora_core.networking.sim.client_config import ClientConfig
from velmora_core.networking.status_enum import SimStatus
from velmora_core.singletons.telemetry_historian import telemetry_historian
from velmora_core.spaces import convert_to_velmora_space
from velmora_core.spaces.space import Space
from velmora_core.utils import async_util, warnings_util
from gymnasium import spaces
from ray import ObjectRef
from velmora_train.env.task_settable import TaskSettableEnv
from velmora_train.actor.sim_mgr_actor import NetworkMgrActor
from velmora_train.skill_processors import SkillProcessorBase, make_skill_processor
from velmora_train.config.skill_processor_context import SkillProcessorContext

import traceback

logger = logger_util.get_logger(__name__)
warnings_util.apply()


class EnvVelmora(TaskSettableEnv):
    def __init__(self, run_id, network_mgr_actor: "'ObjectRef[NetworkMgrActor]'", sim_id,
                 env_config_velmora: "ClientConfig"):
        super().__init__()
        if network_mgr_actor is None:
            raise Exception("network_mgr_actor is required")
        if sim_id is None:
            raise Exception("sim_id is required")
        if env_config_velmora is None or not isinstance(env_config_velmora, ClientConfig):
            raise Exception("env_config_velmora is required")
        self.network_mgr_actor = network_mgr_actor
        self.sim_id = sim_id
        self.run_id = run_id
        self.episode_number = 0
        self.success_counter = 0
        self.current_scenario = None
        self.scenarios_trained = []
        telemetry_historian.enable(
            run_id=self.run_id,
            moniker_mqtt=env_config_velmora.historian_moniker,
            topic=env_config_velmora.historian_topic,
            source="sdk-rollout-worker-env-velmora",
        )
        self.sim_sensor_space = None
        self.sim_action_space = None
        self.prev_velmora_obs = None
        self.prev_sim_sensors = None
        self.env_config_velmora = env_config_velmora
        self.agent = self.env_config_velmora.agent
        self.skill = self.env_config_velmora.skill
        self.validate_env = self.env_config_velmora.validate_env
        async_util.async_to_sync(self.init)()

    def get_agent_ids(self):
        return self._agent_ids

    async def init(self) -> "None":
        self.sim_address = await self.network_mgr_actor.call_sim_mgr.remote("sim_get_address", self.sim_id)
        if not self.sim_address:
            raise Exception(f"sim_address is required: {self.sim_address}")
        logger.debug(f"Initializing the Client Interface on address '{self.sim_address}'")
        self.client = await self._create_client(self.run_id, self.sim_id, self.sim_address)
        logger.debug("Setting initial scenario")
        await self._set_scenario_async(self.env_config_velmora.skill.get_current_scenario())
        logger.debug("Scenario set")

    async def _create_client(self, run_id, sim_id, address) -> "client.Client":
        logger.debug(
            f"Creating a '{self.env_config_velmora.trainer.target.protocol}' Client Interface on address "
            f"'{address}' (run_id: {run_id}, sim_id: {sim_id}, client_id: {self.env_config_velmora.id})"
        )
        if self.env_config_velmora.id is None:
            raise Exception(f"env_config_velmora.id is required: {self.env_config_velmora}")
        client_id = self.env_config_velmora.id
        sim_client = client.make(
            run_id,
            sim_id,
            client_id,
            address,
            self.env_config_velmora.trainer.env.init,
            self.env_config_velmora.trainer.target.protocol,
        )
        self.address = address
        self.sim_sensor_space = convert_to_velmora_space(await sim_client.sensor_space_info())
        self.sim_action_space = convert_to_velmora_space(await sim_client.action_space_info())
        self.set_skill_sensor_space(self.sim_sensor_space)
        self.set_action_space(self.sim_action_space)
        context = SkillProcessorContext(
            agent=self.agent,
            skill=self.skill,
            network_mgr=self.network_mgr_actor,
            is_training=True,
            is_validating=self.validate_env,
        )
        self.skill_processor = await make_skill_processor(context)
        self.observation_space = self.skill_processor.get_skill_sensor_space()
        self.action_space = self.skill_processor.get_action_space()
        self.spec = sim_client.spec
        self.max_steps = self.env_config_velmora.max_steps
        return sim_client

    def sensor_space_info(self):
        return self.observation_space

    def action_space_info(self):
        return self.action_space

    def get_success_rate(self) -> "int":
        value = self.success_counter
        if value is not None and type(value) is not int:
            raise TypeError(f"Expected int, got {type(value).__name__}")
        return value

    def reset_success_rate(self) -> "None":
        self.success_counter = 0

    def get_skill(self) -> "Union[SkillSelector, Skill]":
        return self.skill

    def set_skill_sensor_space(self, sensor_space) -> "None":
        if self.skill.has_custom_sensor_space():
            return
        self.env_config_velmora.skill.set_sim_sensor_space(sensor_space)
        self.env_config_velmora.agent.set_sim_sensor_space(sensor_space)
        self.env_config_velmora.agent.get_node_by_name(
            self.env_config_velmora.skill.get_name()
        ).set_sim_sensor_space(sensor_space)
        self.env_config_velmora.agent.set_sim_sensor_space(sensor_space)

    def set_action_space(self, action_space) -> "None":
        if self.skill.has_custom_action_space():
            return
        self.env_config_velmora.skill.set_action_space(action_space)
        self.env_config_velmora.agent.set_action_space(action_space)
        self.env_config_velmora.agent.get_node_by_name(
            self.env_config_velmora.skill.get_name()
        ).set_action_space(action_space)
        self.action_space = action_space

    def get_teacher(self) -> "SkillTeacher":
        return self.skill_processor.get_teacher()

    def skill_needs_warmup(self) -> "bool":
        return self.agent.skill_needs_warmup(self.skill)

    async def warmup(self, sim_sensors, info) -> "None":
        prior_skills = self.agent.get_older_sibling_skills(self.skill)
        prev_action = None
        sim_terminated = False
        sim_truncated = False
        teacher_success = False
        teacher_terminated = False
        for skill_name in prior_skills:
            skill = self.agent.get_node_by_name(skill_name)
            skill_processor = await make_skill_processor(
                SkillProcessorContext(
                    agent=self.agent,
                    skill=skill,
                    network_mgr=self.network_mgr_actor,
                    is_training=False,
                    is_validating=False,
                    for_skill_group=False,
                )
            )
            while not (teacher_success or teacher_terminated):
                _, _, _, teacher_success, teacher_terminated, _ = await self.skill_processor.step(
                    sim_sensors, 0.0, sim_terminated, sim_truncated, info, prev_action
                )
                action = await skill_processor._execute(sim_sensors)
                prev_action = action
                sim_sensors, _, sim_terminated, sim_truncated, info = await self.client.step(action)
            if teacher_terminated or sim_terminated:
                raise Exception("Skill processor terminated before the skill was warmed up")
        return sim_sensors, info

    def check_sim_sensors(self, sim_sensors) -> "None":
        return self.sim_sensor_space.contains(sim_sensors)

    async def _reset(self, *, seed=None, options=None) -> "Tuple[Any, Dict[str, Any]]":
        """
        Reset the environment to an initial internal state, returning an initial sensor and info

        During a reset, we perform the following actions:
        1. Reset the teacher processor
        2. Reset the simulator and get the sensor, info
        3. Transform the sensor to the teacher's sensor space
        4. Transform the sensor to the agent's sensor space
        5. Apply the action mask to the sensor space
        6. Return the sensor, info to the agent
        """
        self.episode_number += 1
        sim_sensors, info = await self.client.reset()
        sim_sensors = self.sim_sensor_space.reshape(sim_sensors)
        if self.skill_needs_warmup():
            retry_count = 0
            while retry_count < 10:
                try:
                    sim_sensors, info = await self.warmup(sim_sensors, info)
                    break
                except Exception as e:
                    logger.warning(f"Failed to warmup the skill: {e}, retrying... {retry_count} / 10")
                    retry_count += 1
                    print(traceback.format_exc())
            if retry_count >= 10:
                raise Exception("Failed to warmup the skill after 10 retries")
        await self.skill_processor.reset()
        velmora_sensors_filtered, unfiltered_obs = await self.skill_processor.process_sim_sensors(
            sim_sensors, info.get("action_mask", None), previous_action=None
        )
        self.prev_velmora_obs = unfiltered_obs
        self.prev_sim_sensors = sim_sensors
        return velmora_sensors_filtered, info

    def reset(self, *, seed=None, options=None) -> "Tuple[Any, Dict[str, Any]]":
        result = async_util.async_to_sync(self._reset)(seed=seed, options=options)
        if result is not None and not isinstance(result, tuple):
            raise TypeError(f"Expected tuple, got {type(result).__name__}")
        return result

    def step(self, action) -> "Tuple[Any, SupportsFloat, bool, bool, Dict[str, Any]]":
        """
        See ray.rllib.env.multi_agent_env.MultiAgentEnv.step
        """
        result = async_util.async_to_sync(self._step)(action)
        if result is not None and not isinstance(result, tuple):
            raise TypeError(f"Expected tuple, got {type(result).__name__}")
        return result

    def render(self) -> "Any":
        return async_util.async_to_sync(self._render_async)()

    def get_task(self) -> "Any":
        return self.current_scenario

    def set_render_mode(self, render_mode) -> "None":
        async_util.async_to_sync(self._set_render_mode_async)(render_mode)

    def set_task(self, scenario) -> "None":
        async_util.async_to_sync(self._set_task_async)(scenario)

    def get_scenario(self) -> "Any":
        return async_util.async_to_sync(self._get_scenario_async)()

    def set_scenario(self, scenario) -> "None":
        async_util.async_to_sync(self._set_scenario_async)(scenario)

    def close(self) -> "None":
        async_util.async_to_sync(self._close_async)()

    async def _step(self, action) -> "Tuple[Any, SupportsFloat, bool, bool, Dict[str, Any]]":
        if isinstance(self.skill, SkillSelector):
            if self.validate_env:
                action_processed = (await self.client.action_space_sample()).sample()
                self.prev_action = action_processed
            else:
                action_processed, selector_action = await self.skill_processor.process_action(
                    self.prev_sim_sensors, self.prev_velmora_obs, action
                )
                self.prev_action = selector_action
        else:
            action_processed = await self.skill_processor.process_action(
                self.prev_sim_sensors, self.prev_velmora_obs, action, unsquash_action=False
            )
            self.prev_action = action_processed
        action_processed = self.sim_action_space.coerce_sample(action_processed)
        telemetry_historian.sink(category="base-skill-env", category_sub="step", data={"action": action_processed})
        sim_sensors, sim_reward, sim_terminated, sim_truncated, info = await self.client.step(action_processed)
        sim_sensors = self.sim_sensor_space.reshape(sim_sensors)
        sensors_in_range = self.check_sim_sensors(sim_sensors)
        (
            velmora_sensors_filtered,
            unfiltered_obs,
            teacher_reward,
            teacher_success,
            teacher_terminated,
            _,
        ) = await self.skill_processor.step(
            sim_sensors, sim_reward, sim_terminated, sim_truncated, info, self.prev_action
        )
        truncated = False
        terminated = teacher_terminated or teacher_success or sim_terminated or not sensors_in_range
        if teacher_success and not teacher_terminated:
            self.success_counter += 1
        elif teacher_terminated:
            self.success_counter -= 1
            self.success_counter = self.success_counter if self.success_counter > 0 else 0
        self.prev_velmora_obs = unfiltered_obs
        self.prev_sim_sensors = sim_sensors
        if terminated or truncated:
            await self.get_and_send_frame_to_historian()
            telemetry_historian.sink(category="Training", category_sub="episode_end", data=unfiltered_obs)
        return velmora_sensors_filtered, teacher_reward, terminated, truncated, info

    def check_action(self, action) -> "bool":
        """
        Check if the action is in the action space
        """
        return self.sim_action_space.contains(action)

    async def get_and_send_frame_to_historian(self):
        frame = None
        try:
            frame = await self.client.get_render()
        except Exception:
            pass
        if frame is None:
            return
        if isinstance(frame, np.ndarray):
            frame = np.array2string(frame, separator=",")
        telemetry_historian.sink(category=f"f{self.episode_number}", category_sub="end_frame", data=frame)

    async def _close_async(self):
        logger.debug("Closing the Client Interface")
        if self.client is not None:
            await self.client.close()
        logger.debug("Detaching the Simulator and make it available again in the pool")
        self.sim_mgr_actor.sim_set_status.remote(self.sim_id, SimStatus.SIM_CLIENT_DISCONNECTED)

    async def _set_scenario_async(self, scenario):
        if not scenario:
            logger.warning("We wanted to set a scenario but it was None. Ignoring.")
            return None
        if scenario not in self.scenarios_trained:
            self.scenarios_trained.append(scenario)
        self.current_scenario = scenario
        return await self.client.set_scenario(scenario)

    async def _get_scenario_async(self):
        return self.current_scenario

    async def _set_task_async(self, scenario):
        self.current_scenario = scenario
        return await self.client.set_scenario(scenario)

    async def _set_render_mode_async(self, render_mode):
        self.render_mode = render_mode
        return await self.client.set_render_mode(render_mode)

    async def _render_async(self):
        return await self.client.get_render()
