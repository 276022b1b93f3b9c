"""Simulators whose Ray actors die: the pool notices and their slots come free."""

import time
import uuid

import pytest
import ray
from ray.exceptions import ActorUnavailableError, RayActorError

from e2e_support import ENV_INIT, worker_runtime_env
from velmora_core.networking.status_enum import SimStatus
from velmora_train import main as job
from velmora_train.actor.sim_mgr_actor import NetworkMgrActor, attach_sim_mgr
from velmora_train.env.env_velmora import EnvVelmora


@pytest.fixture(scope="module")
def local_ray():
    ray.init(address="local", num_cpus=2, log_to_driver=False, runtime_env=worker_runtime_env())
    yield
    ray.shutdown()


@pytest.fixture
def network_mgr(local_ray):
    """A pool of exactly one simulator slot."""
    mgr = NetworkMgrActor.remote(pool_size=1, max_sims=1, env_init=ENV_INIT)
    yield mgr
    ray.get(mgr.shutdown.remote())


def call(mgr, command, *args):
    return ray.get(mgr.call_sim_mgr.remote(command, *args))


def make_env(mgr):
    run_id = f"run-{uuid.uuid4().hex[:8]}"
    sim_id = call(mgr, "sim_reserve")
    config = job.client_config(job.build_agent(), f"{run_id}-0", "ray", dict(ENV_INIT), 500)
    return attach_sim_mgr(EnvVelmora(run_id, mgr, sim_id, config))


def kill_sim(mgr, sim_id, timeout=30.0):
    """Kills the simulator's actor and waits until it is gone (ray.kill
    returns before that: a call made right after may still be served)."""
    actor = call(mgr, "sim_get_address", sim_id)
    ray.kill(actor)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            ray.get(actor.__ray_ready__.remote(), timeout=timeout)
        except ActorUnavailableError:
            pass
        except RayActorError:
            return
        time.sleep(0.05)
    raise AssertionError(f"simulator {sim_id} still answers after ray.kill")


def sims_once(mgr, expected, timeout=30.0):
    """list_sims once it equals `expected` (hand-backs are not awaited)."""
    deadline = time.monotonic() + timeout
    while (sims := call(mgr, "list_sims")) != expected and time.monotonic() < deadline:
        time.sleep(0.05)
    return sims


def test_simulator_killed_mid_episode_is_handed_back_and_its_slot_reused(network_mgr):
    env = make_env(network_mgr)
    dead = env.sim_id
    env.reset()
    env.step(env.action_space.sample())
    kill_sim(network_mgr, dead)
    with pytest.raises(RayActorError):
        env.step(env.action_space.sample())
    with pytest.raises(RayActorError):
        env.close()
    assert sims_once(network_mgr, {}) == {}

    # the one slot is free again: a replacement environment gets a new simulator and runs
    replacement = make_env(network_mgr)
    try:
        assert replacement.sim_id != dead
        assert call(network_mgr, "list_sims") == {replacement.sim_id: "sim_reserved"}
        replacement.reset()
        replacement.step(replacement.action_space.sample())
    finally:
        replacement.close()
    assert sims_once(network_mgr, {replacement.sim_id: "sim_free"}) == {replacement.sim_id: "sim_free"}


@pytest.mark.parametrize("command", ["sim_reserve", "create_with_client"])
def test_dead_free_simulator_is_not_handed_out(network_mgr, command):
    (idle,) = call(network_mgr, "list_sims")
    kill_sim(network_mgr, idle)
    if command == "sim_reserve":
        sim_id = call(network_mgr, command)
        assert call(network_mgr, "list_sims") == {sim_id: "sim_reserved"}
    else:
        sim_id, client = call(network_mgr, command, "ray")
        assert call(network_mgr, "list_sims") == {sim_id: "sim_client_connected"}
        assert ray.get(client.sensor_space_info()) is not None
    assert sim_id != idle and call(network_mgr, "sim_get_address", idle) is None


def test_full_pool_reclaims_the_slot_of_a_simulator_that_was_never_handed_back(network_mgr):
    taken = call(network_mgr, "sim_reserve")
    kill_sim(network_mgr, taken)  # its user never says anything
    sim_id = call(network_mgr, "sim_reserve")
    assert sim_id != taken and call(network_mgr, "list_sims") == {sim_id: "sim_reserved"}
    # a late hand-back of the dead one changes nothing
    assert call(network_mgr, "sim_set_status", taken, SimStatus.SIM_CLIENT_DISCONNECTED) is SimStatus.SIM_STOPPED
    assert call(network_mgr, "list_sims") == {sim_id: "sim_reserved"}
