"""Network manager and simulator manager.

Ray (``protocol "ray"``)::

    network_mgr = NetworkMgrActor.remote(pool_size=2)          # needs ray.init()
    sim_id = await network_mgr.call_sim_mgr.remote("sim_reserve")
    address = await network_mgr.call_sim_mgr.remote("sim_get_address", sim_id)
    sim_id, client = await network_mgr.call_sim_mgr.remote("create_with_client", "channel", env_init={...})
    sim_mgr = await network_mgr.get_sim_mgr.remote()
    sim_mgr.sim_set_status.remote(sim_id, SimStatus.SIM_CLIENT_DISCONNECTED)   # free again

``NetworkMgrActor`` holds one ``SimMgr`` in its own process (no actor of
its own), which owns the pool of simulator actors (``GymSimulator``
serving a channel, ``served``); the simulator-manager handle is the
network manager's, which serves the same commands as methods. Simulator
ids are "sim-0", "sim-1", ...; the address of a simulator is a
``SimAddress``: its actor handle (the "ray" protocol's address; the
manager's control plane) and the host, port and token of its channel (the
"channel" protocol's address). Channel options (``channel_host``,
``channel_ports`` as "LOW-HIGH", ``channel_timeout`` in seconds,
``channel_max_frame`` in bytes) are keywords of ``SimMgr``.

A simulator is free, reserved (``sim_reserve``, ``create_with_client``) or
connected; marking it ``SIM_CLIENT_DISCONNECTED`` (or ``SIM_FREE``) returns
it to the pool. Each reservation is an id of its own (``SimId``: equal to
the plain id, carrying the reservation's number): only the holder of the
current reservation can hand the simulator back; a second or stale
hand-back (an environment closed twice, one closed after its simulator went
to someone else) is ignored and logged. When no simulator is free a new one
is started (up to ``max_sims`` if given).
A simulator whose actor died is dropped from the pool, which frees its slot;
so is one that does not answer a health probe within ``probe_timeout``
seconds (default: ``channel_timeout``), whose actor is stopped first, and
one that ``create_with_client`` could not connect within ``connect_timeout``
seconds (default 600, the simulator's start included).
With a "seed" in ``env_init``, simulator k is started with the seed
``derive_seed(seed, "simulator", k)`` and the n-th ``create_with_client``
connection that brings no seed of its own gets ``derive_seed(seed,
"connection", n)``, so fresh simulators do not all replay one episode.
Simulators ask for no CPU unless ``sim_actor_options`` says otherwise (e.g.
``{"resources": {"sim_node": 0.01}}`` to place them on other nodes).
``simulator_class`` replaces ``GymSimulator`` by a class of one's own with
the same methods (see the README's "Your own simulator").

Local (``protocol "local"``, no Ray): ``LocalNetworkMgr(...)`` has the same
method shapes. ``.remote(...)`` runs the call at once and returns an
awaitable holding the result (or the error), so un-awaited calls such as
``sim_set_status`` still take effect. Simulator addresses are the in-process
``GymSimulator`` objects.

Where an environment's ``sim_mgr_actor`` comes from: ``EnvVelmora`` reads
``self.sim_mgr_actor`` when it closes but never sets it. Whoever creates the
environment sets it, from the network manager it gave the environment:
``attach_sim_mgr(env)`` does ``env.sim_mgr_actor =
get_sim_mgr(env.network_mgr_actor)``.

Importing this module does not start Ray.
"""

from __future__ import annotations

import asyncio
import inspect
import itertools
import uuid
from typing import Any, Callable, Dict, Optional, Tuple

import ray
from ray.exceptions import ActorDiedError

from velmora_core.networking.sim.channel import DEFAULT_MAX_FRAME, DEFAULT_TIMEOUT, ChannelClient, SimAddress
from velmora_core.networking.sim.client import LocalClient, RayClient
from velmora_core.networking.sim.protocol import Protocol, as_protocol
from velmora_core.networking.status_enum import SimStatus
from velmora_core.sim.server import parse_ports, served
from velmora_core.sim.simulator import GymSimulator
from velmora_core.utils.async_util import run_sync
from velmora_core.utils.logger import get_logger
from velmora_core.utils.seeding import derive_seed

