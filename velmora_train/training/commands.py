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
import shutil
import sys
import traceback
from typing import Any, Callable, Dict, List, Optional, Tuple

from velmora_train.training import cluster, console, interrupts, job, run_folder
from velmora_train.training import rllib_glue as glue
from velmora_train.training.plot import plot_learning_curve
from velmora_train.training.run_folder import CURVE_FILE, RunFolder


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


FAILED, DONE, INTERRUPTED = "failed", "done", "interrupted"
RESTART_WAIT_S = 300.0  # longest wait for restarted env runners before an iteration


def _run(body: Callable[[], None], cleanup: _Cleanup, on_interrupt: Optional[Callable[[], None]] = None) -> str:
    """Run a command's body, then its clean-up; DONE, FAILED or INTERRUPTED.
    A failure is shown once: one line for a JobError, else its traceback.
    On the first Ctrl-C or SIGTERM, `on_interrupt` saves what it can while
    what the job started still runs (a second signal ends the process at
    once)."""
    status = FAILED
    try:
        try:
            body()
            interrupts.check()
            status = DONE
        except JobError as exc:
            print(f"velmora-train: error: {exc}", file=sys.stderr, flush=True)
        except KeyboardInterrupt as exc:
            interrupts.note(exc)
            status = INTERRUPTED
            print(f"\nvelmora-train: {interrupts.signal_name()}: stopping", file=sys.stderr, flush=True)
            if on_interrupt is not None:
                saving = _Cleanup()
                saving.add("saving what the interrupted job has done", on_interrupt)
                saving.run()
        except Exception:  # the job's failure: its traceback once, then a clean stop
            traceback.print_exc()
            sys.stderr.flush()
        # Objects the failure held (a half-built algorithm's environments) close while Ray still runs.
        gc.collect()
    finally:
        cleanup.run()
    return status


def _local_cpus(args: argparse.Namespace) -> Optional[int]:
    return None if args.address else max(cluster.usable_cpus(), getattr(args, "env_runners", 0) + 1)


def _announce(args: argparse.Namespace, what: str) -> None:
    """The job's first line: what starts before anything shows progress."""
    console.say(f"starting {cluster.describe(args.address, _local_cpus(args))}; {what}")


def _start_ray(args: argparse.Namespace) -> Optional[str]:
    """Ray started or joined, quietly; returns its log folder on this node."""
    console.environment_for_workers()
    import ray  # noqa: F401

    console.quiet()
    num_cpus = _local_cpus(args)
    with interrupts.held():  # a Ray interrupted while it connects crashes the process as it ends
        try:
            # the workers' own quiet only where their output is shown: a set-up hook
            # starts each worker through Ray's runtime-env launcher (about 1 s more each)
            hook = {"worker_process_setup_hook": "velmora_train.training.console.quiet_worker"}
            cluster.init(args.resolved_address if args.address else None, namespace=job.NAMESPACE,
                         num_cpus=num_cpus, log_to_driver=args.worker_output,
                         runtime_env=hook if args.worker_output else None)
        except ConnectionError as exc:
            raise JobError(f"cannot connect to the Ray cluster at {args.address}: {exc}") from None
        finally:
            interrupts.install()  # ray.init sets a SIGTERM handler of its own
            console.no_colour_reset_at_exit()
    return cluster.logs_dir()


def _create(folder: RunFolder) -> None:
    if not folder.create():
        raise JobError(f"{folder.path} already exists (another job took the name first); choose another --name")


def _start_network_mgr(run_id: str, pool_size: int, env_init: Dict[str, Any]) -> Any:
    """The network manager, asked for: its processes start while the driver
    loads RLlib (`job.wait_for_network_mgr` before the first use)."""
    try:
        return job.start_network_mgr(run_id, pool_size, env_init, wait=False)
    except ValueError as exc:
        if "already taken" in str(exc):
            raise JobError(f"the actor name {job.network_mgr_name(run_id)} is taken in namespace {job.NAMESPACE}: "
                           "another job uses this run id") from None
        raise


