"""The module as imported: namespace, import-time work, signatures and documentation."""

import asyncio
import inspect
import json
import os
import subprocess
import sys
import textwrap

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SO_DIR = os.path.join(REPO, "velmora_train", "evaluation")

built = pytest.mark.skipif(
    not any(f.startswith("evaluate") and f.endswith(".so") for f in os.listdir(SO_DIR)),
    reason="extension module not built",
)

# Runs in a fresh interpreter: serves stand-ins for the sibling packages and
# records what the import does with them.
CHILD = textwrap.dedent(
    r'''
    import json, os, sys, types, typing
    import numpy, cv2

    events = []
    FAIL_MODULE = os.environ.get("FAIL_MODULE")

    def mk(name, pkg=False, **attrs):
        m = types.ModuleType(name)
        if pkg:
            m.__path__ = []
        for k, v in attrs.items():
            setattr(m, k, v)
        return m

    class BenchmarkConfig:
        def __init__(self, *a, **k):
            events.append(["BenchmarkConfig", list(a), k])
            if os.environ.get("FAIL_CONFIG"):
                raise LookupError("config refused")

    LOGGER = object()

    def get_logger(*a, **k):
        events.append(["get_logger", list(a), k])
        return LOGGER

    def cls(name):
        return type(name, (), {"__init__": lambda self, *a, **k: events.append([name, list(a), k])})

    async_util = mk("velmora_core.utils.async_util")
    spaces = mk("velmora_core.spaces", True)
    agent_names = ["Agent", "Scenario", "Skill", "SkillSelector", "SkillCoordinatedSet",
                   "SkillCoordinatedPopulation"]
    FAKES = {m.__name__: m for m in [
        mk("velmora_core", True),
        mk("velmora_core.agent", True, **{n: cls(n) for n in agent_names}),
        spaces,
        mk("velmora_core.networking", True),
        mk("velmora_core.networking.sim", True),
        mk("velmora_core.networking.sim.client", Client=cls("Client")),
        mk("velmora_core.config", True),
        mk("velmora_core.config.trainer_config", BenchmarkConfig=BenchmarkConfig,
           RecordConfig=cls("RecordConfig"), PostProcessingConfig=cls("PostProcessingConfig"),
           TrainerTargetConfig=cls("TrainerTargetConfig")),
        mk("velmora_core.utils", True, async_util=async_util),
        async_util,
        mk("velmora_core.utils.logger", get_logger=get_logger),
        mk("velmora_train.config", True),
        mk("velmora_train.config.skill_processor_context", SkillProcessorContext=cls("SkillProcessorContext")),
        mk("velmora_train.config.step_info", TeacherStepData=cls("TeacherStepData"),
           CoordinatedTeacherStepData=cls("CoordinatedTeacherStepData")),
        mk("velmora_train.skill_processors", True, make_skill_processor=lambda *a, **k: events.append(["msp"])),
    ]}
    if FAIL_MODULE:
        FAKES[FAIL_MODULE] = None  # import raises ImportError
    sys.modules.update(FAKES)

    out = {}
    try:
        import velmora_train.evaluation.evaluate as m
    except BaseException as exc:
        out["error"] = [type(exc).__name__, str(exc)]
        out["in_sys_modules"] = "velmora_train.evaluation.evaluate" in sys.modules
    else:
        ns = vars(m)
        out["names"] = [k for k in ns if not (k.startswith("__") and k.endswith("__"))]
        out["doc"] = m.__doc__
        expect = {"json": json, "os": os, "np": numpy, "cv2": cv2, "velmora_spaces": spaces,
                  "async_util": async_util, "logger_util": FAKES["velmora_core.utils.logger"], "logger": LOGGER}
        for k in ["Any", "Dict", "List", "Optional", "Tuple", "TypeVar", "Union"]:
            expect[k] = getattr(typing, k)
        for modname, attrs in [
            ("velmora_core.agent", agent_names),
            ("velmora_core.networking.sim.client", ["Client"]),
            ("velmora_core.config.trainer_config",
             ["BenchmarkConfig", "RecordConfig", "PostProcessingConfig", "TrainerTargetConfig"]),
            ("velmora_train.config.skill_processor_context", ["SkillProcessorContext"]),
            ("velmora_train.config.step_info", ["TeacherStepData", "CoordinatedTeacherStepData"]),
            ("velmora_train.skill_processors", ["make_skill_processor"]),
        ]:
            for a in attrs:
                expect[a] = getattr(FAKES[modname], a)
        out["wrong_bindings"] = sorted(k for k, v in expect.items() if ns.get(k) is not v)
        d = m.inference_episode_benchmark.__defaults__
        out["default_config_is_instance"] = type(d[0]) is BenchmarkConfig
        out["default_env_init_empty_dict"] = type(d[3]) is dict and d[3] == {}
    out["events"] = events
    sys.stdout.write("\n@@" + json.dumps(out) + "\n")
    '''
)

