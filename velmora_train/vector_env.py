"""Sub-environments that reset and step together.

``ConcurrentVectorEnv`` is Gymnasium's ``SyncVectorEnv`` (same construction,
spaces, autoreset, info merging, copies) whose ``reset`` and ``step`` run
the coroutine bodies of its ``EnvVelmora`` sub-environments (``_reset``,
``_step``) together on one event loop, so that their simulator round trips
overlap instead of following one another. Each body is entered exactly as
``EnvVelmora.reset`` / ``step`` enter it (the same keywords, the same result
check); only the waiting is shared.

A sub-environment goes the concurrent way when it is an ``EnvVelmora``
whose ``reset`` (or ``step``) is ``EnvVelmora``'s own, wrapped only in what
``gymnasium.make`` puts around it (``OrderEnforcing``, ``PassiveEnvChecker``
once its one-time checks have run); anything else (a subclass overriding
the method, another wrapper, the checker's first reset and step) is called
through its own synchronous method, before the others are driven.

Failures: every sub-environment's operation runs to its end; then the error
of the first failing sub-environment (in index order) is raised, the very
object its body raised (a body's own ``CancelledError`` included), as the
sync vector env would raise it, after the results of the sub-environments
before it were stored as it would store them. An interrupt
(``KeyboardInterrupt``, ``SystemExit``) cancels the operations still
running, lets them unwind and is re-raised. ``close`` closes every
sub-environment, also after one failed, then raises the first failure; the
vector env counts as closed either way (no second close of any of them).

RLlib: ``velmora_train.training.rllib_glue.ConcurrentEnvRunner`` is a
``SingleAgentEnvRunner`` that builds its vector env this way::

    config.env_runners(env_runner_cls=ConcurrentEnvRunner, num_envs_per_env_runner=8)

Only the waiting overlaps: sub-environments never share a simulator, and
each keeps its own calls in order.

Waiting: the loop (``_RayWaitLoop``) offers ``await_ray_ref``, through which
the simulator clients hand it the references of their resets and steps.
While every running body waits on one, the loop waits for all of them in
one ``ray.wait`` and fetches them with one ``ray.get`` (no thread callback
and loop wake-up per reference); as soon as some body waits on anything
else, the references still pending are awaited the ordinary way, so that
nothing waits longer than it would on a plain loop. Bodies waiting on their
sockets (the direct channel) are looked for a short while before the loop
sleeps (``velmora_core.utils.busy_wait``).
"""

from __future__ import annotations

import asyncio
import functools
import logging
import selectors
import time
from copy import deepcopy
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import gymnasium as gym
import numpy as np
import ray
from gymnasium.vector import SyncVectorEnv
from gymnasium.vector.utils import concatenate, iterate
from gymnasium.wrappers import OrderEnforcing, PassiveEnvChecker

from velmora_core.utils import busy_wait

__all__ = ["ConcurrentVectorEnv"]

logger = logging.getLogger(__name__)

_get_running_loop = asyncio._get_running_loop  # no deprecation warning, C accelerated
_HEAPTYPE = 1 << 9  # Py_TPFLAGS_HEAPTYPE

Op = Tuple[str, tuple, Dict[str, Any]]  # method name, positional and keyword arguments


def _tp_name(tp: type) -> str:
    """The interpreter's own name of a type, as its error texts show it."""
    if tp.__flags__ & _HEAPTYPE or tp.__module__ == "builtins":
        return tp.__name__
    return f"{tp.__module__}.{tp.__name__}"


def _tuple_or_none(result: Any) -> Any:
    # what EnvVelmora.reset / step check on the body's result
    if result is None or isinstance(result, tuple):
        return result
    raise TypeError(f"Expected tuple, got {_tp_name(type(result))[:200]}")


async def _run_body(env: Any, body: str, args: tuple, kwargs: Dict[str, Any]) -> Any:
    return _tuple_or_none(await getattr(env, body)(*args, **kwargs))


def _reset_keywords(*, seed: Any = None, options: Any = None) -> Dict[str, Any]:
    # the keywords EnvVelmora.reset hands its body: both, always
    return {"seed": seed, "options": options}


_ENV_VELMORA: Optional[type] = None


def _env_velmora_type() -> type:
    global _ENV_VELMORA
    if _ENV_VELMORA is None:
        from velmora_train.env.env_velmora import EnvVelmora

        _ENV_VELMORA = EnvVelmora
    return _ENV_VELMORA


_BODIES = {"reset": "_reset", "step": "_step"}


