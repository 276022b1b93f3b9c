"""The simulator's end of the direct channel.

``ChannelServer(sim, lock, ops=None)`` listens on a TCP port of the node's address and
serves the simulator's operations to one client at a time, in frames of
``velmora_core.networking.sim.wire``. A client first sends
``["hello", token, run_id, client_id, env_init]``; a wrong token is refused
(and logged, without the token), anything else is only read after a right
one. ``env_init`` None attaches without reconfiguring (the simulator was
connected through its actor); a dict connects as ``sim.connect`` does. A
client that says hello replaces the one before it, whose connection is shut.
``ops`` maps operation names to the callables that serve them (default:
``sim``'s methods of those names). Between a client's requests the server
looks for the next one a short while before it sleeps
(``velmora_core.utils.busy_wait``), while that client keeps coming back
within that while; a client that comes back later at a steady pace is
slept on until shortly before its next request is due.

``served(cls)`` is ``cls`` (a simulator class) that also serves its
operations on a channel: every operation, from the channel or from Ray calls,
runs under one lock; ``channel_endpoint()`` gives ``(host, port, token)``;
``ping()`` answers once that lock is free (the manager's health probe: a
simulator stuck inside an operation does not answer it).
"""

from __future__ import annotations

import collections
import hmac
import os
import secrets
import select
import socket
import threading
import time
from typing import Any, Deque, Dict, Optional, Sequence, Tuple

from velmora_core.networking.sim import wire
from velmora_core.utils import busy_wait
from velmora_core.utils.logger import get_logger

__all__ = ["ChannelServer", "PORTS_ENV", "parse_ports", "served"]

logger = get_logger(__name__)

# "LOW-HIGH": the ports simulators listen on (default: any free port)
PORTS_ENV = "VELMORA_SIM_PORTS"

# limits of what a client may send
MAX_REQUEST = 16 * 1024 * 1024
HANDSHAKE_TIMEOUT = 10.0

# a client's pace: the shortest of its last this many slow waits; a sleeping
# simulator wakes this long (at most its look) before the next request is due
_PACE = 8
_LEAD = 5e-4
_LEAD_SHARE = 0.05

_OPS = ("sensor_space_info", "action_space_info", "reset", "step", "step_with_end_frame", "set_scenario",
        "get_render", "set_render_mode")


def parse_ports(value: Any) -> Optional[Tuple[int, int]]:
    """``(low, high)`` from "LOW-HIGH", "PORT" or a pair; None for any port."""
    if value is None or value == "":
        return None
    if isinstance(value, str):
        low, _, high = value.partition("-")
        try:
            value = (int(low), int(high or low))
        except ValueError:
            raise ValueError(f"simulator ports must be 'LOW-HIGH', got {value!r}") from None
    low, high = value
    if not (0 < low <= high < 65536):
        raise ValueError(f"bad simulator port range {low}-{high}")
    return int(low), int(high)


def _node_address() -> str:
    try:
        import ray

        if ray.is_initialized():
            return ray.util.get_node_ip_address()
    except Exception:  # no Ray here: this machine's loopback
        pass
    return "127.0.0.1"


def _listen(host: str, ports: Optional[Tuple[int, int]]) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    candidates: Sequence[int] = [0] if ports is None else range(ports[0], ports[1] + 1)
    error: Optional[OSError] = None
    for port in candidates:
        sock = socket.socket(family, socket.SOCK_STREAM)
        try:
            sock.bind((host, port))
            sock.listen(8)
            return sock
        except OSError as exc:
            sock.close()
            error = exc
    raise OSError(f"no free simulator port on {host} in {ports[0]}-{ports[1]}") from error


