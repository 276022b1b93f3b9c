import pytest


@pytest.fixture(scope="package")
def ray_local(ray_started_with):
    """A local Ray with two CPUs, one for all the modules of this folder (their
    actors are their own and killed after use)."""
    ray = pytest.importorskip("ray")
    if ray.is_initialized():
        ray.shutdown()
    with ray_started_with():
        ray.init(address="local", num_cpus=2, include_dashboard=False, log_to_driver=False)
    yield ray
    ray.shutdown()


@pytest.fixture
def historian():
    from velmora_core.singletons.telemetry_historian import telemetry_historian

    telemetry_historian.clear()
    yield telemetry_historian
    telemetry_historian.configure(path=None)
    telemetry_historian.clear()