__all__ = [
    "LocalHandle", "LocalNetworkMgr", "LocalSimMgr", "NetworkMgr", "NetworkMgrActor", "SimId", "SimMgr",
    "attach_sim_mgr", "get_sim_mgr",
]

logger = get_logger(__name__)

_FREE = (SimStatus.SIM_FREE, SimStatus.SIM_CLIENT_DISCONNECTED)

# how long a simulator may take to start and connect (a Ray worker's start and
# runtime env included) before it counts as hung
DEFAULT_CONNECT_TIMEOUT = 600.0


class SimId(str):
    """A simulator id as handed to the holder of one reservation: equal to
    (and hashed as) the plain id; ``reservation`` tells the reservation."""

    def __new__(cls, sim_id: str, reservation: int) -> "SimId":
        self = super().__new__(cls, sim_id)
        self.reservation = reservation
        return self

    def __reduce__(self):
        return (SimId, (str(self), self.reservation))

    def __repr__(self) -> str:
        return repr(str(self))

# Commands the network manager forwards to the simulator manager.
SIM_MGR_COMMANDS = frozenset({
    "sim_get_address", "create_with_client", "sim_set_status", "sim_get_status", "sim_create", "sim_reserve",
    "list_sims",
})


class _SimPool:
    """Bookkeeping shared by the Ray and the local simulator manager."""

    protocol: Protocol

    def __init__(self, *, pool_size: int = 0, env_init: Optional[Dict[str, Any]] = None,
                 max_sims: Optional[int] = None) -> None:
        if max_sims is not None and max_sims < pool_size:
            raise ValueError("max_sims is smaller than pool_size")
        self._env_init = dict(env_init or {})
        self._max_sims = max_sims
        self._addresses: Dict[str, Any] = {}
        self._status: Dict[str, SimStatus] = {}
        self._ids = itertools.count()
        seed = self._env_init.get("seed")
        self._seed: Optional[int] = seed if isinstance(seed, int) and not isinstance(seed, bool) else None
        self._connections = itertools.count()
        self._reservations: Dict[str, int] = {}  # simulator id -> its current reservation
        self._reservation_numbers = itertools.count(1)
        for _ in range(pool_size):
            self.sim_create()

    def _new_sim(self, env_init: Dict[str, Any]) -> Any:
        raise NotImplementedError

    def sim_create(self, env_init: Optional[Dict[str, Any]] = None) -> str:
        """Start a simulator (free); returns its id."""
        if self._max_sims is not None and len(self._addresses) >= self._max_sims:
            raise RuntimeError(f"all {self._max_sims} simulators are in use")
        index = next(self._ids)
        sim_id = f"sim-{index}"
        seeded = {} if self._seed is None else {"seed": derive_seed(self._seed, "simulator", index)}
        self._addresses[sim_id] = self._new_sim({**self._env_init, **seeded, **(env_init or {})})
        self._status[sim_id] = SimStatus.SIM_FREE
        return sim_id

    def sim_reserve(self, env_init: Optional[Dict[str, Any]] = None) -> str:
        """Reserve a free simulator (starting one if none is free)."""
        for sim_id, status in self._status.items():
            if status in _FREE:
                break
        else:
            sim_id = self.sim_create(env_init)
        return self._reserve(sim_id)

    def _reserve(self, sim_id: str) -> SimId:
        self._status[sim_id] = SimStatus.SIM_RESERVED
        number = self._reservations[sim_id] = next(self._reservation_numbers)
        return SimId(sim_id, number)

    def _release(self, sim_id: str) -> None:
        self._status[sim_id] = SimStatus.SIM_FREE
        self._reservations.pop(sim_id, None)

    def _held_elsewhere(self, sim_id: Any, status: SimStatus) -> bool:
        """Whether handing ``sim_id`` back (``status`` free) comes from
        anyone but the holder of its current reservation (logged)."""
        if status not in _FREE or sim_id not in self._status:
            return False
        current = self._reservations.get(sim_id)
        given = getattr(sim_id, "reservation", None)
        if self._status[sim_id] in _FREE:
            logger.warning(f"simulator {sim_id!s} is handed back again while free; ignored")
            return True
        if current is not None and given != current:
            logger.warning(f"stale hand-back of simulator {sim_id!s} (reservation {given}, now {current}); ignored")
            return True
        return False

    def sim_get_address(self, sim_id: Any) -> Any:
        """The simulator's address, None when there is no such simulator."""
        return self._addresses.get(sim_id)

    def sim_get_status(self, sim_id: Any) -> Optional[SimStatus]:
        return self._status.get(sim_id)

    def sim_set_status(self, sim_id: Any, status: Any) -> SimStatus:
        if sim_id not in self._status:
            raise KeyError(f"no simulator {sim_id!r}")
        status = SimStatus(status)
        if self._held_elsewhere(sim_id, status):
            return self._status[sim_id]
        if status in _FREE:
            self._release(sim_id)
            return SimStatus.SIM_FREE
        self._status[sim_id] = status
        return status

    def list_sims(self) -> Dict[str, str]:
        return {sim_id: status.value for sim_id, status in self._status.items()}

    def _connection_init(self, env_init: Optional[Dict[str, Any]]) -> Optional[Dict[str, Any]]:
        """``env_init`` of the next connection, with its own seed unless it has one."""
        if self._seed is None or (env_init is not None and "seed" in env_init):
            return env_init
        return {**(env_init or {}), "seed": derive_seed(self._seed, "connection", next(self._connections))}

    protocols: Tuple[Protocol, ...] = ()

    def _check_protocol(self, protocol: Any) -> Protocol:
        protocol = as_protocol(protocol)
        if protocol not in (self.protocols or (self.protocol,)):
            known = ", ".join(repr(p.value) for p in (self.protocols or (self.protocol,)))
            raise ValueError(f"this simulator manager hands out {known} clients, not {protocol.value!r}")
        return protocol


