"""Transport between a simulator client and its simulator."""

from __future__ import annotations

from enum import Enum


class Protocol(str, Enum):
    """``"ray"``: the simulator lives in a Ray actor; the address is its actor
    handle (or its actor name in the current namespace, or a ``SimAddress``).
    ``"channel"``: the simulator lives in a Ray actor placed by the network
    manager and serves its operations on a TCP channel of its own; the
    address is a ``SimAddress`` (host, port and token of that channel).
    ``"local"``: the simulator lives in the caller's process; the address is
    the simulator object.

    Members compare equal to their plain string values, and plain strings are
    accepted wherever a protocol is expected.
    """

    RAY = "ray"
    LOCAL = "local"
    CHANNEL = "channel"

    def __str__(self) -> str:
        return self.value


def as_protocol(value: object) -> Protocol:
    try:
        return Protocol(value)
    except ValueError:
        known = ", ".join(repr(p.value) for p in Protocol)
        raise ValueError(f"unknown simulator protocol {value!r} (known: {known})") from None
