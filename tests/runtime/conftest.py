import importlib.util
import pathlib
import sys

import pytest

from velmora_train._testing import vrt_probe


def _load_python_twin():
    # Imported by file and kept in sys.modules, so that its functions pickle
    # by reference whatever pytest's import mode is.
    name = "probe_py"
    if name in sys.modules:
        return sys.modules[name]
    spec = importlib.util.spec_from_file_location(name, pathlib.Path(__file__).with_name("probe_py.py"))
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


probe_py = _load_python_twin()

IMPLS = {"native": vrt_probe, "python": probe_py}


@pytest.fixture(scope="session")
def native():
    return vrt_probe


@pytest.fixture(scope="session")
def python():
    return probe_py


@pytest.fixture(scope="session", params=list(IMPLS))
def impl(request):
    """The probe module, or its plain Python twin."""
    return IMPLS[request.param]


@pytest.fixture(scope="session", params=list(IMPLS))
def other(request):
    """A second, independent choice of implementation, for nesting."""
    return IMPLS[request.param]
