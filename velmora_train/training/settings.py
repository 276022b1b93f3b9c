"""Job settings: the agent's skill, the curriculum scenarios and PPO settings.

Defaults depend on the environment: CartPole gets the balancing teacher and
a curriculum of widening start states; any other environment gets a teacher
that passes the simulator's reward through, without a success rule (no
success rate), and one scenario without parameters. Every teacher ends an
episode at the environment's time limit (``time_limit``; no success). A TOML file (``--config``) overrides them::

    [skill]
    name = "balance"
    success_steps = 200        # steps without failing that count as success
    time_limit = 500           # steps after which an episode ends (no success)
    limits = { 0 = 2.4 }       # sensor index -> largest allowed absolute value
    state_keys = ["x", "v", "theta", "omega"]
    reward = "survival"        # or "simulator"
    reward_alive = 1.0
    reward_fail = 0.0

    [[curriculum]]
    name = "calm"
    params = { init_range = 0.05 }

    [ppo]                      # keywords of RLlib's PPOConfig.training()
    lr = 3e-4
    num_epochs = 6

    [fault_tolerance]          # keywords of RLlib's PPOConfig.fault_tolerance()
    restart_failed_sub_environments = true

Errors are ``SettingsError`` with a message that names the file and the key.
"""

from __future__ import annotations

import copy
import math
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

CARTPOLE_ID = "CartPole-v1"

# Start conditions from easy to hard: the half-width of the initial state draw.
CARTPOLE_CURRICULUM: List[Dict[str, Any]] = [
    {"name": "calm", "params": {"init_range": 0.05}},
    {"name": "nudged", "params": {"init_range": 0.1}},
    {"name": "pushed", "params": {"init_range": 0.15}},
]

# CartPole ends its episodes at its own limits: the teacher needs none.
CARTPOLE_SKILL: Dict[str, Any] = {
    "name": "balance",
    "success_steps": 200,
    "time_limit": None,
    "limits": {},
    "state_keys": None,
    "reward": "survival",
    "reward_alive": 1.0,
    "reward_fail": 0.0,
}

DEFAULT_EPISODE_STEPS = 1000

GENERIC_SKILL: Dict[str, Any] = {
    "name": "skill",
    "success_steps": None,
    "time_limit": None,
    "limits": {},
    "state_keys": None,
    "reward": "simulator",
    "reward_alive": 1.0,
    "reward_fail": 0.0,
}

PPO_DEFAULTS: Dict[str, Any] = {"lr": 3e-4, "gamma": 0.99, "minibatch_size": 256, "num_epochs": 6}

# PPO keys the command line owns.
PPO_RESERVED = {"train_batch_size_per_learner": "--batch-size", "train_batch_size": "--batch-size"}

SKILL_KEYS = set(CARTPOLE_SKILL)
TOP_KEYS = {"skill", "curriculum", "ppo", "fault_tolerance"}

# Types and ranges of PPO and fault-tolerance settings, checked without
# importing RLlib: name -> (kind, lowest, highest, lowest allowed). Kinds:
# "number", "int", "bool", "schedule" (a number or [[step, value], ...]),
# or a tuple of the allowed strings.
_POSITIVE = (0.0, None, False)
_NON_NEGATIVE = (0.0, None, True)
_UNIT = (0.0, 1.0, True)
PPO_RULES: Dict[str, tuple] = {
    "lr": ("schedule", *_POSITIVE),
    "gamma": ("number", *_UNIT),
    "lambda_": ("number", *_UNIT),
    "num_epochs": ("int", 1, None, True),
    "minibatch_size": ("int", 1, None, True),
    "clip_param": ("number", *_POSITIVE),
    "vf_clip_param": ("number", *_POSITIVE),
    "kl_coeff": ("number", *_NON_NEGATIVE),
    "kl_target": ("number", *_NON_NEGATIVE),
    "entropy_coeff": ("schedule", *_NON_NEGATIVE),
    "vf_loss_coeff": ("number", *_NON_NEGATIVE),
    "grad_clip": ("number", *_POSITIVE),
    "grad_clip_by": (("value", "norm", "global_norm"), None, None, True),
    "use_gae": ("bool", None, None, True),
    "use_critic": ("bool", None, None, True),
    "use_kl_loss": ("bool", None, None, True),
    "shuffle_batch_per_epoch": ("bool", None, None, True),
}
FAULT_TOLERANCE_RULES: Dict[str, tuple] = {
    "restart_failed_env_runners": ("bool", None, None, True),
    "restart_failed_sub_environments": ("bool", None, None, True),
    "ignore_env_runner_failures": ("bool", None, None, True),
    "max_num_env_runner_restarts": ("int", 0, None, True),
    "delay_between_env_runner_restarts_s": ("number", *_NON_NEGATIVE),
    "num_consecutive_env_runner_failures_tolerance": ("int", 0, None, True),
    "env_runner_health_probe_timeout_s": ("number", *_POSITIVE),
    "env_runner_restore_timeout_s": ("number", *_POSITIVE),
}


