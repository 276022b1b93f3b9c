"""PPO training through EnvVelmora on a local Ray, with the main job's own
pieces: two env runners, simulators in Ray actors, the curriculum callback;
then `postprocess` on the trained agent."""

import json
import math
import types
import uuid

import cv2
import pytest
import ray

from e2e_support import ENV_INIT, HERE, read_telemetry, runner_snapshot
from velmora_core.singletons.telemetry_historian import ENV_FILE
from velmora_train.training import job
from velmora_train.training import rllib_glue as glue

ITERATIONS = 2
BATCH = 400
ENV_RUNNERS = 2
BENCHMARK_EPISODES = 2
MAX_FRAMES = 120


@pytest.fixture(scope="module")
def ray_local(telemetry_file, ray_started_with):
    with ray_started_with(str(HERE), **{ENV_FILE: str(telemetry_file)}):
        ray.init(address="local", num_cpus=4, include_dashboard=False, log_to_driver=False)
    yield ray
    ray.shutdown()


def sim_scenario(network_mgr, sim_id):
    sim = ray.get(network_mgr.call_sim_mgr.remote("sim_get_address", sim_id))
    scenario = ray.get(sim.get_scenario.remote())
    return None if scenario is None else scenario.to_json()


@pytest.fixture(scope="module")
def run(ray_local, telemetry_file, tmp_path_factory):
    """Trains (one curriculum task per iteration), looking at every env runner
    after each iteration, then evaluates the trained agent."""
    run_id = f"run-{uuid.uuid4().hex[:8]}"
    network_mgr = job.start_network_mgr(run_id, ENV_RUNNERS, ENV_INIT)
    agent = job.build_agent()
    config = glue.ppo_config(run_id, agent, ENV_INIT, env_runners=ENV_RUNNERS, batch_size=BATCH, iterations_per_task=1,
                             minibatch_size=128, num_epochs=2)
    algo = glue.build_algorithm(config)
    out = types.SimpleNamespace(run_id=run_id, results=[], local=[], remote=[], sim_tasks=[])
    try:
        for _ in range(ITERATIONS):
            out.results.append(algo.train())
            out.local.append([runner_snapshot(algo.env_runner_group.local_env_runner)])
            remote = glue.foreach_env_runner(algo, runner_snapshot, local_env_runner=False)
            out.remote.append(remote)
            out.sim_tasks.append([sim_scenario(network_mgr, e["sim_id"]) for r in remote for e in r["envs"]])
        out.output_dir = str(tmp_path_factory.mktemp("postprocess"))
        out.paths = job.evaluate_trained(agent, algo, network_mgr, ENV_INIT, out.output_dir,
                                         benchmark_episodes=BENCHMARK_EPISODES, max_frames=MAX_FRAMES)
    finally:
        algo.stop()
    out.telemetry = read_telemetry(telemetry_file)
    return out


def messages(run, category, category_sub):
    return [m for m in run.telemetry
            if m["run_id"] == run.run_id and m["category"] == category and m["category_sub"] == category_sub]


def test_episodes_ran_on_both_env_runners(run):
    runners = [r["env_runners"] for r in run.results]
    for metrics in runners:
        assert metrics["num_env_steps_sampled"] >= BATCH
        assert metrics["num_episodes"] > 0
    assert runners[-1]["num_env_steps_sampled_lifetime"] == sum(m["num_env_steps_sampled"] for m in runners)
    assert runners[-1]["num_episodes_lifetime"] == sum(m["num_episodes"] for m in runners)

    ends = messages(run, "Training", "episode_end")
    steps = messages(run, "base-skill-env", "step")
    # every step and every episode end RLlib counted went through EnvVelmora
    assert len(steps) == runners[-1]["num_env_steps_sampled_lifetime"]
    assert len(ends) == runners[-1]["num_episodes_lifetime"]
    assert all(m["source"] == "sdk-rollout-worker-env-velmora" for m in ends + steps)
    assert all(len(m["data"]) == 4 for m in ends)  # the last CartPole observation
    remote_pids = {r["pid"] for r in run.remote[-1]}
    assert len(remote_pids) == ENV_RUNNERS
    assert {m["pid"] for m in ends} == {m["pid"] for m in steps} == remote_pids


