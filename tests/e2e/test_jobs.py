"""`velmora-train` as users run it: whole jobs in their own processes, all
joining one Ray cluster at the same time (each with its own run id, actor
names and simulators). Small settings: one env runner, 200 env steps per
iteration.

Phase one runs five jobs: CartPole with evaluation, Pendulum (continuous
actions), a job whose every simulator reset fails (it trains nothing) and
two jobs with one --name, of CartPole with the first job's seed (the winner
is its same-seed rerun);
beside them the README's example of a simulator of one's own (on a machine
with few cores some of them wait until an earlier one has finished). Phase
two resumes the CartPole
run from its first checkpoint and evaluates its last one."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import types

import cv2
import pytest
import ray

from e2e_support import ROOT, read_json, read_rows

SMALL = ["--iterations", "2", "--batch-size", "200", "--env-runners", "1"]


def start_job(args, cwd, command=("-m", "velmora_train.main"), **env_vars):
    """A job in its own process; its output goes to files (jobs run side by side)."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in (ROOT, os.environ.get("PYTHONPATH")) if p),
           **env_vars}
    n = len(os.listdir(cwd))
    stdout = open(os.path.join(cwd, f"job{n}.out"), "w+", encoding="utf-8")
    stderr = open(os.path.join(cwd, f"job{n}.err"), "w+", encoding="utf-8")
    proc = subprocess.Popen([sys.executable, *command, *args], cwd=cwd, env=env, stdout=stdout, stderr=stderr,
                            text=True)
    return proc, stdout, stderr


# jobs at once: all five where the machine has the cores, fewer on a small one (the rest wait their turn)
AT_ONCE = max(2, min(5, len(os.sched_getaffinity(0)) - 1))


def finish(starts, timeout=600):
    """Runs the jobs ``starts`` names (each a call that starts it), at most
    ``AT_ONCE`` at a time, in order; gives what each printed and its exit code."""
    pending, running = list(starts.items()), {}
    finished = {}
    while pending or running:
        while pending and len(running) < AT_ONCE:
            name, start = pending.pop(0)
            running[name] = start()
        name = next(iter(running))
        running[name][0].wait(timeout=timeout)
        finished[name] = running.pop(name)
    out = {}
    for name in starts:
        proc, stdout, stderr = finished[name]
        texts = []
        for f in (stdout, stderr):
            f.seek(0)
            texts.append(f.read())
            f.close()
        out[name] = types.SimpleNamespace(returncode=proc.returncode, stdout=texts[0], stderr=texts[1])
    return out


def alive_network_mgrs(out_dir):
    """The network managers of the finished jobs that are still there."""
    from velmora_train.training.job import NAMESPACE

    alive = set()
    for run in os.listdir(out_dir):
        config = os.path.join(out_dir, run, "config.json")
        if os.path.exists(config):
            name = read_json(config)["ray"]["network_mgr"]
            try:
                ray.get_actor(name, namespace=NAMESPACE)
            except ValueError:
                continue
            alive.add(name)
    return alive


@pytest.fixture(scope="module")
def cluster():
    ray.init(address="local", num_cpus=6, include_dashboard=False, log_to_driver=False)
    try:
        yield ray.get_runtime_context().gcs_address
    finally:
        ray.shutdown()


@pytest.fixture(scope="module")
def jobs(cluster, tmp_path_factory):
    out_dir = str(tmp_path_factory.mktemp("jobs"))
    bad = os.path.join(out_dir, "bad.toml")
    with open(bad, "w", encoding="utf-8") as f:
        # a start condition no draw can meet: every reset raises (a range beyond the largest float)
        f.write('[[curriculum]]\nname = "unreachable"\nparams = { init_range = 1e308 }\n')
    common = ["--address", cluster, "--output-dir", out_dir]
    first = finish({
        "cart": lambda: start_job([*SMALL, *common, "--name", "cart", "--checkpoint-every", "1", "--seed", "0",
                                   "--benchmark-episodes", "2", "--max-frames", "40"], out_dir),
        "pendulum": lambda: start_job([*SMALL, *common, "--name", "pendulum", "--env-id", "Pendulum-v1",
                                       "--benchmark-episodes", "1", "--max-frames", "10"], out_dir),
        "failing": lambda: start_job([*SMALL, *common, "--name", "failing", "--config", bad, "--no-evaluate"],
                                     out_dir),
        # two jobs claiming one run folder
        "twin_a": lambda: start_job([*SMALL, *common, "--name", "twin", "--seed", "0", "--iterations", "1",
                                     "--no-evaluate"], out_dir),
        "twin_b": lambda: start_job([*SMALL, *common, "--name", "twin", "--seed", "0", "--iterations", "1",
                                     "--no-evaluate"], out_dir),
        # the README's example of a simulator of one's own (ray.init() joins RAY_ADDRESS)
        "example": lambda: start_job([], out_dir, command=(os.path.join(ROOT, "examples", "own_simulator.py"),),
                                     RAY_ADDRESS=cluster),
    })
    alive_after_first = alive_network_mgrs(out_dir)
    checkpoints = os.path.join(out_dir, "cart", "checkpoints")
    second = {}
    if first["cart"].returncode == 0:
        second = finish({
            "resumed": lambda: start_job([*common, "--resume", os.path.join(checkpoints, "iter-000001"),
                                          "--iterations", "1", "--batch-size", "200", "--env-runners", "1",
                                          "--name", "resumed", "--no-evaluate"], out_dir),
            "evaluated": lambda: start_job(["evaluate", os.path.join(checkpoints, "iter-000002"), *common,
                                            "--name", "evaluated", "--benchmark-episodes", "1", "--max-frames", "20"],
                                           out_dir),
        })
    return types.SimpleNamespace(dir=out_dir, alive_after_first=alive_after_first, **first, **second)


