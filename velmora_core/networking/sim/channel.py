"""The client's end of the direct channel to a simulator.

``SimAddress`` is what the network manager hands out for a simulator: its
Ray actor (the control plane, and the ``"ray"`` protocol's address), the
host and port its channel listens on and the token that channel admits. Its
text forms show the host and port only, never the token. Attribute reads it
does not have go to the actor (``address.__ray_ready__.remote()``).

``ChannelClient`` sends each operation as one frame over one TCP connection
and awaits the reply on whichever asyncio loop awaits the operation: no
task, thread or Ray call is involved, so a synchronous caller pays about one
round trip, and many clients awaited together on one loop overlap. The
socket's reader callback and one timer stay set on the loop last used
between operations (a simulator that closes the connection or speaks out of
turn meanwhile is dropped at once); a reply's large arrays are views of the
buffer it was received in. The
connection is opened by the first operation (with the hello that carries
the token and, unless the simulator manager already connected it, the
client's ``env_init``).

Faults end the connection and raise from the operation that met them:
``TimeoutError`` when the simulator does not answer within the address's
``timeout``, ``ConnectionError`` when it closed the connection, died, refused
the token or sent a frame that is malformed, cut short or over
``max_frame`` bytes; each names the simulator and its address. Every later
operation raises ``ConnectionError`` too; ``close()`` then only releases the
socket (so the simulator can still be handed back). After ``close()`` every
operation raises ``RuntimeError``.
"""

from __future__ import annotations

import asyncio
import functools
import select
import socket
import sys
import time
from typing import Any, Dict, Optional

import numpy as np

from velmora_core.networking.sim import wire
from velmora_core.networking.sim.base import Client
from velmora_core.networking.sim.protocol import Protocol
from velmora_core.utils import busy_wait

__all__ = ["ChannelClient", "SimAddress", "DEFAULT_TIMEOUT", "DEFAULT_MAX_FRAME"]

DEFAULT_TIMEOUT = 60.0
DEFAULT_MAX_FRAME = 256 * 1024 * 1024
_CHUNK = 1 << 12  # replies of most operations fit; larger ones grow the buffer
_CLOCK_SLACK = 1e-3  # a loop's timers may run this much early


class SimAddress:
    """How a simulator is reached (see module doc)."""

    __slots__ = ("sim_id", "actor", "host", "port", "_token", "timeout", "max_frame")

    def __init__(self, sim_id: Any, actor: Any, host: str, port: int, token: str,
                 timeout: float = DEFAULT_TIMEOUT, max_frame: int = DEFAULT_MAX_FRAME) -> None:
        self.sim_id = sim_id
        self.actor = actor
        self.host = host
        self.port = int(port)
        self._token = token
        self.timeout = float(timeout)
        self.max_frame = int(max_frame)

    def token(self) -> str:
        return self._token

    def __reduce__(self):
        return (SimAddress, (self.sim_id, self.actor, self.host, self.port, self._token, self.timeout,
                             self.max_frame))

    def __getattr__(self, name: str) -> Any:
        try:
            actor = object.__getattribute__(self, "actor")
        except AttributeError:
            raise AttributeError(name) from None
        if actor is None:
            raise AttributeError(name)
        return getattr(actor, name)

    @property
    def endpoint(self) -> str:
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    def __str__(self) -> str:
        return self.endpoint

    def __repr__(self) -> str:
        return f"SimAddress({self.sim_id!s}, {self.endpoint}, token=***)"


