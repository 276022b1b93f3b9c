"""Telemetry historian: one per process, collects telemetry messages.

Every ``sink`` call becomes one message (a dict)::

    {"ts": <unix time>, "pid": <process id>, "run_id": ..., "topic": ...,
     "source": ..., "category": ..., "category_sub": ..., "data": ...}

Values are JSON-ready data, except numpy arrays (of any type but object),
which are kept as arrays: read-only copies, so that a 600x800x3 image costs
its own size and not the many times more of nested lists.

Messages are kept in memory and can be read back with
``telemetry_historian.messages`` or ``find(...)``: the newest ones, as many
as fit both bounds, ``max_messages`` (default 10000) and ``max_bytes`` (the
approximate size of the messages held, default 64 MiB), so that a long
training run does not grow without bound however large its observations
are. A message that alone is larger than ``max_bytes`` is held without its
data (``data`` None, ``dropped`` its size in bytes).

When a file is configured, with ``configure(path=...)`` or, for processes
started elsewhere (Ray workers), through the environment variable
``VELMORA_TELEMETRY_FILE``, each message is also appended to it, whole, as
one JSON line (arrays as nested lists), the text ``json_line(message)`` gives.

The broker moniker given to ``enable`` (an MQTT address, which may carry
credentials) is held as a ``SecretStr`` and never written to messages or
shown by ``repr``. This reference historian has no network transport.
"""

from __future__ import annotations

import collections
import json
import os
import sys
import threading
import time
from typing import Any, Deque, Dict, List, Optional, Tuple, Union

import numpy as np
from pydantic import SecretStr

from velmora_core.utils.json_util import to_jsonable

__all__ = ["TelemetryHistorian", "json_line", "telemetry_historian"]

ENV_FILE = "VELMORA_TELEMETRY_FILE"
MAX_MESSAGES = 10000
MAX_BYTES = 64 << 20
_UNSET: Any = object()
_ARRAY_HEADER = sys.getsizeof(np.empty(0))
_PLAIN_TAGS = frozenset((str, int, float, bool, type(None)))  # held as they are


def _held_array(array: np.ndarray) -> Any:
    if array.dtype.hasobject:  # Python objects inside: converted like any other value
        return to_jsonable(array.tolist(), _held_array)
    held = np.array(array, copy=True)  # no view: holds no one else's buffer, changes with no one's
    held.flags.writeable = False
    return held


def _size(value: Any) -> int:
    """Approximate bytes held by a message's values (shared objects counted
    each time they appear)."""
    if type(value) in _PLAIN_TAGS:
        return sys.getsizeof(value)
    if isinstance(value, np.ndarray):
        return _ARRAY_HEADER + value.nbytes
    size = sys.getsizeof(value)
    if isinstance(value, dict):
        for key, item in value.items():
            size += sys.getsizeof(key) + _size(item)
    elif isinstance(value, list):
        for item in value:
            size += _size(item)
    return size


def _envelope_size(message: Dict[str, Any]) -> int:
    """``_size(message)`` less the sizes of its category, sub-category and data."""
    return _size(message) - sum(_size(message[key]) for key in _PER_MESSAGE)


_PER_MESSAGE = ("category", "category_sub", "data")


def _json_default(value: Any) -> Any:
    # a held array (its elements may be dates, bytes, ...)
    return to_jsonable(value.tolist() if isinstance(value, np.ndarray) else value)


def json_line(message: Dict[str, Any]) -> str:
    """A held message as the JSON text the file gets (arrays as nested lists)."""
    return json.dumps(message, default=_json_default)


