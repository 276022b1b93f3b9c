"""EnvVelmora under Gymnasium's API, built the way RLlib's env runners build
it: a registered entry point taking the env context, `gymnasium.make` with
the passive checker on. The simulator is in-process (protocol "local")."""

import functools
import inspect
import os
import warnings

import gymnasium as gym
import numpy as np
import pytest
import ray
from gymnasium.utils import env_checker, passive_env_checker
from ray.rllib.env.env_context import EnvContext

from e2e_support import ENV_INIT, wrapper_chain
from velmora_core.utils.async_util import run_sync
from velmora_train.actor.sim_mgr_actor import LocalNetworkMgr, attach_sim_mgr
from velmora_train.env import task_settable
from velmora_train.env.env_velmora import EnvVelmora
from velmora_train.training import job

ENV_ID = "VelmoraLocal-v0"

# The checks of `check_env` left out, and why. EnvVelmora ignores the seed
# given to `reset` by design: it neither passes it to its simulator nor
# seeds its own `np_random`.
SEEDING_CHECKS = {
    "check_reset_seed_determinism":
        "needs two `reset(seed=123)` to give the same observation and to put `np_random` in the same state, "
        "and `reset(seed=456)` to change that state",
    "check_step_determinism":
        "needs one step after each of two `reset(seed=123)` with the same action to give the same observation "
        "(it assumes the seeded resets above are deterministic)",
}

# Warnings `check_env` gives for CartPole's own observation space (its
# velocities are unbounded); Gymnasium's CartPole gets the same.
CARTPOLE_SPACE_WARNINGS = ("A Box observation space minimum value is -infinity",
                           "A Box observation space maximum value is infinity")


def local_env(env_config):
    """Entry point: an EnvVelmora on its own in-process simulator."""
    network_mgr = LocalNetworkMgr(pool_size=1, env_init=env_config["env_init"])
    sim_id = run_sync(network_mgr.call_sim_mgr.remote("sim_reserve"))
    config = job.client_config(job.build_agent(), f"local-{env_config.worker_index}", "local",
                               dict(env_config["env_init"]), 500)
    return attach_sim_mgr(EnvVelmora("run-local", network_mgr, sim_id, config))


@pytest.fixture(scope="module")
def env_id():
    # As RLlib's env runner registers its environment: no checker flag given.
    gym.register(ENV_ID, entry_point=functools.partial(local_env, EnvContext({"env_init": ENV_INIT}, worker_index=1)))
    yield ENV_ID
    gym.registry.pop(ENV_ID, None)


@pytest.fixture
def env(env_id):
    e = gym.make(env_id)
    yield e
    e.close()


def gym_warnings(caught):
    """Messages of the warnings Gymnasium's checkers gave."""
    return [str(w.message) for w in caught if "WARN:" in str(w.message)]


def test_base_is_the_installed_rllib_task_settable_env_where_it_has_one():
    base = task_settable.TaskSettableEnv
    home = ray.__file__ if task_settable.FROM_RLLIB else task_settable.__file__
    assert os.path.dirname(inspect.getfile(base)).startswith(os.path.dirname(home))
    assert issubclass(base, gym.Env)
    assert base in EnvVelmora.__mro__
    assert issubclass(EnvVelmora, gym.Env)


def test_make_with_passive_checker_runs_episodes(env_id):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        env = gym.make(env_id)
        try:
            assert wrapper_chain(env) == ["OrderEnforcing", "PassiveEnvChecker", "EnvVelmora"]
            inner = env.unwrapped
            assert isinstance(inner, EnvVelmora) and inner.sim_mgr_actor is not None
            with pytest.raises(gym.error.ResetNeeded):
                env.step(0)
            env.action_space.seed(0)
            for _ in range(2):
                obs, info = env.reset()
                assert obs in env.observation_space and isinstance(info, dict)
                done, steps = False, 0
                while not done:
                    obs, reward, terminated, truncated, info = env.step(env.action_space.sample())
                    assert obs in env.observation_space
                    assert isinstance(reward, float) and isinstance(info, dict)
                    done, steps = terminated or truncated, steps + 1
                    assert steps <= 500
                # the first render goes through the passive render check
                frame = env.render()
                assert isinstance(frame, np.ndarray) and frame.dtype == np.uint8
                assert frame.ndim == 3 and frame.shape[2] == 3
        finally:
            env.close()
    assert gym_warnings(caught) == []


def test_check_env_passes_but_for_seeding(env, monkeypatch):
    reached = []
    for name in SEEDING_CHECKS:
        monkeypatch.setattr(env_checker, name, lambda e, *a, _name=name, **k: reached.append(_name))
    inner = env.unwrapped
    # check_env runs its close check (on a second environment made from the EnvSpec) only with one
    assert inner.spec is not None and inner.spec.id == ENV_ID
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        env_checker.check_env(inner)
    assert reached == list(SEEDING_CHECKS)
    assert [m for m in gym_warnings(caught) if not any(w in m for w in CARTPOLE_SPACE_WARNINGS)] == []


def test_render_check(env):
    """check_env renders only with a render mode set; the render check itself
    does not depend on seeding, so it runs here on the reset environment."""
    env.reset()
    inner = env.unwrapped
    assert inner.render_mode is None and inner.metadata["render_modes"] == []
    frame = passive_env_checker.env_render_passive_checker(inner)
    assert isinstance(frame, np.ndarray) and frame.ndim == 3


@pytest.mark.parametrize("name, message", [
    ("check_reset_seed_determinism", r"reset\(seed=123\)` is non-deterministic"),
    ("check_step_determinism", r"step observations are not equivalent for the same seed"),
])
def test_left_out_checks_fail_on_seeding(env, name, message):
    """Each left-out check fails, and at its seeding assertion."""
    assert name in SEEDING_CHECKS
    _ = env.unwrapped.np_random  # creates an unseeded generator, so the checks reach their comparisons
    with pytest.raises(AssertionError, match=message):
        getattr(env_checker, name)(env.unwrapped)


def test_reset_ignores_its_seed(env):
    inner = env.unwrapped
    rng_state = inner.np_random.bit_generator.state
    first, _ = inner.reset(seed=123)
    second, _ = inner.reset(seed=123)
    assert not np.array_equal(first, second)
    inner.reset(seed=456)
    assert inner.np_random.bit_generator.state == rng_state


def test_seed_independent_parts_of_left_out_checks(env):
    """What the two checks ask besides determinism holds."""
    inner = env.unwrapped
    assert inspect.signature(inner.reset).parameters["seed"].default is None
    for kwargs in ({"seed": 123}, {}, {"seed": 123}, {}, {"seed": 456}):
        obs, info = inner.reset(**kwargs)
        assert obs in inner.observation_space and isinstance(info, dict)
    inner.action_space.seed(123)
    for _ in range(2):
        inner.reset(seed=123)
        obs, reward, terminated, truncated, info = inner.step(inner.action_space.sample())
        assert obs in inner.observation_space and truncated is False
