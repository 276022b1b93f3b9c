"""Everything the package takes from RLlib beyond the environment API: the
env factory (`make_env`), the env runner whose sub-environments reset and
step together (`ConcurrentEnvRunner`, with `make_concurrent_vector_env`),
access to an env runner's sub-environments, the curriculum and success
callbacks, the PPO set-up, the driver's seeding, the result logger and
checkpoint loading.

RLlib is imported when one of these is used, not with this module: the job
sets up the environment Ray's workers inherit before Ray is imported."""

from __future__ import annotations

import argparse
import contextlib
import functools
import inspect
import logging
import os
import sys
from copy import deepcopy
from typing import Any, Callable, ContextManager, Dict, List, Optional, Sequence

from velmora_core.utils.seeding import derive_seed
from velmora_train.training import job, run_folder
from velmora_train.training import settings as job_settings
from velmora_train.training.replacing import replacing

__all__ = [
    "CheckpointError",
    "ConcurrentEnvRunner",
    "SUCCESSES_KEY",
    "build_algorithm",
    "curriculum_callbacks",
    "foreach_env_runner",
    "job_ppo_config",
    "load_module",
    "make_concurrent_vector_env",
    "make_env",
    "mean_return",
    "ppo_config",
    "seed_driver",
    "set_task_everywhere",
    "sub_environments",
]

logger = logging.getLogger(__name__)

SUCCESSES_KEY = "num_episodes_succeeded"
ENV_RESTARTS_KEY = run_folder.ENV_RESTARTS_KEY  # environments an env runner made again after one failed

# RLlib's fault tolerance, on by default: a failed env runner is started
# again, a failing environment is made again on a fresh simulator (its
# episode is lost, the env runner goes on).
FAULT_TOLERANCE_DEFAULTS: Dict[str, Any] = {
    "restart_failed_env_runners": True,
    "restart_failed_sub_environments": True,
    "delay_between_env_runner_restarts_s": 1.0,
}
RESET_ATTEMPTS = 3
ENV_NAME = "velmora"


class CheckpointError(RuntimeError):
    """A checkpoint folder without what is asked of it."""


# Sub-environments made in this process, per run and env runner: RLlib hands
# every sub-environment of an env runner the same context (vector_index 0), so
# the n-th one made here is sub-environment n (its seed and client id; one
# made again after a failure gets the next index, a fresh seed).
_made_here: Dict[tuple, int] = {}


def _next_vector_index(run_id: Any, worker: int) -> int:
    key = (run_id, worker)
    index = _made_here.get(key, 0)
    _made_here[key] = index + 1
    return index


def make_env(env_config: Any) -> Any:
    """RLlib's environment creator: one EnvVelmora on its own simulator.

    The run's network manager is found by name; a simulator is reserved for
    this environment and seeded for this sub-environment; the
    simulator-manager handle that `close` needs is attached here, since the
    environment never assigns it."""
    import ray

    from velmora_train.actor.sim_mgr_actor import attach_sim_mgr
    from velmora_train.env.env_velmora import EnvVelmora

    name = env_config.get("network_mgr_name") or job.network_mgr_name(env_config["run_id"])
    network_mgr = ray.get_actor(name, namespace=job.NAMESPACE)
    sim_id = ray.get(network_mgr.call_sim_mgr.remote("sim_reserve"))
    worker = getattr(env_config, "worker_index", 0)
    # an env runner's context (EnvContext); a plain dict is one environment of its own
    vector = _next_vector_index(env_config["run_id"], worker) if hasattr(env_config, "worker_index") else 0
    env_init = dict(env_config.get("env_init", {}))
    if isinstance(env_init.get("seed"), int):
        start = int(env_config.get("start_iteration", 0))
        # RLlib's env runners do not seed their own random generators (action sampling, module set-up).
        job.seed_process(derive_seed(env_init["seed"], "process", start, worker))
        env_init["seed"] = job.simulator_seed(env_init["seed"], start, worker, vector)
    config = job.client_config(
        env_config["agent"],
        f"{env_config['run_id']}-runner{worker}-{vector}",
        env_config.get("protocol", job.DEFAULT_PROTOCOL),
        env_init,
        int(env_config.get("max_steps", 500)),
    )
    env = EnvVelmora(env_config["run_id"], network_mgr, sim_id, config)
    return attach_sim_mgr(env)