def _concurrent_call(env: Any, method: str, args: tuple, kwargs: Dict[str, Any]) -> Optional[Callable[[], Any]]:
    """A maker of the coroutine that does what ``env.<method>(...)`` does, or
    None when ``env`` must be called synchronously. Wrapper state that the
    synchronous call would change before reaching the environment is changed
    when the coroutine is made."""
    layers = []
    inner = env
    while isinstance(inner, gym.Wrapper):
        tp = type(inner)
        if tp is OrderEnforcing:
            if method == "step" and not inner._has_reset:
                return None  # the wrapper's own ResetNeeded
        elif tp is PassiveEnvChecker:
            if not (inner.checked_reset if method == "reset" else inner.checked_step):
                return None  # the one-time checks run the synchronous call
        else:
            return None
        layers.append(inner)
        inner = inner.env
    velmora = _env_velmora_type()
    if not isinstance(inner, velmora) or getattr(type(inner), method) is not getattr(velmora, method) \
            or method in getattr(inner, "__dict__", ()):
        return None  # not EnvVelmora's own method: what it does is its own
    if method == "reset":
        kwargs = _reset_keywords(**kwargs)

    def start() -> Any:
        if method == "reset":
            for layer in layers:
                if type(layer) is OrderEnforcing:
                    layer._has_reset = True
        return _run_body(inner, _BODIES[method], args, kwargs)

    return start


class ConcurrentVectorEnv(SyncVectorEnv):
    """``SyncVectorEnv`` whose ``EnvVelmora`` sub-environments wait together
    (see the module doc). Takes ``SyncVectorEnv``'s arguments."""

    def __init__(self, env_fns: Any, copy: bool = True, observation_mode: Any = "same") -> None:
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        super().__init__(env_fns, copy=copy, observation_mode=observation_mode)

    # -- the two batched operations (SyncVectorEnv's, with the calls made together)

    def reset(self, *, seed: Any = None, options: Optional[Dict[str, Any]] = None) -> Tuple[Any, Dict[str, Any]]:
        if seed is None:
            seed = [None for _ in range(self.num_envs)]
        elif isinstance(seed, int):
            seed = [seed + i for i in range(self.num_envs)]
        assert (
            len(seed) == self.num_envs
        ), f"If seeds are passed as a list the length must match num_envs={self.num_envs} but got length={len(seed)}."

        self._terminations = np.zeros((self.num_envs,), dtype=np.bool_)
        self._truncations = np.zeros((self.num_envs,), dtype=np.bool_)

        results = self._call_all([("reset", (), {"seed": s, "options": options}) for s in seed])
        observations, infos = [], {}
        for i, result in enumerate(results):
            env_obs, env_info = result.get()

            observations.append(env_obs)
            infos = self._add_info(infos, env_info, i)

        self._observations = concatenate(self.single_observation_space, observations, self._observations)

        self._autoreset_envs = np.zeros((self.num_envs,), dtype=np.bool_)

        return deepcopy(self._observations) if self.copy else self._observations, infos

    def step(self, actions: Any) -> Tuple[Any, Any, Any, Any, Dict[str, Any]]:
        actions = list(iterate(self.action_space, actions))
        autoreset = [bool(self._autoreset_envs[i]) for i in range(len(actions))]
        results = self._call_all([("reset", (), {}) if autoreset[i] else ("step", (action,), {})
                                  for i, action in enumerate(actions)])

        observations, infos = [], {}
        for i, result in enumerate(results):
            if autoreset[i]:
                env_obs, env_info = result.get()

                self._rewards[i] = 0.0
                self._terminations[i] = False
                self._truncations[i] = False
            else:
                (
                    env_obs,
                    self._rewards[i],
                    self._terminations[i],
                    self._truncations[i],
                    env_info,
                ) = result.get()

            observations.append(env_obs)
            infos = self._add_info(infos, env_info, i)

        self._observations = concatenate(self.single_observation_space, observations, self._observations)
        self._autoreset_envs = np.logical_or(self._terminations, self._truncations)

        return (
            deepcopy(self._observations) if self.copy else self._observations,
            np.copy(self._rewards),
            np.copy(self._terminations),
            np.copy(self._truncations),
            infos,
        )

    # -- driving

    def _call_all(self, ops: Sequence[Op]) -> List["_Outcome"]:
        """Run ``ops[i]`` on sub-environment i, all of them to their end."""
        outcomes = [_Outcome() for _ in ops]
        starts: List[Tuple[int, Callable[[], Any]]] = []
        concurrent = _get_running_loop() is None  # a loop running here cannot be re-entered
        for i, (method, args, kwargs) in enumerate(ops):
            start = _concurrent_call(self.envs[i], method, args, kwargs) if concurrent else None
            if start is None:
                try:
                    outcomes[i].value = getattr(self.envs[i], method)(*args, **kwargs)
                except Exception as exc:  # raised in index order once all have run
                    outcomes[i].error = exc
            else:
                starts.append((i, start))
        if starts:
            self._drive(starts, outcomes)
        return outcomes

    def _drive(self, starts: List[Tuple[int, Callable[[], Any]]], outcomes: List["_Outcome"]) -> None:
        loop = self._loop
        if loop is None or loop.is_closed():
            loop = self._loop = _RayWaitLoop()
        interrupted = False

        async def run(body: Any, outcome: _Outcome) -> None:
            try:
                outcome.value = await body
            except (KeyboardInterrupt, SystemExit):
                raise  # out of the loop at once: an interrupt
            except BaseException as exc:
                if interrupted and isinstance(exc, asyncio.CancelledError):
                    raise  # cancelled by the interrupt below
                outcome.error = exc  # raised in index order once all have run

        bodies = [(i, start()) for i, start in starts]
        tasks = [loop.create_task(run(body, outcomes[i])) for i, body in bodies]
        loop.count_bodies(tasks)
        waiter = loop.create_task(asyncio.wait(tasks))
        try:
            loop.run_until_complete(waiter)
        except BaseException:
            # interrupted, or a body raised an interrupt: the others are cancelled and unwind first
            interrupted = True
            for task in tasks:
                task.cancel()
            loop.run_until_complete(waiter)
            for task in tasks:
                if not task.cancelled():
                    task.exception()  # retrieved: no "never retrieved" log
            for _, body in bodies:  # one cancelled before it ran was never awaited
                body.close()
            raise

    def close(self, **kwargs: Any) -> None:
        # closed even when a sub-environment's close fails: a later close (the
        # collector's) must not close the others a second time
        if self.closed:
            return
        try:
            self.close_extras(**kwargs)
        finally:
            self.closed = True

    def close_extras(self, **kwargs: Any) -> None:
        first: Optional[Exception] = None
        for i, env in enumerate(getattr(self, "envs", ())):
            try:
                env.close()
            except Exception as exc:  # the others are closed all the same
                if first is None:
                    first = exc
                else:
                    logger.warning("closing sub-environment %d failed too: %r", i, exc)
        loop, self._loop = self._loop, None
        if loop is not None and not loop.is_closed():
            loop.close()
        if first is not None:
            raise first


