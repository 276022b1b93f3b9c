"""Frames of the simulator channel.

A frame is a 4-byte big-endian length followed by that many bytes of
msgpack. Besides msgpack's own types a frame carries, as extension types:

* NumPy arrays: dtype, shape and the raw buffer (C order);
* NumPy scalars: dtype and raw bytes;
* tuples (msgpack has lists only);
* Gymnasium spaces: Box, Discrete, MultiDiscrete, MultiBinary, Tuple, Dict.

Nothing received is unpickled or evaluated: dtypes must be on an allow-list
of plain numeric kinds, an array's buffer must match its dtype and shape, and
every frame is bounded by a size limit. ``decode`` raises ``FrameError`` for
anything it does not accept.

A reply's large arrays (``OOB_MIN`` bytes and more) may travel out of band:
such a body starts with the byte 0xC1 (never a msgpack byte) and the length
of its msgpack part, and their buffers follow that part, each at the next
multiple of 16 bytes, in the order the arrays are met when decoding. A
receiver whose buffer is writable gets those arrays as views of it (no
copy); from a read-only buffer they are copied.

A request is ``[op, *args]``; a reply is ``[0, value]`` or ``[1, error type
name, message]``.
"""

from __future__ import annotations

import struct
import threading
from typing import Any, Dict, List, Optional, Tuple, Union

import gymnasium as gym
import numpy as np

try:
    import msgpack
except ImportError:  # only the channel needs it: the other protocols work without
    msgpack = None

__all__ = ["FrameError", "HEADER", "OOB_MIN", "decode", "encode", "error_body", "error_reply", "frame", "ok_body",
           "ok_reply", "raise_reply", "send_body"]

HEADER = struct.Struct(">I")

_ARRAY, _SCALAR, _TUPLE, _SPACE, _OOB_ARRAY = 1, 2, 3, 4, 5

# a body with out-of-band buffers: this byte, then the length of its msgpack part
_EXTENDED = 0xC1
_EXTENDED_HEAD = struct.Struct(">BI")
_ALIGN = 16
OOB_MIN = 1 << 14  # arrays of this many bytes and more go out of band in replies

# little-endian (or byte-order free) numeric dtypes only
_DTYPES = frozenset(np.dtype(t).str for t in (
    "?", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "<f2", "<f4", "<f8",
))
_MAX_NDIM = 32


class FrameError(ValueError):
    """A frame that is not a valid message of the channel."""


_DTYPE_OF: Dict[bytes, np.dtype] = {name.encode("ascii"): np.dtype(name) for name in _DTYPES}
_SHAPES = [struct.Struct(f"<{n}Q") for n in range(_MAX_NDIM + 1)]


def _pack_dtype(dtype: np.dtype) -> bytes:
    name = dtype.str
    if name not in _DTYPES:
        name = dtype.newbyteorder("<").str
        if name not in _DTYPES:
            raise TypeError(f"cannot send arrays of dtype {dtype}")
    return name.encode("ascii")


# (dtype, shape) -> the array head and the dtype sent: most arrays sent are of a few kinds
_HEADS: Dict[Tuple[np.dtype, Tuple[int, ...]], Tuple[bytes, np.dtype]] = {}
_MAX_HEADS = 256


def _array_head_of(arr: np.ndarray) -> Tuple[bytes, np.dtype]:
    key = (arr.dtype, arr.shape)
    known = _HEADS.get(key)
    if known is None:
        name = _pack_dtype(arr.dtype)
        if arr.ndim > _MAX_NDIM:
            raise TypeError(f"cannot send arrays of more than {_MAX_NDIM} dimensions")
        known = bytes((len(name),)) + name + bytes((arr.ndim,)) + _SHAPES[arr.ndim].pack(*arr.shape), _DTYPE_OF[name]
        if len(_HEADS) < _MAX_HEADS:
            _HEADS[key] = known
    return known


def _array_ext(arr: np.ndarray) -> msgpack.ExtType:
    head, dtype = _array_head_of(arr)
    buffers = _packers.buffers
    if buffers is not None and arr.nbytes >= OOB_MIN:
        arr = np.ascontiguousarray(arr, dtype=dtype)
        buffers.append(arr.reshape(-1).view(np.uint8).data)  # sent from the array itself
        return msgpack.ExtType(_OOB_ARRAY, head)
    if arr.dtype != dtype:
        arr = arr.astype(dtype)
    return msgpack.ExtType(_ARRAY, head + arr.tobytes())  # C order