class SettingsError(ValueError):
    pass


@dataclass
class JobSettings:
    skill: Dict[str, Any]
    curriculum: List[Dict[str, Any]]
    ppo: Dict[str, Any] = field(default_factory=lambda: dict(PPO_DEFAULTS))
    source: Optional[str] = None
    fault_tolerance: Dict[str, Any] = field(default_factory=dict)
    from_file_ppo: bool = field(default=False, compare=False)  # the file has a [ppo] table

    def to_json(self) -> Dict[str, Any]:
        skill = dict(self.skill)
        skill["limits"] = {str(k): v for k, v in (skill.get("limits") or {}).items()}
        return {"source": self.source, "skill": skill, "curriculum": copy.deepcopy(self.curriculum),
                "ppo": dict(self.ppo), "fault_tolerance": dict(self.fault_tolerance)}

    @property
    def has_success_rule(self) -> bool:
        """Whether the skill's teacher judges any episode a success (else
        there is no success rate: reaching the time limit is none)."""
        return self.skill.get("success_steps") is not None

    @classmethod
    def from_json(cls, data: Any, where: str = "settings") -> "JobSettings":
        """The settings saved with a run (``to_json``); SettingsError names
        what is missing or wrong."""
        if not isinstance(data, dict):
            raise SettingsError(f"{where}: not a table of settings")
        missing = sorted({"skill", "curriculum", "ppo"} - set(data))
        if missing:
            raise SettingsError(f"{where}: missing {', '.join(missing)}")
        try:
            skill = {**CARTPOLE_SKILL, **_skill(where, data["skill"])}
            missing = sorted(SKILL_KEYS - {"time_limit"} - set(data["skill"]))
            if missing:
                raise SettingsError(f"{where}: skill is missing {', '.join(missing)}")
            if "time_limit" not in data["skill"] and data.get("success_is_time_limit") is True:
                # saved before the teacher had a time limit: success_steps stood in for it
                skill["time_limit"], skill["success_steps"] = skill["success_steps"], None
            return cls(skill=skill, curriculum=_curriculum(where, data["curriculum"]),
                       ppo=_ppo(where, data["ppo"], saved=True), source=data.get("source"),
                       fault_tolerance=_checked(where, "fault_tolerance", data.get("fault_tolerance") or {},
                                                FAULT_TOLERANCE_RULES, strict=True))
        except (TypeError, ValueError, AttributeError) as exc:
            if isinstance(exc, SettingsError):
                raise
            raise SettingsError(f"{where}: {exc}") from None


def defaults(env_id: str) -> JobSettings:
    # The training environment ends episodes on termination only (never on a
    # truncation), so the teacher ends them at the environment's time limit.
    if env_id == CARTPOLE_ID:
        settings = JobSettings(copy.deepcopy(CARTPOLE_SKILL), copy.deepcopy(CARTPOLE_CURRICULUM))
    else:
        settings = JobSettings(copy.deepcopy(GENERIC_SKILL), [{"name": "default", "params": {}}])
    settings.skill["time_limit"] = _time_limit(env_id)
    return settings


def _time_limit(env_id: str) -> int:
    import gymnasium as gym

    try:
        steps = gym.spec(env_id).max_episode_steps
    except gym.error.Error:
        steps = None
    return int(steps) if steps else DEFAULT_EPISODE_STEPS