def winner(jobs):
    """The twin that got the run folder (the other lost it)."""
    return min(jobs.twin_a, jobs.twin_b, key=lambda job: job.returncode)


def folder(jobs, name):
    return os.path.join(jobs.dir, name)


def assert_ok(job):
    assert job.returncode == 0, job.stderr[-3000:]
    assert "Traceback" not in job.stderr
    assert "DeprecationWarning" not in job.stdout + job.stderr


def test_jobs_share_the_cluster_and_hand_back_their_actors(jobs):
    for job in (jobs.cart, winner(jobs), jobs.pendulum):
        assert_ok(job)
    configs = [read_json(os.path.join(folder(jobs, n), "config.json")) for n in ("cart", "twin", "pendulum")]
    managers = [c["ray"]["network_mgr"] for c in configs]
    assert len(set(managers)) == 3 and all(c["run_id"] in m for c, m in zip(configs, managers))
    # every job stopped its network manager (and with it its simulators), the failed one too
    failed = read_json(os.path.join(folder(jobs, "failing"), "config.json"))
    assert not {*managers, failed["ray"]["network_mgr"]} & jobs.alive_after_first


def test_run_folder_holds_checkpoints_metrics_curve_video_and_report(jobs):
    from velmora_train.training.plot import png_size

    run = folder(jobs, "cart")
    rows = read_rows(run)
    assert [r["iteration"] for r in rows] == ["1", "2"]
    for row in rows:
        assert int(row["env_steps"]) >= 200 and float(row["time_s"]) > 0
        assert float(row["episode_return_min"]) <= float(row["episode_return_mean"]) <= float(
            row["episode_return_max"])
        assert float(row["episode_len_mean"]) > 0 and row["curriculum_level"] == "0"
        assert 0.0 <= float(row["success_rate"]) <= 1.0
    for iteration in (1, 2):
        checkpoint = os.path.join(run, "checkpoints", f"iter-{iteration:06d}")
        assert os.path.exists(os.path.join(checkpoint, "rllib_checkpoint.json"))
        assert read_json(os.path.join(checkpoint, "velmora_job.json"))["iteration"] == iteration
    assert png_size(os.path.join(run, "learning_curve.png")) == {"width": 800, "height": 450}
    cap = cv2.VideoCapture(os.path.join(run, "episode.avi"))
    try:
        assert cap.isOpened() and 0 < int(cap.get(cv2.CAP_PROP_FRAME_COUNT)) <= 40
    finally:
        cap.release()
    config = read_json(os.path.join(run, "config.json"))
    assert config["env_id"] == "CartPole-v1" and config["options"]["seed"] == 0
    assert config["seeds"]["seed"] == 0 and list(config["seeds"]["simulators"]) == ["runner-1-0"]  # one env runner
    # the summary names every file
    for name in ("metrics.csv", "learning_curve.png", "episode.avi", "benchmark.json", "config.json",
                 "iter-000002"):
        assert name in jobs.cart.stdout
    assert jobs.cart.stdout.count("iteration 1:") == 1 and "\r" not in jobs.cart.stdout


def test_benchmark_episodes_differ(jobs):
    report = read_json(os.path.join(folder(jobs, "cart"), "benchmark.json"))
    seeds = read_json(os.path.join(folder(jobs, "cart"), "config.json"))["seeds"]["evaluation_episodes"]
    assert len(set(seeds)) == len(seeds) == 1 + 3 * 2
    for scenario in next(iter(report.values())).values():
        assert [r["state"] for r in scenario["episode-0"]] != [r["state"] for r in scenario["episode-1"]]