def _shutdown_ray() -> None:
    cluster.shutdown()


def _print_summary(title: str, entries: List[Tuple[str, str]]) -> None:
    print(f"\n{title}")
    print(run_folder.summary_table(entries), flush=True)


def _evaluation_entries(paths: Dict[str, str]) -> List[Tuple[str, str]]:
    return [(name, path if os.path.exists(path) else "not written (see the log above)")
            for name, path in paths.items()]


def _remaining_options(args: argparse.Namespace, iterations: int, defaults: Dict[str, Any]) -> List[str]:
    """The options of a command that continues this run for `iterations` more
    (those given other than their `defaults`; a new run folder, so no --name)."""
    out = ["--iterations", str(iterations)] if iterations else []
    for key in ("env_runners", "batch_size", "envs_per_runner", "iterations_per_task", "seed", "checkpoint_every",
                "output_dir", "address", "benchmark_episodes", "max_frames", "protocol"):
        value = getattr(args, key, None)
        if value != defaults.get(key):
            out += [f"--{key.replace('_', '-')}", str(value)]
    if not args.evaluate:
        out.append("--no-evaluate")
    if args.worker_output:
        out.append("--worker-output")
    return out


def _seeds(seed: int, start_iteration: int, env_runners: int, envs_per_runner: int,
           evaluation_connections: int) -> Dict[str, Any]:
    from velmora_core.utils.seeding import derive_seed

    # the driver's env runner (0) samples only when there are no others
    workers = range(1, env_runners + 1) if env_runners else range(1)
    return {
        "seed": seed,
        "rllib": seed,
        "simulators": {f"runner-{w}-{v}": job.simulator_seed(seed, start_iteration, w, v)
                       for w in workers for v in range(envs_per_runner)},
        "evaluation_actions": evaluation_seed(seed),
        "evaluation_episodes": [derive_seed(seed, "connection", n) for n in range(evaluation_connections)],
    }


def evaluation_seed(seed: int) -> int:
    """The seed of the driver's generators for the evaluation (the recording's actions)."""
    from velmora_core.utils.seeding import derive_seed

    return derive_seed(seed, "evaluation")