class TelemetryHistorian:
    def __init__(self, *, max_messages: Optional[int] = MAX_MESSAGES, max_bytes: Optional[int] = MAX_BYTES,
                 path: Optional[str] = None) -> None:
        self._lock = threading.Lock()
        self._messages: Deque[Tuple[Dict[str, Any], int]] = collections.deque()  # (message, its size)
        self._bytes = 0
        self._max_messages = max_messages
        self._max_bytes = max_bytes
        self._file = None
        self._path: Optional[str] = None
        self.enabled = False
        self.run_id: Any = None
        self.topic: Optional[str] = None
        self.source: Optional[str] = None
        self._moniker: Optional[SecretStr] = None
        # (run_id, topic, source) and the JSON form and envelope size messages take from them
        self._tags: Tuple[Any, ...] = ()
        self.configure(path=path if path is not None else os.environ.get(ENV_FILE) or None)

    # -- configuration -----------------------------------------------------

    def configure(self, *, path: Optional[str] = _UNSET, max_messages: Optional[int] = _UNSET,
                  max_bytes: Optional[int] = _UNSET) -> None:
        """Set the JSON-lines file (None: memory only) and/or the memory
        bounds (None: that bound off)."""
        with self._lock:
            if path is not _UNSET:
                if self._file is not None:
                    self._file.close()
                    self._file = None
                self._path = os.fspath(path) if path is not None else None
            if max_messages is not _UNSET:
                self._max_messages = max_messages
            if max_bytes is not _UNSET:
                self._max_bytes = max_bytes
            self._trim()

    @property
    def path(self) -> Optional[str]:
        return self._path

    @property
    def moniker(self) -> Optional[SecretStr]:
        return self._moniker

    @property
    def held_bytes(self) -> int:
        """Approximate size of the messages held in memory."""
        return self._bytes

    def enable(self, *, run_id: Any, moniker_mqtt: Union[str, SecretStr, None] = None,
               topic: Optional[str] = None, source: Optional[str] = None) -> None:
        """Tag the following messages with this run, topic and source."""
        if moniker_mqtt is not None and not isinstance(moniker_mqtt, SecretStr):
            moniker_mqtt = SecretStr(str(moniker_mqtt))
        with self._lock:
            self.run_id = run_id
            self.topic = topic
            self.source = source
            self._moniker = moniker_mqtt
            self.enabled = True

    # -- messages ----------------------------------------------------------

    def sink(self, *, category: Any, category_sub: Any, data: Any) -> None:
        """Record one message (synchronous)."""
        held = to_jsonable(data, _held_array)
        with self._lock:
            run_id, envelope = self._envelope()
            message = {
                "ts": time.time(),
                "pid": os.getpid(),
                "run_id": run_id,
                "topic": self.topic,
                "source": self.source,
                "category": to_jsonable(category),
                "category_sub": to_jsonable(category_sub),
                "data": held,
            }
            if self._path is not None:
                if self._file is None:
                    self._file = open(self._path, "a", encoding="utf-8")
                self._file.write(json_line(message) + "\n")
                self._file.flush()
            if envelope is None:
                size = _size(message)
            else:
                size = envelope + sum(_size(message[key]) for key in _PER_MESSAGE)
            if self._max_bytes is not None and size > self._max_bytes:
                message["data"] = None
                message["dropped"] = size
                size = _size(message)
            self._messages.append((message, size))
            self._bytes += size
            self._trim()

    def _envelope(self) -> Tuple[Any, Optional[int]]:
        """The messages' run_id and the size of what they share besides their
        category, sub-category and data (None: not known ahead); lock held."""
        run_id, topic, source = self.run_id, self.topic, self.source
        tags = self._tags
        if tags and tags[0] is run_id and tags[1] is topic and tags[2] is source:
            return tags[3], tags[4]
        held = to_jsonable(run_id)
        envelope = None
        if type(run_id) in _PLAIN_TAGS and type(topic) in _PLAIN_TAGS and type(source) in _PLAIN_TAGS:
            # the same in every message: measured once
            envelope = _envelope_size({"ts": 0.0, "pid": os.getpid(), "run_id": held, "topic": topic,
                                       "source": source, "category": "", "category_sub": "", "data": None})
            self._tags = (run_id, topic, source, held, envelope)
        return held, envelope

    def _trim(self) -> None:
        # the oldest first, until both bounds hold (lock held)
        messages = self._messages
        while messages and ((self._max_messages is not None and len(messages) > self._max_messages)
                            or (self._max_bytes is not None and self._bytes > self._max_bytes)):
            self._bytes -= messages.popleft()[1]

    @property
    def messages(self) -> List[Dict[str, Any]]:
        """A copy of the list of messages held in memory, oldest first."""
        with self._lock:
            return [message for message, _ in self._messages]

    def find(self, *, category: Any = _UNSET, category_sub: Any = _UNSET) -> List[Dict[str, Any]]:
        """Messages matching the given category and/or sub-category."""
        return [
            m for m in self.messages
            if (category is _UNSET or m["category"] == category)
            and (category_sub is _UNSET or m["category_sub"] == category_sub)
        ]

    def clear(self) -> None:
        with self._lock:
            self._messages.clear()
            self._bytes = 0

    def close(self) -> None:
        with self._lock:
            if self._file is not None:
                self._file.close()
                self._file = None

    def __repr__(self) -> str:
        return (f"TelemetryHistorian(enabled={self.enabled}, run_id={self.run_id!r}, "
                f"topic={self.topic!r}, source={self.source!r}, path={self._path!r}, "
                f"messages={len(self._messages)}, held_bytes={self._bytes})")


telemetry_historian = TelemetryHistorian()