def _space_fields(space: gym.Space) -> list:
    if isinstance(space, gym.spaces.Box):
        return ["Box", space.low, space.high]
    if isinstance(space, gym.spaces.Discrete):
        return ["Discrete", int(space.n), int(space.start)]
    if isinstance(space, gym.spaces.MultiBinary):
        return ["MultiBinary", np.asarray(space.n, dtype=np.int64)]
    if isinstance(space, gym.spaces.MultiDiscrete):
        return ["MultiDiscrete", space.nvec, space.start]
    if isinstance(space, gym.spaces.Tuple):
        return ["Tuple", list(space.spaces)]
    if isinstance(space, gym.spaces.Dict):
        return ["Dict", [[k, s] for k, s in space.spaces.items()]]
    raise TypeError(f"cannot send a {type(space).__name__} space")


def _default(obj: Any) -> Any:
    if isinstance(obj, np.ndarray):
        return _array_ext(obj)
    if isinstance(obj, np.generic):
        name = _pack_dtype(obj.dtype)
        return msgpack.ExtType(_SCALAR, bytes((len(name),)) + name + np.asarray(obj, dtype=name.decode()).tobytes())
    if isinstance(obj, tuple):
        return msgpack.ExtType(_TUPLE, _packb(list(obj)))
    if isinstance(obj, gym.Space):
        return msgpack.ExtType(_SPACE, _packb(_space_fields(obj)))
    # subclasses of the plain types (strict_types sends them here)
    if isinstance(obj, str):
        return str.__str__(obj)  # the value itself, also for str enums
    for plain in (int, float, bytes, list, dict):
        if isinstance(obj, plain):
            return plain(obj)
    raise TypeError(f"cannot send a {type(obj).__name__}")


def _need_msgpack() -> None:
    if msgpack is None:
        raise ImportError("the simulator channel needs msgpack (pip install 'msgpack>=1.0,<2')")


class _Packers(threading.local):
    """Each thread's idle packers: ``msgpack.packb`` would make a packer
    with a 256 KiB buffer per call, and the extension types pack their
    contents while the outer packer is busy (one packer per nesting level)."""

    def __init__(self) -> None:
        self.idle: List[Any] = []
        self.buffers: Optional[List[memoryview]] = None  # a reply's out-of-band buffers while it is packed


_packers = _Packers()


def _packb(obj: Any) -> bytes:
    idle = _packers.idle
    if idle:
        packer = idle.pop()
    else:
        _need_msgpack()
        packer = msgpack.Packer(default=_default, use_bin_type=True, strict_types=True, datetime=False,
                                buf_size=1024)
    data = packer.pack(obj)  # a packer that failed is dropped: nothing half-packed is reused
    idle.append(packer)
    return data


def _read_dtype(data: bytes, at: int) -> Tuple[np.dtype, int]:
    if at >= len(data):
        raise FrameError("truncated dtype")
    end = at + 1 + data[at]
    if end > len(data):
        raise FrameError("truncated dtype")
    dtype = _DTYPE_OF.get(data[at + 1:end])
    if dtype is None:
        raise FrameError(f"dtype {data[at + 1:end].decode('ascii', 'replace')!r} is not accepted")
    return dtype, end


# array heads received -> (dtype, shape, element count, head length)
_HEADS_IN: Dict[bytes, Tuple[np.dtype, Tuple[int, ...], int, int]] = {}


def _array_head(data: bytes) -> Tuple[np.dtype, Tuple[int, ...], int, int]:
    """dtype, shape, element count and where the buffer starts in ``data``."""
    if len(data) > 1 and data[0] + 2 <= len(data):
        key = data[:data[0] + 2 + 8 * data[data[0] + 1]]
        known = _HEADS_IN.get(key)
        if known is not None:
            return known
        known = _parse_array_head(data)
        if known[3] == len(key) and len(_HEADS_IN) < _MAX_HEADS:
            _HEADS_IN[bytes(key)] = known
        return known
    return _parse_array_head(data)


