"""Simulators: ``GymSimulator`` (in process) and ``SimulatorActor`` (Ray).

``SimulatorActor`` is imported on first use so that using a local simulator
does not import Ray.
"""

from typing import Any

from velmora_core.sim.simulator import DEFAULT_ENV_ID, RENDER_MODES, GymSimulator

__all__ = ["DEFAULT_ENV_ID", "GymSimulator", "RENDER_MODES", "SimulatorActor"]


def __getattr__(name: str) -> Any:
    if name == "SimulatorActor":
        from velmora_core.sim.actor import SimulatorActor

        return SimulatorActor
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
