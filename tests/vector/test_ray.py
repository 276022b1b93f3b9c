"""With simulators in Ray actors: the concurrent vector env against the sync
one on the training job's own environment creator, and RLlib PPO training
through `ConcurrentEnvRunner` on a local Ray."""

import asyncio
import pathlib
import threading
import time
import uuid

import gymnasium as gym
import numpy as np
import pytest
import ray
from gymnasium.vector import SyncVectorEnv

from vector_support import describe, same
from velmora_core.networking.sim.client import RayCall
from velmora_train.threads import apply_thread_settings
from velmora_train.training import job
from velmora_train.training import rllib_glue as glue
from velmora_train.training.rllib_glue import ConcurrentEnvRunner, make_concurrent_vector_env
from velmora_train.vector_env import ConcurrentVectorEnv, _RayWaitLoop

RAY_ID = "VelmoraVectorRay-v0"
HERE = str(pathlib.Path(__file__).resolve().parent)
ENV_INIT = {"env_id": "CartPole-v1", "render_mode": "rgb_array", "seed": 0}


RUN_ID = f"run-vector-{uuid.uuid4().hex[:8]}"

@pytest.fixture(scope="module")
def network_mgr(ray_started_with):
    if ray.is_initialized():
        ray.shutdown()
    with ray_started_with(HERE):
        ray.init(address="local", num_cpus=4, namespace=job.NAMESPACE, include_dashboard=False, log_to_driver=False)
    mgr = job.start_network_mgr(RUN_ID, 4, ENV_INIT)
    yield mgr
    ray.get(mgr.shutdown.remote())
    ray.shutdown()


def ray_velmora(sim_seed):
    """The job's environment creator, on a simulator seeded with `sim_seed`."""
    return glue.make_env({"run_id": RUN_ID, "agent": job.build_agent(), "protocol": "ray",
                          "env_init": {**ENV_INIT, "seed": sim_seed}, "max_steps": 500})


def test_steps_equal_the_sync_vector_env_on_ray_simulators(network_mgr):
    gym.register(RAY_ID, entry_point=ray_velmora)
    count = 4
    fns = [lambda i=i: gym.make(RAY_ID, sim_seed=i) for i in range(count)]
    envs = [SyncVectorEnv(fns), ConcurrentVectorEnv(fns)]
    try:
        assert same(envs[0].reset(seed=0), envs[1].reset(seed=0))
        ends = 0
        for action in np.random.default_rng(5).integers(0, 2, size=(60, count)):
            expected, got = envs[0].step(action), envs[1].step(action)
            assert same(expected, got)
            ends += int(expected[2].sum())
        assert ends >= count  # episode ends (with their end frames) and autoresets on both
    finally:
        for vector in envs:
            vector.close()
        gym.registry.pop(RAY_ID, None)


def test_make_concurrent_vector_env_builds_what_make_vec_builds(network_mgr):
    gym.register(RAY_ID, entry_point=ray_velmora, kwargs={"sim_seed": 3})
    try:
        ours = make_concurrent_vector_env(RAY_ID, num_envs=2)
        theirs = gym.make_vec(RAY_ID, num_envs=2, vectorization_mode="sync")
        try:
            assert type(ours) is ConcurrentVectorEnv
            assert [repr(e) for e in ours.envs] == [repr(e) for e in theirs.envs]
            assert (ours.observation_space, ours.action_space) == (theirs.observation_space, theirs.action_space)
            assert ours.unwrapped.spec == theirs.unwrapped.spec
        finally:
            ours.close()
            theirs.close()
    finally:
        gym.registry.pop(RAY_ID, None)


@pytest.fixture(scope="module")
def trained(network_mgr):
    """Two PPO iterations, one remote env runner of three concurrent
    sub-environments; env-runner threads overridden to 2."""
    agent = job.build_agent()
    config = glue.ppo_config(RUN_ID, agent, ENV_INIT, env_runners=1, batch_size=300,
                             iterations_per_task=1, minibatch_size=100, num_epochs=1, envs_per_runner=3)
    config = apply_thread_settings(config, env_runner_threads=2)
    algo = glue.build_algorithm(config)
    try:
        results = [algo.train() for _ in range(2)]
        import torch

        views = glue.foreach_env_runner(algo, describe, local_env_runner=False)
        driver_threads = torch.get_num_threads()
    finally:
        algo.stop()
    return results, views, driver_threads


def test_ppo_trains_through_the_concurrent_env_runner(trained):
    results, views, _ = trained
    for result in results:
        runners = result["env_runners"]
        assert runners["num_env_steps_sampled"] >= 300 and runners["num_episodes"] > 0
        assert np.isfinite(glue.mean_return(result))
    [view] = views
    assert view["runner"] == "ConcurrentEnvRunner" and view["vector"] == "ConcurrentVectorEnv"
    assert view["wrappers"] == [["OrderEnforcing", "PassiveEnvChecker", "EnvVelmora"]] * 3
    assert len(set(view["sims"])) == 3  # a simulator each
    # each sub-environment its own client id and simulator seed
    assert view["clients"] == [f"{RUN_ID}-runner1-{v}" for v in range(3)]
    assert view["seeds"] == [job.simulator_seed(ENV_INIT["seed"], 0, 1, v) for v in range(3)]
    expected = job.scenario(job.CURRICULUM[2]).to_json()
    assert view["tasks"] == [expected] * 3  # the curriculum reached every sub-environment


