"""Where Ray has no wheels (CPython 3.13) the Ray names the native modules
import come from tests/standins (see its README); the real Ray is always
preferred."""

import contextlib
import gc
import importlib.util
import os
import signal
import sys
import threading

import pytest

if importlib.util.find_spec("ray") is None:
    sys.path.append(os.path.join(os.path.dirname(__file__), "standins"))

# the local Rays the tests start (and the jobs they run) start no idle workers
# ahead: a worker per CPU, each importing Ray, that the tests never use
os.environ.setdefault("RAY_prestart_worker_first_driver", "0")


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@contextlib.contextmanager
def _ray_started_with(*paths, **env_vars):
    """Around starting a Ray here: the processes it starts (and their
    workers) inherit a PYTHONPATH with this tree and ``paths``, and
    ``env_vars``. A runtime env's env_vars would start every worker through
    Ray's runtime-env launcher instead, an interpreter start more each."""
    path = os.pathsep.join(p for p in (ROOT, *paths, os.environ.get("PYTHONPATH")) if p)
    changed = {"PYTHONPATH": path, **env_vars}
    saved = {name: os.environ.get(name) for name in changed}
    os.environ.update(changed)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


@pytest.fixture(scope="session")
def ray_started_with():
    """``with ray_started_with(*paths, **env_vars): ray.init(...)`` (see ``_ray_started_with``)."""
    return _ray_started_with


def pytest_configure(config):
    # a pytest-xdist worker starts with SIGINT ignored (Ctrl-C is for the
    # controller); the tests of interrupts need the interpreter's own handler
    if hasattr(config, "workerinput") and threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_collection_finish(session):
    """Everything the test modules imported (NumPy, torch, Ray, ...) is moved
    out of the collector's reach: a full collection then walks only what the
    tests make, not the whole heap. Objects made by the tests stay tracked, so
    the tests on cycles and leaks see all of their own objects."""
    gc.collect()
    gc.freeze()


@pytest.fixture(autouse=True, scope="module")
def _freeze_what_earlier_modules_left():
    """The same at the start of each test module for what the modules before it
    left alive (Ray's and RLlib's state, caches): a full collection in a test
    then costs microseconds, not the second it takes late in the session."""
    gc.collect()
    gc.freeze()
