"""Bench cases: for each, a runner per implementation and the floor runners."""

from __future__ import annotations

import importlib
import types
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional

import numpy as np

from bench import fakes, timing
from bench.fakes import EnvKit, EvalKit, async_to_sync, patch

Runner = Callable[[int], int]


@dataclass
class Case:
    name: str
    kind: str                       # fakes set: async / future / "-"
    group: str                      # env-body, env-sync, eval, ...
    n: int
    impls: Dict[str, Optional[Runner]]
    floors: Dict[str, Runner] = field(default_factory=dict)
    targets: List[str] = field(default_factory=list)   # ratio / total / no-slower
    repeats: Optional[int] = None
    native_floor: Optional[Runner] = None           # the floor's calls made from native code


@dataclass
class Modules:
    env: Dict[str, Any]     # impl -> module with EnvVelmora (None if missing)
    eval: Dict[str, Any]    # impl -> evaluation module (None if missing)
    floors: Dict[str, Any]  # "py" / "cy" -> floors module
    notes: List[str]
    floors_native: Any = None  # bench/native/floors.cpp, None if not built
    speed_layer: Optional[str] = None


def load_modules(in_tree: bool = False, native_dir: str = "") -> Modules:
    """``native_dir``: the native modules of that build directory only (no
    fall-back to the source tree's)."""
    from bench import build
    notes = []
    env_native = evaluate_native = None
    if in_tree:
        load = importlib.import_module
    elif native_dir:
        def load(dotted):
            return build.load_native(dotted, native_dir, fallback=False)
    else:
        load = build.load_native
    try:
        env_native = load("velmora_train.env.env_velmora")
        notes.append(f"native modules from {env_native.__file__}")
    except ImportError as exc:
        notes.append(f"native env_velmora not importable: {exc}")
    try:
        evaluate_native = load("velmora_train.evaluation.evaluate")
    except ImportError as exc:
        notes.append(f"native evaluate not importable ({exc}); its column shows n/a")
    env_py = importlib.import_module("bench.baseline.env_velmora_py")
    eval_py = importlib.import_module("bench.baseline.evaluate_py")
    floors_py = importlib.import_module("bench.floors")
    env_cy = build.load("env_velmora_py")
    eval_cy = build.load("evaluate_py")
    floors_cy = build.load("floors")
    floors_native = None if in_tree else build.load_native_floors(native_dir)
    if floors_native is None:
        notes.append("no native floors module: the native floor column shows -")
    return Modules(
        env={"native": env_native, "python": env_py, "cython": env_cy},
        eval={"native": evaluate_native, "python": eval_py, "cython": eval_cy},
        floors={"py": floors_py, "cy": floors_cy},
        notes=notes,
        floors_native=floors_native,
        speed_layer=floors_native.speed_layer() if floors_native is not None else None,
    )


def _patched(module, attrs, loop: Runner) -> Runner:
    def run(n: int) -> int:
        patch(module, attrs)
        return loop(n)
    return run


# ---------------------------------------------------------------- environment


def _env(module, kit: EnvKit):
    attrs = kit.module_attrs()
    patch(module, attrs)
    env = module.EnvVelmora(*kit.args())
    env.reset()
    return env, attrs


STEP_VARIANTS = {
    "plain skill": {},
    "selector skill": {"selector": True},
    "episode end + end frame": {"end_every": 1},
}


