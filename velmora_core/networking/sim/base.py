"""Base of the simulator clients."""

from __future__ import annotations

from typing import Any, Dict, Optional

from velmora_core.networking.sim.protocol import Protocol

__all__ = ["Client"]


class Client:
    """Base of the protocol-specific clients."""

    protocol: Protocol

    def __init__(self, run_id: Any, sim_id: Any, client_id: Any, address: Any,
                 env_init: Optional[Dict[str, Any]]) -> None:
        if env_init is not None and not isinstance(env_init, dict):
            raise TypeError(f"env_init must be a dict or None, got {type(env_init).__name__}")
        self.run_id = run_id
        self.sim_id = sim_id
        self.client_id = client_id
        self.address = address
        self.env_init = dict(env_init or {})
        self.spec = None
        self._closed = False

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError(f"the client of simulator {self.sim_id!s} is closed")

    def __repr__(self) -> str:
        return f"{type(self).__name__}(sim_id={self.sim_id!r}, client_id={self.client_id!r})"
