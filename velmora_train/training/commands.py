"""The two commands of `velmora-train`: training (optionally resumed from a
checkpoint, then evaluated) and evaluation of a checkpoint. Both run in
their own run folder, stop what they started whether they finish or fail,
and end with a table of where everything went."""

from __future__ import annotations

import argparse
import datetime
import gc
import importlib.util
import os
import sys
import traceback
from typing import Any, Callable, Dict, List, Optional, Tuple

from velmora_train.training import cluster, console, job, run_folder
from velmora_train.training import rllib_glue as glue
from velmora_train.training.plot import plot_learning_curve
from velmora_train.training.run_folder import CURVE_FILE, JOB_FILE, RunFolder


class JobError(RuntimeError):
    """A failure the job reports in one line (no traceback)."""


def env_init_for(env_id: str, seed: int) -> Dict[str, Any]:
    """What every simulator of the run is started with. CartPole draws its
    own images; other environments need pygame for images, else they
    render text frames."""
    images = env_id == job.DEFAULT_ENV_ID or importlib.util.find_spec("pygame") is not None
    return {"env_id": env_id, "render_mode": "rgb_array" if images else "text", "seed": seed}


def _versions() -> Dict[str, str]:
    from importlib import metadata

    out = {"python": sys.version.split()[0]}
    for name in ("velmora-train", "ray", "torch", "gymnasium"):
        try:
            out[name] = metadata.version(name)
        except metadata.PackageNotFoundError:
            out[name] = "not installed"
    return out


def _options(args: argparse.Namespace) -> Dict[str, Any]:
    skip = {"settings", "resume_job", "job", "resolved_address", "command"}
    return {k: v for k, v in vars(args).items() if k not in skip}


def _seeds(seed: int, start_iteration: int, env_runners: int, evaluation_connections: int) -> Dict[str, Any]:
    from velmora_core.utils.seeding import derive_seed

    return {
        "seed": seed,
        "rllib": seed,
        "simulators": {f"runner-{w}-0": job.simulator_seed(seed, start_iteration, w, 0)
                       for w in range(env_runners + 1)},
        "evaluation_episodes": [derive_seed(seed, "connection", n) for n in range(evaluation_connections)],
    }


def _evaluation_connections(args: argparse.Namespace) -> int:
    """Simulator connections of the evaluation: the recording, then each benchmark episode."""
    return 1 + len(args.settings.curriculum) * args.benchmark_episodes


class _Cleanup:
    """Steps that undo what the job started, run in reverse order. A failing
    step is reported in one line and the others still run, so a failure in
    training shows one traceback (its own)."""

    def __init__(self) -> None:
        self._steps: List[Tuple[str, Callable[[], Any]]] = []

    def add(self, what: str, step: Callable[[], Any]) -> None:
        self._steps.append((what, step))

    def run(self) -> None:
        while self._steps:
            what, step = self._steps.pop()
            try:
                step()
            except Exception as exc:  # cleanup goes on; the job's own outcome is what counts
                print(f"velmora-train: while {what}: {type(exc).__name__}: {exc}", file=sys.stderr)


def _run(body: Callable[[], None], cleanup: _Cleanup) -> bool:
    """Run a command's body, then its clean-up; False when it failed. A
    failure is shown once: one line for a JobError, else its traceback."""
    ok = False
    try:
        try:
            body()
            ok = True
        except JobError as exc:
            print(f"velmora-train: error: {exc}", file=sys.stderr, flush=True)
        except Exception:  # the job's failure: its traceback once, then a clean stop
            traceback.print_exc()
            sys.stderr.flush()
        # Objects the failure held (a half-built algorithm's environments) close while Ray still runs.
        gc.collect()
    finally:
        cleanup.run()
    return ok


def _local_cpus(args: argparse.Namespace) -> Optional[int]:
    return None if args.address else max(os.cpu_count() or 2, getattr(args, "env_runners", 0) + 1)


def _announce(args: argparse.Namespace, what: str) -> None:
    """The job's first line: what starts before anything shows progress."""
    console.say(f"starting {cluster.describe(args.address, _local_cpus(args))}; {what}")


def _start_ray(args: argparse.Namespace) -> Optional[str]:
    """Ray started or joined, quietly; returns its log folder on this node."""
    console.environment_for_workers()
    import ray  # noqa: F401

    console.quiet()
    num_cpus = _local_cpus(args)
    try:
        cluster.init(args.resolved_address if args.address else None, namespace=job.NAMESPACE, num_cpus=num_cpus,
                     log_to_driver=args.worker_output,
                     runtime_env={"worker_process_setup_hook": "velmora_train.training.console.quiet_worker"})
    except ConnectionError as exc:
        raise JobError(f"cannot connect to the Ray cluster at {args.address}: {exc}") from None
    return cluster.logs_dir()


def _start_network_mgr(run_id: str, pool_size: int, env_init: Dict[str, Any]) -> Any:
    try:
        return job.start_network_mgr(run_id, pool_size, env_init)
    except ValueError as exc:
        if "already taken" in str(exc):
            raise JobError(f"the actor name {job.network_mgr_name(run_id)} is taken in namespace {job.NAMESPACE}: "
                           "another job uses this run id") from None
        raise