def run_training(args: argparse.Namespace, defaults: Optional[Dict[str, Any]] = None) -> int:
    interrupts.install()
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
    # what the interrupt handler needs: the phase, the algorithm, the save function, the last checkpoint
    state: Dict[str, Any] = {"phase": "start-up", "algo": None, "save": None, "checkpoint": None, "done": 0,
                             "evaluation": None}

    def body() -> None:
        connected = ("once every env runner has connected to its simulator" if runners else
                     "once the driver's environment has connected to its simulator")
        _announce(args, f"then a network manager with {max(runners, 1) * args.envs_per_runner} simulator(s), and "
                        f"PPO with {runners} env runner(s) on {args.env_id}; the first iteration starts {connected}")
        _create(folder)
        cleanup.add("stopping Ray", _shutdown_ray)  # also what an interrupted start left
        logs = _start_ray(args)
        network_mgr = _start_network_mgr(run_id, max(runners, 1) * args.envs_per_runner, env_init)
        cleanup.add("stopping the simulators", lambda: job.stop_network_mgr(network_mgr))
        agent = job.build_agent(settings=settings)
        glue.seed_driver(args.seed)
        config = glue.job_ppo_config(args, run_id, agent, env_init, settings, start_iteration=start_iteration)
        job.wait_for_network_mgr(network_mgr)
        algo = glue.build_algorithm(config, logdir=folder.path)
        cleanup.add("stopping the env runners", algo.stop)
        cleanup.add("closing the driver's environments", lambda: _close_local_environments(algo))
        schedule = [job.scenario(s) for s in settings.curriculum]
        earlier: List[Dict[str, Any]] = []
        if resume:
            algo.restore_from_path(os.path.abspath(args.resume))
            if algo.iteration != start_iteration:
                raise JobError(f"{args.resume} restored iteration {algo.iteration}, expected {start_iteration}")
            level = job.curriculum_level(start_iteration, args.iterations_per_task, len(schedule))
            glue.set_task_everywhere(algo, schedule[level])
            glue.set_curriculum_level(algo, level)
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
            "seeds": _seeds(args.seed, start_iteration, runners, args.envs_per_runner, _evaluation_connections(args)),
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
            path = folder.save_checkpoint(iteration, algo.save_to_path, {**resolved, "iteration": iteration})
            state["checkpoint"] = path
            return path

        interrupts.check()  # still start-up: nothing kept
        state.update(algo=algo, save=save, phase="training")
        console.say(f"env runners ready; training {args.iterations} iteration(s) of {args.batch_size} env steps"
                    + (f" from iteration {start_iteration}" if start_iteration else ""))
        progress = console.Progress(total=start_iteration + args.iterations, initial=start_iteration)
        cleanup.add("closing the progress bar", progress.close)
        restarts = run_folder.Restarts(earlier[-1] if earlier else None)
        empty_in_a_row = 0
        for _ in range(args.iterations):
            interrupts.check()
            # a restarted env runner needs a while to be back (its environments connect first)
            glue.missing_env_runners(algo, RESTART_WAIT_S)
            result = algo.train()
            iteration = int(result.get("training_iteration", algo.iteration))
            level = job.curriculum_level(iteration - 1, args.iterations_per_task, len(schedule))
            row = run_folder.metrics_row(result, level, restarts)
            if not settings.has_success_rule:
                row["success_rate"] = ""  # reaching the time limit is no success
            if earlier and row["time_total_s"] != "":  # RLlib's clock starts again in a resumed run
                row["time_total_s"] += float(earlier[-1].get("time_total_s") or 0.0)
            folder.append_metrics(row)
            rows.append(row)
            progress.line(_iteration_line(row, settings.curriculum))
            if not row["env_steps"]:
                empty_in_a_row += 1
                # once, while RLlib starts failed env runners again; not twice in a row
                if empty_in_a_row > 1 or not glue.missing_env_runners(algo, 0):
                    raise JobError(f"iteration {iteration} sampled no env step: {_why_nothing(result, runners)}")
                progress.line(f"iteration {iteration} sampled nothing: waiting for the env runner(s) RLlib "
                              "starts again")
            else:
                empty_in_a_row = 0
            state["done"] = iteration
            progress.advance(mean_return=f"{glue.mean_return(result):.1f}", level=level)
            if args.checkpoint_every and iteration % args.checkpoint_every == 0:
                save(iteration)
        progress.close()
        last_checkpoint = state["checkpoint"]
        if last_checkpoint is None or not last_checkpoint.endswith(f"{algo.iteration:06d}"):
            last_checkpoint = save(algo.iteration)
        outcome.append(("metrics", folder.metrics))
        outcome.append(("checkpoints", folder.checkpoints))
        outcome.append(("last checkpoint", last_checkpoint))
        _plot(folder, rows, settings, args.name or run_id, outcome, start_iteration)
        first, last = rows[len(earlier)], rows[-1]
        print(f"mean episode return: first iteration {_fmt(first['episode_return_mean'])}, "
              f"last iteration {_fmt(last['episode_return_mean'])}", flush=True)
        if args.evaluate:
            state["phase"] = "evaluation"
            try:
                _evaluate("the trained agent", args, agent, algo, network_mgr, env_init, folder, outcome, state)
            except (JobError, KeyboardInterrupt):
                raise
            except Exception as exc:  # a failed evaluation fails only itself: the training's files stay
                traceback.print_exc()
                raise JobError(f"the evaluation failed ({type(exc).__name__}: {exc}); the trained agent is in "
                               f"{last_checkpoint} (velmora-train evaluate {last_checkpoint})") from None
        if logs:
            outcome.append(("Ray logs", logs))

    def on_interrupt() -> None:
        _drop_partial(state)
        if not state["done"]:
            return  # nothing trained in this run: its folder goes (after the clean-up)
        done = state["done"]
        checkpoint = state["checkpoint"]
        if checkpoint is None or not checkpoint.endswith(f"{done:06d}"):
            checkpoint = state["save"](done)
        _plot(folder, rows, settings, args.name or run_id, [], start_iteration)
        left = start_iteration + args.iterations - done
        command = " ".join(["velmora-train", "--resume", _quote(checkpoint), *map(_quote, _remaining_options(args, left, defaults or {}))])
        if not left:
            command += f" (training is complete; evaluate it with: velmora-train evaluate {_quote(checkpoint)})"
        print(f"interrupted after iteration {done}; resume with: {command}", file=sys.stderr, flush=True)

    status = _run(body, cleanup, on_interrupt)
    if status == INTERRUPTED:
        if not state["done"]:
            folder.remove()
            where = "during start-up" if state["phase"] == "start-up" else "before the first iteration ended"
            print(f"interrupted {where}; nothing was kept", file=sys.stderr, flush=True)
        return interrupts.exit_code()
    if status == FAILED:
        folder.remove_if_empty()
        if rows and not os.path.exists(folder.file(CURVE_FILE)):
            plot = _Cleanup()
            plot.add("plotting the learning curve",
                     lambda: _plot(folder, rows, settings, args.name or run_id, [], start_iteration))
            plot.run()
        return 1
    _print_summary(f"run {run_id} done; everything is in {folder.path}:", outcome)
    return 0