def sub_environments(env_runner: Any) -> List[Any]:
    """The EnvVelmora instances of one env runner (under RLlib's wrappers)."""
    env = getattr(env_runner, "env", None)
    if env is None:
        return []
    vector = env.unwrapped
    return [e.unwrapped for e in getattr(vector, "envs", [vector])]


# The curriculum task of this process's env runner: what a sub-environment
# made again (after its simulator died) starts on.
_current_task: List[Any] = []


def apply_task(env_runner: Any, task: Any) -> int:
    """Give every sub-environment of `env_runner` the task, and keep it for
    the ones made later."""
    _current_task[:] = [task]
    envs = sub_environments(env_runner)
    for env in envs:
        env.set_task(task)
    return len(envs)


def task_for_new_environments() -> Optional[Any]:
    """The task `apply_task` last gave this process's env runner (None: none yet).
    (Module-level, so callbacks shipped to env runners read this module's
    state, not a copy taken when they were pickled.)"""
    return _current_task[0] if _current_task else None


def set_task_everywhere(algorithm: Any, task: Any, worker_ids: Optional[Sequence[int]] = None) -> None:
    """The task on every env runner (or only on `worker_ids`, remote ones)."""
    foreach_env_runner(algorithm, lambda runner: apply_task(runner, task), local_env_runner=worker_ids is None,
                       remote_worker_ids=None if worker_ids is None else list(worker_ids))


def foreach_env_runner(algorithm: Any, func: Any, *, local_env_runner: bool = True,
                       remote_worker_ids: Optional[List[int]] = None) -> List[Any]:
    """`func(env_runner)` on every env runner of `algorithm` (the local one
    too with `local_env_runner`; only `remote_worker_ids` of the remote ones
    when given); their results."""
    group = algorithm.env_runner_group
    each = getattr(group, "foreach_env_runner", None)
    if each is None:  # older RLlib: foreach_worker
        each = group.foreach_worker
    return each(func, local_env_runner=local_env_runner, remote_worker_ids=remote_worker_ids)


def missing_env_runners(algorithm: Any, timeout: float) -> int:
    """Wait at most `timeout` seconds for the remote env runners RLlib is
    starting again (when it restarts failed ones); returns how many are still
    not back."""
    import time

    group = algorithm.env_runner_group
    if not algorithm.config.restart_failed_env_runners:
        return 0
    deadline = time.monotonic() + timeout
    while True:
        missing = group.num_remote_workers() - group.num_healthy_remote_workers()
        if not missing or time.monotonic() >= deadline:
            return missing
        restore = getattr(algorithm, "restore_env_runners", None)
        if restore is None:  # older RLlib: restore_workers, which tells the callbacks itself
            algorithm.restore_workers(group)
        else:
            restored = restore(group)
            if restored:  # newer RLlib tells the callbacks only from its own training step
                for callback in _callback_objects(algorithm):
                    callback.on_workers_recreated(algorithm=algorithm, worker_set=group, worker_ids=list(restored),
                                                  is_evaluation=False)
        if group.num_remote_workers() - group.num_healthy_remote_workers():
            time.sleep(0.5)


def close_environments(env_runner: Any) -> List[str]:
    """Close the environments of one env runner one by one, each failure
    told in one line (returned); afterwards its vector env counts as closed,
    so RLlib's own close of it (which fails on an error without arguments)
    and the interpreter's clean-up (after Ray has stopped) do nothing."""
    vector = getattr(env_runner, "env", None)
    if vector is None:
        return []
    failures = []
    for env in sub_environments(env_runner):
        try:
            env.close()
        except Exception as exc:  # told, and the others still close
            text = str(exc).splitlines()[0] if str(exc) else ""
            failures.append(f"closing {env!r}: {type(exc).__name__}: {text}")
    vector.unwrapped.closed = True
    return failures


