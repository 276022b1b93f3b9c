"""ConcurrentVectorEnv against Gymnasium's sync vector env.

Sub-environments are EnvVelmora instances built as RLlib builds them
(`gymnasium.make` of a registered entry point: `OrderEnforcing`,
`PassiveEnvChecker`). Most tests use in-process simulators behind a client
whose calls really wait (`vector_support.SlowClient`), so that the concurrent
env has something to overlap; `test_ray.py` uses simulators in Ray actors.
"""

import pathlib
import sys

import gymnasium as gym
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from vector_support import LOCAL_ID, local_velmora  # noqa: E402


@pytest.fixture(scope="session", autouse=True)
def local_id():
    gym.register(LOCAL_ID, entry_point=local_velmora)
    yield LOCAL_ID
    gym.registry.pop(LOCAL_ID, None)
