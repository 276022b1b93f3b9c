"""The job's PPO set-up through a dead simulator and a killed env runner
(kill -9): every iteration still samples its batch, and each environment
made again (on a fresh simulator, in a restarted runner) starts on the
current curriculum level."""

import os
import signal
import tempfile
import types
import uuid

import pytest
import ray

from e2e_support import ENV_INIT, HERE, kill_sim, runner_snapshot
from velmora_train.training import job
from velmora_train.training import rllib_glue as glue
from velmora_train.training.run_folder import Restarts, metrics_row

BATCH = 200
ITERATIONS = 4


def remote_snapshot(algo):
    snapshots = glue.foreach_env_runner(algo, runner_snapshot, local_env_runner=False)
    return snapshots[0] if snapshots else None


def task_names(snapshot):
    return [e["task"]["name"] for e in snapshot["envs"]]


@pytest.fixture(scope="module")
def run(ray_started_with):
    """One env runner, one curriculum task per iteration. After iteration 1
    the runner's simulator is killed (iteration 2 makes the environment
    again); after iteration 2 the runner makes its environment again on
    request, then the runner is killed and restarted. Snapshots are taken
    before the next iteration can move the task on."""
    # Ray's memory monitor off (the raylet reads it): on a busy machine it kills the most recent task
    os.environ["RAY_memory_monitor_refresh_ms"] = "0"
    with ray_started_with(str(HERE)):
        ray.init(address="local", num_cpus=3, include_dashboard=False, log_to_driver=False,
                 _temp_dir=tempfile.mkdtemp(prefix="vr-", dir="/tmp"))
    run_id = f"run-{uuid.uuid4().hex[:8]}"
    network_mgr = job.start_network_mgr(run_id, 1, ENV_INIT)
    algo = glue.build_algorithm(glue.ppo_config(run_id, job.build_agent(), ENV_INIT, env_runners=1, batch_size=BATCH,
                                                iterations_per_task=1, minibatch_size=100, num_epochs=1))
    out = types.SimpleNamespace(results=[], rows=[])
    restarts = Restarts()

    def train():
        result = algo.train()
        out.results.append(result)
        out.rows.append(metrics_row(result, 0, restarts))
        return remote_snapshot(algo)

    try:
        out.first = train()
        kill_sim(network_mgr, out.first["envs"][0]["sim_id"])
        out.after_sim = train()
        glue.foreach_env_runner(algo, lambda runner: runner._make_env_again(), local_env_runner=False)
        out.made_again = remote_snapshot(algo)
        os.kill(out.after_sim["pid"], signal.SIGKILL)
        out.dead = remote_snapshot(algo)  # fails: the runner is marked unhealthy
        out.missing = glue.missing_env_runners(algo, 120)  # the job's wait before each iteration
        out.restarted = remote_snapshot(algo)
        while len(out.results) < ITERATIONS:
            train()
        yield out
    finally:
        algo.stop()
        job.stop_network_mgr(network_mgr)
        ray.shutdown()


NAMES = [s["name"] for s in job.CURRICULUM]


def test_every_iteration_samples_its_batch(run):
    assert [r["training_iteration"] for r in run.results] == list(range(1, ITERATIONS + 1))
    assert all(row["env_steps"] >= BATCH for row in run.rows), run.rows


def test_dead_simulator_is_replaced_within_the_env_runner(run):
    assert run.after_sim["pid"] == run.first["pid"]
    assert run.after_sim["envs"][0]["sim_id"] != run.first["envs"][0]["sim_id"]
    assert run.rows[1]["env_restarts"] >= 1 and run.rows[1]["env_runner_restarts"] == 0


def test_environments_made_again_start_on_the_current_level(run):
    # after iteration 2 the task is level 2; nothing else set it on the new environment
    assert task_names(run.after_sim) == [NAMES[2]]
    assert task_names(run.made_again) == [NAMES[2]]


def test_killed_env_runner_is_restarted_on_the_current_level_and_counted(run):
    assert run.dead is None and run.missing == 0
    assert run.restarted["pid"] != run.after_sim["pid"]
    assert task_names(run.restarted) == [NAMES[2]]
    assert run.rows[-1]["env_runner_restarts"] == 1
