"""Fault injection: every collaborator call of every operation, made to raise.

For each scenario the clean run is recorded first; then, for every call it made
(each occurrence of each operation), a fresh run makes exactly that call raise
a fresh exception. The exception must reach the caller as the very same object,
or be handled exactly at the catch sites in ``HANDLED``; the object the
operation works on must be left as it was when the failing call was made (no
rollback, nothing done after it); and neither the exception nor the objects
handed in may gain references.
"""

import asyncio
import gc
import sys

import pytest

from reliability_support import ENV_ASYNC, ENV_SCENARIOS, EVAL_ASYNC, EVAL_SCENARIOS, Fault

WARMUP_OPS = ["agent.get_older_sibling_skills", "siblings.next", "agent.get_node_by_name", "SkillProcessorContext",
              "make_skill_processor", "sp.step", "tmp[A]._execute", "client.step"]
STATS = ["np.mean", "np.median", "np.std", "np.min", "np.max"]
STAT_MAPS = ["mean", "medians", "std_dev", "min", "max"]  # in the order the statistics are computed
STATE_KEYS = ["speed", "height"]


def _every(kind):
    return lambda nth: kind


# (scenario, operation) -> kind of handling, as a function of the occurrence; "raises" elsewhere
HANDLED = {
    **{("reset", op): _every("retried") for op in WARMUP_OPS},
    **{("reset/failing-attempt", op): _every("retried") for op in WARMUP_OPS},
    ("step", "client.get_render"): _every("swallowed"),
    ("step/validating-selector", "client.get_render"): _every("swallowed"),
    ("step/selector", "client.get_render"): _every("swallowed"),
    ("record", "client.get_render"): lambda nth: "probe" if nth == 1 else "raises",
    **{("benchmark", op): _every("statistic") for op in STATS},
    **{("postprocess", op): _every("stage:recording")
       for op in ["record", "cv2.VideoWriter_fourcc", "cv2.VideoWriter", "writer.isOpened", "writer.write",
                  "writer.release"]},
    **{("postprocess", op): _every("stage:benchmarking") for op in ["benchmark", "open", "json.dump", "os.replace"]},
    ("postprocess", "logger.info"): lambda nth: {2: "stage:recording", 3: "stage:benchmarking"}.get(nth, "raises"),
    ("postprocess/failing-stage", "record"): _every("stage:recording"),
    **{("postprocess/failing-stage", op): _every("stage:benchmarking")
       for op in ["benchmark", "open", "json.dump", "os.replace"]},
    ("postprocess/failing-stage", "logger.info"): lambda nth: "stage:benchmarking" if nth == 2 else "raises",
}

class Injected(Exception):
    pass


def kind_of(scenario, op, nth):
    return HANDLED.get((scenario, op), _every("raises"))(nth)


def refcounts(objs):
    gc.collect()
    return [sys.getrefcount(o) for o in objs]


def handed_in(w):
    """The objects handed to the operation, all made before the scenario runs."""
    if hasattr(w, "run_id"):  # the environment's world
        return list(w.inputs.values()) + [w.run_id, w.network_mgr, w.sim_id, w.config]
    return list(w.inputs.values()) + [w.agent, w.network_mgr, w.target_config]


def release(w):
    """Drops what the world still holds of its last run."""
    w.calls.clear()
    w.inputs.pop("context", None)
    if getattr(w, "stage_error", None) is not None:
        w.stage_error.__traceback__ = None
    w.snapshot = w.subject = w.current = None
    if not w.loop.is_closed():
        w.loop.run_until_complete(asyncio.sleep(0))


# ---- checks per kind of handling -----------------------------------------------------------------


def check_state(scenario, op, w, run):
    """State after a failure that propagated."""
    subject = run.subject
    if subject is None:
        return
    now = vars(subject)
    assert now.keys() == w.snapshot.keys(), "attributes added or removed after the failing call"
    changed = [k for k in now if now[k] is not w.snapshot[k]]
    assert not changed, f"attributes changed after the failing call: {changed}"
    bridge = op in ("async_util.async_to_sync", "async_to_sync.run")
    if scenario == "reset":
        assert subject.episode_number == (0 if bridge else 1)  # counted before anything else can fail
        assert (subject.prev_sim_sensors, subject.prev_velmora_obs) == run.before
    if scenario.startswith("step"):
        before_action = {"async_util.async_to_sync", "async_to_sync.run", "sp.process_action",
                         "client.action_space_sample", "sampler.sample"}
        assert ("prev_action" in now) == (op not in before_action)
        tail = op in ("np.array2string", "telemetry_historian.sink") and w.fault.nth >= 2 or op == "np.array2string"
        if not tail:
            assert subject.success_counter == 2
            assert (subject.prev_sim_sensors, subject.prev_velmora_obs) == run.before