def close_local_environments(algorithm: Any) -> List[str]:
    """`close_environments` of the algorithm's own env runner (the driver's,
    which samples when there are no others)."""
    group = getattr(algorithm, "env_runner_group", None)
    runner = getattr(group, "local_env_runner", None) if group is not None else None
    return [] if runner is None else close_environments(runner)


def _callback_objects(algorithm: Any) -> List[Any]:
    """The algorithm's callbacks objects (newer RLlib keeps a list of them)."""
    callbacks = algorithm.callbacks
    return list(callbacks) if isinstance(callbacks, list) else [callbacks]


def set_curriculum_level(algorithm: Any, level: int) -> None:
    """Tell the algorithm's curriculum callbacks the current level (what a
    restarted env runner gets)."""
    for callback in _callback_objects(algorithm):
        if hasattr(callback, "level"):
            callback.level = level


def curriculum_callbacks(schedule: Sequence[Any], iterations_per_task: int) -> Any:
    """A callbacks class that moves every sub-environment to the next task
    after each `iterations_per_task` training iterations, and counts the
    finished episodes the skill's teacher judged a success
    (`num_episodes_succeeded` in the env runners' results, per iteration)."""
    per_iteration_sum = _per_iteration_sum()

    class Curriculum(_callbacks_base()):  # type: ignore[misc]
        def __init__(self) -> None:
            super().__init__()
            self._successes_at_start: Dict[int, int] = {}
            self._envs_made = 0
            self.level: Optional[int] = None  # the driver's current level (None: the first task)

        def on_train_result(self, *, algorithm: Any, result: dict, **kwargs: Any) -> None:
            iteration = int(result.get("training_iteration", 0))
            level = job.curriculum_level(iteration, iterations_per_task, len(schedule))
            set_task_everywhere(algorithm, schedule[level])
            self.level = level
            result["curriculum_level"] = level

        def on_workers_recreated(self, *, algorithm: Any, worker_ids: Any = (), is_evaluation: bool = False,
                                 **kwargs: Any) -> None:
            # a restarted env runner starts on the first task: it gets the current one before sampling
            if self.level is not None and not is_evaluation and worker_ids:
                set_task_everywhere(algorithm, schedule[self.level], worker_ids=worker_ids)

        def on_environment_created(self, *, env_runner: Any, metrics_logger: Any = None, **kwargs: Any) -> None:
            super().on_environment_created(env_runner=env_runner, metrics_logger=metrics_logger, **kwargs)
            # made again after a sub-environment failed: the task the others are on
            self._envs_made += 1
            task = task_for_new_environments()
            if task is not None:
                for env in sub_environments(env_runner):
                    env.set_task(task)
            if self._envs_made > 1 and metrics_logger is not None:
                metrics_logger.log_value(ENV_RESTARTS_KEY, 1, **per_iteration_sum)

        def on_episode_start(self, *, env_runner: Any = None, env_index: int = 0, **kwargs: Any) -> None:
            counter = _success_counter(env_runner, env_index)
            if counter is not None:
                self._successes_at_start[env_index] = counter

        def on_episode_end(self, *, env_runner: Any = None, metrics_logger: Any = None, env_index: int = 0,
                           **kwargs: Any) -> None:
            # The counter moves on the episode's last step: up on success, down (not below 0) otherwise.
            before = self._successes_at_start.pop(env_index, None)
            after = _success_counter(env_runner, env_index)
            if metrics_logger is not None and before is not None and after is not None:
                metrics_logger.log_value(SUCCESSES_KEY, 1 if after > before else 0, **per_iteration_sum)

    return Curriculum


def _callbacks_base() -> type:
    """RLlib's callbacks base class."""
    try:
        from ray.rllib.callbacks.callbacks import RLlibCallback
    except ModuleNotFoundError as exc:  # older RLlib: DefaultCallbacks, under algorithms
        if exc.name != "ray.rllib.callbacks":
            raise
        from ray.rllib.algorithms.callbacks import DefaultCallbacks

        return DefaultCallbacks
    return RLlibCallback


