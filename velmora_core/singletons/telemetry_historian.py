"""Telemetry historian: one per process, collects telemetry messages.

Every ``sink`` call becomes one message (a dict of JSON-ready data)::

    {"ts": <unix time>, "pid": <process id>, "run_id": ..., "topic": ...,
     "source": ..., "category": ..., "category_sub": ..., "data": ...}

Messages are kept in memory (the newest ``max_messages``, default 10000, so
a long training run does not grow without bound) and can be read back with
``telemetry_historian.messages`` or ``find(...)``. When a file is configured,
with ``configure(path=...)`` or, for processes started elsewhere (Ray
workers), through the environment variable ``VELMORA_TELEMETRY_FILE``, each
message is also appended to it as one JSON line.

The broker moniker given to ``enable`` (an MQTT address, which may carry
credentials) is held as a ``SecretStr`` and never written to messages or
shown by ``repr``. This reference historian has no network transport.
"""

from __future__ import annotations

import collections
import json
import os
import threading
import time
from typing import Any, Deque, Dict, List, Optional, Union

from pydantic import SecretStr

from velmora_core.utils.json_util import to_jsonable

__all__ = ["TelemetryHistorian", "telemetry_historian"]

ENV_FILE = "VELMORA_TELEMETRY_FILE"
_UNSET: Any = object()


class TelemetryHistorian:
    def __init__(self, *, max_messages: Optional[int] = 10000, path: Optional[str] = None) -> None:
        self._lock = threading.Lock()
        self._messages: Deque[Dict[str, Any]] = collections.deque(maxlen=max_messages)
        self._file = None
        self._path: Optional[str] = None
        self.enabled = False
        self.run_id: Any = None
        self.topic: Optional[str] = None
        self.source: Optional[str] = None
        self._moniker: Optional[SecretStr] = None
        self.configure(path=path if path is not None else os.environ.get(ENV_FILE) or None)

    # -- configuration -----------------------------------------------------

    def configure(self, *, path: Optional[str] = _UNSET, max_messages: Optional[int] = _UNSET) -> None:
        """Set the JSON-lines file (None: memory only) and/or the memory bound
        (None: unbounded)."""
        with self._lock:
            if path is not _UNSET:
                if self._file is not None:
                    self._file.close()
                    self._file = None
                self._path = os.fspath(path) if path is not None else None
            if max_messages is not _UNSET:
                self._messages = collections.deque(self._messages, maxlen=max_messages)

    @property
    def path(self) -> Optional[str]:
        return self._path

    @property
    def moniker(self) -> Optional[SecretStr]:
        return self._moniker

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
        with self._lock:
            message = {
                "ts": time.time(),
                "pid": os.getpid(),
                "run_id": to_jsonable(self.run_id),
                "topic": self.topic,
                "source": self.source,
                "category": to_jsonable(category),
                "category_sub": to_jsonable(category_sub),
                "data": to_jsonable(data),
            }
            self._messages.append(message)
            if self._path is not None:
                if self._file is None:
                    self._file = open(self._path, "a", encoding="utf-8")
                self._file.write(json.dumps(message) + "\n")
                self._file.flush()

    @property
    def messages(self) -> List[Dict[str, Any]]:
        """A copy of the messages held in memory, oldest first."""
        with self._lock:
            return list(self._messages)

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

    def close(self) -> None:
        with self._lock:
            if self._file is not None:
                self._file.close()
                self._file = None

    def __repr__(self) -> str:
        return (f"TelemetryHistorian(enabled={self.enabled}, run_id={self.run_id!r}, "
                f"topic={self.topic!r}, source={self.source!r}, path={self._path!r}, "
                f"messages={len(self._messages)})")


telemetry_historian = TelemetryHistorian()