class _RefSelector(selectors.DefaultSelector):
    """The loop's selector; while every running body waits on a reference
    handed to the loop, ``select`` waits for those references instead."""

    def __init__(self, loop: "_RayWaitLoop") -> None:
        super().__init__()
        self._loop = loop
        self.refs: Dict[Any, asyncio.Future] = {}  # reference -> its future, in the order handed over
        self.bodies = 0  # bodies running on the loop

    def select(self, timeout: Optional[float] = None) -> list:
        refs = self.refs
        if refs and timeout != 0:
            for ref in [ref for ref, future in refs.items() if future.done()]:
                del refs[ref]  # its awaiter was cancelled
            if refs and len(refs) < self.bodies:
                self._spill()
            elif refs:
                events = super().select(0)
                if events:
                    return events
                self._wait(timeout)
                return super().select(0)
        looking = busy_wait.budget()
        if timeout == 0 or not looking:
            return super().select(timeout)
        # the bodies wait on their sockets: look for a reply a short while before sleeping
        start = time.monotonic()
        if timeout is not None:
            looking = min(looking, timeout)
        events = busy_wait.spin(functools.partial(super().select, 0), looking)
        if events:
            return events
        return super().select(None if timeout is None else max(0.0, timeout - (time.monotonic() - start)))

    def _wait(self, timeout: Optional[float]) -> None:
        ready = list(self.refs)
        if timeout is not None:  # a timer is due: wait no longer than that
            ready, _ = ray.wait(ready, num_returns=len(ready), timeout=timeout)
            if not ready:
                return
        try:
            values: Optional[list] = ray.get(ready)
        except Exception:  # one of them failed: each is fetched on its own
            values = None
        for i, ref in enumerate(ready):
            future = self.refs[ref]
            if values is not None:
                future.set_result(values[i])
            else:
                try:
                    future.set_result(ray.get(ref))
                except Exception as exc:
                    future.set_exception(exc)
            del self.refs[ref]

    def _spill(self) -> None:
        # some body waits on something else: each reference wakes the loop itself
        for ref, future in self.refs.items():
            ref.future().add_done_callback(functools.partial(self._loop.settle_threadsafe, future))
        self.refs.clear()


class _RayWaitLoop(asyncio.SelectorEventLoop):
    """The driver's event loop: waits for the simulators' references
    together (see the module doc)."""

    def __init__(self) -> None:
        self._ref_selector = _RefSelector(self)
        super().__init__(self._ref_selector)

    def await_ray_ref(self, ref: Any) -> asyncio.Future:
        refs = self._ref_selector.refs
        future = refs.get(ref)
        if future is None or future.done():  # a reference awaited twice has one future
            future = refs[ref] = self.create_future()
        return future

    def settle_threadsafe(self, future: asyncio.Future, done: Any) -> None:
        """Gives ``future`` the outcome of the concurrent future ``done``,
        from any thread (nothing once the loop is closed)."""
        if not self.is_closed():
            self.call_soon_threadsafe(_settle, future, done)

    def count_bodies(self, tasks: Sequence[asyncio.Task]) -> None:
        self._ref_selector.bodies = len(tasks)
        for task in tasks:
            task.add_done_callback(self._body_done)

    def _body_done(self, _task: Any) -> None:
        self._ref_selector.bodies -= 1


def _settle(future: asyncio.Future, done: Any) -> None:
    if future.done():
        return
    exc = done.exception()
    if exc is None:
        future.set_result(done.result())
    else:
        future.set_exception(exc)


class _Outcome:
    __slots__ = ("value", "error")

    def __init__(self) -> None:
        self.value: Any = None
        self.error: Optional[BaseException] = None

    def get(self) -> Any:
        if self.error is not None:
            error, self.error = self.error, None
            raise error
        return self.value
