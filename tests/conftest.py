"""Where Ray has no wheels (CPython 3.13) the Ray names the native modules
import come from tests/standins (see its README); the real Ray is always
preferred."""

import importlib.util
import os
import sys

if importlib.util.find_spec("ray") is None:
    sys.path.append(os.path.join(os.path.dirname(__file__), "standins"))
