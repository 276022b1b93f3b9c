"""Simulators whose Ray actors die or stop answering: the pool notices and their slots come free."""

import time
import uuid

import pytest
import ray
from ray.exceptions import RayActorError

from e2e_support import ENV_INIT, HERE, StallingSimulator, kill_sim, wait_gone
from velmora_core.networking.status_enum import SimStatus
from velmora_core.utils.async_util import run_sync
from velmora_train.actor.sim_mgr_actor import NetworkMgrActor, attach_sim_mgr
from velmora_train.env.env_velmora import EnvVelmora
from velmora_train.training import job


@pytest.fixture(scope="module")
def local_ray(ray_started_with):
    with ray_started_with(str(HERE)):
        ray.init(address="local", num_cpus=2, log_to_driver=False)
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


def runs_a_replacement(mgr, make, gone):
    """The one slot is free again: a new environment gets a simulator other
    than `gone`, runs, and hands it back."""
    replacement = make(mgr)
    try:
        assert replacement.sim_id != gone
        assert call(mgr, "list_sims") == {replacement.sim_id: "sim_reserved"}
        replacement.reset()
        replacement.step(replacement.action_space.sample())
    finally:
        replacement.close()
    assert sims_once(mgr, {replacement.sim_id: "sim_free"}) == {replacement.sim_id: "sim_free"}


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

    runs_a_replacement(network_mgr, make_env, dead)


def test_full_pool_reclaims_the_slot_of_a_simulator_that_was_never_handed_back(network_mgr):
    taken = call(network_mgr, "sim_reserve")
    kill_sim(network_mgr, taken)  # its user never says anything
    sim_id = call(network_mgr, "sim_reserve")
    assert sim_id != taken and call(network_mgr, "list_sims") == {sim_id: "sim_reserved"}
    # a late hand-back of the dead one changes nothing
    assert call(network_mgr, "sim_set_status", taken, SimStatus.SIM_CLIENT_DISCONNECTED) is SimStatus.SIM_STOPPED
    assert call(network_mgr, "list_sims") == {sim_id: "sim_reserved"}


def make_channel_env(mgr):
    run_id = f"run-{uuid.uuid4().hex[:8]}"
    sim_id = call(mgr, "sim_reserve")
    config = job.client_config(job.build_agent(), f"{run_id}-0", "channel", dict(ENV_INIT), 500)
    return attach_sim_mgr(EnvVelmora(run_id, mgr, sim_id, config))


@pytest.mark.parametrize("make", [make_env, make_channel_env], ids=["ray", "channel"])
def test_closing_twice_does_not_free_a_simulator_someone_else_holds(network_mgr, make):
    first = make(network_mgr)
    first.reset()
    first.close()
    sims_once(network_mgr, {first.sim_id: "sim_free"})
    second = make(network_mgr)  # the pool's one simulator again
    try:
        assert second.sim_id == first.sim_id
        second.reset()
        first.close()  # a second close: its hand-back is stale and ignored
        with pytest.raises(RuntimeError, match="is closed"):
            first.step(first.action_space.sample())
        with pytest.raises(RuntimeError, match="is closed"):
            first.reset()
        time.sleep(0.5)
        assert call(network_mgr, "list_sims") == {second.sim_id: "sim_reserved"}
        with pytest.raises(RuntimeError, match="all 1 simulators are in use"):
            call(network_mgr, "sim_reserve")  # nobody else gets it
        second.step(second.action_space.sample())  # still driven by its holder alone
    finally:
        second.close()
    assert sims_once(network_mgr, {second.sim_id: "sim_free"}) == {second.sim_id: "sim_free"}


def test_stale_hand_back_is_ignored(network_mgr):
    old = call(network_mgr, "sim_reserve")
    assert call(network_mgr, "sim_set_status", old, SimStatus.SIM_CLIENT_DISCONNECTED) is SimStatus.SIM_FREE
    new = call(network_mgr, "sim_reserve")
    assert new == old and new.reservation != old.reservation
    for stale in (old, str(old)):  # an earlier reservation, or none at all
        assert call(network_mgr, "sim_set_status", stale, SimStatus.SIM_CLIENT_DISCONNECTED) is SimStatus.SIM_RESERVED
    assert call(network_mgr, "list_sims") == {new: "sim_reserved"}
    assert call(network_mgr, "sim_set_status", new, SimStatus.SIM_FREE) is SimStatus.SIM_FREE


