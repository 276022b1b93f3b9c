"""Two Ray nodes over the direct channel: the simulators on the second node
(its "sim_node" resource), EnvVelmora, PPO and the evaluation on the first."""

import json
import os
import uuid

import pytest
import ray

from e2e_support import ENV_INIT, actor_node_id
from test_cluster import SIM_OPTIONS, cluster  # noqa: F401  (the two-node cluster fixture)
from velmora_core.config import trainer_config
from velmora_train.training import job
from velmora_train.training import rllib_glue as glue

RUN_ID = f"run-{uuid.uuid4().hex[:8]}"


@pytest.fixture(scope="module")
def network_mgr(cluster):  # noqa: F811
    mgr = job.start_network_mgr(RUN_ID, 1, ENV_INIT, sim_actor_options=SIM_OPTIONS)
    yield mgr
    job.stop_network_mgr(mgr)


def channel_config(**kwargs):
    config = glue.ppo_config(RUN_ID, job.build_agent(), ENV_INIT, **kwargs)
    config.env_config["protocol"] = "channel"
    return config


def test_env_steps_its_simulator_on_the_other_node_over_the_channel(cluster, network_mgr):  # noqa: F811
    env = glue.make_env({"run_id": RUN_ID, "agent": job.build_agent(), "env_init": ENV_INIT, "protocol": "channel"})
    try:
        assert env.client.protocol == "channel"
        address = ray.get(network_mgr.call_sim_mgr.remote("sim_get_address", env.sim_id))
        assert actor_node_id(address.actor) == cluster.sim_node
        assert env.client._sock is not None  # spaces and scenario already came over the channel
        obs, _ = env.reset()
        done, steps = False, 0
        while not done:
            obs, reward, terminated, truncated, _ = env.step(env.action_space.sample())
            assert obs in env.observation_space and isinstance(reward, float)
            done, steps = terminated or truncated, steps + 1
        assert 1 < steps <= 500
    finally:
        env.close()


def test_ppo_and_evaluation_over_the_channel(cluster, network_mgr, tmp_path, monkeypatch):  # noqa: F811
    algo = glue.build_algorithm(channel_config(env_runners=2, batch_size=200, minibatch_size=100, num_epochs=1))
    try:
        result = algo.train()
        protocols = glue.foreach_env_runner(
            algo, lambda r: [e.client.protocol.value for e in glue.sub_environments(r)], local_env_runner=False)
        # the evaluation asks the network manager for a client of the target's protocol
        real = trainer_config.TrainerTargetConfig
        monkeypatch.setattr(trainer_config, "TrainerTargetConfig", lambda protocol: real(protocol="channel"))
        paths = job.evaluate_trained(job.build_agent(), algo, network_mgr, ENV_INIT, str(tmp_path),
                                     benchmark_episodes=1, max_frames=20)
    finally:
        algo.stop()
    assert result["env_runners"]["num_env_steps_sampled"] >= 200 and result["env_runners"]["num_episodes"] > 0
    assert protocols == [["channel"], ["channel"]]
    assert all(os.path.getsize(p) > 0 for p in paths.values())
    with open(paths[job.REPORT_FILE]) as f:
        assert json.load(f)
    sims = ray.get(network_mgr.call_sim_mgr.remote("list_sims"))
    nodes = {actor_node_id(ray.get(network_mgr.call_sim_mgr.remote("sim_get_address", s)).actor) for s in sims}
    assert nodes == {cluster.sim_node}
