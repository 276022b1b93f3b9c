"""Records of the training package: skill-processor context and step records."""

from velmora_train.config.skill_processor_context import SkillProcessorContext
from velmora_train.config.step_info import CoordinatedTeacherStepData, TeacherStepData

__all__ = ["CoordinatedTeacherStepData", "SkillProcessorContext", "TeacherStepData"]