class ChannelClient(Client):
    """Client of a simulator over its channel (see module doc)."""

    protocol = Protocol.CHANNEL

    def __init__(self, run_id: Any, sim_id: Any, client_id: Any, address: Any,
                 env_init: Optional[Dict[str, Any]], *, configure: bool = True) -> None:
        if not isinstance(address, SimAddress):
            raise TypeError(f"a 'channel' simulator address is a SimAddress, got {type(address).__name__}")
        busy_wait.budget()  # a bad setting fails here, not at the first synchronous wait
        super().__init__(run_id, sim_id, client_id, address, env_init)
        self._configure = configure
        self._sock: Optional[socket.socket] = None
        self._broken: Optional[str] = None
        self._busy = False
        self._end_frame: Any = None  # the frame that came with the last step, for the next get_render
        # the loop the socket's reader callback is set on (it stays between operations), the reply
        # being read and the timer that ends that reply's wait
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._reply: Optional[_Reply] = None
        self._timer: Optional[asyncio.TimerHandle] = None
        self._spare: Optional[np.ndarray] = None  # the last large reply's buffer
        self._free_refs = 0

    def __repr__(self) -> str:
        return f"ChannelClient(sim_id={self.sim_id!s}, client_id={self.client_id!r}, address={self.address})"

    def __getstate__(self) -> Dict[str, Any]:
        if self._sock is not None:
            raise TypeError("a connected ChannelClient cannot be copied")
        return {**self.__dict__, "_end_frame": None, "_loop": None, "_reply": None, "_timer": None, "_spare": None}

    def connect(self) -> bool:
        """Nothing to do yet: the first operation opens the connection."""
        return True

    # -- operations -------------------------------------------------------

    def sensor_space_info(self):
        return self._call("sensor_space_info")

    def action_space_info(self):
        return self._call("action_space_info")

    def reset(self):
        return self._call("reset")

    async def step(self, action: Any):
        # one round trip for a step that ends an episode and its frame
        reply = await self._call("step_with_end_frame", action, name="step")
        if not (isinstance(reply, tuple) and len(reply) == 2):
            raise self._fail(ConnectionError(f"{self._where()} sent a malformed reply to step: "
                                             "not a (result, frame) pair"))
        self._end_frame = reply[1]
        return reply[0]

    def set_scenario(self, scenario: Any):
        to_json = getattr(scenario, "to_json", None)
        return self._call("set_scenario", to_json() if to_json is not None else scenario)

    async def get_render(self):
        self._check_open()
        frame, self._end_frame = self._end_frame, None
        if frame is not None:
            return frame
        return await self._call("get_render")

    def set_render_mode(self, mode: Any):
        return self._call("set_render_mode", mode)

    async def action_space_sample(self):
        from velmora_core.sim.simulator import seeded_space

        space, seed = await self._call("action_space_sample")
        return seeded_space(space, seed)

    async def close(self) -> Any:
        if self._closed:
            return None
        self._closed = True
        if self._sock is None or self._broken is not None:
            self._drop(self._broken or "closed")
            return None
        try:
            return await self._exchange("close", ())
        except (ConnectionError, TimeoutError):
            return None  # the connection is gone either way
        finally:
            self._drop("closed")

    # -- transport --------------------------------------------------------

    def _where(self) -> str:
        return f"simulator {self.sim_id!s} at {self.address}"

    async def _call(self, op: str, *args: Any, name: Optional[str] = None) -> Any:
        self._check_open()
        self._end_frame = None  # any other operation may change what a render shows
        return await self._exchange(op, args, name)

    async def _exchange(self, op: str, args: tuple, name: Optional[str] = None) -> Any:
        """``op``'s reply; errors name the operation ``name`` (default ``op``)."""
        if self._broken is not None:
            raise ConnectionError(f"{self._where()}: the connection was lost ({self._broken})")
        if self._busy:
            raise RuntimeError(f"{self._where()}: another operation of this client is in progress")
        self._busy = True
        try:
            loop = asyncio.get_running_loop()
            if self._sock is None:
                await self._open(loop)
            name = name or op
            return self._value(await self._roundtrip(loop, wire.frame([op, *args]), name), name)
        finally:
            self._busy = False

    def _value(self, reply: Any, op: str) -> Any:
        """The reply's value, or the simulator's error raised here."""
        try:
            return wire.raise_reply(reply)
        except wire.FrameError as exc:
            raise self._fail(ConnectionError(f"{self._where()} sent a malformed reply to {op}: {exc}")) from None

    async def _open(self, loop: asyncio.AbstractEventLoop) -> None:
        address = self.address
        sock = socket.socket(socket.AF_INET6 if ":" in address.host else socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._sock = sock
        try:
            await asyncio.wait_for(loop.sock_connect(sock, (address.host, address.port)), address.timeout)
        except asyncio.TimeoutError:
            raise self._fail(TimeoutError(f"{self._where()} did not accept a connection within "
                                          f"{address.timeout:g} s")) from None
        except OSError as exc:
            raise self._fail(ConnectionError(f"cannot connect to {self._where()}: {exc}")) from None
        hello = ["hello", address.token(), self.run_id, self.client_id,
                 self.env_init if self._configure else None]
        reply = await self._roundtrip(loop, wire.frame(hello), "hello")
        if isinstance(reply, list) and len(reply) == 3 and reply[:2] == [1, "PermissionError"]:
            raise self._fail(ConnectionRefusedError(f"{self._where()} refused the connection: {reply[2]}"))
        self._value(reply, "hello")  # a failed connect is the simulator's error; the connection stays

    def _fail(self, error: BaseException) -> BaseException:
        self._drop(str(error))
        return error

    def _drop(self, reason: str) -> None:
        if self._broken is None:
            self._broken = reason
        sock, self._sock = self._sock, None
        if sock is not None:
            self._unbind(sock)
            sock.close()

    def _body_buffer(self, size: int) -> np.ndarray:
        """Room for a large reply: the last one's buffer again when nothing uses it any more (the
        arrays of that reply were views of it), so that a new one is not mapped and faulted in."""
        if self._spare is not None and size <= len(self._spare) <= 2 * size and self._spare_refs() <= self._free_refs:
            return self._spare[:size]
        self._spare = np.empty(size, dtype=np.uint8)
        self._free_refs = self._spare_refs()  # nothing else holds it yet
        return self._spare[:size]

    def _spare_refs(self) -> int:
        # counted the same way each time: no array, memoryview or slice of the buffer is left when the
        # count is back at what it was when the buffer was made
        return sys.getrefcount(self._spare)

    # -- the loop's reader callback, set once per loop --------------------

    def _bind(self, loop: asyncio.AbstractEventLoop, reply: "_Reply") -> None:
        """Route the socket's readability on ``loop`` to ``reply`` until it ends."""
        if self._loop is not loop:
            self._unbind(self._sock)
            loop.add_reader(self._sock.fileno(), self._readable)
            self._loop = loop
        self._reply = reply
        if self._timer is None:
            self._timer = loop.call_at(reply.deadline, self._check_deadline)

    def _unbind(self, sock: socket.socket) -> None:
        loop, self._loop = self._loop, None
        timer, self._timer = self._timer, None
        if timer is not None:
            timer.cancel()
        if loop is not None and not loop.is_closed():
            loop.remove_reader(sock.fileno())

    def _check_deadline(self) -> None:
        # one timer per client: it moves on to the deadline of the reply being read, if any
        self._timer = None
        reply, loop = self._reply, self._loop
        if reply is None or loop is None:
            return
        if loop.time() + _CLOCK_SLACK >= reply.deadline:
            reply._timed_out()
        else:
            self._timer = loop.call_at(reply.deadline, self._check_deadline)

    def _readable(self) -> None:
        reply = self._reply
        if reply is not None:
            reply._readable()
            return
        # between operations: the simulator closed the connection or spoke out of turn
        try:
            data = self._sock.recv(1)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as exc:
            self._drop(f"receiving failed: {exc}")
            return
        self._drop("the simulator sent data out of turn" if data else "the simulator closed the connection")

    async def _roundtrip(self, loop: asyncio.AbstractEventLoop, data: bytes, op: str) -> Any:
        sock = self._sock
        try:
            sent = sock.send(data)
        except (BlockingIOError, InterruptedError):
            sent = 0
        except OSError as exc:
            raise self._fail(ConnectionError(f"{self._where()}: sending {op} failed: {exc}")) from None
        reader = _Reply(self, loop, sock, op)
        try:
            if sent < len(data):
                await asyncio.wait_for(loop.sock_sendall(sock, memoryview(data)[sent:]), self.address.timeout)
            return await reader.wait()
        except asyncio.TimeoutError:
            raise self._fail(TimeoutError(f"{self._where()} did not answer {op} within "
                                          f"{self.address.timeout:g} s")) from None
        except OSError as exc:
            if isinstance(exc, (ConnectionError, TimeoutError)) and self._broken is not None:
                raise
            raise self._fail(ConnectionError(f"{self._where()}: {op} failed: {exc}")) from None
        except BaseException:
            # cancelled or interrupted mid-exchange: the reply would arrive out of turn
            self._drop(f"{op} was interrupted")
            raise


class _Reply:
    """Reads one reply frame on the loop's reader callback."""

    __slots__ = ("_client", "_loop", "_sock", "_op", "_buf", "_start", "_got", "_size", "_future", "deadline")

    def __init__(self, client: ChannelClient, loop: asyncio.AbstractEventLoop, sock: socket.socket, op: str) -> None:
        self._client = client
        self._loop = loop
        self._sock = sock
        self._op = op
        self._buf: Any = bytearray(_CHUNK)
        self._start = wire.HEADER.size  # where the body starts in _buf
        self._got = 0
        self._size = -1
        self._future: Optional[asyncio.Future] = None
        self.deadline = 0.0  # on the loop's clock

    async def wait(self) -> Any:
        loop, fd = self._loop, self._sock.fileno()
        future = self._future = loop.create_future()
        if not loop.is_running():
            # a synchronous caller (async_to_sync's first step): no loop runs on this thread and nothing
            # else can, so wait for the socket itself instead of starting the loop for one callback
            body = self._wait_here(future, fd)
        else:
            client = self._client
            self.deadline = loop.time() + client.address.timeout
            client._bind(loop, self)
            try:
                body = await future
            finally:
                self._detach()
        try:
            return wire.decode(body)
        except wire.FrameError as exc:
            raise self._client._fail(ConnectionError(
                f"{self._client._where()} sent a malformed frame for {self._op}: {exc}")) from None

    def _wait_here(self, future: asyncio.Future, fd: int) -> Any:
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        now = time.monotonic()
        deadline = now + self._client.address.timeout
        # the caller has nothing else to do: it looks for the reply a short while before it sleeps
        looking_until = now + busy_wait.budget()
        while not future.done():
            looking = looking_until - time.monotonic()
            if looking > 0 and busy_wait.spin(functools.partial(poller.poll, 0), looking):
                self._readable()
                continue
            left = deadline - time.monotonic()
            if left <= 0:
                self._timed_out()
            elif poller.poll(left * 1000.0):
                self._readable()
        return future.result()

    def _finish(self, error: Optional[BaseException] = None, body: Any = None) -> None:
        future = self._future
        if future.done():
            return
        self._detach()
        if error is not None:
            future.set_exception(self._client._fail(error))
        else:
            future.set_result(body)

    def _detach(self) -> None:
        """The client's readability no longer goes to this reply."""
        if self._client._reply is self:
            self._client._reply = None

    def _timed_out(self) -> None:
        client = self._client
        self._finish(TimeoutError(f"{client._where()} did not answer {self._op} within {client.address.timeout:g} s"))

    def _readable(self) -> None:
        client = self._client
        buf = self._buf
        try:
            n = self._sock.recv_into(memoryview(buf)[self._got:])
        except (BlockingIOError, InterruptedError):
            return
        except OSError as exc:
            self._finish(ConnectionError(f"{client._where()}: receiving {self._op} failed: {exc}"))
            return
        if n == 0:
            part = " in the middle of a frame" if self._got or self._size >= 0 else ""
            self._finish(ConnectionError(f"{client._where()} closed the connection{part} ({self._op})"))
            return
        self._got += n
        if self._size < 0:
            if self._got < wire.HEADER.size:
                return
            (size,) = wire.HEADER.unpack_from(buf)
            if size > client.address.max_frame:
                self._finish(ConnectionError(
                    f"{client._where()} sent a frame of {size} bytes, over the limit of "
                    f"{client.address.max_frame} ({self._op})"))
                return
            self._size = size
            if wire.HEADER.size + size > len(buf):
                # the body's room at once, a buffer of its own: its large arrays are views of it (aligned)
                body = client._body_buffer(size)
                have = self._got - wire.HEADER.size
                memoryview(body)[:have] = memoryview(buf)[wire.HEADER.size:self._got]
                self._buf, self._start, self._got = body, 0, have
        end = self._start + self._size
        if self._got > end:
            self._finish(ConnectionError(f"{client._where()} sent more than one frame for {self._op}"))
        elif self._got == end:
            self._finish(body=memoryview(self._buf)[self._start:end])