class _Requests:
    """The requests of one connection, one ``recv`` for most of them.

    ``look``: seconds to look for the next request before sleeping, for as
    long as requests keep coming within it; 0 sleeps at once. A client that
    comes back later than that is slept on, until shortly before its next
    request is due by the shortest of its recent waits (a training loop's
    work between two steps, which a sleeping thread would add its wake-up
    to), then looked for again for at most ``look``; a request that comes
    sooner wakes the sleeper at once.
    """

    def __init__(self, sock: socket.socket, look: float = 0.0) -> None:
        self._sock = sock
        self._buf = bytearray()
        self._chunk = bytearray(1 << 16)
        self.look = look
        self.looking = True
        self._got = 0
        self._slow: Deque[float] = collections.deque(maxlen=_PACE)  # recent waits that outlasted the look
        self._poller: Optional[Any] = None

    def next(self) -> Any:
        """The next request; None when the peer closed; FrameError when bad."""
        buf = self._buf
        while True:
            if len(buf) >= wire.HEADER.size:
                (size,) = wire.HEADER.unpack_from(buf)
                if size > MAX_REQUEST:
                    raise wire.FrameError(f"request of {size} bytes is over the limit of {MAX_REQUEST}")
                end = wire.HEADER.size + size
                if len(buf) >= end:
                    request = wire.decode(bytes(buf[wire.HEADER.size:end]))
                    del buf[:end]
                    if not isinstance(request, list) or not request or not isinstance(request[0], str):
                        raise wire.FrameError("a request is [op, *args]")
                    return request
            n = self._recv(not buf)
            if not n:
                if buf:
                    raise wire.FrameError("request cut short")
                return None
            buf += memoryview(self._chunk)[:n]

    def _recv(self, fresh: bool) -> int:
        """``recv`` into the chunk; ``fresh``: nothing of the next request is here yet."""
        if self.look <= 0:
            return self._sock.recv_into(self._chunk)
        start = time.monotonic()
        looking = self.looking or (fresh and self._nap(start))
        if looking and busy_wait.spin(self._recv_now, self.look):
            n = self._got
        else:
            n = self._sock.recv_into(self._chunk)
        waited = time.monotonic() - start
        self.looking = waited <= self.look
        if fresh and not self.looking:
            self._slow.append(waited)
        return n

    def _nap(self, start: float) -> bool:
        """Sleep until shortly before the next request is due (or comes);
        True when one is due, so that it is looked for."""
        if not self._slow:
            return False
        due = min(self._slow)
        wake = start + due - min(self.look, _LEAD + _LEAD_SHARE * due)
        nap_ms = int((wake - time.monotonic()) * 1e3)  # poll counts whole milliseconds: rather early than late
        if nap_ms > 0:
            if self._poller is None:
                self._poller = select.poll()
                self._poller.register(self._sock, select.POLLIN)
            self._poller.poll(nap_ms)
        return True

    def _recv_now(self) -> bool:
        try:
            self._got = self._sock.recv_into(self._chunk, 0, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return False
        return True  # data, or the peer's end (0)


class ChannelServer:
    def __init__(self, sim: Any, lock: Any, host: Optional[str] = None, ports: Any = None,
                 token: Optional[str] = None, ops: Optional[Dict[str, Any]] = None) -> None:
        busy_wait.budget()  # a bad setting fails here, not in the first client's thread
        self._sim = sim
        self._lock = lock
        self._ops = ops if ops is not None else {op: getattr(sim, op) for op in _OPS if hasattr(sim, op)}
        self.host = host or _node_address()
        self._token = token or secrets.token_urlsafe(32)
        self._listener = _listen(self.host, parse_ports(ports if ports is not None else os.environ.get(PORTS_ENV)))
        self.port = self._listener.getsockname()[1]
        self._current: Optional[socket.socket] = None
        self._closed = False
        threading.Thread(target=self._accept, name="sim-channel", daemon=True).start()

    def endpoint(self) -> Tuple[str, int, str]:
        return self.host, self.port, self._token

    def close(self) -> None:
        self._closed = True
        with self._lock:
            current, self._current = self._current, None
        for sock in (self._listener, current):
            if sock is not None:
                _shut(sock)

    def drop_client(self) -> None:
        """Shut the current client's connection (a new client takes over)."""
        with self._lock:
            current, self._current = self._current, None
        if current is not None:
            _shut(current)

    def _accept(self) -> None:
        while not self._closed:
            try:
                conn, peer = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn, peer), name="sim-channel-client", daemon=True).start()

    def _serve(self, conn: socket.socket, peer: Any) -> None:
        who = f"{peer[0]}:{peer[1]}"
        try:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.settimeout(HANDSHAKE_TIMEOUT)
            requests = _Requests(conn)
            client_id = self._hello(conn, requests, who)
            if client_id is _REFUSED:
                return
            conn.settimeout(None)
            requests.look = busy_wait.budget()
            while True:
                request = requests.next()
                if request is None:
                    return
                reply, done = self._handle(conn, request, client_id)
                if reply is None:
                    return  # another client took over
                wire.send_body(conn, reply)
                if done:
                    return
        except wire.FrameError as exc:
            logger.warning(f"simulator channel: dropped client {who}: {exc}")
        except (OSError, socket.timeout) as exc:
            logger.debug(f"simulator channel: client {who} gone: {exc!r}")
        finally:
            with self._lock:
                if self._current is conn:
                    self._current = None
            _shut(conn)

    def _hello(self, conn: socket.socket, requests: _Requests, who: str) -> Any:
        request = requests.next()
        if request is None:
            return _REFUSED
        if request[0] != "hello" or len(request) != 5 or not isinstance(request[1], str):
            raise wire.FrameError("the first request must be hello")
        _, token, run_id, client_id, env_init = request
        if not hmac.compare_digest(token.encode("utf-8", "replace"), self._token.encode()):
            logger.warning(f"simulator channel: refused client {who}: wrong token")
            conn.sendall(wire.frame([1, "PermissionError", "wrong token"]))
            return _REFUSED
        if env_init is not None and not isinstance(env_init, dict):
            raise wire.FrameError("env_init must be a map or nil")
        with self._lock:
            self.drop_client()
            try:
                reply = wire.ok_body(True if env_init is None else self._sim.connect(run_id, client_id, env_init))
            except Exception as exc:  # the simulator's error goes to its client
                reply = wire.error_body(exc)
            self._current = conn
        wire.send_body(conn, reply)
        return client_id

    def _handle(self, conn: socket.socket, request: list, client_id: Any) -> Tuple[Optional[bytes], bool]:
        op, args = request[0], request[1:]
        with self._lock:
            if self._current is not conn:
                return None, True
            try:
                method = self._ops.get(op)
                if method is not None:
                    value = method(*args)
                elif op == "step_with_end_frame" and "step" in self._ops:
                    value = self._ops["step"](*args), None  # a simulator with the plain step only
                elif op in _OPS:
                    value = getattr(self._sim, op)(*args)  # what a simulator without it raises
                elif op == "action_space_sample" and not args:
                    value = _seeded_action_space(self._sim)
                elif op == "close" and not args:
                    value = self._sim.disconnect(client_id)
                    return wire.ok_body(value), True
                else:
                    raise wire.FrameError(f"unknown operation {op!r}")
                return wire.ok_body(value), False
            except wire.FrameError:
                raise
            except Exception as exc:  # the simulator's error goes to its client
                try:
                    return wire.error_body(exc), False
                except TypeError:
                    return wire.error_body(RuntimeError(repr(exc))), False