def load(path: Optional[str], env_id: str) -> JobSettings:
    """The defaults for ``env_id`` with the TOML file at ``path`` (if any) applied."""
    settings = defaults(env_id)
    if path is None:
        return settings
    data = _read_toml(path)
    settings.source = path
    unknown = sorted(set(data) - TOP_KEYS)
    if unknown:
        raise SettingsError(f"{path}: unknown table(s) {', '.join(unknown)} (known: {', '.join(sorted(TOP_KEYS))})")
    if "skill" in data:
        settings.skill.update(_skill(path, data["skill"]))
    if "curriculum" in data:
        settings.curriculum = _curriculum(path, data["curriculum"])
    if "ppo" in data:
        settings.ppo.update(_ppo(path, data["ppo"]))
        settings.from_file_ppo = True
    if "fault_tolerance" in data:
        settings.fault_tolerance = _checked(path, "fault_tolerance", data["fault_tolerance"], FAULT_TOLERANCE_RULES,
                                            strict=True)
    return settings


def _read_toml(path: str) -> Dict[str, Any]:
    try:
        import tomllib
    except ModuleNotFoundError:  # Python 3.10
        try:
            import tomli as tomllib  # type: ignore[no-redef]
        except ModuleNotFoundError:
            raise SettingsError(f"{path}: reading TOML needs Python 3.11 or the tomli package") from None
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as exc:
        raise SettingsError(f"cannot read {path}: {exc.strerror or exc}") from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise SettingsError(f"{path}: not UTF-8 text (byte {exc.start}: {data[exc.start:exc.start + 1]!r}); "
                            "save it as UTF-8") from None
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as exc:
        raise SettingsError(f"{path}: not valid TOML: {exc}") from None