def test_same_seed_gives_the_same_first_iteration(jobs):
    assert_ok(winner(jobs))
    first, again = read_rows(folder(jobs, "cart"))[0], read_rows(folder(jobs, "twin"))[0]
    timing = {"time_s", "time_total_s"}
    assert {k: v for k, v in first.items() if k not in timing} == {k: v for k, v in again.items() if k not in timing}


def test_continuous_action_environment_trains(jobs):
    run = folder(jobs, "pendulum")
    rows = read_rows(run)
    assert [r["iteration"] for r in rows] == ["1", "2"]
    assert all(int(r["env_steps"]) >= 200 and int(r["episodes"]) >= 1 for r in rows)
    assert all(float(r["episode_return_mean"]) < 0 for r in rows)  # Pendulum's own reward
    assert read_json(os.path.join(run, "config.json"))["env_id"] == "Pendulum-v1"
    assert os.path.exists(os.path.join(run, "checkpoints", "iter-000002", "rllib_checkpoint.json"))
    # no success rule: no success rate, and reaching the time limit is none
    assert all(r["success_rate"] == "" for r in rows) and "success" not in jobs.pendulum.stdout
    report = read_json(os.path.join(run, "benchmark.json"))
    steps = report["skill"]["scenario-0"]["episode-0"]
    # ended at training's time limit (200 steps), with the simulator's reward as the teacher's
    assert len(steps) == 201 and steps[-1]["teacher_terminated"] is True
    assert not any(s["teacher_success"] for s in steps)
    assert all(s["teacher_reward"] < 0 for s in steps[1:])  # Pendulum's reward: never positive, 0 only upright


def test_job_that_trains_nothing_fails_with_the_reason(jobs):
    job = jobs.failing
    assert job.returncode == 1
    # (an iteration without samples is waited through once, while RLlib restarts the env runner)
    assert re.search(r"velmora-train: error: iteration \d+ sampled no env step: every env runner failed", job.stderr), job.stderr[-4000:]
    assert "Traceback (most recent call last)" not in job.stderr
    assert "Exception ignored" not in job.stderr and "sys.meta_path is None" not in job.stderr
    assert "done; everything is in" not in job.stdout
    assert not os.path.exists(os.path.join(folder(jobs, "failing"), "checkpoints", "iter-000001"))


def test_two_jobs_with_one_name_leave_the_winner_its_folder(jobs):
    twins = sorted([jobs.twin_a, jobs.twin_b], key=lambda job: job.returncode)
    assert_ok(twins[0])
    assert twins[1].returncode in (1, 2)  # lost at the check (usage error) or at the folder's making
    assert "already exists" in twins[1].stderr and "Traceback" not in twins[1].stderr
    run = folder(jobs, "twin")
    config = read_json(os.path.join(run, "config.json"))
    assert config["run_id"] in twins[0].stdout
    assert os.path.exists(os.path.join(run, "checkpoints", "iter-000001", "velmora_job.json"))


def test_resume_continues_the_iteration_count(jobs):
    assert_ok(jobs.resumed)
    run = folder(jobs, "resumed")
    rows = read_rows(run)
    assert [r["iteration"] for r in rows] == ["1", "2"]
    assert rows[0] == read_rows(folder(jobs, "cart"))[0]  # the resumed run's history comes along
    assert int(rows[1]["env_steps_total"]) == int(rows[0]["env_steps_total"]) + int(rows[1]["env_steps"])
    assert os.path.exists(os.path.join(run, "checkpoints", "iter-000002", "rllib_checkpoint.json"))
    assert read_json(os.path.join(run, "config.json"))["start_iteration"] == 1
    assert "iteration 2:" in jobs.resumed.stdout


def test_evaluate_command_writes_video_and_report(jobs):
    assert_ok(jobs.evaluated)
    run = folder(jobs, "evaluated")
    assert os.path.getsize(os.path.join(run, "episode.avi")) > 0
    report = read_json(os.path.join(run, "benchmark.json"))
    assert list(next(iter(report.values()))) == ["scenario-0", "scenario-1", "scenario-2"]
    assert read_json(os.path.join(run, "config.json"))["command"] == "evaluate"


def test_own_simulator_example_runs(jobs):
    assert_ok(jobs.example)
    # (Ray's raylet may add warnings of its own about the busy machine)
    lines = [line for line in jobs.example.stdout.splitlines() if line.startswith(("one random", "iteration"))]
    assert lines[0].startswith("one random episode on sim-")
    assert [line.split(":")[0] for line in lines[1:]] == ["iteration 1", "iteration 2"]