class SimMgr(_SimPool):
    """Simulator manager of Ray simulators (inside ``NetworkMgrActor``).

    A simulator whose actor died is dropped (its id is no longer listed and
    its slot is free): noticed when it is handed back, before a free one is
    reserved, when it fails to connect, and when all ``max_sims`` are taken.
    At the same points a simulator that does not answer the health probe
    (``ping``, which waits for any operation in progress) within
    ``probe_timeout`` seconds counts as hung: its actor is stopped and it is
    dropped the same way."""

    protocol = Protocol.RAY
    protocols = (Protocol.RAY, Protocol.CHANNEL)

    def __init__(self, *, pool_size: int = 0, env_init: Optional[Dict[str, Any]] = None,
                 max_sims: Optional[int] = None, sim_actor_options: Optional[Dict[str, Any]] = None,
                 simulator_class: Optional[type] = None, channel_host: Optional[str] = None,
                 channel_ports: Any = None, channel_timeout: float = DEFAULT_TIMEOUT,
                 channel_max_frame: int = DEFAULT_MAX_FRAME, probe_timeout: Optional[float] = None,
                 connect_timeout: float = DEFAULT_CONNECT_TIMEOUT) -> None:
        self._probe_timeout = float(channel_timeout if probe_timeout is None else probe_timeout)
        if not self._probe_timeout > 0:
            raise ValueError(f"probe_timeout must be positive, got {probe_timeout!r}")
        self._connect_timeout = float(connect_timeout)
        if not self._connect_timeout > 0:
            raise ValueError(f"connect_timeout must be positive, got {connect_timeout!r}")
        self._sim_actor_options = dict(sim_actor_options or {})
        self._dropped: set = set()
        self._simulator_class = simulator_class
        self._channel = {"host": channel_host, "ports": parse_ports(channel_ports)}
        self._channel_limits = {"timeout": float(channel_timeout), "max_frame": int(channel_max_frame)}
        self._sim_addresses: Dict[str, SimAddress] = {}
        super().__init__(pool_size=pool_size, env_init=env_init, max_sims=max_sims)

    def _new_sim(self, env_init: Dict[str, Any]) -> Any:
        """A simulator actor: ``GymSimulator``, or ``simulator_class`` (made
        with ``env_init`` and offering the same methods), serving a channel."""
        from velmora_core.sim.actor import SimulatorActor

        if self._simulator_class is not None:
            actor = ray.remote(num_cpus=0, max_restarts=0)(served(self._simulator_class))
        else:
            actor = SimulatorActor
        actor = actor.options(**self._sim_actor_options) if self._sim_actor_options else actor
        return actor.remote(env_init, self._channel)

    async def sim_get_address(self, sim_id: Any) -> Optional[SimAddress]:
        """The simulator's ``SimAddress``, None when there is no such
        simulator (or it died)."""
        address = self._sim_addresses.get(sim_id)
        if address is not None or sim_id not in self._addresses:
            return address
        actor = self._addresses[sim_id]
        try:
            host, port, token = await actor.channel_endpoint.remote()
        except ActorDiedError:
            self._drop(sim_id)
            return None
        address = SimAddress(str(sim_id), actor, host, port, token, **self._channel_limits)
        if sim_id in self._addresses:
            self._sim_addresses[str(sim_id)] = address
        return address

    def _drop(self, sim_id: str, why: str = "died") -> None:
        logger.warning(f"simulator {sim_id!s} {why}; its slot is free again")
        self._addresses.pop(sim_id, None)
        self._status.pop(sim_id, None)
        self._reservations.pop(sim_id, None)
        self._sim_addresses.pop(sim_id, None)
        self._dropped.add(str(sim_id))

    async def _drop_dead(self, sim_ids: Any) -> None:
        """Probe each simulator; drop the dead ones, stop and drop the ones
        that do not answer within the probe timeout. One whose probe fails
        for another reason counts as alive."""
        probes = {asyncio.ensure_future(_probe(self._addresses[s])): s for s in sim_ids if s in self._addresses}
        if not probes:
            return
        done, pending = await asyncio.wait(probes, timeout=self._probe_timeout)
        for probe in pending:
            probe.cancel()
            sim_id = probes[probe]
            if sim_id in self._addresses:
                ray.kill(self._addresses[sim_id], no_restart=True)
                self._drop(sim_id, f"did not answer a health probe within {self._probe_timeout:g} s (stopped)")
        for probe in done:
            if probe.exception() is None and not probe.result() and probes[probe] in self._addresses:
                self._drop(probes[probe])

    async def sim_reserve(self, env_init: Optional[Dict[str, Any]] = None) -> str:
        """Reserve a free, live simulator (starting one if none is free)."""
        while True:
            sim_id = next((s for s, status in self._status.items() if status in _FREE), None)
            if sim_id is None:
                break
            self._status[sim_id] = SimStatus.SIM_RESERVED  # held while it is asked
            await self._drop_dead([sim_id])
            if sim_id in self._status:
                return self._reserve(sim_id)
        if self._max_sims is not None and len(self._addresses) >= self._max_sims:
            await self._drop_dead(list(self._addresses))
        return super().sim_reserve(env_init)

    async def sim_set_status(self, sim_id: Any, status: Any) -> SimStatus:
        """Set a simulator's status; one handed back is first checked to be alive."""
        if sim_id in self._dropped:
            return SimStatus.SIM_STOPPED
        if self._held_elsewhere(sim_id, SimStatus(status)):
            return self._status[sim_id]
        if sim_id in self._addresses and SimStatus(status) in _FREE:
            await self._drop_dead([sim_id])
            if sim_id in self._dropped:
                return SimStatus.SIM_STOPPED
        return super().sim_set_status(sim_id, status)

    async def create_with_client(self, protocol: Any, env_init: Optional[Dict[str, Any]] = None,
                                 run_id: Any = None, client_id: Any = None) -> Tuple[str, Any]:
        """Reserve a simulator and connect a client to it (with ``env_init``):
        a ``RayClient``, or a ``ChannelClient`` (connected through the
        simulator's actor; it opens its channel on its first operation). A
        simulator that has not connected within ``connect_timeout`` seconds
        (its start included) is stopped and dropped: TimeoutError."""
        protocol = self._check_protocol(protocol)
        sim_id = await self.sim_reserve()
        client_id = client_id or f"{sim_id}/{uuid.uuid4().hex[:8]}"
        env_init = self._connection_init(env_init)
        connecting = asyncio.ensure_future(self._connect(protocol, sim_id, run_id, client_id, env_init))
        try:
            done, _ = await asyncio.wait({connecting}, timeout=self._connect_timeout)
            if not done:  # the connection is cancelled below
                if sim_id in self._addresses:
                    ray.kill(self._addresses[sim_id], no_restart=True)
                    self._drop(sim_id, f"did not connect within {self._connect_timeout:g} s (stopped)")
                raise TimeoutError(f"simulator {sim_id!s} did not connect within {self._connect_timeout:g} s")
            client = connecting.result()
        except BaseException as exc:
            connecting.cancel()
            if isinstance(exc, ActorDiedError):
                self._drop(sim_id)
            elif sim_id in self._status:
                self._release(sim_id)
            raise
        self._status[sim_id] = SimStatus.SIM_CLIENT_CONNECTED
        return sim_id, client

    async def _connect(self, protocol: Protocol, sim_id: Any, run_id: Any, client_id: Any,
                       env_init: Dict[str, Any]) -> Any:
        if protocol is Protocol.CHANNEL:
            address = await self.sim_get_address(sim_id)
            if address is None:
                raise ConnectionError(f"simulator {sim_id!s} died before it could be connected")
            client: Any = ChannelClient(run_id, sim_id, client_id, address, env_init, configure=False)
            await address.actor.connect.remote(run_id, client_id, env_init)
        else:
            client = RayClient(run_id, sim_id, client_id, self._addresses[sim_id], env_init)
            await client.connect()
        return client

    def shutdown(self) -> None:
        for sim_id, handle in self._addresses.items():
            ray.kill(handle)
            self._status[sim_id] = SimStatus.SIM_STOPPED


