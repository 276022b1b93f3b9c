"""Evaluation episodes that end where training episodes end.

The evaluation functions (``record``, ``benchmark``) take a simulator from
the network manager (``create_with_client``), make the skill's processor and
then stop an episode only when the simulator reports termination, while
training ends it on the teacher's verdict (success, failure, the time limit)
or when the sensors leave the simulator's space. Given
``EvaluationNetworkMgr(network_mgr)`` instead of the network manager, they
get a ``JudgedClient`` for each simulator, which the evaluation processor
made next with that manager judges (``make_skill_processor`` attaches it):
every simulator step goes through the processor's own ``step`` with the
simulator's reward, as in training, and the client reports the episode's end
where training's would be. The processor's teacher dictionaries then carry
the verdict of the step that led to the observation (for a simulator-reward
skill, the simulator's reward; nothing before the first step). When the
processor hands out teacher dictionaries (the benchmark), the end is
reported one decision later, without another simulator step, so that the
last record holds the verdict on the final state; its action is not sent.
"""

from __future__ import annotations

import logging
from typing import Any, Optional, Tuple

from velmora_core.networking.status_enum import SimStatus
from velmora_core.spaces import Space, convert_to_velmora_space

__all__ = ["EvaluationNetworkMgr", "JudgedClient"]

logger = logging.getLogger(__name__)


class _Method:
    """``handle.method.remote(...)`` of a Python object: an awaitable."""

    __slots__ = ("_fn",)

    def __init__(self, fn: Any) -> None:
        self._fn = fn

    def remote(self, *args: Any, **kwargs: Any) -> Any:
        return self._fn(*args, **kwargs)


class EvaluationNetworkMgr:
    """A network-manager handle (Ray actor or local) for the evaluation
    functions: the clients ``create_with_client`` hands out are
    ``JudgedClient``s; other calls and attributes go to the manager.

    The evaluation runs its episodes one after another, each asking for a
    simulator of its own and leaving it connected. Before the next one is
    asked for, the last one's client is closed and its simulator handed back
    to the manager, which hands it out again (a connection starts the
    simulator over): one simulator for the whole evaluation, not a new one
    per episode."""

    def __init__(self, network_mgr: Any) -> None:
        self.network_mgr = network_mgr
        self.call_sim_mgr = _Method(self._call_sim_mgr)
        self._unjudged: Optional[JudgedClient] = None
        self._last: Optional[Tuple[Any, Any]] = None  # the last episode's simulator id and client

    async def _call_sim_mgr(self, command: str, *args: Any, **kwargs: Any) -> Any:
        if command == "create_with_client":
            await self._hand_back()
        result = await self.network_mgr.call_sim_mgr.remote(command, *args, **kwargs)
        if command != "create_with_client":
            return result
        sim_id, client = result
        self._last = (sim_id, client)
        self._unjudged = JudgedClient(client)
        return sim_id, self._unjudged

    async def _hand_back(self) -> None:
        if self._last is None:
            return
        (sim_id, client), self._last = self._last, None
        try:
            await client.close()
        except Exception as exc:  # a simulator that died: the manager drops it when it is handed back
            logger.warning("closing the client of simulator %s failed: %r", sim_id, exc)
        await self.network_mgr.call_sim_mgr.remote("sim_set_status", sim_id, SimStatus.SIM_CLIENT_DISCONNECTED)

    def take_client(self) -> Optional["JudgedClient"]:
        """The client handed out last, if no processor judges it yet."""
        client, self._unjudged = self._unjudged, None
        return client

    def __getattr__(self, name: str) -> Any:
        if name.startswith("_") or name == "network_mgr":
            raise AttributeError(name)
        return getattr(self.network_mgr, name)

    def __repr__(self) -> str:
        return f"EvaluationNetworkMgr({self.network_mgr!r})"


class JudgedClient:
    """A simulator client whose steps a skill processor judges once
    ``judge_with(processor)`` is called (before that, and for every
    operation but ``reset`` and ``step``, it is the client itself)."""

    def __init__(self, client: Any) -> None:
        self.client = client
        self._judge: Any = None
        self._sensor_space: Optional[Space] = None
        self._held: Optional[tuple] = None  # the episode's end, reported at the next step

    def judge_with(self, processor: Any) -> None:
        self._judge = processor
        processor.judging = True

    def __getattr__(self, name: str) -> Any:
        if name.startswith("_") or name == "client":
            raise AttributeError(name)
        return getattr(self.client, name)

    async def sensor_space_info(self) -> Any:
        description = await self.client.sensor_space_info()
        self._sensor_space = convert_to_velmora_space(description)
        return description

    async def reset(self) -> Any:
        self._held = None
        result = await self.client.reset()
        if self._judge is not None:
            await self._judge.reset()
        return result

    async def step(self, action: Any) -> Any:
        if self._held is not None:  # the end held back for the final decision: nothing more is sent
            held, self._held = self._held, None
            return held
        result = await self.client.step(action)
        judge = self._judge
        if judge is None:
            return result
        obs, reward, terminated, truncated, info = result
        if self._sensor_space is None:
            await self.sensor_space_info()
        space = self._sensor_space
        sensors = space.reshape(obs)
        _, _, _, success, teacher_terminated, _ = await judge.step(sensors, reward, terminated, truncated, info,
                                                                   action)
        # the training environment's rule: the teacher's verdict, the simulator's, the sensors' range
        ended = bool(teacher_terminated or success or terminated) or not space.contains(sensors)
        if ended and judge.reports_verdicts:
            self._held = (obs, 0.0, True, truncated, info)
            ended = False
        return obs, reward, ended, truncated, info

    def __repr__(self) -> str:
        return f"JudgedClient({self.client!r})"