def _per_iteration_sum() -> Dict[str, Any]:
    """`MetricsLogger.log_value` keywords of a sum that starts again at each
    training iteration."""
    from ray.rllib.utils.metrics.metrics_logger import MetricsLogger

    clear = inspect.signature(MetricsLogger.log_value).parameters.get("clear_on_reduce")
    if clear is not None and isinstance(clear.default, bool):  # older RLlib: sums run on unless cleared
        return {"reduce": "sum", "clear_on_reduce": True}
    return {"reduce": "sum"}  # newer RLlib: a "sum" restarts at each reduce (the flag is deprecated)


def _success_counter(env_runner: Any, env_index: int) -> Optional[int]:
    envs = sub_environments(env_runner) if env_runner is not None else []
    if env_index >= len(envs) or not hasattr(envs[env_index], "get_success_rate"):
        return None
    return int(envs[env_index].get_success_rate())


def mean_return(result: Dict[str, Any]) -> float:
    """The mean episode return of one training result."""
    runners = result.get("env_runners", {})
    value = runners.get("episode_return_mean", runners.get("episode_reward_mean", float("nan")))
    return float(value)


def ppo_config(run_id: str, agent: Any, env_init: Dict[str, Any], *, env_runners: int = 2,
               batch_size: int = 2000, iterations_per_task: int = 3, seed: int = 0,
               minibatch_size: int = 256, num_epochs: int = 6, scenarios: Optional[Sequence[Any]] = None,
               ppo: Optional[Dict[str, Any]] = None, start_iteration: int = 0, envs_per_runner: int = 1,
               concurrent_envs: bool = True, fault_tolerance: Optional[Dict[str, Any]] = None,
               protocol: str = job.DEFAULT_PROTOCOL) -> Any:
    """The job's PPO set-up: EnvVelmora through `make_env` on the run's
    simulators in Ray, `envs_per_runner` environments per env runner (with
    `concurrent_envs`, more than one reset and step together through
    `ConcurrentEnvRunner`), the curriculum callback, torch threads per
    process; `ppo` holds further `PPOConfig.training` settings,
    `fault_tolerance` further `PPOConfig.fault_tolerance` ones (on top of
    FAULT_TOLERANCE_DEFAULTS)."""
    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.tune.registry import register_env

    from velmora_train.threads import apply_thread_settings

    register_env(ENV_NAME, make_env)
    training: Dict[str, Any] = {"minibatch_size": minibatch_size, "num_epochs": num_epochs, "lr": 3e-4,
                                "gamma": 0.99, **(ppo or {})}
    training["minibatch_size"] = min(int(training["minibatch_size"]), batch_size)
    schedule = [job.scenario(s) for s in (job.CURRICULUM if scenarios is None else scenarios)]
    config = (
        PPOConfig()
        .environment(ENV_NAME, env_config={
            "run_id": run_id, "network_mgr_name": job.network_mgr_name(run_id), "agent": agent, "protocol": protocol,
            "env_init": env_init, "max_steps": 500, "start_iteration": start_iteration})
        .framework("torch")
        .env_runners(num_env_runners=env_runners, num_envs_per_env_runner=envs_per_runner)
        .training(train_batch_size_per_learner=batch_size, **training)
        .callbacks(curriculum_callbacks(schedule, iterations_per_task))
        .fault_tolerance(**{**FAULT_TOLERANCE_DEFAULTS, **(fault_tolerance or {})})
        .debugging(seed=seed)
    )
    from ray.rllib.env.single_agent_env_runner import SingleAgentEnvRunner

    runner_cls: type = SingleAgentEnvRunner
    if concurrent_envs and envs_per_runner > 1:
        runner_cls = _concurrent_env_runner()
    config.env_runners(env_runner_cls=fault_tolerant_runner(runner_cls))
    return apply_thread_settings(config)