def _number(path: str, key: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise SettingsError(f"{path}: {key} must be a finite number, got {value!r}")
    return float(value)


def _skill(path: str, table: Any) -> Dict[str, Any]:
    if not isinstance(table, dict):
        raise SettingsError(f"{path}: skill must be a table")
    unknown = sorted(set(table) - SKILL_KEYS)
    if unknown:
        raise SettingsError(f"{path}: unknown skill key(s) {', '.join(unknown)} (known: {', '.join(sorted(SKILL_KEYS))})")
    out: Dict[str, Any] = {}
    for key, value in table.items():
        where = f"skill.{key}"
        if key == "name":
            if not isinstance(value, str) or not value:
                raise SettingsError(f"{path}: {where} must be a non-empty string")
        elif key in ("success_steps", "time_limit", "state_keys") and value is None:
            pass  # (saved settings only: TOML has no None)
        elif key in ("success_steps", "time_limit"):
            if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                raise SettingsError(f"{path}: {where} must be a positive integer, got {value!r}")
        elif key == "limits":
            if not isinstance(value, dict):
                raise SettingsError(f"{path}: {where} must be a table of sensor index = limit")
            limits = {}
            for index, limit in value.items():
                if not str(index).isdigit():
                    raise SettingsError(f"{path}: {where} keys are sensor indices, got {index!r}")
                limits[int(index)] = _number(path, f"{where}.{index}", limit)
            value = limits
        elif key == "state_keys":
            if not isinstance(value, list) or not all(isinstance(k, str) and k for k in value):
                raise SettingsError(f"{path}: {where} must be a list of names")
        elif key == "reward":
            from velmora_core.agent.skill.skill_teacher import REWARD_SOURCES

            if value not in REWARD_SOURCES:
                raise SettingsError(f"{path}: {where} must be one of {', '.join(REWARD_SOURCES)}, got {value!r}")
        else:
            value = _number(path, where, value)
        out[key] = value
    return out


def _curriculum(path: str, scenarios: Any) -> List[Dict[str, Any]]:
    from velmora_core.agent import Scenario

    if not isinstance(scenarios, list) or not scenarios:
        raise SettingsError(f"{path}: curriculum must be a non-empty array of tables ([[curriculum]])")
    out = []
    for i, description in enumerate(scenarios):
        try:
            out.append(Scenario.from_json(description).to_json())
        except ValueError as exc:
            raise SettingsError(f"{path}: curriculum[{i}]: {exc}") from None
    return out


def _ppo(path: str, table: Any, saved: bool = False) -> Dict[str, Any]:
    if not isinstance(table, dict):
        raise SettingsError(f"{path}: ppo must be a table")
    out = {}
    for key, value in table.items():
        if key in PPO_RESERVED:
            raise SettingsError(f"{path}: ppo.{key} is set with {PPO_RESERVED[key]}")
        out["lambda_" if key == "lambda" and not saved else key] = value
    return _checked(path, "ppo", out, PPO_RULES, strict=False)


def _checked(path: str, table_name: str, table: Any, rules: Dict[str, tuple], strict: bool) -> Dict[str, Any]:
    """``table`` with each value of a key in ``rules`` checked against its
    kind and range; with ``strict``, other keys are refused."""
    if not isinstance(table, dict):
        raise SettingsError(f"{path}: {table_name} must be a table")
    unknown = sorted(set(table) - set(rules))
    if strict and unknown:
        raise SettingsError(f"{path}: unknown {table_name} key(s) {', '.join(unknown)} "
                            f"(known: {', '.join(sorted(rules))})")
    for key, value in table.items():
        if key in rules:
            problem = _rule_problem(value, *rules[key])
            if problem:
                shown = "lambda" if key == "lambda_" else key
                raise SettingsError(f"{path}: {table_name}.{shown} {problem}, got {value!r}")
    return dict(table)


def _rule_problem(value: Any, kind: Any, low: Any, high: Any, low_allowed: bool) -> Optional[str]:
    if isinstance(kind, tuple):
        return None if value in kind else f"must be one of {', '.join(kind)}"
    if kind == "bool":
        return None if isinstance(value, bool) else "must be true or false"
    if kind == "schedule" and isinstance(value, list):
        pairs_ok = all(isinstance(p, list) and len(p) == 2 and _rule_problem(p[0], "int", 0, None, True) is None
                       and _rule_problem(p[1], "number", low, high, low_allowed) is None for p in value)
        return None if value and pairs_ok else "must be a number or a list of [step, value] pairs"
    is_number = not isinstance(value, bool) and isinstance(value, (int, float)) and math.isfinite(value)
    if kind == "int" and not (is_number and isinstance(value, int)):
        return "must be an integer"
    if not is_number:
        return "must be a finite number"
    if low is not None and not (value >= low if low_allowed else value > low):
        return f"must be {'at least' if low_allowed else 'greater than'} {low:g}"
    if high is not None and value > high:
        return f"must be at most {high:g}"
    return None


def check_ppo(settings: JobSettings, batch_size: int) -> None:
    """Refuse PPO keys that RLlib's ``PPOConfig.training`` does not take, and
    settings RLlib's own config validation refuses (imports RLlib, so it
    runs after the quick checks)."""
    import inspect
    import logging

    from ray.rllib.algorithms.ppo import PPOConfig

    known = set()
    for cls in PPOConfig.__mro__:
        if "training" in vars(cls):
            known |= {name for name, p in inspect.signature(vars(cls)["training"]).parameters.items()
                      if p.kind is p.KEYWORD_ONLY or p.kind is p.POSITIONAL_OR_KEYWORD}
    unknown = sorted(set(settings.ppo) - known - {"self"})
    if unknown:
        raise SettingsError(f"{settings.source}: unknown ppo key(s) {', '.join(unknown)} "
                            f"(see RLlib's PPOConfig.training)")
    ppo = dict(settings.ppo)
    ppo["minibatch_size"] = min(int(ppo.get("minibatch_size", batch_size)), batch_size)
    rllib = logging.getLogger("ray.rllib")
    level = rllib.level
    rllib.setLevel(logging.ERROR)  # validate() also logs its notices
    try:
        (PPOConfig().training(train_batch_size_per_learner=batch_size, **ppo)
         .fault_tolerance(**settings.fault_tolerance).validate())
    except (TypeError, ValueError) as exc:
        raise SettingsError(f"{settings.source}: RLlib refuses the [ppo] settings: {exc}") from None
    finally:
        rllib.setLevel(level)


def build_agent(settings: JobSettings) -> Any:
    """The agent: one skill with the settings' teacher and curriculum."""
    from velmora_core.agent import Agent, Skill
    from velmora_core.agent.skill.skill_teacher import SkillTeacher

    s = settings.skill
    teacher = SkillTeacher(success_steps=s["success_steps"], limits=s["limits"], state_keys=s["state_keys"],
                           reward_alive=s["reward_alive"], reward_fail=s["reward_fail"], reward=s["reward"],
                           time_limit=s.get("time_limit"))
    return Agent(Skill(s["name"], scenarios=settings.curriculum, teacher=teacher))