def test_thread_counts_are_set_per_process(trained):
    _, views, driver_threads = trained
    assert driver_threads == 1  # the local learner: num_cpus_for_main_process
    assert [v["torch_threads"] for v in views] == [2]  # the override


def test_runner_class_is_importable_by_name():
    # env runner classes travel to the workers by reference
    import pickle

    assert pickle.loads(pickle.dumps(ConcurrentEnvRunner)) is ConcurrentEnvRunner


# -- the driver loop's shared wait for simulator references


@ray.remote
class Echo:
    def call(self, value, delay=0.0, fail=False):
        time.sleep(delay)
        if fail:
            raise ValueError(f"refused {value}")
        return value


@pytest.fixture(scope="module")
def echoes(network_mgr):
    actors = [Echo.remote() for _ in range(3)]
    ray.get([a.call.remote(0) for a in actors])
    return actors


def drive(*bodies, limit=20.0):
    """Runs the bodies as the vector env runs its sub-environments'; their
    results or errors, and the seconds each took."""
    loop = _RayWaitLoop()
    start = time.perf_counter()

    async def timed(body):
        try:
            return await body, time.perf_counter() - start
        except Exception as exc:
            return exc, time.perf_counter() - start

    try:
        tasks = [loop.create_task(timed(b)) for b in bodies]
        loop.count_bodies(tasks)
        loop.run_until_complete(asyncio.wait_for(asyncio.gather(*tasks), limit))
        return [t.result() for t in tasks]
    finally:
        loop.close()


async def plain_error(ref):
    try:
        await ref
    except Exception as exc:
        return exc


def test_references_are_waited_for_together(echoes, monkeypatch):
    waits = []
    real_wait = ray.wait
    monkeypatch.setattr(ray, "wait", lambda *a, **k: waits.append(len(a[0])) or real_wait(*a, **k))
    a, b, c = echoes
    failing = b.call.remote("b", fail=True)
    out = drive(RayCall(a.call.remote("a")), RayCall(failing), RayCall(c.call.remote("c", delay=0.2)))
    assert [value for value, _ in out][0::2] == ["a", "c"]
    expected = asyncio.run(plain_error(failing))  # what awaiting the reference itself raises
    got = out[1][0]
    assert isinstance(got, ValueError) and isinstance(got, ray.exceptions.RayTaskError)
    assert (type(got).__name__, str(got)) == (type(expected).__name__, str(expected))
    assert waits == [3]  # one wait for all three


def test_outside_the_driver_loop_a_call_awaits_its_reference(echoes):
    assert asyncio.run(_await(RayCall(echoes[0].call.remote("plain loop")))) == "plain loop"


def _later(loop, future, seconds):
    threading.Timer(seconds, lambda: loop.call_soon_threadsafe(future.set_result, "woken")).start()


@pytest.mark.parametrize("other", ["thread", "reference", "timer"])
def test_a_body_waiting_on_something_else_is_not_held_back(echoes, other):
    """While one body waits on a slow simulator, another that waits on a
    thread's future, on a reference it awaits itself, or on a timer goes on
    when that is ready, not when the slow reference is."""
    async def slow():
        return await RayCall(echoes[0].call.remote("slow", delay=3.0))

    async def quick():
        if other == "thread":
            loop = asyncio.get_running_loop()
            future = loop.create_future()
            _later(loop, future, 0.05)
            return await future
        if other == "reference":
            return await echoes[1].call.remote("woken", delay=0.05)
        await asyncio.sleep(0.05)
        return "woken"

    (slow_value, slow_secs), (quick_value, quick_secs) = drive(slow(), quick())
    assert (slow_value, quick_value) == ("slow", "woken")
    assert quick_secs < 1.5 <= slow_secs


def test_a_reference_awaited_twice_and_a_cancelled_waiter(echoes):
    call = RayCall(echoes[0].call.remote("twice", delay=0.1))

    async def cancel_after(task_box):
        await asyncio.sleep(0.05)
        task_box[0].cancel()
        return "cancelled it"

    async def waits_long():
        return await RayCall(echoes[1].call.remote("never used", delay=3.0))

    loop = _RayWaitLoop()
    try:
        box = []
        long_task = loop.create_task(waits_long())
        box.append(long_task)
        tasks = [loop.create_task(_await(call)), loop.create_task(_await(call)), long_task,
                 loop.create_task(cancel_after(box))]
        loop.count_bodies(tasks)
        start = time.perf_counter()
        loop.run_until_complete(asyncio.wait_for(asyncio.wait(tasks), 20))
        assert time.perf_counter() - start < 1.5  # the cancelled waiter's reference is not waited for
        assert [tasks[0].result(), tasks[1].result(), tasks[3].result()] == ["twice", "twice", "cancelled it"]
        assert long_task.cancelled()
    finally:
        loop.close()


async def _await(awaitable):
    return await awaitable