def env_cases(m: Modules, kinds, sizes) -> List[Case]:
    from bench import floors as floors_py
    cases: List[Case] = []
    n_step, n_reset, n_warm, n_scen, n_build = (sizes[k] for k in ("step", "reset", "warmup", "scenario", "construct"))

    def both(title_sync, title_async, kind, kit_args, n, sync_call, async_call, floor_make, ratio,
             native_floor=None):
        """One sync row and one async-body row of the same operation."""
        for mode, title, call in (("sync", title_sync, sync_call), ("async", title_async, async_call)):
            impls = {}
            for impl, mod in m.env.items():
                if mod is None:
                    impls[impl] = None
                    continue
                kit = EnvKit(kind, **kit_args)
                env, attrs = _env(mod, kit)
                impls[impl] = _patched(mod, attrs, call(env, kit))
            floors = {}
            if floor_make is not None:
                for fname, fmod in m.floors.items():
                    kit = EnvKit(kind, **kit_args)
                    f = floor_make(fmod, kit)
                    floors[fname] = (lambda f=f: lambda n: timing.bridge0(async_to_sync, f, n))() if mode == "sync" \
                        else (lambda f=f: lambda n: timing.async0(f, n))()
            targets = ["total"]
            if ratio and mode == "async":
                targets.append("ratio")
            nf = None
            if native_floor is not None and m.floors_native is not None:
                fn, ctx = native_floor(m.floors_native, EnvKit(kind, **kit_args))
                nf = (lambda fn=fn, ctx=ctx: lambda n: timing.bridge_star(async_to_sync, fn, (ctx,), n))() \
                    if mode == "sync" else (lambda fn=fn, ctx=ctx: lambda n: timing.async1(fn, ctx, n))()
            cases.append(Case(title, kind, "env", n, impls, floors, targets, native_floor=nf))

    for kind in kinds:
        for label, kit_args in STEP_VARIANTS.items():
            sel = bool(kit_args.get("selector"))
            end = bool(kit_args.get("end_every"))
            both(f"step ({label})", f"_step ({label})", kind, kit_args, n_step,
                 lambda env, kit: (lambda n: timing.sync1(env.step, kit.v.action, n)),
                 lambda env, kit: (lambda n: timing.async1(env._step, kit.v.action, n)),
                 lambda fmod, kit, sel=sel, end=end: fmod.make_step(kit, selector=sel, end=end),
                 ratio=True,
                 native_floor=lambda nmod, kit, sel=sel, end=end: (nmod.step, floors_py.native_step(kit, sel, end)))
        for label, warm, n in (("no warm-up", 0, n_reset), ("100-step warm-up", 100, n_warm)):
            both(f"reset ({label})", f"_reset ({label})", kind, {"warmup_steps": warm}, n,
                 lambda env, kit: (lambda n: timing.sync0(env.reset, n)),
                 lambda env, kit: (lambda n: timing.async0(env._reset, n)),
                 lambda fmod, kit, warm=warm: fmod.make_reset(kit, warmup_steps=warm),
                 ratio=True,
                 native_floor=lambda nmod, kit, warm=warm: (nmod.reset, floors_py.native_reset(kit, warm)))
        both("set_scenario", "_set_scenario_async", kind, {}, n_scen,
             lambda env, kit: (lambda n: timing.sync1(env.set_scenario, kit.v.scenario, n)),
             lambda env, kit: (lambda n: timing.async1(env._set_scenario_async, kit.v.scenario, n)),
             lambda fmod, kit: fmod.make_set_scenario(kit),
             ratio=True,
             native_floor=lambda nmod, kit: (nmod.set_scenario, (kit.client, kit.v.scenario)))
        # get_task: no collaborator call, so no floor
        impls = {}
        for impl, mod in m.env.items():
            if mod is None:
                impls[impl] = None
                continue
            kit = EnvKit(kind)
            env, attrs = _env(mod, kit)
            impls[impl] = _patched(mod, attrs, (lambda env=env: lambda n: timing.sync0(env.get_task, n))())
        cases.append(Case("get_task", kind, "env", n_scen, impls, {}, ["total"]))
        # construction
        impls = {}
        for impl, mod in m.env.items():
            if mod is None:
                impls[impl] = None
                continue
            kit = EnvKit(kind)
            attrs = kit.module_attrs()
            impls[impl] = _patched(mod, attrs, (lambda mod=mod, args=kit.args():
                                                lambda n: timing.sync_star(mod.EnvVelmora, args, n))())
        floors = {}
        from velmora_train.env.task_settable import TaskSettableEnv

        class Bare(TaskSettableEnv):
            pass

        for fname, fmod in m.floors.items():
            kit = EnvKit(kind)
            _, construct = fmod.make_construct(kit, Bare)
            floors[fname] = (lambda c=construct: lambda n: timing.sync1(c, async_to_sync, n))()
        cases.append(Case("construction", kind, "env", n_build, impls, floors, ["total"]))
    return cases


# ---------------------------------------------------------------- evaluation


FRAME_LINES = [f"line {i:02d}: x=0.0123 x_dot=-0.456 theta=0.0789 theta_dot=1.234 reward=1.0" for i in range(24)]


def _records(step_class, steps: int):
    keys = fakes.STATE_KEYS
    return [step_class(state={k: float(i * 0.001 + j) for j, k in enumerate(keys)}, action=i % 2,
                       teacher_reward=1.0, teacher_success=False, teacher_terminated=False)
            for i in range(steps)]


