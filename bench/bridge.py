"""Overhead of the reference ``velmora_core.utils.async_util.async_to_sync``
on a coroutine that finishes without suspending, and checks that it still
works when the coroutine does wait."""

from __future__ import annotations

import asyncio
from itertools import repeat
from time import perf_counter_ns

from bench import fakes, timing
from bench.fakes import EnvKit, patch

TARGET_NS = 2000.0


async def _immediate():
    return 1


def _direct(fn, n):
    """The least a caller can do: make the coroutine and step it once."""
    t0 = perf_counter_ns()
    for _ in repeat(None, n):
        c = fn()
        try:
            c.send(None)
        except StopIteration:
            pass
    return perf_counter_ns() - t0


def _checks(async_util, ray_check):
    out = {}

    async def sleeps():
        await asyncio.sleep(0)
        await asyncio.sleep(0.001)
        return "slept"

    async def future():
        loop = asyncio.get_running_loop()
        f = loop.create_future()
        loop.call_soon(f.set_result, "future")
        return await f

    out["asyncio.sleep"] = async_util.async_to_sync(sleeps)() == "slept"
    out["Future"] = async_util.async_to_sync(future)() == "future"
    if ray_check:
        try:
            import ray
            started = False
            if not ray.is_initialized():
                ray.init(num_cpus=1, include_dashboard=False, log_to_driver=False, logging_level="ERROR")
                started = True
            try:
                @ray.remote
                def answer():
                    return "objectref"

                async def wait_ref():
                    return await answer.remote()

                out["ray ObjectRef"] = async_util.async_to_sync(wait_ref)() == "objectref"
            finally:
                if started:
                    ray.shutdown()
        except Exception as exc:  # ray not available here: say so
            out["ray ObjectRef"] = f"not checked ({type(exc).__name__}: {exc})"
    return out


def report(m, sizes, ray_check=True):
    from velmora_core.utils import async_util
    n = max(sizes["step"], 1000)
    reps = sizes["repeats"]
    env_mod = m.env["native"]
    runners = {
        "direct": lambda k: _direct(_immediate, k),
        "ref, wrapper per call": lambda k: timing.bridge0(async_util.async_to_sync, _immediate, k),
        "ref, wrapper reused": (lambda run: lambda k: timing.sync0(run, k))(async_util.async_to_sync(_immediate)),
        "bench send-only bridge": lambda k: timing.bridge0(fakes.async_to_sync, _immediate, k),
    }
    if env_mod is not None:
        kit = EnvKit("async")
        attrs = kit.module_attrs()
        patch(env_mod, attrs)
        env = env_mod.EnvVelmora(*kit.args())
        env.reset()
        native_coro = env._get_scenario_async
        runners["direct (native coroutine)"] = lambda k: _direct(native_coro, k)
        runners["ref, per call (native coroutine)"] = lambda k: timing.bridge0(async_util.async_to_sync, native_coro, k)
        ref_attrs = dict(attrs, async_util=async_util)

        def step_with(a):
            def run(k):
                patch(env_mod, a)
                return timing.sync1(env.step, kit.v.action, k)
            return run
        runners["EnvVelmora.step, bench bridge"] = step_with(attrs)
        runners["EnvVelmora.step, reference async_to_sync"] = step_with(ref_attrs)
        runners["await EnvVelmora._step"] = lambda k: (patch(env_mod, attrs), timing.async1(env._step, kit.v.action, k))[1]
    med = timing.median_runs(runners, n, reps, min(n, 2000))
    added = {
        "per call (as EnvVelmora calls it)": med["ref, wrapper per call"] - med["direct"],
        "wrapper reused": med["ref, wrapper reused"] - med["direct"],
    }
    if env_mod is not None:
        added["native coroutine, per call"] = med["ref, per call (native coroutine)"] - med["direct (native coroutine)"]
        added["EnvVelmora.step vs awaited _step"] = (med["EnvVelmora.step, reference async_to_sync"]
                                                   - med["await EnvVelmora._step"])
    print("reference async_to_sync, coroutine that finishes at once (median per call):")
    for k, v in med.items():
        print(f"  {k:<45} {v:8.0f} ns")
    for k, v in added.items():
        mark = "met" if v <= TARGET_NS else "MISSED"
        print(f"  added, {k:<38} {v:8.0f} ns   target <= {TARGET_NS:.0f} ns {mark}")
    checks = _checks(async_util, ray_check)
    print("  works when the coroutine waits:", ", ".join(f"{k}: {'ok' if v is True else v}" for k, v in checks.items()))
    return {"median_ns": med, "added_ns": added, "checks": checks}