NAMES = [
    "Any", "Dict", "List", "Optional", "Tuple", "TypeVar", "Union",
    "json", "os", "np", "cv2",
    "Agent", "Scenario", "Skill", "SkillSelector", "SkillCoordinatedSet", "SkillCoordinatedPopulation",
    "velmora_spaces", "Client",
    "BenchmarkConfig", "RecordConfig", "PostProcessingConfig", "TrainerTargetConfig",
    "async_util", "SkillProcessorContext", "TeacherStepData", "CoordinatedTeacherStepData",
    "make_skill_processor", "logger_util", "logger",
    "create_frame_from_obs", "record", "inference_episode_record", "benchmark", "inference_episode_benchmark",
    "postprocess",
]


def child(**env):
    e = dict(os.environ, PYTHONPATH=REPO, **env)
    proc = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, env=e, timeout=120)
    marker = proc.stdout.rfind("\n@@")
    assert marker >= 0, proc.stderr
    return json.loads(proc.stdout[marker + 3:])


@built
def test_import_binds_the_namespace_in_order():
    out = child()
    assert "error" not in out, out
    assert out["names"] == NAMES
    assert out["wrong_bindings"] == []
    assert out["doc"] is None
    # the logger, then the one default instance; nothing else is called
    assert out["events"] == [["get_logger", ["velmora_train.evaluation.evaluate"], {}],
                             ["BenchmarkConfig", [], {}]]
    assert out["default_config_is_instance"] and out["default_env_init_empty_dict"]


@built
@pytest.mark.parametrize(
    "env, error",
    [
        ({"FAIL_MODULE": "cv2"}, "ModuleNotFoundError"),
        ({"FAIL_MODULE": "velmora_train.config.step_info"}, "ModuleNotFoundError"),
        ({"FAIL_CONFIG": "1"}, "LookupError"),
    ],
)
def test_import_failures(env, error):
    out = child(**env)
    assert out["error"][0] == error
    assert not out["in_sys_modules"]
    if "FAIL_CONFIG" in env:
        assert out["error"][1] == "config refused"