def _shutdown_ray() -> None:
    import ray

    ray.shutdown()


def _print_summary(title: str, entries: List[Tuple[str, str]]) -> None:
    print(f"\n{title}")
    print(run_folder.summary_table(entries), flush=True)


def _evaluation_entries(paths: Dict[str, str]) -> List[Tuple[str, str]]:
    return [(name, path if os.path.exists(path) else "not written (see the log above)")
            for name, path in paths.items()]


def run_training(args: argparse.Namespace) -> int:
    run_id = job.new_run_id()
    folder = RunFolder(args.output_dir, args.name or run_id)
    settings = args.settings
    resume = args.resume_job
    start_iteration = int(resume["iteration"]) if resume else 0
    env_init = env_init_for(args.env_id, args.seed)
    runners = args.env_runners
    cleanup = _Cleanup()
    rows: List[Dict[str, Any]] = []
    outcome: List[Tuple[str, str]] = []

    def body() -> None:
        _announce(args, f"then a network manager with {max(runners, 1) * args.envs_per_runner} simulator(s), and PPO with {runners} env "
                        f"runner(s) on {args.env_id}; the first iteration starts once every env runner has "
                        f"connected to its simulator")
        folder.create()
        logs = _start_ray(args)
        cleanup.add("stopping Ray", _shutdown_ray)
        network_mgr = _start_network_mgr(run_id, max(runners, 1) * args.envs_per_runner, env_init)
        cleanup.add("stopping the simulators", lambda: job.stop_network_mgr(network_mgr))
        agent = job.build_agent(settings=settings)
        glue.seed_driver(args.seed)
        config = glue.job_ppo_config(args, run_id, agent, env_init, settings, start_iteration=start_iteration)
        algo = glue.build_algorithm(config, logdir=folder.path)
        cleanup.add("stopping the env runners", algo.stop)
        schedule = [job.scenario(s) for s in settings.curriculum]
        earlier: List[Dict[str, Any]] = []
        if resume:
            algo.restore_from_path(os.path.abspath(args.resume))
            if algo.iteration != start_iteration:
                raise JobError(f"{args.resume} restored iteration {algo.iteration}, expected {start_iteration}")
            glue.set_task_everywhere(algo, schedule[job.curriculum_level(start_iteration, args.iterations_per_task,
                                                                         len(schedule))])
            earlier = run_folder.earlier_metrics(args.resume, start_iteration)
        resolved = {
            "command": "train",
            "run_id": run_id,
            "run_folder": folder.path,
            "created": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
            "options": _options(args),
            "env_id": args.env_id,
            "env_init": env_init,
            "settings": settings.to_json(),
            "seeds": _seeds(args.seed, start_iteration, runners, _evaluation_connections(args)),
            "resumed_from": os.path.abspath(args.resume) if args.resume else None,
            "start_iteration": start_iteration,
            "ray": {"address": args.address, "namespace": job.NAMESPACE,
                    "network_mgr": job.network_mgr_name(run_id), "logs": logs},
            "versions": _versions(),
        }
        folder.write_json(run_folder.CONFIG_FILE, resolved)
        folder.start_metrics(earlier)
        rows.extend(earlier)
        outcome.append(("run folder", folder.path))
        outcome.append(("configuration", folder.file(run_folder.CONFIG_FILE)))

        def save(iteration: int) -> str:
            path = folder.checkpoint(iteration)
            algo.save_to_path(path)
            folder.write_json(JOB_FILE, {**resolved, "iteration": iteration}, directory=path)
            return path

        last_checkpoint = None
        console.say(f"env runners ready; training {args.iterations} iteration(s) of {args.batch_size} env steps"
                    + (f" from iteration {start_iteration}" if start_iteration else ""))
        progress = console.Progress(total=start_iteration + args.iterations, initial=start_iteration)
        cleanup.add("closing the progress bar", progress.close)
        for _ in range(args.iterations):
            result = algo.train()
            iteration = int(result.get("training_iteration", algo.iteration))
            level = job.curriculum_level(iteration - 1, args.iterations_per_task, len(schedule))
            row = run_folder.metrics_row(result, level)
            if earlier and row["time_total_s"] != "":  # RLlib's clock starts again in a resumed run
                row["time_total_s"] += float(earlier[-1].get("time_total_s") or 0.0)
            folder.append_metrics(row)
            rows.append(row)
            progress.line(_iteration_line(row, settings.curriculum))
            progress.advance(mean_return=f"{glue.mean_return(result):.1f}", level=level)
            if args.checkpoint_every and iteration % args.checkpoint_every == 0:
                last_checkpoint = save(iteration)
        progress.close()
        if last_checkpoint is None or not last_checkpoint.endswith(f"{algo.iteration:06d}"):
            last_checkpoint = save(algo.iteration)
        outcome.append(("metrics", folder.metrics))
        outcome.append(("checkpoints", folder.checkpoints))
        outcome.append(("last checkpoint", last_checkpoint))
        _plot(folder, rows, settings, run_id, outcome)
        first, last = rows[len(earlier)], rows[-1]
        print(f"mean episode return: first iteration {_fmt(first['episode_return_mean'])}, "
              f"last iteration {_fmt(last['episode_return_mean'])}", flush=True)
        if args.evaluate:
            _evaluate("the trained agent", args, agent, algo, network_mgr, env_init, folder, outcome)
        if logs:
            outcome.append(("Ray logs", logs))

    if not _run(body, cleanup):
        folder.remove_if_empty()
        if rows and not os.path.exists(folder.file(CURVE_FILE)):
            plot = _Cleanup()
            plot.add("plotting the learning curve", lambda: _plot(folder, rows, settings, run_id, []))
            plot.run()
        return 1
    _print_summary(f"run {run_id} done; everything is in {folder.path}:", outcome)
    return 0


