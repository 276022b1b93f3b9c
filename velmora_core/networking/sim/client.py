"""Simulator clients.

``make(run_id, sim_id, client_id, address, env_init, protocol)`` returns a
connected client at once. Every operation but the ``spec`` attribute returns
an awaitable:

=========================  ===============================================
``sensor_space_info()``    the simulator's sensor space (a Gymnasium space)
``action_space_info()``    the simulator's action space (a Gymnasium space)
``reset()``                ``(observation, info)``
``step(action)``           ``(observation, reward, terminated, truncated, info)``
``set_scenario(s)``        the scenario's JSON form (None clears it)
``get_render()``           RGB image array or text; raises when it cannot
``set_render_mode(m)``     the mode ("rgb_array", "text" or None)
``action_space_sample()``  a space object whose ``sample()`` gives an action
``close()``                detaches the client from the simulator
=========================  ===============================================

Protocols (``Protocol`` or the plain strings):

* ``"ray"``: ``address`` is the simulator's Ray actor handle
  (``SimulatorActor``) or its actor name in the current namespace. Each
  operation returns the actor method's ``ObjectRef``, which the caller awaits
  (or passes to ``ray.get``), except the two of every episode, ``reset``
  (``RayCall``) and ``step`` (``RayStep``), whose awaitables are awaited.
  ``step``'s one call (``step_with_end_frame``) also brings back the frame
  when the step ends the episode, and the ``get_render()`` that follows it,
  with no other operation in between, yields that frame without a call of
  its own. ``make`` submits the connection (with ``env_init``) first; Ray
  runs one caller's calls to an actor in order, and a failed connection
  makes every later call fail.

  Awaited in an event loop that has an ``await_ray_ref(ref)`` method
  (returning a future of the reference's value), those two hand their
  reference to it, so that such a loop can wait for many together; in any
  other loop, or with none, they await the reference itself.
* ``"local"``: ``address`` is a ``GymSimulator`` in this process. Operations
  are coroutines that finish without suspending.
* ``"channel"``: ``address`` is a ``SimAddress`` handed out by the network
  manager; operations go over the simulator's own TCP channel
  (``ChannelClient``, see ``velmora_core.networking.sim.channel``), as
  awaitables that work in any asyncio loop.

``close()`` ends the client: a second ``close()`` does nothing, and every
other operation after it raises ``RuntimeError`` (a closed client cannot
drive a simulator that may since belong to someone else).

``spec`` is None: a client has no Gymnasium ``EnvSpec``.
"""

from __future__ import annotations

import logging
import sys
from asyncio import _get_running_loop  # C accelerated, no deprecation warning
from typing import Any, Dict, Optional, Tuple

from velmora_core.networking.sim.base import Client
from velmora_core.networking.sim.channel import ChannelClient, SimAddress
from velmora_core.networking.sim.protocol import Protocol, as_protocol

__all__ = ["ChannelClient", "Client", "LocalClient", "Protocol", "RayCall", "RayClient", "RayStep", "SimAddress",
           "make"]


class RayClient(Client):
    protocol = Protocol.RAY

    def __init__(self, run_id: Any, sim_id: Any, client_id: Any, address: Any,
                 env_init: Optional[Dict[str, Any]]) -> None:
        super().__init__(run_id, sim_id, client_id, address, env_init)
        self._actor = _resolve_actor(address)
        self._connect_ref = None
        self._calls = 0  # operations issued; a kept end frame belongs to one of them
        self._end_frame: Optional[Tuple[int, Any]] = None
        # simulators of one's own may offer only the plain step
        self._steps_with_end_frame = hasattr(self._actor, "step_with_end_frame")

    def __getstate__(self) -> Dict[str, Any]:
        state = dict(self.__dict__)
        state["_connect_ref"] = None
        state["_end_frame"] = None
        return state

    def _issue(self) -> int:
        self._check_open()
        self._calls += 1
        self._end_frame = None
        return self._calls

    def connect(self):
        self._issue()
        self._connect_ref = self._actor.connect.remote(self.run_id, self.client_id, self.env_init)
        return self._connect_ref

    def sensor_space_info(self):
        self._issue()
        return self._actor.sensor_space_info.remote()

    def action_space_info(self):
        self._issue()
        return self._actor.action_space_info.remote()

    def reset(self):
        self._issue()
        return RayCall(self._actor.reset.remote())

    def step(self, action: Any) -> Any:
        call = self._issue()
        if not self._steps_with_end_frame:
            return self._actor.step.remote(action)
        return RayStep(self, call, self._actor.step_with_end_frame.remote(action))

    def set_scenario(self, scenario: Any):
        self._issue()
        return self._actor.set_scenario.remote(scenario)

    def get_render(self):
        self._check_open()
        kept = self._end_frame
        if kept is not None and kept[0] == self._calls:
            return _Frame(kept[1])
        # rendering changes nothing on the simulator: it leaves a kept frame valid
        return self._actor.get_render.remote()

    def set_render_mode(self, mode: Any):
        self._issue()
        return self._actor.set_render_mode.remote(mode)

    def action_space_sample(self):
        self._issue()
        return self._actor.action_space_sample.remote()

    def close(self):
        if self._closed:
            return _Frame(None)
        self._issue()
        self._closed = True
        ray = sys.modules.get("ray")  # (no import: this may run while the interpreter shuts down)
        if ray is None or not ray.is_initialized():
            # after the job's Ray stopped: nothing to detach from (and a call would start a new Ray)
            logging.getLogger(__name__).info("%r: Ray has stopped; close has nothing to do", self)
            return _Frame(None)
        return self._actor.disconnect.remote(self.client_id)


