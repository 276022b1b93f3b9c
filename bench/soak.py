"""Memory soak: a million steps through the native environment (episodes of
1000 steps, each ended by the teacher and followed by a reset), per fakes
set. Reports the growth of resident memory and the reference counts of every
object passed in or handed out by the fakes, before and after."""

from __future__ import annotations

import gc
import os
import sys
import time

from bench.fakes import EnvKit, patch

TARGET_BYTES = 1 << 20


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _tracked(kit: EnvKit):
    v = kit.v
    objs = {
        "action": v.action, "run_id": v.run_id, "sim_id": v.sim_id, "network_mgr": kit.network_mgr,
        "config": kit.config, "scenario": v.scenario, "raw_sensors": v.raw_sensors, "step_sensors": v.step_sensors,
        "step_info": v.step_info, "reset_info": v.reset_info, "filtered": v.filtered, "unfiltered": v.unfiltered,
        "processed": v.processed, "frame": v.frame, "step_result": v.step_result, "sp_end": v.sp_end,
        "sp_continue": v.sp_continue, "client": kit.client, "skill_processor": kit.sp,
    }
    return objs


def _run(module, kind: str, steps: int, episode: int = 1000):
    kit = EnvKit(kind, end_every=episode)
    patch(module, kit.module_attrs())
    env = module.EnvVelmora(*kit.args())
    env.reset()
    step, reset, action = env.step, env.reset, kit.v.action
    # settle: one full episode so every cache and free list is warm
    for i in range(episode):
        if step(action)[2]:
            reset()
    objs = _tracked(kit)
    gc.collect()
    before_refs = {k: sys.getrefcount(o) for k, o in objs.items()}
    before = rss_bytes()
    t0 = time.perf_counter()
    for i in range(steps):
        if step(action)[2]:
            reset()
    secs = time.perf_counter() - t0
    gc.collect()
    after = rss_bytes()
    after_refs = {k: sys.getrefcount(o) for k, o in objs.items()}
    changed = {k: (before_refs[k], after_refs[k]) for k in objs if before_refs[k] != after_refs[k]}
    return after - before, changed, secs, env.episode_number


def report(m, steps: int):
    module = m.env["native"]
    if module is None:
        print("soak: native module missing")
        return {}
    out = {}
    print(f"memory soak: {steps:,} steps per fakes set through the native EnvVelmora.step (reset every 1000 steps)")
    for kind in ("async", "future"):
        growth, changed, secs, episodes = _run(module, kind, steps)
        ok = growth < TARGET_BYTES and not changed
        out[kind] = {"rss_growth_bytes": growth, "refcount_changes": changed, "seconds": secs}
        print(f"  {kind:<7} RSS growth {growth / 1024:8.1f} KiB (target < 1024 KiB), "
              f"refcounts changed: {changed or 'none'}, {secs:.1f} s, {episodes} episodes  "
              f"{'met' if ok else 'MISSED'}")
    return out