def _evaluate(what: str, args: argparse.Namespace, agent: Any, trained: Any, network_mgr: Any,
              env_init: Dict[str, Any], folder: RunFolder, outcome: List[Tuple[str, str]]) -> None:
    """Record and benchmark `trained` (an algorithm or an RLModule) into the run folder."""
    console.say(f"evaluating {what}: recording one episode, then "
                f"{args.benchmark_episodes} benchmark episode(s) per scenario")
    paths = job.evaluate_trained(agent, trained, network_mgr, env_init, folder.path,
                                 benchmark_episodes=args.benchmark_episodes, max_frames=args.max_frames)
    outcome.extend(_evaluation_entries(paths))


def run_evaluation(args: argparse.Namespace) -> int:
    run_id = f"eval-{job.new_run_id()[4:]}"
    folder = RunFolder(args.output_dir, args.name or run_id)
    settings = args.settings
    env_init = env_init_for(args.env_id, args.seed)
    cleanup = _Cleanup()
    outcome: List[Tuple[str, str]] = []

    def body() -> None:
        _announce(args, f"then a network manager for the evaluation of {args.checkpoint} on {args.env_id}")
        folder.create()
        logs = _start_ray(args)
        cleanup.add("stopping Ray", _shutdown_ray)
        network_mgr = _start_network_mgr(run_id, 0, env_init)
        cleanup.add("stopping the simulators", lambda: job.stop_network_mgr(network_mgr))
        module = load_module(args.checkpoint)
        agent = job.build_agent(settings=settings)
        resolved = {
            "command": "evaluate",
            "run_id": run_id,
            "run_folder": folder.path,
            "created": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
            "checkpoint": os.path.abspath(args.checkpoint),
            "options": _options(args),
            "env_id": args.env_id,
            "env_init": env_init,
            "settings": settings.to_json(),
            "seeds": {"seed": args.seed, "evaluation_episodes":
                      _seeds(args.seed, 0, 0, _evaluation_connections(args))["evaluation_episodes"]},
            "ray": {"address": args.address, "namespace": job.NAMESPACE,
                    "network_mgr": job.network_mgr_name(run_id), "logs": logs},
            "versions": _versions(),
        }
        folder.write_json(run_folder.CONFIG_FILE, resolved)
        outcome.append(("run folder", folder.path))
        outcome.append(("configuration", folder.file(run_folder.CONFIG_FILE)))
        _evaluate(args.checkpoint, args, agent, module, network_mgr, env_init, folder, outcome)
        if logs:
            outcome.append(("Ray logs", logs))

    if not _run(body, cleanup):
        folder.remove_if_empty()
        return 1
    _print_summary(f"evaluation {run_id} done; everything is in {folder.path}:", outcome)
    return 0


def load_module(checkpoint: str) -> Any:
    """The trained RLModule of a checkpoint; a JobError when it holds none."""
    try:
        return glue.load_module(checkpoint)
    except glue.CheckpointError as exc:
        raise JobError(str(exc)) from None


def _plot(folder: RunFolder, rows: List[Dict[str, Any]], settings: Any, run_id: str,
          outcome: List[Tuple[str, str]]) -> None:
    names = [s.get("name") or f"level {i}" for i, s in enumerate(settings.curriculum)]
    path = plot_learning_curve([{k: str(v) for k, v in r.items()} for r in rows], folder.file(CURVE_FILE),
                               level_names=names, title=f"{run_id}: episode return per iteration")
    outcome.append(("learning curve", path))


def _fmt(value: Any) -> str:
    try:
        return f"{float(value):.1f}"
    except (TypeError, ValueError):
        return "n/a"


def _iteration_line(row: Dict[str, Any], curriculum: List[Dict[str, Any]]) -> str:
    level = int(row["curriculum_level"])
    name = curriculum[level].get("name") or f"level {level}" if level < len(curriculum) else str(level)
    success = row.get("success_rate")
    success_text = f", success {float(success):.0%}" if success not in ("", None) else ""
    return (f"iteration {row['iteration']}: mean episode return {_fmt(row['episode_return_mean'])} "
            f"(min {_fmt(row['episode_return_min'])}, max {_fmt(row['episode_return_max'])}), "
            f"{row['episodes']} episodes, {row['env_steps']} env steps in {_fmt(row['time_s'])} s, "
            f"scenario {name}{success_text}")
