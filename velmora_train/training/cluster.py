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
from typing import Any, Callable, ContextManager, Dict, List, Optional, Tuple

from velmora_train.training.replacing import replacing

ADDRESS_TIMEOUT_S = 5.0
# set in the environment of the local Ray a job starts (its processes inherit it)
OWN_RAY_MARK = "VELMORA_TRAIN_OWN_RAY"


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


def usable_cpus() -> int:
    """The CPUs this process may run on (taskset, cpusets), not all the machine's."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 2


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
        # every process of this Ray inherits the mark, whatever title it takes
        os.environ[OWN_RAY_MARK] = f"{os.getpid()}-{time.time_ns()}"
        # no idle workers started ahead for the driver: the job's tasks and
        # actors run with its runtime env, which those workers lack, so each
        # would be started, import Ray and sit idle
        os.environ.setdefault("RAY_prestart_worker_first_driver", "0")
        kwargs.update(address="local", include_dashboard=False, num_cpus=num_cpus)
    else:
        kwargs["address"] = address
    own = _without_unused_daemons(stream_logs=log_to_driver) if address is None else contextlib.nullcontext()
    with _keeping_sigterm_handler(), own:
        return ray.init(**kwargs)


def _keeping_sigterm_handler() -> ContextManager[None]:
    """`ray.init` sets a SIGTERM handler of its own (a bare `sys.exit`) as it
    starts; the job's handler stays in place instead, so a SIGTERM while Ray
    starts is an interrupt like any other (a Ray without the setter: its
    handler, replaced after init by the caller)."""
    return replacing("ray._private.utils", "set_sigterm_handler", lambda _original: lambda _handler: None)


def _without_unused_daemons(stream_logs: bool) -> ContextManager[None]:
    """A local Ray started here runs without two daemons the job has no use
    for (`ray.init` has no option for either): the autoscaler's monitor (one
    node of a fixed size), and the log monitor unless the workers' output is
    shown (all it does is forward that output to drivers; the workers write
    their log files themselves). Together about 4 s of CPU over a short job."""

    def leaner(original: Callable[..., None]) -> Callable[..., None]:
        def init(self: Any, ray_params: Any, *args: Any, **kwargs: Any) -> None:
            ray_params.no_monitor = True
            if not stream_logs:
                ray_params.include_log_monitor = False
            original(self, ray_params, *args, **kwargs)

        return init

    return replacing("ray._private.node", "Node.__init__", leaner)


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


def _proc_table() -> Dict[int, Tuple[int, str]]:
    """pid -> (parent pid, start time) of every live process /proc shows (no zombies)."""
    table = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] != b"Z":
            table[int(pid)] = (int(fields[1]), fields[19].decode())
    return table


def _has(pid: int, what: str, needle: bytes) -> bool:
    try:
        with open(f"/proc/{pid}/{what}", "rb") as f:
            data = f.read()
    except OSError:
        return False
    return needle in (data.split(b"\0") if what == "environ" else data)


def _own_processes() -> Dict[int, str]:
    """The processes of the local Ray this process started, pid -> start time
    (a pid used again later is told apart): those with this job's mark in
    their environment or naming its session folder on their command line,
    and everything they started (Ray rewrites its processes' titles)."""
    mark = os.environ.get(OWN_RAY_MARK)
    session = _own_session()
    if not mark and not session:
        return {}
    table = _proc_table()
    me = os.getpid()
    found = {pid: table[pid][1] for pid in table if pid != me and (
        (mark and _has(pid, "environ", f"{OWN_RAY_MARK}={mark}".encode()))
        or (session and _has(pid, "cmdline", session.encode())))}
    children: Dict[int, List[int]] = {}
    for pid, (parent, _) in table.items():
        children.setdefault(parent, []).append(pid)
    todo = list(found)
    while todo:
        for child in children.get(todo.pop(), ()):
            if child not in found and child != me:
                found[child] = table[child][1]
                todo.append(child)
    return found


def _still_running(processes: Dict[int, str]) -> Dict[int, str]:
    table = _proc_table()
    return {pid: started for pid, started in processes.items() if table.get(pid, (0, None))[1] == started}


def _end_processes(processes: Dict[int, str], grace_s: float) -> None:
    """Wait up to `grace_s` for `processes` (a snapshot taken before Ray was
    stopped) and this Ray's processes found meanwhile to end; kill those
    still there. The scan is made again each time: a raylet whose start was
    interrupted still starts its agents during the wait."""
    deadline = time.monotonic() + grace_s
    while (running := _still_running({**processes, **_own_processes()})) and time.monotonic() < deadline:
        processes = running
        time.sleep(0.1)
    for _ in range(20):  # also what they started before they were killed
        for pid in running:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if not running:
            return
        time.sleep(0.05)
        running = _still_running({**running, **_own_processes()})


def shutdown(grace_s: float = 5.0) -> None:
    """Stop Ray (a no-op, logged, once it has stopped). The processes of a
    local Ray the job started are gone afterwards, also those of a start
    that was interrupted: Ray's agents end on their own only a while after
    the raylet, so those still there after `grace_s` seconds are killed."""
    ray = sys.modules.get("ray")
    processes = _own_processes()
    if ray is not None and ray.is_initialized():
        ray.shutdown()
    else:
        logging.getLogger(__name__).info("Ray has stopped already; nothing to stop")
    _end_processes(processes, grace_s)
    os.environ.pop(OWN_RAY_MARK, None)


def kill_own_ray() -> None:
    """Kill the processes of the local Ray this process started at once (the job ends at once)."""
    processes = _own_processes()
    node = getattr(sys.modules.get("ray._private.worker"), "_global_node", None)
    try:
        if node is not None and getattr(node, "head", False):
            node.kill_all_processes(check_alive=False, allow_graceful=False)
    finally:
        _end_processes(processes, 0.0)
