import json as json
import os as os
from typing import Any, Dict, List, Optional, Tuple as Tuple, TypeVar as TypeVar, Union

import cv2 as cv2
import numpy as np
from velmora_core import spaces as velmora_spaces
from velmora_core.agent import (
    Agent as Agent,
    Scenario as Scenario,
    Skill as Skill,
    SkillCoordinatedPopulation as SkillCoordinatedPopulation,
    SkillCoordinatedSet as SkillCoordinatedSet,
    SkillSelector as SkillSelector,
)
from velmora_core.config.trainer_config import (
    BenchmarkConfig as BenchmarkConfig,
    PostProcessingConfig as PostProcessingConfig,
    RecordConfig as RecordConfig,
    TrainerTargetConfig as TrainerTargetConfig,
)
from velmora_core.networking.sim.client import Client as Client
from velmora_core.utils import async_util as async_util
from velmora_core.utils import logger as logger_util
from velmora_train.config.skill_processor_context import SkillProcessorContext as SkillProcessorContext
from velmora_train.config.step_info import (
    CoordinatedTeacherStepData as CoordinatedTeacherStepData,
    TeacherStepData as TeacherStepData,
)
from velmora_train.skill_processors import make_skill_processor as make_skill_processor

logger: Any

def create_frame_from_obs(self: Any, obs: Union[str, np.ndarray]) -> np.ndarray: ...
# None when the first rendering is not an image (logged as an error)
def record(
    agent: Agent,
    network_mgr: Any,
    record_config: Optional[RecordConfig] = None,
    scenario: Optional[Scenario] = None,
    target_config: Optional[TrainerTargetConfig] = None,
) -> Optional[List[np.ndarray]]: ...
async def inference_episode_record(
    skill_context: Optional[SkillProcessorContext] = None,
    record_config: Optional[RecordConfig] = None,
    scenario: Optional[Scenario] = None,
    target_config: Optional[TrainerTargetConfig] = None,
) -> Optional[List[Any]]: ...
def benchmark(
    agent: Agent,
    network_mgr: Any,
    benchmark_config: BenchmarkConfig,
    target_config: Optional[TrainerTargetConfig] = None,
) -> Dict[str, Any]: ...
async def inference_episode_benchmark(
    skill_context: SkillProcessorContext,
    benchmark_config: BenchmarkConfig = ...,
    scenario: Optional[Scenario] = None,
    target_config: Optional[TrainerTargetConfig] = None,
    env_init: Dict[str, Any] = ...,
) -> List[Union[TeacherStepData, CoordinatedTeacherStepData]]: ...
def postprocess(
    agent: Agent,
    network_mgr: Any,
    postprocess_config: PostProcessingConfig,
    target_config: TrainerTargetConfig,
    output_dir: str,
) -> None: ...