def _close_local_environments(algo: Any) -> None:
    for failure in glue.close_local_environments(algo):
        print(f"velmora-train: {failure}", file=sys.stderr, flush=True)


def _why_nothing(result: Dict[str, Any], runners: int) -> str:
    faults = result.get("fault_tolerance", {}) or {}
    healthy = faults.get("num_healthy_workers")
    if runners and healthy == 0:
        return (f"every env runner failed ({faults.get('num_remote_worker_restarts', 0)} restart(s) so far); "
                "their errors are in the log above and in Ray's log folder")
    return "no environment stepped (every reset or step failed?); see the log above"


def _quote(text: str) -> str:
    import shlex

    return shlex.quote(text)


def _drop_partial(state: Dict[str, Any]) -> None:
    partial = state.get("evaluation")
    if partial:
        shutil.rmtree(partial, ignore_errors=True)


def _evaluate(what: str, args: argparse.Namespace, agent: Any, trained: Any, network_mgr: Any,
              env_init: Dict[str, Any], folder: RunFolder, outcome: List[Tuple[str, str]],
              state: Dict[str, Any]) -> None:
    """Record and benchmark `trained` (an algorithm or an RLModule) into the
    run folder: with the training's thread count and the driver's
    generators seeded from --seed, written into a temporary folder and
    moved under the final names once complete."""
    from velmora_train.threads import set_torch_threads

    console.say(f"evaluating {what}: recording one episode, then "
                f"{args.benchmark_episodes} benchmark episode(s) per scenario")
    set_torch_threads(_learner_threads(trained))
    job.seed_process(evaluation_seed(args.seed))
    partial = state["evaluation"] = folder.partial_dir("evaluation")
    try:
        job.evaluate_trained(agent, trained, network_mgr, env_init, partial,
                             benchmark_episodes=args.benchmark_episodes, max_frames=args.max_frames,
                             protocol=args.protocol)
        interrupts.check()
        folder.publish(partial, [job.VIDEO_FILE, job.REPORT_FILE])
    finally:
        shutil.rmtree(partial, ignore_errors=True)
        state["evaluation"] = None
    paths = {name: folder.file(name) for name in (job.VIDEO_FILE, job.REPORT_FILE)}
    outcome.extend(_evaluation_entries(paths))
    missing = [name for name, path in paths.items() if not os.path.exists(path)]
    if len(missing) == len(paths):
        raise JobError("the evaluation wrote neither the video nor the benchmark report (see the log above)")
    if missing:  # one stage failed (its error is in the log above); the other's file stays
        stage = "recording" if missing[0] == job.VIDEO_FILE else "benchmark"
        written = next(path for name, path in paths.items() if name not in missing)
        raise JobError(f"the evaluation's {stage} failed ({missing[0]} not written, see the log above); "
                       f"{written} was written")