def test_rllib_builds_each_env_through_gym_make_with_checker(run):
    # the local env runner has an environment of its own on older RLlib releases only
    assert [len(s["envs"]) for s in run.local[-1]] in ([0], [1])
    for snapshot in run.local[-1] + run.remote[-1]:
        assert [e["wrappers"] for e in snapshot["envs"]] in ([], [["OrderEnforcing", "PassiveEnvChecker", "EnvVelmora"]])
    assert all(len(s["envs"]) == 1 for s in run.remote[-1])
    sims = [e["sim_id"] for r in run.local[-1] + run.remote[-1] for e in r["envs"]]
    assert len(set(sims)) == len(sims)  # each environment has a simulator of its own


def test_curriculum_reaches_every_sub_environment_and_simulator(run):
    for iteration, (result, local, remote, sim_tasks) in enumerate(
            zip(run.results, run.local, run.remote, run.sim_tasks), start=1):
        level = min(iteration, len(job.CURRICULUM) - 1)
        expected = job.scenario(job.CURRICULUM[level]).to_json()
        assert result["curriculum_level"] == level
        local_envs = len(local[0]["envs"])
        assert [e["task"] for r in local + remote for e in r["envs"]] == [expected] * (local_envs + ENV_RUNNERS)
        assert sim_tasks == [expected] * ENV_RUNNERS


def test_postprocess_writes_a_readable_video(run):
    path = run.paths[job.VIDEO_FILE]
    cap = cv2.VideoCapture(path)
    try:
        assert cap.isOpened()
        count = int(cap.get(cv2.CAP_PROP_FRAME_COUNT))
        assert 0 < count <= MAX_FRAMES
        # CartPole images as the simulator draws them
        assert (int(cap.get(cv2.CAP_PROP_FRAME_WIDTH)), int(cap.get(cv2.CAP_PROP_FRAME_HEIGHT))) == (600, 400)
        assert cap.get(cv2.CAP_PROP_FPS) == pytest.approx(24.0)
        read = 0
        while True:
            ok, frame = cap.read()
            if not ok:
                break
            assert frame.shape == (400, 600, 3)
            read += 1
        assert read == count
    finally:
        cap.release()


def test_postprocess_writes_the_report(run):
    with open(run.paths[job.REPORT_FILE], encoding="utf-8") as f:
        report = json.load(f)
    skill = job.build_agent().get_top_skill().get_name()
    assert list(report) == [skill]
    scenarios = report[skill]
    assert list(scenarios) == [f"scenario-{i}" for i in range(len(job.CURRICULUM))]
    for description, entry in zip(job.CURRICULUM, scenarios.values()):
        episodes = [f"episode-{k}" for k in range(BENCHMARK_EPISODES)]
        assert list(entry) == ["scenario_data", *episodes, "aggregate"]
        assert entry["scenario_data"]["name"] == description["name"]
        assert entry["scenario_data"]["params"] == description["params"]
        state_keys = set()
        for name in episodes:
            assert entry[name]
            for record in entry[name]:
                assert set(record) >= {"state", "action", "teacher_reward", "teacher_success", "teacher_terminated"}
                state_keys |= set(record["state"])
        stats = entry["aggregate"]
        assert list(stats) == ["mean", "medians", "std_dev", "max", "min"]
        assert state_keys and all(set(values) == state_keys for values in stats.values())
        for key in state_keys:
            lo, mid, hi = stats["min"][key], stats["mean"][key], stats["max"][key]
            assert math.isnan(mid) or lo <= mid <= hi