def _parse_array_head(data: bytes) -> Tuple[np.dtype, Tuple[int, ...], int, int]:
    dtype, at = _read_dtype(data, 0)
    if at >= len(data) or data[at] > _MAX_NDIM:
        raise FrameError("bad array rank")
    ndim = data[at]
    at += 1
    if at + 8 * ndim > len(data):
        raise FrameError("truncated array shape")
    shape = _SHAPES[ndim].unpack_from(data, at)
    at += 8 * ndim
    count = 1
    for n in shape:
        count *= n
    return dtype, shape, count, at


def _array_from(data: bytes) -> np.ndarray:
    dtype, shape, count, at = _array_head(data)
    if count * dtype.itemsize != len(data) - at:
        raise FrameError(f"array of shape {shape} and dtype {dtype} does not match its {len(data) - at} bytes")
    return np.frombuffer(data, dtype=dtype, offset=at).reshape(shape).copy()


def _space_from(fields: Any) -> gym.Space:
    if not isinstance(fields, list) or not fields:
        raise FrameError("bad space")
    kind, args = fields[0], fields[1:]
    try:
        if kind == "Box":
            low, high = args
            if not (isinstance(low, np.ndarray) and isinstance(high, np.ndarray)) or low.shape != high.shape:
                raise FrameError("bad Box bounds")
            return gym.spaces.Box(low=low, high=high, shape=low.shape, dtype=low.dtype)
        if kind == "Discrete":
            n, start = args
            return gym.spaces.Discrete(int(n), start=int(start))
        if kind == "MultiBinary":
            (n,) = args
            return gym.spaces.MultiBinary(n.tolist() if n.ndim else int(n))
        if kind == "MultiDiscrete":
            nvec, start = args
            return gym.spaces.MultiDiscrete(nvec, dtype=nvec.dtype, start=start)
        if kind == "Tuple":
            (spaces,) = args
            return gym.spaces.Tuple(spaces)
        if kind == "Dict":
            (items,) = args
            return gym.spaces.Dict({k: s for k, s in items})
    except FrameError:
        raise
    except Exception as exc:  # wrong field types or counts
        raise FrameError(f"bad {kind} space: {exc}") from None
    raise FrameError(f"unknown space kind {kind!r}")


class _Decoder:
    """Extension types of one body; ``buffers`` is the out-of-band part of
    an extended body (None for a plain one), taken in order from ``at``."""

    __slots__ = ("buffers", "at", "views")

    def __init__(self, buffers: Optional[memoryview] = None, at: int = 0, views: bool = False) -> None:
        self.buffers = buffers
        self.at = at
        self.views = views

    def unpack(self, data: Any) -> Any:
        _need_msgpack()
        # the bound method lives for this call only: a decoder kept in a cycle with it would hold the
        # buffer its arrays view until the collector runs, and the client could not use it again
        return msgpack.unpackb(data, ext_hook=self._ext, raw=False, strict_map_key=True, use_list=True)

    def _ext(self, code: int, data: bytes) -> Any:
        if code == _ARRAY:
            return _array_from(data)
        if code == _OOB_ARRAY:
            return self._take(data)
        if code == _SCALAR:
            dtype, at = _read_dtype(data, 0)
            if len(data) - at != dtype.itemsize:
                raise FrameError("bad scalar size")
            return np.frombuffer(data, dtype=dtype, offset=at)[0]
        if code == _TUPLE:
            value = self.unpack(data)
            if not isinstance(value, list):
                raise FrameError("bad tuple")
            return tuple(value)
        if code == _SPACE:
            return _space_from(self.unpack(data))
        raise FrameError(f"unknown extension type {code}")

    def _take(self, data: bytes) -> np.ndarray:
        buffers = self.buffers
        if buffers is None:
            raise FrameError("an out-of-band array in a body without buffers")
        dtype, shape, count, end = _array_head(data)
        if end != len(data):
            raise FrameError("bad out-of-band array")
        at = self.at + (-self.at % _ALIGN)
        nbytes = count * dtype.itemsize
        if at + nbytes > len(buffers):
            raise FrameError(f"array of shape {shape} and dtype {dtype} is cut short")
        self.at = at + nbytes
        if not nbytes:
            return np.empty(shape, dtype=dtype)
        arr = np.frombuffer(buffers, dtype=dtype, count=count, offset=at).reshape(shape)
        return arr if self.views and arr.flags.aligned else arr.copy()

    def finish(self) -> None:
        if self.buffers is not None and self.at != len(self.buffers):
            raise FrameError("bytes after the last out-of-band buffer")


_PLAIN = _Decoder()