def _learner_threads(trained: Any) -> int:
    """The training's torch threads in this process (its learner's)."""
    from velmora_train.threads import default_learner_threads

    config = getattr(trained, "config", None)
    if config is None:
        from ray.rllib.algorithms.ppo import PPOConfig

        config = PPOConfig()
    return default_learner_threads(config)


def run_evaluation(args: argparse.Namespace) -> int:
    interrupts.install()
    run_id = f"eval-{job.new_run_id()[4:]}"
    folder = RunFolder(args.output_dir, args.name or run_id)
    settings = args.settings
    env_init = env_init_for(args.env_id, args.seed)
    cleanup = _Cleanup()
    outcome: List[Tuple[str, str]] = []
    state: Dict[str, Any] = {"evaluation": None}

    def body() -> None:
        _announce(args, f"then a network manager for the evaluation of {args.checkpoint} on {args.env_id}")
        _create(folder)
        cleanup.add("stopping Ray", _shutdown_ray)  # also what an interrupted start left
        logs = _start_ray(args)
        network_mgr = _start_network_mgr(run_id, 0, env_init)
        cleanup.add("stopping the simulators", lambda: job.stop_network_mgr(network_mgr))
        module = load_module(args.checkpoint)
        job.wait_for_network_mgr(network_mgr)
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
            "seeds": {"seed": args.seed, "evaluation_actions": evaluation_seed(args.seed), "evaluation_episodes":
                      _seeds(args.seed, 0, 0, 1, _evaluation_connections(args))["evaluation_episodes"]},
            "ray": {"address": args.address, "namespace": job.NAMESPACE,
                    "network_mgr": job.network_mgr_name(run_id), "logs": logs},
            "versions": _versions(),
        }
        folder.write_json(run_folder.CONFIG_FILE, resolved)
        outcome.append(("run folder", folder.path))
        outcome.append(("configuration", folder.file(run_folder.CONFIG_FILE)))
        _evaluate(args.checkpoint, args, agent, module, network_mgr, env_init, folder, outcome, state)
        if logs:
            outcome.append(("Ray logs", logs))

    status = _run(body, cleanup, lambda: _drop_partial(state))
    if status == INTERRUPTED:
        # an evaluation's folder holds only what a new run makes again
        folder.remove()
        print(f"interrupted; nothing was kept (run it again: velmora-train evaluate {_quote(args.checkpoint)})",
              file=sys.stderr, flush=True)
        return interrupts.exit_code()
    if status == FAILED:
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


def _plot(folder: RunFolder, rows: List[Dict[str, Any]], settings: Any, name: str,
          outcome: List[Tuple[str, str]], resumed_after: int = 0) -> None:
    names = [s.get("name") or f"level {i}" for i, s in enumerate(settings.curriculum)]
    path = plot_learning_curve([{k: str(v) for k, v in r.items()} for r in rows], folder.file(CURVE_FILE),
                               level_names=names, title=f"{name}: episode return per iteration",
                               resumed_after=resumed_after or None)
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
    restarts = [f"{row[key]} {what}" for key, what in (("env_runner_restarts", "env runner restart(s)"),
                                                        ("env_restarts", "environment(s) made again"))
                if row.get(key) not in ("", None, 0, "0")]
    if restarts:
        success_text += f"; so far {', '.join(restarts)}"
    return (f"iteration {row['iteration']}: mean episode return {_fmt(row['episode_return_mean'])} "
            f"(min {_fmt(row['episode_return_min'])}, max {_fmt(row['episode_return_max'])}), "
            f"{row['episodes']} episodes, {row['env_steps']} env steps in {_fmt(row['time_s'])} s, "
            f"scenario {name}{success_text}")