async def _probe(sim: Any) -> bool:
    """False when the simulator's actor is dead; answers once no operation
    of the simulator is in progress."""
    try:
        await sim.ping.remote()
    except ActorDiedError:
        return False
    return True


class NetworkMgr:
    """Network manager (run it as ``NetworkMgrActor``): its simulator manager
    (a ``SimMgr``, made with the keywords) lives in the same actor, and
    ``call_sim_mgr`` runs its commands. The simulator-manager handle that
    ``get_sim_mgr`` gives is this actor's own: the same commands are its
    methods too (``sim_set_status.remote(sim_id, status)``, ...)."""

    def __init__(self, **sim_mgr_kwargs: Any) -> None:
        self._sim_mgr = SimMgr(**sim_mgr_kwargs)

    def get_sim_mgr(self) -> Any:
        return ray.get_runtime_context().current_actor

    async def call_sim_mgr(self, command: str, *args: Any, **kwargs: Any) -> Any:
        if command not in SIM_MGR_COMMANDS:
            raise ValueError(f"unknown simulator-manager command {command!r}")
        result = getattr(self._sim_mgr, command)(*args, **kwargs)
        return await result if inspect.isawaitable(result) else result

    async def sim_get_address(self, *args: Any, **kwargs: Any) -> Any:
        return await self.call_sim_mgr("sim_get_address", *args, **kwargs)

    async def create_with_client(self, *args: Any, **kwargs: Any) -> Any:
        return await self.call_sim_mgr("create_with_client", *args, **kwargs)

    async def sim_set_status(self, *args: Any, **kwargs: Any) -> Any:
        return await self.call_sim_mgr("sim_set_status", *args, **kwargs)

    async def sim_get_status(self, *args: Any, **kwargs: Any) -> Any:
        return await self.call_sim_mgr("sim_get_status", *args, **kwargs)

    async def sim_create(self, *args: Any, **kwargs: Any) -> Any:
        return await self.call_sim_mgr("sim_create", *args, **kwargs)

    async def sim_reserve(self, *args: Any, **kwargs: Any) -> Any:
        return await self.call_sim_mgr("sim_reserve", *args, **kwargs)

    async def list_sims(self, *args: Any, **kwargs: Any) -> Any:
        return await self.call_sim_mgr("list_sims", *args, **kwargs)

    async def shutdown(self) -> None:
        self._sim_mgr.shutdown()


