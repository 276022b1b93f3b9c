"""Status of a simulator as the simulator manager tracks it."""

from __future__ import annotations

from enum import Enum


class SimStatus(str, Enum):
    """Life cycle of a pooled simulator.

    ``SIM_FREE`` -> ``SIM_RESERVED`` (handed to a caller) ->
    ``SIM_CLIENT_CONNECTED`` (a client is attached) -> ``SIM_CLIENT_DISCONNECTED``
    (the client is gone; the manager treats the simulator as free again).
    ``SIM_STOPPED`` marks a simulator whose actor was shut down.
    """

    SIM_FREE = "sim_free"
    SIM_RESERVED = "sim_reserved"
    SIM_CLIENT_CONNECTED = "sim_client_connected"
    SIM_CLIENT_DISCONNECTED = "sim_client_disconnected"
    SIM_STOPPED = "sim_stopped"
