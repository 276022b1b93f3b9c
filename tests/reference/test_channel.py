"""The simulator channel: results equal to the in-process simulator's, and
every fault a clear error in bounded time with nothing left behind."""

import asyncio
import gc
import logging
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import gymnasium as gym
import numpy as np
import pytest

pytest.importorskip("msgpack")

from velmora_core.agent.scenario import Scenario
from velmora_core.networking.sim import client as client_mod
from velmora_core.networking.sim import wire
from velmora_core.networking.sim.channel import ChannelClient, SimAddress
from velmora_core.sim.server import ChannelServer
from velmora_core.sim.simulator import GymSimulator
from velmora_core.utils.async_util import run_sync

TOKEN = "right-token-0123456789"
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def served_sim():
    sim = GymSimulator({"seed": 5})
    server = ChannelServer(sim, threading.RLock(), host="127.0.0.1", token=TOKEN)
    yield server
    server.close()


def address_of(port, token=TOKEN, timeout=5.0, max_frame=1 << 20):
    return SimAddress("sim-7", None, "127.0.0.1", port, token, timeout=timeout, max_frame=max_frame)


def same(a, b):
    """Equal values of equal types, arrays by dtype, shape and content."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return type(a) is type(b) and a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)
    if type(a) is not type(b):
        return False
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def outcome(awaitable_fn):
    try:
        return "ok", run_sync(awaitable_fn())
    except Exception as exc:
        return type(exc), str(exc)


SCENARIO = Scenario.from_json({"name": "long", "params": {"length": 0.8, "init_range": 0.1}})


def session(client):
    """Every operation, through two episodes, with both render modes and the errors."""
    out = [outcome(client.sensor_space_info), outcome(client.action_space_info),
           outcome(lambda: client.set_render_mode(None)), outcome(client.get_render),
           outcome(lambda: client.set_render_mode("text")), outcome(client.get_render),
           outcome(lambda: client.set_scenario(SCENARIO)), outcome(lambda: client.set_scenario({"params": {"x": 1}}))]
    sampler = run_sync(client.action_space_sample())
    rng = np.random.default_rng(0)
    for episode, mode in enumerate(["text", "rgb_array"]):
        out.append(outcome(lambda: client.set_render_mode(mode)))
        out.append(outcome(client.reset))
        out.append(outcome(client.get_render))
        done = False
        while not done:
            step = outcome(lambda: client.step(int(rng.integers(2))))
            out.append(step)
            done = step[0] != "ok" or step[1][2] or step[1][3]
        if episode == 0:  # the mode changes after the end: the end frame is rendered anew
            out.append(outcome(lambda: client.set_render_mode("rgb_array")))
        out.append(outcome(client.get_render))  # the end frame
        out.append(outcome(client.get_render))  # and again
        out.append(("sample", [sampler.sample() for _ in range(5)]))
    out.append(outcome(lambda: client.step(7)))  # out of the action space: the simulator's error
    out.append(outcome(lambda: client.set_scenario(None)))
    out.append(outcome(client.close))
    return out


@pytest.fixture(params=[0.0, 0.05], ids=["sleeping", "looking"])
def waits(request, monkeypatch):
    """A synchronous wait that sleeps at once, or one that looks for its reply first."""
    from velmora_core.utils import busy_wait

    monkeypatch.setattr(busy_wait, "_budget", request.param)
    return request.param


def test_channel_gives_what_the_local_simulator_gives(served_sim, waits):
    local = client_mod.make("run", "sim-7", "c", GymSimulator({"seed": 5}), {"seed": 11}, "local")
    channel = client_mod.make("run", "sim-7", "c", address_of(served_sim.port), {"seed": 11}, "channel")
    expected, got = session(local), session(channel)
    assert len(expected) == len(got) and len(got) > 20
    for i, (e, g) in enumerate(zip(expected, got)):
        assert same(e, g), (i, e, g)


@pytest.mark.parametrize("op", ["reset", "step", "get_render", "sensor_space_info", "action_space_sample"])
def test_a_closed_client_refuses_operations(served_sim, op):
    channel = client_mod.make("run", "sim-7", "c", address_of(served_sim.port), {}, "channel")
    run_sync(channel.reset())
    run_sync(channel.close())
    run_sync(channel.close())  # a second close does nothing
    args = (0,) if op == "step" else ()
    with pytest.raises(RuntimeError, match="sim-7 is closed"):
        run_sync(getattr(channel, op)(*args))


def test_a_new_client_takes_the_simulator_over(served_sim):
    first = ChannelClient("run", "sim-7", "a", address_of(served_sim.port), {})
    second = ChannelClient("run", "sim-7", "b", address_of(served_sim.port), {})
    run_sync(first.reset())
    run_sync(second.reset())
    with pytest.raises(ConnectionError, match="sim-7 at 127.0.0.1"):
        run_sync(first.step(0))
    assert run_sync(second.step(0))[1] == 1.0


def test_wrong_token_is_refused_and_logged_without_the_token(served_sim, caplog):
    intruder = ChannelClient("run", "sim-7", "x", address_of(served_sim.port, token="guessed-token"), {})
    caplog.set_level(logging.DEBUG)
    with pytest.raises(ConnectionRefusedError, match="sim-7 at 127.0.0.1:.*wrong token"):
        run_sync(intruder.reset())
    assert "refused client" in caplog.text
    assert "guessed-token" not in caplog.text and TOKEN not in caplog.text
    with pytest.raises(ConnectionError):
        run_sync(intruder.step(0))  # it stays refused
    owner = ChannelClient("run", "sim-7", "o", address_of(served_sim.port), {})
    assert len(run_sync(owner.reset())) == 2


def test_address_text_forms_mask_the_token():
    address = address_of(4321)
    for text in (str(address), repr(address), f"{address}", repr([address])):
        assert TOKEN not in text and "4321" in text
    client = ChannelClient("run", "sim-7", "c", address, {})
    assert TOKEN not in repr(client)


@pytest.mark.parametrize("value", [
    np.arange(6, dtype=np.float32).reshape(2, 3), np.zeros((0, 4), dtype=np.uint8), np.float64(1.5), np.int64(-3),
    np.bool_(True), (1, (2.0, "x"), [None, b"b"]), {"a": {"b": np.arange(3)}},
    np.arange(4, dtype=">i4"),  # big-endian arrives as the same values
])
def test_wire_round_trip(value):
    back = wire.decode(wire.encode(value))
    if isinstance(value, np.ndarray) and value.dtype.byteorder == ">":
        assert np.array_equal(back, value) and back.dtype == np.dtype("<i4")
    else:
        assert same(value, back)


def _ext(code, data):
    import msgpack

    return msgpack.packb(msgpack.ExtType(code, data))


@pytest.mark.parametrize("body", [
    b"\xc1",  # never used byte
    b"\x92\x00",  # list cut short
    _ext(1, b"\x03|O8\x00"),  # object dtype
    _ext(1, b"\x03<f8\x01" + (10).to_bytes(8, "little") + b"\x00" * 8),  # shape says 80 bytes, 8 given
    _ext(9, b""),  # unknown extension
    _ext(4, b"\x92\xa4Eval\x00"),  # unknown space kind
], ids=["bad-byte", "truncated", "object-dtype", "short-buffer", "unknown-ext", "unknown-space"])
def test_wire_refuses_what_it_does_not_accept(body):
    with pytest.raises(wire.FrameError):
        wire.decode(body)


BIG = wire.OOB_MIN  # arrays of this many bytes and more travel beside the reply's msgpack


def _reply_with_large_arrays():
    frame = np.arange(400 * 600 * 3, dtype=np.uint16).astype(np.uint8).reshape(400, 600, 3)
    column = np.linspace(0, 1, BIG, dtype=">f8")[::2]  # big-endian and not contiguous
    box = gym.spaces.Box(low=np.zeros(BIG, np.float32), high=np.ones(BIG, np.float32))
    return ((np.arange(4, dtype=np.float32), 1.0, False, {"seen": column}), frame, [box, np.zeros(3)])


def _check_large_arrays(back, views):
    obs_etc, frame, (box, zeros) = back
    expected = _reply_with_large_arrays()
    assert same(back[0][0], expected[0][0]) and np.array_equal(frame, expected[1])
    assert np.array_equal(obs_etc[3]["seen"], expected[0][3]["seen"]) and obs_etc[3]["seen"].dtype == "<f8"
    assert box == expected[2][0] and same(zeros, expected[2][1])
    for arr in (frame, obs_etc[3]["seen"]):
        assert arr.flags.writeable and arr.flags.aligned
        assert (arr.base is not None and not arr.flags.owndata) == views
    frame[0, 0, 0] = 7  # writable without touching the others
    assert obs_etc[3]["seen"][0] == 0.0


def test_large_arrays_travel_out_of_band():
    body = wire.ok_body(_reply_with_large_arrays())
    assert isinstance(body, list) and body[0][0] == 0xC1
    joined = b"".join(body)
    raw = 400 * 600 * 3 + BIG // 2 * 8 + 2 * BIG * 4
    assert raw < len(joined) < raw + 1024  # each buffer once
    # from a writable buffer (the client's): views of it; from bytes (read-only): copies
    _check_large_arrays(wire.raise_reply(wire.decode(memoryview(bytearray(joined)))), views=True)
    _check_large_arrays(wire.raise_reply(wire.decode(joined)), views=False)
    # small arrays stay inside the msgpack part, and requests carry no buffers
    assert isinstance(wire.ok_body(np.zeros(BIG // 8 - 1)), bytes)
    assert wire.frame(["step", np.zeros(BIG)])[4] != 0xC1


def _extended(meta, *buffers):
    head = bytes([0xC1]) + len(meta).to_bytes(4, "big") + meta
    out = head
    for buf in buffers:
        out += bytes(-len(out) % 16) + buf
    return out


_OOB_HEAD = b"\x03<f8\x01" + (4).to_bytes(8, "little")  # a float64 array of 4 out of band


@pytest.mark.parametrize("body", [
    b"\xc1\x00\x00",  # head cut short
    _extended(b"\x92\x00")[:-1],  # msgpack part cut short
    _extended(b"\x92\x00" + _ext(5, _OOB_HEAD), b"\x00" * 24),  # buffer cut short
    _extended(b"\x92\x00" + _ext(5, _OOB_HEAD), b"\x00" * 40),  # bytes after the last buffer
    _extended(b"\x92\x00" + _ext(5, _OOB_HEAD + b"\x00"), b"\x00" * 32),  # a head with bytes after it
    b"\x92\x00" + _ext(5, _OOB_HEAD),  # an out-of-band array in a plain body
], ids=["head", "meta", "short-buffer", "trailing", "bad-head", "plain-body"])
def test_wire_refuses_bad_out_of_band_bodies(body):
    with pytest.raises(wire.FrameError):
        wire.decode(bytearray(body))


def test_wire_refuses_to_send_objects():
    with pytest.raises(TypeError):
        wire.encode(object())
    with pytest.raises(TypeError):
        wire.encode(np.array([object()]))


# -- the fault table -------------------------------------------------------------------------------


class FakeSimulator:
    """A peer that says hello right and then answers the first operation by `behaviour`."""

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._run, daemon=True).start()

    def _hello(self):
        """The first connection, its hello answered, and its requests."""
        from velmora_core.sim.server import _Requests

        conn, _ = self.listener.accept()
        self.conns.append(conn)
        requests = _Requests(conn)
        requests.next()
        conn.sendall(wire.ok_reply(True))
        return conn, requests

    def _run(self):
        conn, requests = self._hello()
        if requests.next() is None:
            return
        b = self.behaviour
        if b == "close":
            conn.close()
        elif b == "malformed":
            conn.sendall(wire.HEADER.pack(3) + b"\xc1\xc1\xc1")
        elif b == "truncated":
            conn.sendall(wire.HEADER.pack(100) + b"\x92\x00")
            conn.shutdown(socket.SHUT_WR)
        elif b == "oversized":
            conn.sendall(wire.HEADER.pack(1 << 30))
        elif b == "bad-array":
            body = b"\x92\x00" + _ext(1, b"\x03|O8\x00")  # [0, an object array]
            conn.sendall(wire.HEADER.pack(len(body)) + body)
        elif b == "two-frames":
            conn.sendall(wire.ok_reply(1) + wire.ok_reply(2))
        elif b == "not-a-reply":
            conn.sendall(wire.frame({"a": 1}))
        elif b == "not-a-step":
            conn.sendall(wire.ok_reply([1, 2, 3]))
        # "silent": never answers

    def close(self):
        self.listener.close()
        for c in self.conns:
            c.close()


FAULTS = [
    ("close", ConnectionError, "closed the connection"),
    ("malformed", ConnectionError, "malformed frame"),
    ("truncated", ConnectionError, "in the middle of a frame"),
    ("oversized", ConnectionError, "over the limit"),
    ("bad-array", ConnectionError, "malformed frame"),
    ("two-frames", ConnectionError, "more than one frame"),
    ("not-a-reply", ConnectionError, "malformed reply"),
    ("not-a-step", ConnectionError, "malformed reply to step"),
    ("silent", TimeoutError, "did not answer step within 0.5 s"),
]


async def _step_on_running_loop(client):
    return await client.step(0)


@pytest.mark.parametrize("behaviour,error,message", FAULTS, ids=[f[0] for f in FAULTS])
@pytest.mark.parametrize("caller", ["sync", "loop"])
def test_faults_raise_naming_the_simulator_in_bounded_time(behaviour, error, message, caller, waits):
    peer = FakeSimulator(behaviour)
    client = ChannelClient("run", "sim-7", "c", address_of(peer.port, timeout=0.5), {})
    loop = asyncio.new_event_loop()
    try:
        start = time.monotonic()
        with pytest.raises(error, match=message) as info:
            if caller == "sync":
                run_sync(client.step(0))
            else:
                loop.run_until_complete(_step_on_running_loop(client))
        assert time.monotonic() - start < 3.0
        assert f"sim-7 at 127.0.0.1:{peer.port}" in str(info.value)
        assert client._sock is None  # the socket is closed, nothing registered on the loop
        assert len(loop._selector.get_map()) == 1  # the loop's own wake-up pipe only
        assert not asyncio.all_tasks(loop)
        with pytest.raises(ConnectionError, match="connection was lost"):
            run_sync(client.reset())  # later operations fail at once
        run_sync(client.close())  # closing a broken client only releases it
    finally:
        loop.close()
        peer.close()


STEP_RESULT = ((np.zeros(4, np.float32), 1.0, False, False, {}), None)


class AnswersOneStep(FakeSimulator):
    """A peer that answers hello and one step, and then (its behaviour): "close" (the connection),
    "chatter" (a frame out of turn) or "silent" (reads the next request and never answers)."""

    def _run(self):
        conn, requests = self._hello()
        requests.next()
        conn.sendall(wire.ok_reply(STEP_RESULT))
        if self.behaviour == "close":
            conn.close()
        elif self.behaviour == "chatter":
            conn.sendall(wire.ok_reply(1))
        else:
            requests.next()


def _selector_entries(loop):
    return len(loop._selector.get_map())


@pytest.mark.parametrize("then,reason", [("close", "closed the connection"), ("chatter", "out of turn")])
def test_a_simulator_that_closes_or_speaks_between_operations_is_dropped_at_once(then, reason):
    peer = AnswersOneStep(then)
    client = ChannelClient("run", "sim-7", "c", address_of(peer.port), {})
    loop = asyncio.new_event_loop()
    try:
        assert loop.run_until_complete(_step_on_running_loop(client))[1] == 1.0
        loop.run_until_complete(asyncio.sleep(0.3))  # the loop runs on, with no operation: it sees the peer
        assert client._sock is None and _selector_entries(loop) == 1
        with pytest.raises(ConnectionError, match=f"connection was lost.*{reason}"):
            loop.run_until_complete(_step_on_running_loop(client))
    finally:
        loop.close()
        peer.close()


def test_the_timeout_counts_from_each_operation():
    peer = AnswersOneStep("silent")
    client = ChannelClient("run", "sim-7", "c", address_of(peer.port, timeout=0.5), {})
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(_step_on_running_loop(client))
        loop.run_until_complete(asyncio.sleep(0.3))  # the first operation's deadline is near
        start = time.monotonic()
        with pytest.raises(TimeoutError, match="did not answer step within 0.5 s"):
            loop.run_until_complete(_step_on_running_loop(client))
        assert 0.45 < time.monotonic() - start < 3.0
        assert _selector_entries(loop) == 1 and not asyncio.all_tasks(loop)
    finally:
        loop.close()
        peer.close()


def test_a_client_moves_between_loops(served_sim):
    client = ChannelClient("run", "sim-7", "c", address_of(served_sim.port), {})
    first, second = asyncio.new_event_loop(), asyncio.new_event_loop()
    try:
        first.run_until_complete(client.reset())
        assert len(second.run_until_complete(_step_on_running_loop(client))) == 5
        # the socket's reader stays between operations, on the loop last used only
        assert (_selector_entries(first), _selector_entries(second)) == (1, 2)
        second.close()
        assert len(run_sync(client.step(1))) == 5  # a closed loop it was on is no matter
        assert len(first.run_until_complete(_step_on_running_loop(client))) == 5
        run_sync(client.close())
        assert _selector_entries(first) == 1
    finally:
        first.close()
        second.close()


def test_frames_stay_intact_while_held_and_their_buffer_is_reused_once_dropped(served_sim):
    client = ChannelClient("run", "sim-7", "c", address_of(served_sim.port), {})
    run_sync(client.set_render_mode("rgb_array"))
    run_sync(client.reset())
    collecting = gc.isenabled()
    gc.disable()  # free once its arrays are dropped, not once the collector breaks some cycle
    try:
        first = run_sync(client.get_render())
        kept = first.copy()
        for _ in range(3):
            run_sync(client.step(1))
        second = run_sync(client.get_render())
        assert not np.array_equal(second, kept) and np.array_equal(first, kept)  # not written over
        buffer = id(client._spare)
        del first, second
        third = run_sync(client.get_render())
        assert id(client._spare) == buffer and np.shares_memory(third, client._spare)
    finally:
        if collecting:
            gc.enable()
    run_sync(client.close())


def test_simulator_process_killed_mid_episode():
    code = ("import sys, threading, time; sys.path.insert(0, %r)\n"
            "from velmora_core.sim.server import ChannelServer\n"
            "from velmora_core.sim.simulator import GymSimulator\n"
            "s = ChannelServer(GymSimulator({}), threading.RLock(), host='127.0.0.1', token=%r)\n"
            "print(s.port, flush=True); time.sleep(120)\n") % (REPO, TOKEN)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        client = ChannelClient("run", "sim-7", "c", address_of(int(proc.stdout.readline()), timeout=5.0), {})
        run_sync(client.reset())
        run_sync(client.step(0))
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        start = time.monotonic()
        with pytest.raises(ConnectionError, match="sim-7 at 127.0.0.1"):
            run_sync(client.step(0))
        assert time.monotonic() - start < 2.0
    finally:
        proc.kill()
        proc.wait()


def test_nothing_listening_is_a_connection_error():
    with socket.create_server(("127.0.0.1", 0)) as s:
        port = s.getsockname()[1]
    client = ChannelClient("run", "sim-7", "c", address_of(port), {})
    with pytest.raises(ConnectionError, match="cannot connect to simulator sim-7"):
        run_sync(client.reset())


def test_many_clients_wait_together_on_one_loop():
    servers = [ChannelServer(GymSimulator({"seed": i}), threading.RLock(), host="127.0.0.1", token=TOKEN)
               for i in range(4)]
    try:
        clients = [ChannelClient("run", f"sim-{i}", "c", address_of(s.port), {"seed": i}) for i, s in enumerate(servers)]

        async def all_reset():
            return await asyncio.gather(*(c.reset() for c in clients))

        loop = asyncio.new_event_loop()
        together = loop.run_until_complete(all_reset())
        loop.close()
        one_by_one = [GymSimulator({"seed": i}).reset() for i in range(4)]
        assert all(same(a, b) for a, b in zip(together, one_by_one))
    finally:
        for s in servers:
            s.close()


@pytest.mark.parametrize("first", [
    wire.HEADER.pack(3) + b"\xc1\xc1\xc1",  # not msgpack
    wire.frame(["step", 0]),  # an operation before hello
    wire.HEADER.pack(1 << 30),  # over the request limit
    wire.frame(["hello", TOKEN, "r", "c", "not a map"]),
], ids=["malformed", "no-hello", "oversized", "bad-env-init"])
def test_simulator_drops_a_bad_client_and_serves_the_next(served_sim, first, caplog):
    with socket.create_connection(("127.0.0.1", served_sim.port), timeout=5) as bad:
        bad.sendall(first)
        assert bad.recv(100) == b""  # dropped without an answer
    assert "dropped client" in caplog.text
    good = ChannelClient("run", "sim-7", "c", address_of(served_sim.port), {})
    assert len(run_sync(good.reset())) == 2


def test_simulators_listen_in_the_given_port_range():
    from velmora_core.sim.server import parse_ports

    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        with pytest.raises(OSError, match=f"no free simulator port on 127.0.0.1 in {port}-{port}"):
            ChannelServer(GymSimulator({}), threading.RLock(), host="127.0.0.1", ports=f"{port}-{port}")
    server = ChannelServer(GymSimulator({}), threading.RLock(), host="127.0.0.1", ports=(port, port + 1))
    try:
        assert server.port in (port, port + 1)
    finally:
        server.close()
    for bad in ("x-y", "0-10", "20-10", "70000"):
        with pytest.raises(ValueError):
            parse_ports(bad)


@pytest.fixture
def request_pair():
    here, peer = socket.socketpair()
    yield here, peer
    here.close()
    peer.close()


def test_the_simulator_looks_only_while_its_client_comes_back_within_the_look(request_pair):
    from velmora_core.sim.server import _Requests

    here, peer = request_pair
    requests = _Requests(here, look=0.05)
    peer.sendall(wire.frame(["step", 0]))
    assert requests.next() == ["step", 0] and requests.looking
    threading.Timer(0.3, peer.sendall, [wire.frame(["step", 1])]).start()
    assert requests.next() == ["step", 1] and not requests.looking  # the pause outlasted the look
    half = wire.frame(["reset"])
    peer.sendall(half[:3])
    threading.Timer(0.01, peer.sendall, [half[3:]]).start()
    assert requests.next() == ["reset"] and requests.looking  # back within it: looking again


def _paced(requests, peer, pace, waits):
    """Requests sent ``pace`` seconds after the server starts waiting for each, ``waits`` times."""
    for i in range(waits):
        threading.Timer(pace, peer.sendall, [wire.frame(["step", i])]).start()
        assert requests.next() == ["step", i] and not requests.looking


def test_a_request_sooner_than_its_clients_pace_wakes_the_simulator_at_once(request_pair):
    from velmora_core.sim.server import _Requests

    here, peer = request_pair
    requests = _Requests(here, look=0.02)
    _paced(requests, peer, 0.4, 2)  # the client comes back after 0.4 s: the simulator sleeps until about then
    threading.Timer(0.02, peer.sendall, [wire.frame(["reset"])]).start()
    start = time.monotonic()
    assert requests.next() == ["reset"]
    assert time.monotonic() - start < 0.25  # not held until the request was due


def test_a_simulator_sleeps_through_its_clients_longer_pause(request_pair):
    from velmora_core.sim.server import _Requests

    here, peer = request_pair
    requests = _Requests(here, look=0.02)
    _paced(requests, peer, 0.1, 2)
    got = []
    serving = threading.Thread(target=lambda: got.append(requests.next()))
    serving.start()
    clock = time.pthread_getcpuclockid(serving.ident)
    cpu = time.clock_gettime(clock)
    time.sleep(1.0)  # far past the pace: the simulator looked once, then sleeps
    used = time.clock_gettime(clock) - cpu
    peer.sendall(wire.frame(["step", 9]))
    serving.join(5)
    assert got == [["step", 9]]
    assert used < 0.4


@pytest.mark.parametrize("waiting", ["looking", "sleeping"])
@pytest.mark.parametrize("cut", [0, 3], ids=["between-requests", "mid-request"])
def test_a_waiting_simulator_sees_its_client_leave_at_once(request_pair, cut, waiting):
    from velmora_core.sim.server import _Requests

    here, peer = request_pair
    if waiting == "looking":
        requests, bound = _Requests(here, look=5.0), 1.0  # not the whole look
    else:
        requests, bound = _Requests(here, look=0.02), 0.3  # not until the next request is due
        _paced(requests, peer, 0.5, 1)
    peer.sendall(wire.frame(["reset"])[:cut])
    threading.Timer(0.02, peer.shutdown, [socket.SHUT_WR]).start()
    start = time.monotonic()
    if cut:
        with pytest.raises(wire.FrameError, match="cut short"):
            requests.next()
    else:
        assert requests.next() is None
    assert time.monotonic() - start < bound


@pytest.mark.parametrize("make", [
    lambda: ChannelServer(GymSimulator({}), threading.RLock(), host="127.0.0.1"),
    lambda: ChannelClient("run", "sim-0", "c", SimAddress("sim-0", None, "127.0.0.1", 9, "t"), None),
], ids=["simulator", "client"])
def test_a_bad_look_setting_fails_at_construction(monkeypatch, make):
    from velmora_core.utils import busy_wait

    monkeypatch.setattr(busy_wait, "_budget", None)
    monkeypatch.setenv(busy_wait.BUSY_WAIT_ENV, "soon")
    with pytest.raises(ValueError, match=busy_wait.BUSY_WAIT_ENV):
        make()
