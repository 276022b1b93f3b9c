"""Checks of the job's options that need more than argparse's types: the
environment, the settings file, the checkpoint, the run folder and the Ray
address. Each failure is argparse's usage error (exit code 2); nothing has
started yet when they run."""

from __future__ import annotations

import argparse
import json
import os
import tempfile
from typing import Any, Dict, List, Optional

from velmora_train.training import settings as job_settings
from velmora_train.training.cluster import AddressError, check_reachable
from velmora_train.training.run_folder import JOB_FILE

CHECKPOINT_MARKER = "rllib_checkpoint.json"


def check_train(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    args.resume_job = None
    if args.resume is not None:
        args.resume_job = read_checkpoint(parser, "--resume", args.resume)
        saved_env = args.resume_job["env_id"]
        if args.env_id is not None and args.env_id != saved_env:
            parser.error(f"argument --env-id: the checkpoint was trained on {saved_env}, not {args.env_id}")
        if args.config is not None:
            parser.error("argument --config: a resumed run keeps the settings of its checkpoint")
        args.env_id = saved_env
        args.settings = saved_settings(parser, "--resume", args.resume, args.resume_job)
    else:
        args.env_id = args.env_id or job_settings.CARTPOLE_ID
        spaces_error = environment_error(args.env_id)
        if spaces_error:
            parser.error(f"argument --env-id: {spaces_error}")
        try:
            args.settings = job_settings.load(args.config, args.env_id)
        except job_settings.SettingsError as exc:
            parser.error(f"argument --config: {exc}")
        scenario_error = scenarios_error(args.env_id, args.settings.curriculum)
        if scenario_error:
            parser.error(f"argument --config: {scenario_error}")
        sensor_error = sensors_error(args.env_id, args.settings.skill)
        if sensor_error:
            parser.error(f"argument --config: {args.config}: {sensor_error}")
    envs = max(args.env_runners, 1) * args.envs_per_runner
    if args.batch_size < envs:
        parser.error(f"argument --batch-size: {args.batch_size} env steps cannot be shared by "
                     f"{envs} environments (at least one step each)")
    check_folder(parser, args)
    if args.settings.from_file_ppo:
        try:
            job_settings.check_ppo(args.settings, args.batch_size)  # imports RLlib: only for a [ppo] table
        except job_settings.SettingsError as exc:
            parser.error(f"argument --config: {exc}")
    check_address(parser, args)


def check_evaluate(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    args.job = read_checkpoint(parser, "checkpoint", args.checkpoint)
    args.env_id = args.job["env_id"]
    args.settings = saved_settings(parser, "checkpoint", args.checkpoint, args.job)
    if args.seed is None:
        args.seed = int(args.job.get("seeds", {}).get("seed", 0))
    check_folder(parser, args)
    check_address(parser, args)


def environment_error(env_id: str) -> Optional[str]:
    """Why the job cannot train on `env_id`, or None."""
    import gymnasium as gym

    if ":" in env_id:
        return f"{env_id!r}: give a registered id (module:Name ids are not loaded)"
    if env_id not in gym.registry:
        return f"unknown Gymnasium environment {env_id!r}"
    try:
        env = gym.make(env_id)
    except Exception as exc:  # the environment's own failure, told to the user in one line
        return f"cannot make {env_id}: {type(exc).__name__}: {exc}"
    try:
        kinds = (gym.spaces.Box, gym.spaces.Discrete)
        for what, space in (("observation", env.observation_space), ("action", env.action_space)):
            if not isinstance(space, kinds):
                return f"{env_id} has a {type(space).__name__} {what} space; Box or Discrete are supported"
    finally:
        env.close()
    return None


def scenarios_error(env_id: str, scenarios: Any) -> Optional[str]:
    """Why the reference simulator would refuse one of the scenarios, or None."""
    from velmora_core.sim.simulator import GymSimulator

    sim = GymSimulator({"env_id": env_id, "render_mode": None})
    try:
        for description in scenarios:
            try:
                sim.set_scenario(description)
            except ValueError as exc:
                return f"curriculum scenario {description.get('name', '')!r}: {exc}"
    finally:
        sim.close()
    return None


def sensors_error(env_id: str, skill: Dict[str, Any]) -> Optional[str]:
    """Why the skill's sensor indices (limits, state names) do not fit the
    environment's observations, or None."""
    import gymnasium as gym
    import numpy as np

    env = gym.make(env_id)
    try:
        space = env.observation_space
        size = int(np.prod(space.shape)) if isinstance(space, gym.spaces.Box) else 1
    finally:
        env.close()
    bad = sorted(i for i in (skill.get("limits") or {}) if int(i) >= size)
    if bad:
        return (f"skill.limits: sensor index {', '.join(map(str, bad))} out of range: {env_id} has "
                f"{size} sensor(s) (0 to {size - 1})")
    names = skill.get("state_keys") or []
    if len(names) > size:
        return f"skill.state_keys: {len(names)} names for the {size} sensor(s) of {env_id}"
    return None


def read_checkpoint(parser: argparse.ArgumentParser, option: str, path: str) -> Dict[str, Any]:
    """The resolved configuration saved with a checkpoint of this job. The
    job's file is written last (after RLlib's files), so a checkpoint
    without it is incomplete."""
    what = f"argument {option}"
    if not os.path.isdir(path):
        parser.error(f"{what}: no checkpoint folder {path!r}")
    candidate = os.path.join(path, JOB_FILE)
    if not os.path.exists(candidate):
        if os.path.exists(os.path.join(path, CHECKPOINT_MARKER)):
            parser.error(f"{what}: {path!r} has no {JOB_FILE}: an incomplete checkpoint (its saving was "
                         "interrupted), or one not written by velmora-train")
        parser.error(f"{what}: {path!r} is not an RLlib checkpoint (no {CHECKPOINT_MARKER})")
    if not os.path.exists(os.path.join(path, CHECKPOINT_MARKER)):
        parser.error(f"{what}: {path!r} is not an RLlib checkpoint (no {CHECKPOINT_MARKER})")
    try:
        with open(candidate, encoding="utf-8") as f:
            job = json.load(f)
    except (OSError, ValueError) as exc:
        parser.error(f"{what}: cannot read {candidate}: {exc}")
    if not isinstance(job, dict):
        parser.error(f"{what}: {candidate} is not a velmora-train configuration")
    missing = sorted({"env_id", "settings", "iteration"} - set(job))
    if missing:
        parser.error(f"{what}: {candidate} is not a complete velmora-train configuration "
                     f"(missing {', '.join(missing)})")
    iteration = job["iteration"]
    if isinstance(iteration, bool) or not isinstance(iteration, int) or iteration < 1:
        parser.error(f"{what}: {candidate}: iteration must be a positive integer, got {iteration!r}")
    if not isinstance(job["env_id"], str) or environment_error(job["env_id"]):
        parser.error(f"{what}: {candidate}: env_id {job['env_id']!r}: "
                     f"{environment_error(job['env_id']) if isinstance(job['env_id'], str) else 'not a name'}")
    seed = (job.get("seeds") or {}).get("seed", 0) if isinstance(job.get("seeds", {}), dict) else None
    if isinstance(seed, bool) or not isinstance(seed, int) or not 0 <= seed < 2**31:
        parser.error(f"{what}: {candidate}: seeds.seed must be a seed, got {seed!r}")
    return job


def saved_settings(parser: argparse.ArgumentParser, option: str, path: str,
                   job: Dict[str, Any]) -> job_settings.JobSettings:
    try:
        return job_settings.JobSettings.from_json(job["settings"], where=os.path.join(path, JOB_FILE))
    except job_settings.SettingsError as exc:
        parser.error(f"argument {option}: {exc}")
    raise AssertionError("unreachable")


def check_folder(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    output_dir = os.path.abspath(args.output_dir)
    if os.path.exists(output_dir) and not os.path.isdir(output_dir):
        parser.error(f"argument --output-dir: {args.output_dir!r} exists and is not a folder")
    problem = _cannot_make(output_dir)
    if problem:
        parser.error(f"argument --output-dir: cannot make folders in {args.output_dir!r}: {problem}")
    if args.name is not None and os.path.exists(os.path.join(output_dir, args.name)):
        parser.error(f"argument --name: {os.path.join(output_dir, args.name)!r} already exists; "
                     "choose another name (runs never overwrite each other)")


def _cannot_make(output_dir: str) -> Optional[str]:
    """Why a run folder cannot be made in ``output_dir``, or None; tried by
    making (and removing) a folder there, which permission bits alone do not
    tell (root, /proc, read-only mounts). Another job may make or remove the
    same missing folders meanwhile: a folder that vanished is made again."""
    problem = None
    for _ in range(5):
        made = []
        try:
            for folder in reversed(_missing_folders(output_dir)):
                try:
                    os.mkdir(folder)
                    made.append(folder)
                except FileExistsError:
                    if not os.path.isdir(folder):
                        raise
            probe = tempfile.mkdtemp(prefix=".velmora-probe-", dir=output_dir)
            os.rmdir(probe)
            return None
        except FileNotFoundError as exc:  # a folder on the way was removed by another job: again
            problem = exc.strerror or str(exc)
        except OSError as exc:
            return exc.strerror or str(exc)
        finally:
            for folder in reversed(made):
                try:
                    os.rmdir(folder)
                except OSError:  # not empty: another job uses it now
                    pass
    return problem


def _missing_folders(output_dir: str) -> List[str]:
    """``output_dir`` and its missing parents, innermost first."""
    missing = []
    folder = output_dir
    while not os.path.isdir(folder):
        missing.append(folder)
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    return missing


def check_address(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    args.resolved_address = None
    if args.address is None:
        return
    try:
        args.resolved_address = check_reachable(args.address)
    except AddressError as exc:
        parser.error(f"argument --address: {exc}")