def fault_tolerant_runner(runner_cls: type) -> type:
    """`runner_cls` that survives a failing environment as RLlib's
    `restart_failed_sub_environments` means: a failed step makes the
    environment again (fresh simulators) and loses only the episodes under
    way, for errors of any kind (RLlib's own handler fails on an error
    without arguments, as a dead actor's); a failing reset is tried on a
    newly made environment at most RESET_ATTEMPTS times (RLlib alone tries
    until the stack runs out, making simulators each time)."""
    from ray.rllib.env.env_runner import ENV_STEP_FAILURE

    class FaultTolerantEnvRunner(runner_cls):  # type: ignore[misc, valid-type]
        def __init__(self, *args: Any, **kwargs: Any) -> None:
            with seeding_without_compiler():  # RLlib seeds the runner's process here
                super().__init__(*args, **kwargs)

        def _try_env_reset(self, *args: Any, **kwargs: Any) -> Any:
            for attempt in range(1, RESET_ATTEMPTS + 1):
                try:
                    return self.env.reset(*args, **kwargs)
                except Exception:  # RLlib's own handling: make the environment again, else fail
                    if not self.config.restart_failed_sub_environments or attempt == RESET_ATTEMPTS:
                        raise
                    logger.exception("reset failed (attempt %d of %d); making the environment again",
                                     attempt, RESET_ATTEMPTS)
                    self._make_env_again()
            raise AssertionError("unreachable")

        def _try_env_step(self, actions: Any) -> Any:
            try:
                return self.env.step(actions)
            except Exception:  # as RLlib: make the environment again, else fail
                if not self.config.restart_failed_sub_environments:
                    raise
                logger.exception("a step failed; making the environment again (its episodes are lost)")
                self._make_env_again()
                return ENV_STEP_FAILURE

        def _make_env_again(self) -> None:
            for failure in close_environments(self):
                logger.warning(failure)
            self.make_env()

    # shown under the base's name (its qualified name stays local: pickled by value)
    FaultTolerantEnvRunner.__name__ = runner_cls.__name__
    return FaultTolerantEnvRunner


def job_ppo_config(args: argparse.Namespace, run_id: str, agent: Any, env_init: Dict[str, Any],
                   settings: job_settings.JobSettings, start_iteration: int = 0) -> Any:
    """`ppo_config` from the job's options and settings."""
    return ppo_config(run_id, agent, env_init, env_runners=args.env_runners, batch_size=args.batch_size,
                      iterations_per_task=args.iterations_per_task, seed=args.seed, scenarios=settings.curriculum,
                      ppo=settings.ppo, start_iteration=start_iteration, envs_per_runner=args.envs_per_runner,
                      fault_tolerance=settings.fault_tolerance, protocol=args.protocol)


def build_algorithm(config: Any, logdir: Optional[str] = None) -> Any:
    """The algorithm of an `AlgorithmConfig`. With `logdir`, its results are
    not written anywhere (the caller keeps its own metrics) and no run leaves
    a folder under ~/ray_results."""
    build = getattr(config, "build_algo", None)
    if build is None:  # older RLlib: build
        build = config.build
    # RLlib seeds the driver and its learner here, and makes the env runners
    with seeding_without_compiler(), env_runners_given_their_config():
        if logdir is None:
            return build()
        if "logger_creator" in inspect.signature(build).parameters:
            return build(logger_creator=lambda _config: _NoResultFiles(logdir))
        # newer RLlib writes no results, but still makes an (empty) folder of its own there
        algo = build()
    try:
        os.rmdir(algo.logdir)
    except OSError:  # not empty, or gone: left as it is
        pass
    return algo


def env_runners_given_their_config() -> ContextManager[None]:
    """Newer RLlib hands each remote env runner its configuration as a
    reference to one object it put in the object store, and Ray then prints,
    for every restartable actor made that way, that its restarts need that
    object. Env runners made inside this block get the configuration itself,
    sent with their creation (a few tens of KB; Ray stores larger ones
    itself): a restart no longer depends on the object, and nothing is
    printed."""

    def by_value(original: Callable[..., Any]) -> Callable[..., Any]:
        @functools.wraps(original)
        def _make_worker(self: Any, *args: Any, **kwargs: Any) -> Any:
            ref = getattr(self, "_remote_config_obj_ref", None)
            if ref is not None and kwargs.get("config") is ref:  # the remote env runners' config
                kwargs["config"] = self._remote_config
            return original(self, *args, **kwargs)

        return _make_worker

    return replacing("ray.rllib.env.env_runner_group", "EnvRunnerGroup._make_worker", by_value)


