"""Reaching Ray: the --address forms, a bounded reachability check, and
where Ray keeps its logs."""

from __future__ import annotations

import contextlib
import logging
import os
import signal
import socket
import sys
import time
from typing import Any, Dict, Iterator, List, Optional, Tuple

ADDRESS_TIMEOUT_S = 5.0


class AddressError(ValueError):
    pass


def split_address(address: str) -> Tuple[str, int]:
    """(host, port) of "host:port" or "ray://host:port"."""
    rest = address[len("ray://"):] if address.startswith("ray://") else address
    host, sep, port = rest.rpartition(":")
    if not sep or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise AddressError(f"{address!r} is not 'auto', 'host:port' or 'ray://host:port'")
    return host.strip("[]"), int(port)


def resolve(address: str) -> str:
    """The address to connect to: "auto" becomes the running cluster's
    "host:port" (the one `ray start` recorded, or RAY_ADDRESS)."""
    if address != "auto":
        return address
    from ray._private.services import canonicalize_bootstrap_address_or_die

    try:
        return canonicalize_bootstrap_address_or_die("auto")
    except ConnectionError as exc:
        raise AddressError(f"no running Ray cluster found for 'auto' ({exc})") from None


def check_reachable(address: str, timeout: float = ADDRESS_TIMEOUT_S) -> str:
    """Resolve ``address`` and open (and close) a TCP connection to it
    within ``timeout`` seconds; returns the resolved address."""
    resolved = resolve(address)
    host, port = split_address(resolved)
    shown = address if resolved == address else f"{address} ({resolved})"
    try:
        with socket.create_connection((host, port), timeout=timeout):
            pass
    except socket.timeout:
        raise AddressError(f"cannot reach a Ray cluster at {shown}: no answer within {timeout:g} s") from None
    except OSError as exc:
        raise AddressError(f"cannot reach a Ray cluster at {shown}: {exc.strerror or exc}") from None
    return resolved


def logs_dir() -> Optional[str]:
    """This node's Ray log folder (the workers' output is there), if known."""
    try:
        from ray._private import worker

        node = worker._global_node
        return None if node is None else os.path.join(node.get_session_dir_path(), "logs")
    except Exception:  # only informative: a Ray without this layout gives no folder
        return None


def describe(address: Optional[str], num_cpus: Optional[int]) -> str:
    return f"a local Ray ({num_cpus} CPUs)" if address is None else f"the Ray cluster at {address}"


def init(address: Optional[str], *, namespace: str, num_cpus: Optional[int], log_to_driver: bool,
         runtime_env: Optional[Dict[str, Any]] = None) -> Any:
    import ray

    _no_auto_start()
    kwargs: Dict[str, Any] = {"namespace": namespace, "log_to_driver": log_to_driver}
    if runtime_env:
        kwargs["runtime_env"] = runtime_env
    if address is None:
        # A Ray of its own: never the cluster `ray start` recorded on this
        # machine, nor RAY_ADDRESS (which only `--address auto` reads), here
        # or in the workers it starts.
        os.environ.pop("RAY_ADDRESS", None)
        kwargs.update(address="local", include_dashboard=False, num_cpus=num_cpus)
    else:
        kwargs["address"] = address
    with _keeping_sigterm_handler():
        return ray.init(**kwargs)


@contextlib.contextmanager
def _keeping_sigterm_handler() -> Iterator[None]:
    """`ray.init` sets a SIGTERM handler of its own (a bare `sys.exit`) as it
    starts; the job's handler stays in place instead, so a SIGTERM while Ray
    starts is an interrupt like any other."""
    try:
        from ray._private import utils as ray_utils

        original = ray_utils.set_sigterm_handler
    except (ImportError, AttributeError):  # a Ray without it: its handler, replaced after init by the caller
        yield
        return
    ray_utils.set_sigterm_handler = lambda _handler: None
    try:
        yield
    finally:
        ray_utils.set_sigterm_handler = original


def _no_auto_start() -> None:
    """A Ray call after the job's Ray stopped fails instead of starting a new one."""
    try:
        from ray._private import auto_init_hook

        auto_init_hook.enable_auto_connect = False
    except (ImportError, AttributeError):  # a Ray without the switch: its calls start a Ray as before
        pass


def _own_session() -> Optional[str]:
    """The session folder of the Ray this process started (None: none, or a cluster it joined)."""
    worker = sys.modules.get("ray._private.worker")
    node = getattr(worker, "_global_node", None) if worker is not None else None
    if node is None or not getattr(node, "head", False):
        return None
    try:
        return node.get_session_dir_path()
    except Exception:  # only a clean-up aid
        return None


def _processes_of(session: str) -> List[int]:
    """The processes naming the session folder on their command line (Ray's own for that session)."""
    needle = session.encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if needle in f.read():
                    found.append(int(pid))
        except OSError:
            continue
    return found


def _end_processes_of(session: str, grace_s: float) -> None:
    deadline = time.monotonic() + grace_s
    while _processes_of(session) and time.monotonic() < deadline:
        time.sleep(0.1)
    for pid in _processes_of(session):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def shutdown(grace_s: float = 5.0) -> None:
    """Stop Ray (a no-op, logged, once it has stopped). The processes of a
    local Ray the job started are gone afterwards: Ray's agents end on
    their own only a while after the raylet, so those still there after
    `grace_s` seconds are killed."""
    import ray

    if not ray.is_initialized():
        logging.getLogger(__name__).info("Ray has stopped already; nothing to stop")
        return
    session = _own_session()
    ray.shutdown()
    if session:
        _end_processes_of(session, grace_s)


def kill_own_ray() -> None:
    """Kill the processes of the local Ray this process started at once (the job ends at once)."""
    session = _own_session()
    if session is None:
        return
    node = sys.modules["ray._private.worker"]._global_node
    try:
        node.kill_all_processes(check_alive=False, allow_graceful=False)
    finally:
        _end_processes_of(session, 0.0)