def eval_cases(m: Modules, kinds, sizes) -> List[Case]:
    from velmora_train.config.step_info import TeacherStepData
    cases: List[Case] = []
    originals = {impl: (getattr(mod, "inference_episode_benchmark", None) if mod else None)
                 for impl, mod in m.eval.items()}

    def impl_runners(make_loop, kind="async", extra=None, n_scenarios=5):
        impls = {}
        for impl, mod in m.eval.items():
            if mod is None:
                impls[impl] = None
                continue
            kit = EvalKit(kind, n_scenarios=n_scenarios)
            attrs = kit.module_attrs()
            attrs["inference_episode_benchmark"] = originals[impl]
            if extra:
                attrs.update(extra(kit))
            patch(mod, attrs)
            impls[impl] = _patched(mod, attrs, make_loop(mod, kit))
        return impls

    # frame composition
    text = "\n".join(FRAME_LINES)
    arr = np.random.default_rng(1).integers(0, 256, size=(480, 640, 3), dtype=np.uint8)
    for label, obs, fl in (("24 lines of text", text, lambda fmod: fmod.make_frame_text(FRAME_LINES)),
                           ("480x640x3 array", arr, lambda fmod: fmod.make_frame_array(arr))):
        impls = impl_runners(lambda mod, kit, obs=obs: lambda n: timing.sync2(mod.create_frame_from_obs, None, obs, n))
        floors = {f: (lambda fr=fl(fmod): lambda n: timing.sync0(fr, n))() for f, fmod in m.floors.items()}
        cases.append(Case(f"create_frame_from_obs ({label})", "-", "eval", sizes["frame"], impls, floors,
                          ["noslower"]))

    # one benchmark episode of 1000 steps
    bc = types.SimpleNamespace(num_episodes_per_scenario=1, file_name="benchmark.json")
    for kind in kinds:
        for mode in ("sync", "async"):
            def loop(mod, kit, mode=mode):
                args = (kit.context(), bc, kit.scenario, kit.target_config)
                if mode == "sync":
                    return lambda n: timing.bridge_star(async_to_sync, mod.inference_episode_benchmark, args, n)
                return lambda n: timing.async_star(mod.inference_episode_benchmark, args, n)
            impls = impl_runners(loop, kind)
            floors = {}
            for f, fmod in m.floors.items():
                kit = EvalKit(kind)
                ep = fmod.make_episode(kit, TeacherStepData)
                ctx = kit.context()
                floors[f] = (lambda ep=ep, ctx=ctx: lambda n: timing.bridge_star(async_to_sync, ep, (ctx,), n))() \
                    if mode == "sync" else (lambda ep=ep, ctx=ctx: lambda n: timing.async_star(ep, (ctx,), n))()
            name = "inference_episode_benchmark" + (" (awaited)" if mode == "async" else " (bridged)")
            cases.append(Case(name + ", 1000 steps", kind, "eval", sizes["episode"], impls, floors, ["noslower"]))

    # aggregation over prepared episodes
    n_scen, n_ep, steps = sizes["bench_shape"]
    records = _records(TeacherStepData, steps)

    async def prepared_episode(skill_context=None, benchmark_config=None, scenario=None, target_config=None):
        return records

    bcfg = types.SimpleNamespace(num_episodes_per_scenario=n_ep, file_name="benchmark.json")
    impls = impl_runners(
        lambda mod, kit: (lambda n: timing.sync_star(mod.benchmark, (kit.agent, kit.network_mgr, bcfg,
                                                                    kit.target_config), n)),
        extra=lambda kit: {"inference_episode_benchmark": prepared_episode},
        n_scenarios=n_scen,
    )
    pooled = [[r.state[k] for _ in range(n_ep) for r in records] for k in fakes.STATE_KEYS]
    floors = {}
    for f, fmod in m.floors.items():
        kit = EvalKit("async", n_scenarios=n_scen)
        b = fmod.make_benchmark(kit, prepared_episode, records, n_scen, n_ep, pooled)
        floors[f] = (lambda b=b: lambda n: timing.sync1(b, bcfg, n))()
    label = f"benchmark ({n_scen} scen x {n_ep} ep x {steps} steps x 8 keys)"
    cases.append(Case(label, "-", "eval", sizes["bench"], impls, floors, ["noslower"],
                      repeats=sizes["bench_repeats"]))
    return cases