def seed_driver(seed: int) -> None:
    """Seed the driver's generators as RLlib seeds its env runners'."""
    from ray.rllib.utils.debug import update_global_seed_if_necessary

    with seeding_without_compiler():
        update_global_seed_if_necessary("torch", seed)


def seeding_without_compiler() -> ContextManager[None]:
    """RLlib's seeding turns torch's deterministic algorithms on, and
    `torch.use_deterministic_algorithms` imports torch's compiler to set the
    compiler's deterministic flag as well: some 3 s of CPU in every seeded
    process (the driver, each env runner), for a compiler the job never runs.
    Inside this block the switch sets torch's flag alone and leaves the
    compiler's in TORCHINDUCTOR_DETERMINISTIC, which the compiler's settings
    read when they are first imported: both end as torch would set them."""
    torch = sys.modules.get("torch")
    set_flag = getattr(getattr(torch, "_C", None), "_set_deterministic_algorithms", None)
    if set_flag is None:  # torch not imported here (or without the flag's setter): its own switch
        return contextlib.nullcontext()

    def without_compiler(original: Callable[..., None]) -> Callable[..., None]:
        @functools.wraps(original)
        def use_deterministic_algorithms(mode: bool, *, warn_only: bool = False) -> None:
            if "torch._inductor.config" in sys.modules:  # already imported: torch's own way
                original(mode, warn_only=warn_only)
                return
            set_flag(mode, warn_only=warn_only)
            os.environ["TORCHINDUCTOR_DETERMINISTIC"] = "1" if mode else "0"

        return use_deterministic_algorithms

    return replacing("torch", "use_deterministic_algorithms", without_compiler)


class _NoResultFiles:
    """RLlib's result logger, writing nothing: the run folder has the metrics
    (else each run adds a folder under ~/ray_results)."""

    def __init__(self, logdir: str) -> None:
        self.logdir = logdir

    def on_result(self, result: Any) -> None:
        pass

    def flush(self) -> None:
        pass

    def close(self) -> None:
        pass


def load_module(checkpoint: str) -> Any:
    """The trained RLModule of a checkpoint (RLlib's format), without
    building the algorithm; CheckpointError when it holds none."""
    from ray.rllib.core.rl_module.rl_module import RLModule

    path = os.path.join(os.path.abspath(checkpoint), "learner_group", "learner", "rl_module")
    if not os.path.isdir(path):
        raise CheckpointError(f"{checkpoint} holds no trained module ({path} is missing)")
    return RLModule.from_checkpoint(path)


# --------------------------------------------------------------------------
# Sub-environments that reset and step together


def make_concurrent_vector_env(env_id: str, num_envs: int = 1, **kwargs: Any) -> Any:
    """``gymnasium.make_vec(env_id, num_envs, vectorization_mode="sync", **kwargs)``
    with ``ConcurrentVectorEnv`` in place of ``SyncVectorEnv``: the same
    sub-environments (``gymnasium.make`` of the registered spec, its wrappers
    included) and the same spec on the result."""
    import gymnasium as gym
    from gymnasium.envs.registration import VectorizeMode

    from velmora_train.vector_env import ConcurrentVectorEnv

    spec = deepcopy(gym.spec(env_id))
    spec_kwargs = spec.kwargs
    spec.kwargs = dict()
    num_envs = spec_kwargs.pop("num_envs", num_envs)
    spec_kwargs.update(kwargs)
    if spec.entry_point is None:
        raise gym.error.Error(
            f"Cannot create vectorized environment for {spec.id} because it doesn't have an entry point defined.")

    def create_single_env() -> gym.Env:
        return gym.make(spec, **spec_kwargs.copy())

    env = ConcurrentVectorEnv([create_single_env for _ in range(num_envs)])
    described = deepcopy(spec)
    described.kwargs = spec_kwargs
    if num_envs != 1:
        described.kwargs["num_envs"] = num_envs
    described.kwargs["vectorization_mode"] = VectorizeMode.SYNC.value
    env.unwrapped.spec = described
    return env