NetworkMgrActor = ray.remote(num_cpus=0, max_restarts=0)(NetworkMgr)


# --------------------------------------------------------------------------
# In-process variant


class _Ready:
    """Awaitable holding a finished call's result or error."""

    __slots__ = ("_value", "_error")

    def __init__(self, value: Any = None, error: Optional[BaseException] = None) -> None:
        self._value = value
        self._error = error

    def result(self) -> Any:
        if self._error is not None:
            raise self._error
        return self._value

    def __await__(self):
        return self.result()
        yield  # makes this a generator: awaiting finishes without suspending


class _RemoteMethod:
    __slots__ = ("_fn",)

    def __init__(self, fn: Callable[..., Any]) -> None:
        self._fn = fn

    def remote(self, *args: Any, **kwargs: Any) -> _Ready:
        try:
            return _Ready(self._fn(*args, **kwargs))
        except Exception as exc:
            logger.debug(f"local call {getattr(self._fn, '__name__', self._fn)} failed: {exc!r}")
            return _Ready(error=exc)


class LocalHandle:
    """Ray-actor-like handle of an in-process object: ``h.m.remote(...)``."""

    def __init__(self, target: Any) -> None:
        self._target = target

    def __getattr__(self, name: str) -> _RemoteMethod:
        if name.startswith("_"):
            raise AttributeError(name)
        return _RemoteMethod(getattr(self._target, name))

    @property
    def target(self) -> Any:
        return self._target