_REFUSED = object()


def _seeded_action_space(sim: Any) -> Any:
    """``(space, seed)``: the action space and the seed the client's copy uses."""
    seeded = getattr(sim, "action_space_seeded", None)
    if seeded is not None:
        return seeded()
    sample = sim.action_space_sample()
    return (sample.to_gym() if hasattr(sample, "to_gym") else sample), None


def _shut(sock: socket.socket) -> None:
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


_LOCKED = ("disconnect", "sensor_space_info", "action_space_info", "action_space_sample", "reset", "step",
           "step_with_end_frame", "set_scenario", "get_render", "set_render_mode")


def served(cls: type) -> type:
    """``cls`` serving its operations on a channel too (see module doc)."""

    class Served(cls):  # type: ignore[misc, valid-type]
        def __init__(self, env_init: Optional[Dict[str, Any]] = None, channel: Optional[Dict[str, Any]] = None):
            self._channel_lock = threading.RLock()
            super().__init__(env_init)
            # the channel holds the lock already: it calls the class's own methods
            ops = {op: getattr(cls, op).__get__(self) for op in _OPS if hasattr(cls, op)}
            self._channel = ChannelServer(self, self._channel_lock, ops=ops, **(channel or {}))

        def channel_endpoint(self) -> Tuple[str, int, str]:
            return self._channel.endpoint()

        def ping(self) -> bool:
            with self._channel_lock:
                return True

        def connect(self, *args: Any, **kwargs: Any) -> Any:
            # a client connecting through the actor replaces the channel's client too
            with self._channel_lock:
                self._channel.drop_client()
                return super().connect(*args, **kwargs)

        def close(self) -> Any:
            self._channel.close()
            with self._channel_lock:
                return super().close()

    def locked(name: str) -> Any:
        method = getattr(cls, name)

        def call(self: Any, *args: Any, **kwargs: Any) -> Any:
            with self._channel_lock:
                return method(self, *args, **kwargs)

        call.__name__ = call.__qualname__ = name
        call.__doc__ = method.__doc__
        return call

    for name in _LOCKED:
        if hasattr(cls, name):
            setattr(Served, name, locked(name))
    Served.__name__ = Served.__qualname__ = f"Served{cls.__name__}"
    return Served
