"""Round trip of one step-sized request over the transports the simulator
channel could use, on this machine (loopback, a server process of its own).

    python -m bench.channel_transports [--n 3000]

Servers: a thread per connection with blocking sockets (what the simulator
runs), an asyncio server (on uvloop when installed), a pyzmq ROUTER (when
installed). Clients: the channel's client (a reader callback on the
caller's loop, through ``async_to_sync``), asyncio streams (also on uvloop),
pyzmq asyncio DEALER, and a blocking socket (the floor, not awaitable).
"""

from __future__ import annotations

import argparse
import asyncio
import os
import subprocess
import sys
import time

REQUEST = ["step", 1]
REPLY = [0, [[0.01, 0.02, 0.03, 0.04], 1.0, False, False, {}]]

_SERVER = r"""
import sys, socket, threading, asyncio
sys.path.insert(0, sys.argv[2])
from velmora_core.networking.sim import wire
from velmora_core.sim.server import _Requests
kind = sys.argv[1]
reply = wire.frame(%r)
if kind == "thread":
    ls = socket.socket(); ls.bind(("127.0.0.1", 0)); ls.listen(4)
    print(ls.getsockname()[1], flush=True)
    def serve(c):
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        requests = _Requests(c)
        while requests.next() is not None:
            c.sendall(reply)
    while True:
        c, _ = ls.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
elif kind in ("asyncio", "uvloop"):
    if kind == "uvloop":
        import uvloop; uvloop.install()
    async def handle(r, w):
        while True:
            try:
                h = await r.readexactly(4)
            except asyncio.IncompleteReadError:
                return
            wire.decode(await r.readexactly(wire.HEADER.unpack(h)[0]))
            w.write(reply)
    async def main():
        s = await asyncio.start_server(handle, "127.0.0.1", 0)
        for sock in s.sockets:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        print(s.sockets[0].getsockname()[1], flush=True)
        await s.serve_forever()
    asyncio.run(main())
elif kind == "zmq":
    import zmq
    ctx = zmq.Context(); s = ctx.socket(zmq.ROUTER); port = s.bind_to_random_port("tcp://127.0.0.1")
    print(port, flush=True)
    body = reply[4:]
    while True:
        ident, msg = s.recv_multipart(); wire.decode(msg); s.send_multipart([ident, body])
""" % (REPLY,)


def _start(kind: str) -> tuple:
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.Popen([sys.executable, "-c", _SERVER, kind, repo], stdout=subprocess.PIPE, text=True)
    return proc, int(proc.stdout.readline())


def _time(fn, n: int) -> float:
    for _ in range(min(200, n)):
        fn()
    t = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t) / n * 1e6


def _channel_client(port: int, n: int) -> float:
    from velmora_core.networking.sim import wire
    from velmora_core.networking.sim.channel import SimAddress, _Reply
    from velmora_core.utils.async_util import async_to_sync
    import socket as so

    sock = so.create_connection(("127.0.0.1", port))
    sock.setsockopt(so.IPPROTO_TCP, so.TCP_NODELAY, 1)
    sock.setblocking(False)
    data = wire.frame(REQUEST)

    class _C:  # the pieces of ChannelClient that _Reply reads
        address = SimAddress("s", None, "127.0.0.1", port, "")

        def _fail(self, e):
            return e

        def _where(self):
            return "bench"

    client = _C()

    async def roundtrip():
        sock.send(data)
        return await _Reply(client, asyncio.get_running_loop(), sock, "step").wait()

    return _time(async_to_sync(roundtrip), n)


def _streams(port: int, n: int, uv: bool) -> float:
    from velmora_core.networking.sim import wire

    if uv:
        import uvloop
        loop = uvloop.new_event_loop()
    else:
        loop = asyncio.new_event_loop()
    reader, writer = loop.run_until_complete(asyncio.open_connection("127.0.0.1", port))
    data = wire.frame(REQUEST)

    async def roundtrip():
        writer.write(data)
        h = await reader.readexactly(4)
        return wire.decode(await reader.readexactly(wire.HEADER.unpack(h)[0]))

    result = _time(lambda: loop.run_until_complete(roundtrip()), n)
    writer.close()
    loop.close()
    return result


def _zmq(port: int, n: int) -> float:
    import zmq
    import zmq.asyncio
    from velmora_core.networking.sim import wire

    ctx = zmq.asyncio.Context()
    s = ctx.socket(zmq.DEALER)
    s.connect(f"tcp://127.0.0.1:{port}")
    loop = asyncio.new_event_loop()
    body = wire.encode(REQUEST)

    async def roundtrip():
        await s.send(body)
        return wire.decode(await s.recv())

    result = _time(lambda: loop.run_until_complete(roundtrip()), n)
    s.close(0)
    loop.close()
    return result


def _blocking(port: int, n: int) -> float:
    import socket as so
    from velmora_core.networking.sim import wire

    sock = so.create_connection(("127.0.0.1", port))
    sock.setsockopt(so.IPPROTO_TCP, so.TCP_NODELAY, 1)
    data = wire.frame(REQUEST)

    def roundtrip():
        sock.sendall(data)
        buf = sock.recv(1 << 16)
        while len(buf) < 4 or len(buf) < 4 + wire.HEADER.unpack_from(buf)[0]:
            buf += sock.recv(1 << 16)
        return wire.decode(buf[4:])

    return _time(roundtrip, n)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--n", type=int, default=3000)
    args = p.parse_args(argv)
    rows = []
    servers = ["thread", "asyncio"]
    for optional, kind in (("uvloop", "uvloop"), ("zmq", "zmq")):
        try:
            __import__(optional)
            servers.append(kind)
        except ImportError:
            print(f"({optional} not installed: skipped)")
    for server in servers:
        proc, port = _start(server)
        try:
            if server == "zmq":
                rows.append((server, "pyzmq asyncio DEALER", _zmq(port, args.n)))
            else:
                rows.append((server, "channel client (async_to_sync)", _channel_client(port, args.n)))
                rows.append((server, "asyncio streams", _streams(port, args.n, False)))
                if "uvloop" in servers:
                    rows.append((server, "asyncio streams on uvloop", _streams(port, args.n, True)))
                rows.append((server, "blocking socket (floor)", _blocking(port, args.n)))
        finally:
            proc.kill()
            proc.wait()
    print(f"{'server':<10} {'client':<34} {'round trip us':>14}")
    for server, client, us in rows:
        print(f"{server:<10} {client:<34} {us:>14.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