class LocalSimMgr(_SimPool):
    protocol = Protocol.LOCAL

    def _new_sim(self, env_init: Dict[str, Any]) -> GymSimulator:
        return GymSimulator(env_init)

    def create_with_client(self, protocol: Any, env_init: Optional[Dict[str, Any]] = None,
                           run_id: Any = None, client_id: Any = None) -> Tuple[str, LocalClient]:
        self._check_protocol(protocol)
        sim_id = self.sim_reserve()
        client = LocalClient(run_id, sim_id, client_id or f"{sim_id}/{uuid.uuid4().hex[:8]}",
                             self._addresses[sim_id], self._connection_init(env_init))
        try:
            client.connect()
        except BaseException:
            self._release(sim_id)
            raise
        self._status[sim_id] = SimStatus.SIM_CLIENT_CONNECTED
        return sim_id, client

    def shutdown(self) -> None:
        for sim_id, sim in self._addresses.items():
            sim.close()
            self._status[sim_id] = SimStatus.SIM_STOPPED


class _LocalNetworkMgrImpl:
    def __init__(self, sim_mgr: LocalSimMgr) -> None:
        self.sim_mgr = sim_mgr
        self.handle = LocalHandle(sim_mgr)

    def get_sim_mgr(self) -> LocalHandle:
        return self.handle

    def call_sim_mgr(self, command: str, *args: Any, **kwargs: Any) -> Any:
        if command not in SIM_MGR_COMMANDS:
            raise ValueError(f"unknown simulator-manager command {command!r}")
        return getattr(self.sim_mgr, command)(*args, **kwargs)

    def shutdown(self) -> None:
        self.sim_mgr.shutdown()


class LocalNetworkMgr(LocalHandle):
    """In-process network manager; keywords go to ``LocalSimMgr``."""

    def __init__(self, **sim_mgr_kwargs: Any) -> None:
        super().__init__(_LocalNetworkMgrImpl(LocalSimMgr(**sim_mgr_kwargs)))

    @property
    def sim_mgr(self) -> LocalSimMgr:
        return self._target.sim_mgr


# --------------------------------------------------------------------------


def get_sim_mgr(network_mgr: Any) -> Any:
    """The simulator-manager handle of a network manager (Ray or local)."""
    return run_sync(network_mgr.get_sim_mgr.remote())


def attach_sim_mgr(env: Any) -> Any:
    """Set ``env.sim_mgr_actor`` from ``env.network_mgr_actor``; returns env."""
    env.sim_mgr_actor = get_sim_mgr(env.network_mgr_actor)
    return env