def test_channel_simulator_killed_mid_episode_fails_the_step_and_frees_its_slot(network_mgr):
    env = make_channel_env(network_mgr)
    dead = env.sim_id
    env.reset()
    kill_sim(network_mgr, dead)
    start = time.monotonic()
    with pytest.raises(ConnectionError, match=f"simulator {dead} at "):
        while time.monotonic() - start < 10.0:  # ray.kill returns a little before its process ends
            env.step(env.action_space.sample())
    assert time.monotonic() - start < 10.0
    env.close()  # releases the socket and hands the simulator back
    assert sims_once(network_mgr, {}) == {}
    runs_a_replacement(network_mgr, make_channel_env, dead)


# how long a stalled simulator's client and the pool's health probe wait for it
HANG_TIMEOUT = 2.0


@pytest.fixture
def stalling_mgr(local_ray):
    """A pool of one slot whose simulators can be made to stop answering."""
    mgr = NetworkMgrActor.remote(pool_size=1, max_sims=1, env_init=ENV_INIT, simulator_class=StallingSimulator,
                                 channel_timeout=HANG_TIMEOUT, probe_timeout=HANG_TIMEOUT)
    yield mgr
    ray.get(mgr.shutdown.remote())


def test_channel_simulator_that_stops_answering_times_out_and_is_replaced(stalling_mgr):
    env = make_channel_env(stalling_mgr)
    hung = env.sim_id
    actor = call(stalling_mgr, "sim_get_address", hung).actor
    env.reset()
    env.step(env.action_space.sample())
    ray.get(actor.stall.remote())
    start = time.monotonic()
    with pytest.raises(TimeoutError, match=f"simulator {hung} at .* did not answer step"):
        env.step(env.action_space.sample())
    env.close()  # hands it back: the probe gets no answer either
    assert sims_once(stalling_mgr, {}) == {}
    assert time.monotonic() - start < 4 * HANG_TIMEOUT + 10.0
    wait_gone(actor)
    runs_a_replacement(stalling_mgr, make_channel_env, hung)


@pytest.mark.parametrize("fault", ["killed", "frozen"])
@pytest.mark.parametrize("command,protocol", [("sim_reserve", None), ("create_with_client", "ray"),
                                              ("create_with_client", "channel")])
def test_free_simulator_that_is_dead_or_hung_is_not_handed_out(stalling_mgr, command, protocol, fault):
    (idle,) = call(stalling_mgr, "list_sims")
    actor = call(stalling_mgr, "sim_get_address", idle).actor
    if fault == "killed":
        kill_sim(stalling_mgr, idle)
    else:
        actor.freeze.remote()  # alive to Ray, answers nothing
        # frozen before the pool probes it (Ray orders an actor's tasks per caller only)
        assert not ray.wait([actor.ping.remote()], timeout=1.0)[0]
    start = time.monotonic()
    if protocol is None:
        sim_id = call(stalling_mgr, command)
        assert call(stalling_mgr, "list_sims") == {sim_id: "sim_reserved"}
    else:
        sim_id, client = call(stalling_mgr, command, protocol)
        assert call(stalling_mgr, "list_sims") == {sim_id: "sim_client_connected"}
        assert run_sync(client.sensor_space_info()) is not None
        run_sync(client.close())
    assert time.monotonic() - start < HANG_TIMEOUT + 20.0
    assert sim_id != idle and call(stalling_mgr, "sim_get_address", idle) is None
    wait_gone(actor)


@pytest.mark.parametrize("protocol", ["ray", "channel"])
def test_simulator_that_hangs_while_it_connects_is_stopped_and_its_slot_reused(local_ray, protocol):
    mgr = NetworkMgrActor.remote(pool_size=1, max_sims=1, env_init=ENV_INIT, simulator_class=StallingSimulator,
                                 connect_timeout=HANG_TIMEOUT)
    try:
        (hung,) = call(mgr, "list_sims")
        actor = call(mgr, "sim_get_address", hung).actor
        start = time.monotonic()
        with pytest.raises(TimeoutError, match=f"simulator {hung} did not connect within 2 s"):
            call(mgr, "create_with_client", protocol, {**ENV_INIT, "stall_connect": True})
        assert time.monotonic() - start < HANG_TIMEOUT + 20.0
        assert call(mgr, "sim_get_address", hung) is None
        wait_gone(actor)
        # the one slot is free again (reserved, not connected: a new simulator's start may take longer
        # than this pool's short connect timeout)
        sim_id = call(mgr, "sim_reserve")
        assert sim_id != hung and call(mgr, "list_sims") == {sim_id: "sim_reserved"}
        assert ray.get(call(mgr, "sim_get_address", sim_id).actor.ping.remote())
    finally:
        ray.get(mgr.shutdown.remote())
