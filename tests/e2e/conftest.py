"""End-to-end runs: RLlib training through EnvVelmora with real simulators.

Every test in this folder carries the ``e2e`` marker (``-m "not e2e"`` leaves
them out).
"""

import os
import pathlib
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def pytest_configure(config):
    config.addinivalue_line("markers", "e2e: end-to-end run with a real Ray and real simulators (slow)")


def pytest_collection_modifyitems(config, items):
    for item in items:
        if HERE in pathlib.Path(str(item.fspath)).resolve().parents:
            item.add_marker(pytest.mark.e2e)


@pytest.fixture(scope="module")
def telemetry_file(tmp_path_factory):
    """The JSON-lines file the Ray workers' telemetry historians write."""
    return tmp_path_factory.mktemp("telemetry") / "messages.jsonl"


@pytest.fixture(autouse=True, scope="module")
def _no_ray_left_over():
    """Each module starts its own Ray; none may be running from elsewhere."""
    import ray

    if ray.is_initialized():
        ray.shutdown()
    yield
    if ray.is_initialized():
        ray.shutdown()