def check_handled(kind, w, run, exc, capsys):
    if kind == "retried":
        env = run.subject
        assert run.result[0] is w.filtered
        warnings = w.calls.messages("warning")
        ours = [i for i, m in enumerate(warnings) if m.startswith(f"Failed to warmup the skill: {exc}, ")]
        assert len(ours) == 1
        assert warnings[ours[0]] == f"Failed to warmup the skill: {exc}, retrying... {ours[0]} / 10"
        printed = [a[0] for a in w.calls.args_of("print")]
        assert len(printed) == len(warnings) and printed[ours[0]].endswith(f"Injected: {exc}\n")
        assert env.episode_number == 1 and env.prev_velmora_obs is w.unfiltered
    elif kind == "swallowed":
        sinks = [c[2]["category_sub"] for c in w.calls.of("telemetry_historian.sink")]
        assert sinks == ["step", "episode_end"]
        assert w.calls.messages() == []
        assert run.result[2] is True
    elif kind == "statistic":
        key = STATE_KEYS[w.fault.nth - 1]
        stat = STATS.index(w.fault.op)
        assert w.calls.logs("info") == [f"unable to compute mean of {key} -- exception {exc}"]
        aggregate = run.result["top-skill"]["scenario-0"]["aggregate"]
        assert [key in aggregate[m] for m in STAT_MAPS] == [i < stat for i in range(5)]
        other = STATE_KEYS[1 - STATE_KEYS.index(key)]
        assert all(other in aggregate[m] for m in STAT_MAPS)
    elif kind.startswith("stage:"):
        stage = kind.split(":")[1]
        assert run.result is None
        logs = w.calls.logs()
        i = logs.index(("error", f"Error during {stage}"))
        assert logs[i + 1][0] == "error" and logs[i + 1][1] is exc
        assert logs[-1] == ("info", "Postprocessing done")
        assert "benchmark" in w.calls.names()  # the benchmarking stage runs after a failed recording
        assert f"Injected: {exc}" in capsys.readouterr().err
    else:
        raise AssertionError(kind)


# ---- the table ------------------------------------------------------------------------------------


WITHOUT_AWAITS = {"postprocess", "postprocess/failing-stage"}
# a call that raises does so whatever its awaitable would have been; an await fails through a
# coroutine that finishes at once and through a future settled later by the loop
KINDS = [("call", "async"), ("await", "async"), ("await", "future")]
TABLE = [(s, at, mode) for s in list(ENV_SCENARIOS) + list(EVAL_SCENARIOS) for at, mode in KINDS
         if not (at == "await" and s in WITHOUT_AWAITS)]


@pytest.fixture
def frozen():
    """Objects alive before the test are left out of the collections the checks run."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


@pytest.mark.parametrize("scenario,at,mode", TABLE)
def test_every_call_fails(harness, capsys, frozen, scenario, at, mode):
    clean_world = harness.world(scenario, mode)
    harness.run(clean_world)
    clean = dict(clean_world.seen)
    for (s, op), _ in HANDLED.items():
        if s == scenario:
            assert op in clean, f"{op} is a catch site of {scenario} but was not called"
    async_ops = ENV_ASYNC if scenario in ENV_SCENARIOS else EVAL_ASYNC
    capsys.readouterr()

    failures = []
    tried = 0
    for op, count in clean.items():
        if at == "await" and op not in async_ops:
            continue
        for nth in range(1, count + 1):
            tried += 1
            where = f"{op} #{nth} ({at})"
            try:
                check_one(harness, capsys, scenario, op, nth, at, mode)
            except AssertionError as e:  # gathered, so that one run reports every failing call
                failures.append(f"{where}: {e}")
    assert tried, "no call of this kind in the scenario"
    assert not failures, "\n".join(failures)


def check_one(harness, capsys, scenario, op, nth, at, mode):
    kind = kind_of(scenario, op, nth)
    exc = Injected(f"{op}-{nth}")
    w = harness.world(scenario, mode)
    w.fault = None
    fault = Fault(op, nth, exc, at)
    base_exc = sys.getrefcount(exc)
    watched = handed_in(w)
    before = [sys.getrefcount(o) for o in watched]
    outcome = None
    try:
        harness.run(w, fault)
    except BaseException as raised:  # examined below
        outcome = raised
    run = w.current
    assert fault.fired, "the call was not made"
    if kind == "raises":
        assert outcome is exc, f"got {outcome!r} instead of the injected exception"
        check_state(scenario, op, w, run)
    elif kind == "probe":
        assert type(outcome) is AttributeError and outcome.args == ("The simulator does not support rendering",)
        assert outcome.__context__ is exc
        assert len(w.calls.logs("error")) == 1
    else:
        assert outcome is None, f"{kind} failure escaped: {outcome!r}"
        check_handled(kind, w, run, exc, capsys)

    # nothing keeps the exception or the objects handed in
    outcome = run = None
    exc.__traceback__ = exc.__context__ = None
    release(w)
    assert refcounts(watched) == before, "the objects handed in gained references"
    assert sys.getrefcount(exc) == base_exc, "the exception gained references"


# Calls made while a handled failure is dealt with: as in an ``except`` block, what they raise
# carries that failure as its context.
IN_HANDLER = [
    ("reset/failing-attempt", "traceback.format_exc"),
    ("reset/failing-attempt", "logger.warning"),
    ("reset/failing-attempt", "print"),
    ("postprocess/failing-stage", "logger.error"),
    ("postprocess/failing-stage", "traceback.print_exc"),
]


@pytest.mark.parametrize("scenario,op", IN_HANDLER)
def test_failure_while_handling_has_the_handled_one_as_context(harness, capsys, scenario, op):
    exc = Injected(op)
    w = harness.world(scenario)
    with pytest.raises(Injected) as info:
        harness.run(w, Fault(op, 1, exc))
    assert info.value is exc
    context = exc.__context__
    if scenario.startswith("postprocess"):
        assert context is w.stage_error
    else:
        assert type(context) is RuntimeError and context.args == ("first attempt",)
