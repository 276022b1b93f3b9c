"""Memory soak of the telemetry history with image observations.

    python -m bench.telemetry_soak [--steps 1000000] [--episode 1] [--every 50000] [--json FILE]

The native EnvVelmora steps on the bench's fakes (``bench/fakes.py``, the
``future`` set), with the reference historian
(``velmora_core.singletons.telemetry_historian``, its default bounds, no
file) in place of the fakes' do-nothing one. The skill processor's
unfiltered observation and the simulator's render frame are 600x800x3
``uint8`` images, and every ``--episode``-th step ends an episode (1: every
step), so each episode end sends the whole observation and the end frame's
text to the historian. After a settling run that fills the history to its
bounds, resident memory is read every ``--every`` steps; the figures are its
growth over the measured steps, the largest value seen above the first, and
what the history holds at the end.
"""

from __future__ import annotations

import argparse
import gc
import json
import time
from typing import Any, Dict

import numpy as np

from bench.fakes import EnvKit, patch
from bench.soak import rss_bytes

SHAPE = (600, 800, 3)
TARGET_BYTES = 16 << 20  # flat: less than ~11 frames' worth over the whole run


def _kit(episode: int) -> EnvKit:
    kit = EnvKit("future", end_every=episode)
    image = np.full(SHAPE, 7, dtype=np.uint8)
    filtered = kit.v.filtered
    kit.sp._continue = (filtered, image, 1.5, False, False, None)
    kit.sp._end = (filtered, image, -1.0, False, True, None)
    kit.client._frame = image
    return kit


def run(steps: int, episode: int, every: int, settle: int) -> Dict[str, Any]:
    from velmora_core.singletons.telemetry_historian import TelemetryHistorian
    from velmora_train.env import env_velmora

    kit = _kit(episode)
    historian = TelemetryHistorian()
    old = patch(env_velmora, {**kit.module_attrs(), "telemetry_historian": historian})
    try:
        env = env_velmora.EnvVelmora(*kit.args())
        step, reset, action = env.step, env.reset, kit.v.action
        reset()
        for _ in range(settle):
            if step(action)[2]:
                reset()
        gc.collect()
        samples = [(0, rss_bytes())]
        t0 = time.perf_counter()
        done = 0
        while done < steps:
            for _ in range(min(every, steps - done)):
                if step(action)[2]:
                    reset()
            done = min(done + every, steps)
            samples.append((done, rss_bytes()))
            print(f"  {done:>9,} steps  RSS {samples[-1][1] / 2**20:8.1f} MiB", flush=True)
        secs = time.perf_counter() - t0
        gc.collect()
        end = rss_bytes()
        return {
            "steps": steps, "episode": episode, "seconds": secs, "episodes": env.episode_number,
            "rss_start": samples[0][1], "rss_end": end, "rss_max": max(r for _, r in samples),
            "growth": end - samples[0][1], "samples": samples,
            "held_messages": len(historian.messages), "held_bytes": historian.held_bytes,
        }
    finally:
        patch(env_velmora, old)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--steps", type=int, default=1_000_000)
    ap.add_argument("--episode", type=int, default=1, help="steps per episode (1: every step ends one)")
    ap.add_argument("--every", type=int, default=50_000, help="steps between RSS readings")
    ap.add_argument("--settle", type=int, default=10_000, help="steps before the first reading")
    ap.add_argument("--json", help="write the figures to this file")
    args = ap.parse_args()
    print(f"telemetry soak: {args.steps:,} steps of {'x'.join(map(str, SHAPE))} uint8 observations through the "
          f"native EnvVelmora.step, an episode end every {args.episode} step(s), reference historian")
    out = run(args.steps, args.episode, args.every, args.settle)
    mib = 2**20
    ok = out["growth"] < TARGET_BYTES and out["rss_max"] - out["rss_start"] < TARGET_BYTES
    print(f"  RSS {out['rss_start'] / mib:.1f} MiB after settling, {out['rss_end'] / mib:.1f} MiB at the end "
          f"(growth {out['growth'] / mib:+.1f} MiB, highest {out['rss_max'] / mib:.1f} MiB; target < "
          f"{TARGET_BYTES / mib:.0f} MiB) {'met' if ok else 'MISSED'}")
    print(f"  history: {out['held_messages']:,} messages, {out['held_bytes'] / mib:.1f} MiB; "
          f"{out['episodes']:,} episodes, {out['seconds']:.0f} s ({out['seconds'] / out['steps'] * 1e6:.0f} us/step)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