_RUNNER: Optional[type] = None
_VECTOR_ID = "rllib-single-agent-env-v0"  # the id RLlib's own env runner registers its env under


def _concurrent_env_runner() -> type:
    """``ConcurrentEnvRunner``, defined on first use (its base is RLlib's)."""
    global _RUNNER
    if _RUNNER is not None:
        return _RUNNER
    import gymnasium as gym
    from gymnasium.wrappers.vector import DictInfoToList
    from ray.rllib.env.env_context import EnvContext
    from ray.rllib.env.single_agent_env_runner import SingleAgentEnvRunner

    class ConcurrentEnvRunner(SingleAgentEnvRunner):
        """``SingleAgentEnvRunner`` whose sub-environments (``num_envs_per_env_runner``)
        reset and step together through ``ConcurrentVectorEnv``."""

        def make_env(self) -> None:
            creator = _env_creator(self.config.env)
            if creator is None or self.config.remote_worker_envs:
                # a Gymnasium id (no EnvVelmora), or sub-environments in processes of their own
                return super().make_env()
            # SingleAgentEnvRunner.make_env, with the concurrent vector env in place of make_vec's
            if self.env is not None:
                try:
                    self.env.close()
                except Exception as e:  # as RLlib: a failed close of the old env only warns
                    logger.warning(f"Tried closing the existing env, but failed with error: {e.args[0]}")

            env_ctx = self.config.env_config
            if not isinstance(env_ctx, EnvContext):
                env_ctx = EnvContext(env_ctx, worker_index=self.worker_index,
                                     num_workers=self.config.num_env_runners, remote=self.config.remote_worker_envs)
            gym.register(_VECTOR_ID, entry_point=functools.partial(creator, env_ctx))
            self.env = DictInfoToList(make_concurrent_vector_env(_VECTOR_ID, num_envs=self.config.num_envs_per_env_runner))

            self.num_envs = self.env.num_envs
            assert self.num_envs == self.config.num_envs_per_env_runner

            self._needs_initial_reset = True
            _environment_created(self, env_ctx)

    ConcurrentEnvRunner.__module__ = __name__
    ConcurrentEnvRunner.__qualname__ = "ConcurrentEnvRunner"
    _RUNNER = ConcurrentEnvRunner
    return _RUNNER


def _env_creator(env: Any) -> Optional[Any]:
    """The creator RLlib calls with an `EnvContext` for the environment
    `env` of an `AlgorithmConfig` (a name given to `register_env`, or a
    callable); None for a Gymnasium id."""
    if not env:
        raise ValueError(
            "`config.env` is not provided! You should provide a valid environment "
            "to your config through `config.environment([env descriptor e.g. "
            "'CartPole-v1'])`.")
    if isinstance(env, str):
        # RLlib has no public lookup of what register_env registered; its own env runner reads the registry
        from ray.tune.registry import ENV_CREATOR, _global_registry

        return _global_registry.get(ENV_CREATOR, env) if _global_registry.contains(ENV_CREATOR, env) else None
    return env if callable(env) else None


def _environment_created(runner: Any, env_ctx: Any) -> None:
    """The callbacks' `on_environment_created`, as RLlib's env runner makes it."""
    kwargs = dict(env_runner=runner, metrics_logger=runner.metrics, env=runner.env.unwrapped, env_context=env_ctx)
    try:
        from ray.rllib.callbacks.utils import make_callback
    except ModuleNotFoundError as exc:  # older RLlib: one callbacks object
        if exc.name != "ray.rllib.callbacks":
            raise
        runner._callbacks.on_environment_created(**kwargs)
        return
    make_callback("on_environment_created", callbacks_objects=runner._callbacks,
                  callbacks_functions=runner.config.callbacks_on_environment_created, kwargs=kwargs)


def __getattr__(name: str) -> Any:
    if name == "ConcurrentEnvRunner":
        return _concurrent_env_runner()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
