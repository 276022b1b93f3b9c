"""Core library of the Velmora training stack.

Pure-Python reference implementation: simulator clients and simulators,
spaces, the agent model, configuration records, the telemetry historian and
small utilities. Subpackages are imported on demand; importing this package
does not import Ray.
"""

__version__ = "0.1.0"
