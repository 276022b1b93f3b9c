"""Two Ray nodes: the simulators are placed on the second node (the one with
the "sim_node" resource) and EnvVelmora drives them from the first."""

import types
import uuid

import pytest
import ray
from ray.cluster_utils import Cluster

from e2e_support import ENV_INIT, HERE, actor_node_id, runner_snapshot
from velmora_train.training import job
from velmora_train.training import rllib_glue as glue

SIM_OPTIONS = {"resources": {"sim_node": 0.01}}
RUN_ID = f"run-{uuid.uuid4().hex[:8]}"


@pytest.fixture(scope="module")
def cluster(ray_started_with):
    with ray_started_with(str(HERE)):
        c = Cluster(initialize_head=True, head_node_args={"num_cpus": 2})
        sim_node = c.add_node(num_cpus=2, resources={"sim_node": 10})
    try:
        ray.init(address=c.address, log_to_driver=False)
        c.wait_for_nodes()
        yield types.SimpleNamespace(head=c.head_node.node_id, sim_node=sim_node.node_id)
    finally:
        ray.shutdown()
        c.shutdown()


@pytest.fixture(scope="module")
def network_mgr(cluster):
    mgr = job.start_network_mgr(RUN_ID, 1, ENV_INIT, sim_actor_options=SIM_OPTIONS)
    ray.get(mgr.call_sim_mgr.remote("list_sims"))
    return mgr


def sim_nodes(network_mgr):
    """Simulator id -> the node its actor runs on, for every simulator started."""
    sims = ray.get(network_mgr.call_sim_mgr.remote("list_sims"))
    return {sim_id: actor_node_id(ray.get(network_mgr.call_sim_mgr.remote("sim_get_address", sim_id)))
            for sim_id in sims}


def test_env_from_the_driver_steps_a_simulator_on_the_other_node(cluster, network_mgr):
    assert cluster.head != cluster.sim_node
    env = glue.make_env({"run_id": RUN_ID, "agent": job.build_agent(), "env_init": ENV_INIT})
    try:
        assert sim_nodes(network_mgr)[env.sim_id] == cluster.sim_node
        obs, _ = env.reset()
        assert obs in env.observation_space
        done, steps = False, 0
        while not done:
            obs, reward, terminated, truncated, _ = env.step(env.action_space.sample())
            assert obs in env.observation_space and isinstance(reward, float)
            done, steps = terminated or truncated, steps + 1
            assert steps <= 500
        assert steps > 1
    finally:
        env.close()


def test_ppo_iteration_with_every_simulator_on_the_other_node(cluster, network_mgr):
    config = glue.ppo_config(RUN_ID, job.build_agent(), ENV_INIT, env_runners=2, batch_size=200,
                             minibatch_size=100, num_epochs=1)
    algo = glue.build_algorithm(config)
    try:
        result = algo.train()
        remote = glue.foreach_env_runner(algo, runner_snapshot, local_env_runner=False)
        local = runner_snapshot(algo.env_runner_group.local_env_runner)
    finally:
        algo.stop()
    assert result["env_runners"]["num_env_steps_sampled"] >= 200 and result["env_runners"]["num_episodes"] > 0
    nodes = sim_nodes(network_mgr)
    used = [e["sim_id"] for r in [local, *remote] for e in r["envs"]]
    # the local env runner has an environment of its own on older RLlib releases only
    assert len(local["envs"]) <= 1 and len(used) == 2 + len(local["envs"]) and set(used) <= set(nodes)
    assert set(nodes.values()) == {cluster.sim_node}