def _await_ref(ref: Any):
    together = getattr(_get_running_loop(), "await_ray_ref", None)
    if together is None:
        return (yield from ref.__await__())
    return (yield from together(ref).__await__())


class RayCall:
    """Awaitable of one actor call: its value (``ref`` is the call's
    ``ObjectRef``)."""

    __slots__ = ("ref",)

    def __init__(self, ref: Any) -> None:
        self.ref = ref

    def __await__(self):
        return _await_ref(self.ref)


class RayStep:
    """Awaitable of ``RayClient.step``: yields the step's five values and
    keeps the end frame that came with them for the client's next
    ``get_render()`` (unless another operation was issued meanwhile)."""

    __slots__ = ("_client", "_call", "ref")

    def __init__(self, client: RayClient, call: int, ref: Any) -> None:
        self._client = client
        self._call = call
        self.ref = ref

    def __await__(self):
        result, frame = yield from _await_ref(self.ref)
        client = self._client
        if frame is not None and client._calls == self._call:
            client._end_frame = (self._call, frame)
        return result


class _Frame:
    """Awaitable of a frame already at hand (finishes without suspending)."""

    __slots__ = ("_frame",)

    def __init__(self, frame: Any) -> None:
        self._frame = frame

    def __await__(self):
        return self._frame
        yield  # a generator: awaiting finishes at once


def _resolve_actor(address: Any) -> Any:
    import ray
    from ray.actor import ActorHandle

    if isinstance(address, ActorHandle):
        return address
    if isinstance(address, SimAddress):
        return address.actor
    if isinstance(address, str) and address:
        return ray.get_actor(address)
    raise TypeError(f"a 'ray' simulator address is an actor handle or an actor name, got {type(address).__name__}")


class LocalClient(Client):
    protocol = Protocol.LOCAL

    def __init__(self, run_id: Any, sim_id: Any, client_id: Any, address: Any,
                 env_init: Optional[Dict[str, Any]]) -> None:
        from velmora_core.sim.simulator import GymSimulator

        if not isinstance(address, GymSimulator):
            raise TypeError(f"a 'local' simulator address is a GymSimulator, got {type(address).__name__}")
        super().__init__(run_id, sim_id, client_id, address, env_init)
        self._sim = address

    def connect(self) -> bool:
        return self._sim.connect(self.run_id, self.client_id, self.env_init)

    async def sensor_space_info(self):
        self._check_open()
        return self._sim.sensor_space_info()

    async def action_space_info(self):
        self._check_open()
        return self._sim.action_space_info()

    async def reset(self):
        self._check_open()
        return self._sim.reset()

    async def step(self, action: Any):
        self._check_open()
        return self._sim.step(action)

    async def set_scenario(self, scenario: Any):
        self._check_open()
        return self._sim.set_scenario(scenario)

    async def get_render(self):
        self._check_open()
        return self._sim.get_render()

    async def set_render_mode(self, mode: Any):
        self._check_open()
        return self._sim.set_render_mode(mode)

    async def action_space_sample(self):
        self._check_open()
        return self._sim.action_space_sample()

    async def close(self):
        if self._closed:
            return None
        self._closed = True
        return self._sim.disconnect(self.client_id)


def make(run_id: Any, sim_id: Any, client_id: Any, address: Any, env_init: Optional[Dict[str, Any]],
         protocol: Any) -> Client:
    """Connected client of the simulator at ``address`` (see module doc)."""
    protocol = as_protocol(protocol)
    cls = _CLIENTS[protocol]
    client = cls(run_id, sim_id, client_id, address, env_init)
    client.connect()
    return client


_CLIENTS = {Protocol.RAY: RayClient, Protocol.LOCAL: LocalClient, Protocol.CHANNEL: ChannelClient}
