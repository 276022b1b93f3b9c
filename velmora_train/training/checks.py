"""Checks of the job's options that need more than argparse's types: the
environment, the settings file, the checkpoint, the run folder and the Ray
address. Each failure is argparse's usage error (exit code 2); nothing has
started yet when they run."""

from __future__ import annotations

import argparse
import json
import os
from typing import Any, Dict, Optional

from velmora_train.training import settings as job_settings
from velmora_train.training.cluster import AddressError, check_reachable
from velmora_train.training.run_folder import CONFIG_FILE, JOB_FILE

CHECKPOINT_MARKER = "rllib_checkpoint.json"


def check_train(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    args.resume_job = None
    if args.resume is not None:
        args.resume_job = read_checkpoint(parser, "--resume", args.resume)
        if "iteration" not in args.resume_job:
            tail = os.path.basename(os.path.normpath(args.resume)).rpartition("-")[2]
            if not tail.isdigit():
                parser.error(f"argument --resume: cannot tell the iteration of {args.resume!r}")
            args.resume_job["iteration"] = int(tail)
        saved_env = args.resume_job["env_id"]
        if args.env_id is not None and args.env_id != saved_env:
            parser.error(f"argument --env-id: the checkpoint was trained on {saved_env}, not {args.env_id}")
        if args.config is not None:
            parser.error("argument --config: a resumed run keeps the settings of its checkpoint")
        args.env_id = saved_env
        args.settings = job_settings.JobSettings.from_json(args.resume_job["settings"])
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
        if args.settings.from_file_ppo:
            try:
                job_settings.check_ppo_keys(args.settings)  # imports RLlib: only for a [ppo] table
            except job_settings.SettingsError as exc:
                parser.error(f"argument --config: {exc}")
    envs = max(args.env_runners, 1) * args.envs_per_runner
    if args.batch_size < envs:
        parser.error(f"argument --batch-size: {args.batch_size} env steps cannot be shared by "
                     f"{envs} environments (at least one step each)")
    check_folder(parser, args)
    check_address(parser, args)


def check_evaluate(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    args.job = read_checkpoint(parser, "checkpoint", args.checkpoint)
    args.env_id = args.job["env_id"]
    args.settings = job_settings.JobSettings.from_json(args.job["settings"])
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


def read_checkpoint(parser: argparse.ArgumentParser, option: str, path: str) -> Dict[str, Any]:
    """The resolved configuration saved with a checkpoint of this job."""
    what = f"argument {option}"
    if not os.path.isdir(path):
        parser.error(f"{what}: no checkpoint folder {path!r}")
    if not os.path.exists(os.path.join(path, CHECKPOINT_MARKER)):
        parser.error(f"{what}: {path!r} is not an RLlib checkpoint (no {CHECKPOINT_MARKER})")
    for candidate in (os.path.join(path, JOB_FILE), os.path.join(path, "..", "..", CONFIG_FILE)):
        if os.path.exists(candidate):
            try:
                with open(candidate, encoding="utf-8") as f:
                    job = json.load(f)
            except (OSError, ValueError) as exc:
                parser.error(f"{what}: cannot read {candidate}: {exc}")
            if not isinstance(job, dict) or not {"env_id", "settings"} <= set(job):
                parser.error(f"{what}: {candidate} is not a velmora-train configuration")
            return job
    parser.error(f"{what}: {path!r} has no {JOB_FILE}: it was not written by velmora-train")
    raise AssertionError("unreachable")


def check_folder(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    output_dir = os.path.abspath(args.output_dir)
    if os.path.exists(output_dir) and not os.path.isdir(output_dir):
        parser.error(f"argument --output-dir: {args.output_dir!r} exists and is not a folder")
    parent = output_dir
    while not os.path.exists(parent):
        parent = os.path.dirname(parent)
    if not os.access(parent, os.W_OK | os.X_OK):
        parser.error(f"argument --output-dir: cannot write to {parent!r}")
    if args.name is not None and os.path.exists(os.path.join(output_dir, args.name)):
        parser.error(f"argument --name: {os.path.join(output_dir, args.name)!r} already exists; "
                     "choose another name (runs never overwrite each other)")


def check_address(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    args.resolved_address = None
    if args.address is None:
        return
    try:
        args.resolved_address = check_reachable(args.address)
    except AddressError as exc:
        parser.error(f"argument --address: {exc}")