def _unpackb(data: Any) -> Any:
    return _PLAIN.unpack(data)


def _decode_extended(data: Any) -> Any:
    view = memoryview(data).cast("B")
    if len(view) < _EXTENDED_HEAD.size:
        raise FrameError("truncated body head")
    _, size = _EXTENDED_HEAD.unpack_from(view)
    start = _EXTENDED_HEAD.size
    if start + size > len(view):
        raise FrameError("truncated body")
    decoder = _Decoder(view, start + size, not view.readonly)
    value = decoder.unpack(view[start:start + size])
    decoder.finish()
    return value


def encode(obj: Any) -> bytes:
    """msgpack bytes of ``obj`` (TypeError for what the channel cannot carry)."""
    return _packb(obj)


def frame(obj: Any) -> bytes:
    """Length-prefixed frame of ``obj``."""
    body = _packb(obj)
    return HEADER.pack(len(body)) + body


def decode(data: Any) -> Any:
    """The value of a frame's body; FrameError when it is not valid."""
    try:
        if len(data) and data[0] == _EXTENDED:
            return _decode_extended(data)
        return _unpackb(data)
    except FrameError:
        raise
    except Exception as exc:  # msgpack's own errors: bad or trailing bytes, wrong key types
        raise FrameError(f"{type(exc).__name__}: {exc}") from None


Body = Union[bytes, List[Any]]  # bytes, or the parts of an extended body


def _reply_body(obj: Any) -> Body:
    packers = _packers
    packers.buffers = buffers = []
    try:
        meta = _packb(obj)
    finally:
        packers.buffers = None
    if not buffers:
        return meta
    parts: List[Any] = [_EXTENDED_HEAD.pack(_EXTENDED, len(meta)) + meta]
    at = len(parts[0])
    for buf in buffers:
        pad = -at % _ALIGN
        if pad:
            parts.append(bytes(pad))
        parts.append(buf)
        at += pad + len(buf)
    return parts


def body_size(body: Body) -> int:
    return len(body) if isinstance(body, bytes) else sum(len(part) for part in body)


def ok_body(value: Any) -> Body:
    """A reply's body; its large arrays out of band (then a list of parts)."""
    return _reply_body([0, value])


def error_body(exc: BaseException) -> bytes:
    return _packb([1, type(exc).__name__, str(exc)])


def ok_reply(value: Any) -> bytes:
    body = ok_body(value)
    if not isinstance(body, bytes):
        body = b"".join(body)
    return HEADER.pack(len(body)) + body


def error_reply(exc: BaseException) -> bytes:
    body = error_body(exc)
    return HEADER.pack(len(body)) + body


# bodies up to this size are joined to their header (one send); larger ones
# go out beside it (no copy of a large body)
_JOIN_BELOW = 1 << 14


def send_body(sock: Any, body: Body) -> None:
    """Send ``body`` as one frame on the blocking socket ``sock``."""
    if isinstance(body, bytes):
        header = HEADER.pack(len(body))
        if len(body) < _JOIN_BELOW:
            sock.sendall(header + body)
            return
        parts = [header, body]
    else:
        parts = [HEADER.pack(body_size(body)), *body]
    while parts:
        sent = sock.sendmsg(parts)
        while parts and sent >= len(parts[0]):
            sent -= len(parts[0])
            parts.pop(0)
        if sent:
            parts[0] = memoryview(parts[0])[sent:]


# errors a simulator reports that are raised as themselves; others become RuntimeError
_ERRORS = {cls.__name__: cls for cls in (
    ValueError, TypeError, RuntimeError, KeyError, IndexError, NotImplementedError, AttributeError,
    OverflowError, ZeroDivisionError, AssertionError,
)}


def raise_reply(reply: Any) -> Any:
    """The value of a reply, or the simulator's error raised here."""
    if not isinstance(reply, list) or not reply or reply[0] not in (0, 1):
        raise FrameError("bad reply")
    if reply[0] == 0:
        if len(reply) != 2:
            raise FrameError("bad reply")
        return reply[1]
    if len(reply) != 3 or not isinstance(reply[1], str) or not isinstance(reply[2], str):
        raise FrameError("bad error reply")
    cls = _ERRORS.get(reply[1])
    if cls is None:
        raise RuntimeError(f"{reply[1]}: {reply[2]}")
    raise cls(reply[2])
