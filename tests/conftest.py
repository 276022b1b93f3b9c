"""Where Ray has no wheels (CPython 3.13) the Ray names the native modules
import come from tests/standins (see its README); the real Ray is always
preferred."""

import gc
import importlib.util
import os
import signal
import sys
import threading

if importlib.util.find_spec("ray") is None:
    sys.path.append(os.path.join(os.path.dirname(__file__), "standins"))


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