SIGNATURES = {
    "create_frame_from_obs": (False, [("self", None, "-"), ("obs", "Union[str, np.ndarray]", "-")], "np.ndarray"),
    "record": (False, [("agent", "Agent", "-"), ("network_mgr", "Any", "-"), ("record_config", "RecordConfig", None),
                       ("scenario", "Optional[Scenario]", None), ("target_config", "TrainerTargetConfig", None)],
               "List[np.ndarray]"),
    "inference_episode_record": (True, [("skill_context", "SkillProcessorContext", None),
                                        ("record_config", "RecordConfig", None),
                                        ("scenario", "Optional[Scenario]", None),
                                        ("target_config", "TrainerTargetConfig", None)], "List[Any]"),
    "benchmark": (False, [("agent", "Agent", "-"), ("network_mgr", "Any", "-"),
                          ("benchmark_config", "BenchmarkConfig", "-"),
                          ("target_config", "TrainerTargetConfig", None)], inspect.Signature.empty),
    "inference_episode_benchmark": (True, [("skill_context", "SkillProcessorContext", "-"),
                                           ("benchmark_config", "BenchmarkConfig", "config"),
                                           ("scenario", "Optional[Scenario]", None),
                                           ("target_config", "TrainerTargetConfig", None),
                                           ("env_init", "Dict[str, Any]", "dict")],
                                    "List[Union[TeacherStepData, CoordinatedTeacherStepData]]"),
    "postprocess": (False, [("agent", "Agent", "-"), ("network_mgr", "Any", "-"),
                            ("postprocess_config", "PostProcessingConfig", "-"),
                            ("target_config", "TrainerTargetConfig", "-"), ("output_dir", "str", "-")], "None"),
}


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_signatures(ev, name):
    fn = getattr(ev, name)
    is_async, params, returns = SIGNATURES[name]
    assert inspect.iscoroutinefunction(fn) == is_async
    assert asyncio.iscoroutinefunction(fn) == is_async
    sig = inspect.signature(fn)
    assert [p.name for p in sig.parameters.values()] == [p[0] for p in params]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    expected_annotations = {n: a for n, a, _ in params if a is not None}
    if returns is not inspect.Signature.empty:
        expected_annotations["return"] = returns
    assert fn.__annotations__ == expected_annotations
    assert list(fn.__annotations__) == list(expected_annotations)
    for (pname, _, default), p in zip(params, sig.parameters.values()):
        if default == "-":
            assert p.default is inspect.Parameter.empty
        elif default is None:
            assert p.default is None
    assert fn.__kwdefaults__ is None
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__module__ == "velmora_train.evaluation.evaluate"


def test_benchmark_episode_defaults(ev):
    d = ev.inference_episode_benchmark.__defaults__
    assert len(d) == 4 and d[1] is None and d[2] is None
    assert type(d[0]) is ev.BenchmarkConfig
    assert type(d[3]) is dict
    assert ev.inference_episode_benchmark.__defaults__[0] is d[0]


def summary(fn):
    return inspect.getdoc(fn).splitlines()[0]


def test_documentation(ev):
    assert summary(ev.create_frame_from_obs) == "Create a frame from the observation"
    doc = inspect.getdoc(ev.create_frame_from_obs)
    assert "Args:\n    obs (Union[str, np.ndarray]): The observation" in doc
    assert "self" not in doc
    assert doc.endswith("Returns:\n    np.ndarray: The frame")

    rec = inspect.getdoc(ev.record)
    assert summary(ev.record) == "Record the agent executing in the simulator."
    assert "get_render" in rec and "max_frames" in rec
    assert "Returns:\n    List[np.ndarray]: The list of recorded frames" in rec
    episode = inspect.getdoc(ev.inference_episode_record)
    assert episode.split("Returns:")[0] == rec.split("Returns:")[0]
    assert ev.inference_episode_benchmark.__doc__ == ev.record.__doc__

    assert ev.benchmark.__doc__ is None

    post = inspect.getdoc(ev.postprocess)
    assert summary(ev.postprocess) == "Postprocess the agent"
    assert "agent (Agent): The agent to postprocess" in post
    assert "postprocess_config (PostProcessingConfig): The options for postprocessing" in post
    assert post.endswith("Returns:\n    None")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda ev: ev.benchmark(1, 2), "benchmark() missing 1 required positional argument: 'benchmark_config'"),
        (lambda ev: ev.postprocess(1, 2, 3, 4), "postprocess() missing 1 required positional argument: 'output_dir'"),
        (lambda ev: ev.inference_episode_benchmark(), "inference_episode_benchmark() missing 1 required positional "
                                                      "argument: 'skill_context'"),
        (lambda ev: ev.inference_episode_benchmark(1, 2, 3, 4, {}, 6),
         "inference_episode_benchmark() takes from 1 to 5 positional arguments but 6 were given"),
        (lambda ev: ev.record(1, 2, bogus=3), "record() got an unexpected keyword argument 'bogus'"),
    ],
)
def test_calling_rules(ev, call, message):
    with pytest.raises(TypeError) as info:
        call(ev)
    assert str(info.value) == message
