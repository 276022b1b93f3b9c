"""Module import, each case in a fresh interpreter (the module initialises once per process)."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import velmora_train  # the plain package; says where the tree under test lives

REPO = os.path.dirname(os.path.dirname(os.path.abspath(velmora_train.__file__)))
MODULE = "velmora_train.env.env_velmora"
SO_DIR = os.path.join(REPO, "velmora_train", "env")

pytestmark = pytest.mark.skipif(
    not any(f.startswith("env_velmora") and f.endswith(".so") for f in os.listdir(SO_DIR)),
    reason="extension module not built",
)

# Runs in the child: serves fake collaborator modules through a meta-path
# finder and records module lookups, attribute reads and calls in one list.
CHILD = textwrap.dedent(
    r'''
    import json, os, sys, types, typing

    events = []
    FAIL_MODULE = os.environ.get("FAIL_MODULE")
    DROP_NAME = os.environ.get("DROP_NAME")  # "module:name"

    class Recording(types.ModuleType):
        def __getattribute__(self, name):
            if not (name.startswith("__") and name.endswith("__")):
                events.append(["get", object.__getattribute__(self, "__name__"), name])
            return object.__getattribute__(self, name)

    typing.__class__ = Recording

    class TaskSettableEnv:
        def __init__(self, *a, **k):
            events.append(["base_init", len(a), len(k)])
        def __init_subclass__(cls, **kw):
            events.append(["class", cls.__name__])
            super().__init_subclass__(**kw)

    def get_logger(*a, **k):
        events.append(["call", "get_logger", list(a), k])
        return LOGGER

    def apply(*a, **k):
        events.append(["call", "apply", list(a), k])
        return "ignored"

    LOGGER = types.SimpleNamespace(debug=print, info=print, warning=print, error=print)

    def mk(name, pkg=False, **attrs):
        m = Recording(name)
        if pkg:
            m.__path__ = []
        for k, v in attrs.items():
            setattr(m, k, v)
        return m

    async_util = mk("velmora_core.utils.async_util", async_to_sync=lambda fn: fn)
    warnings_util = mk("velmora_core.utils.warnings_util", apply=apply)
    skill_cls = type("Skill", (), {})
    FAKES = {}
    for m in [
        mk("velmora_core", True),
        mk("velmora_core.networking", True),
        mk("velmora_core.networking.sim", True),
        mk("velmora_core.networking.sim.client", Client=type("Client", (), {})),
        mk("velmora_core.networking.sim.client_config", ClientConfig=type("ClientConfig", (), {})),
        mk("velmora_core.networking.status_enum", SimStatus=type("SimStatus", (), {})),
        mk("velmora_core.utils", True, async_util=async_util, warnings_util=warnings_util),
        async_util,
        warnings_util,
        mk("velmora_core.utils.logger", get_logger=get_logger),
        mk("numpy", ndarray=type("ndarray", (), {}), array2string=repr),
        mk("velmora_core.agent", True),
        mk("velmora_core.agent.skill", True, Skill=skill_cls,
           SkillSelector=type("SkillSelector", (skill_cls,), {})),
        mk("velmora_core.agent.skill.skill_teacher", SkillTeacher=type("SkillTeacher", (), {})),
        mk("velmora_core.singletons", True),
        mk("velmora_core.singletons.telemetry_historian", telemetry_historian=object()),
        mk("velmora_core.spaces", True, convert_to_velmora_space=lambda d: d),
        mk("velmora_core.spaces.space", Space=type("Space", (), {})),
        mk("gymnasium", True, spaces=types.ModuleType("gymnasium.spaces")),
        mk("ray", True, ObjectRef=type("ObjectRef", (), {})),
        mk("velmora_train.env.task_settable", TaskSettableEnv=TaskSettableEnv),
        mk("velmora_train.actor", True),
        mk("velmora_train.actor.sim_mgr_actor", NetworkMgrActor=type("NetworkMgrActor", (), {})),
        mk("velmora_train.skill_processors", True,
           SkillProcessorBase=type("SkillProcessorBase", (), {}),
           make_skill_processor=lambda ctx: ctx),
        mk("velmora_train.config", True),
        mk("velmora_train.config.skill_processor_context",
           SkillProcessorContext=type("SkillProcessorContext", (), {})),
    ]:
        FAKES[object.__getattribute__(m, "__name__")] = m

    if DROP_NAME:
        modname, attr = DROP_NAME.split(":")
        delattr(FAKES[modname], attr)

    class Loader:
        def create_module(self, spec):
            return FAKES[spec.name]
        def exec_module(self, module):
            pass

    class Finder:
        def find_spec(self, fullname, path=None, target=None):
            if fullname in FAKES:
                events.append(["import", fullname])
                if fullname == FAIL_MODULE:
                    raise ModuleNotFoundError(f"No module named {fullname!r}", name=fullname)
                import importlib.util
                return importlib.util.spec_from_loader(
                    fullname, Loader(), is_package=hasattr(FAKES[fullname], "__path__"))
            return None

    sys.meta_path.insert(0, Finder())
    out = {}
    try:
        import velmora_train.env.env_velmora as m
    except BaseException as exc:
        out["error"] = [type(exc).__name__, isinstance(exc, ImportError), str(exc)]
    else:
        ns = vars(m)
        out["names"] = sorted(k for k in ns if not (k.startswith("__") and k.endswith("__")))
        expect = {
            "client": FAKES["velmora_core.networking.sim.client"],
            "logger_util": FAKES["velmora_core.utils.logger"],
            "np": FAKES["numpy"],
            "async_util": async_util,
            "warnings_util": warnings_util,
            "logger": LOGGER,
            "TaskSettableEnv": TaskSettableEnv,
        }
        for k in ["Any", "Dict", "Iterable", "SupportsFloat", "Tuple", "Union"]:
            expect[k] = object.__getattribute__(typing, k)
        for modname, attrs in [
            ("velmora_core.agent.skill", ["SkillSelector", "Skill"]),
            ("velmora_core.agent.skill.skill_teacher", ["SkillTeacher"]),
            ("velmora_core.networking.sim.client_config", ["ClientConfig"]),
            ("velmora_core.networking.status_enum", ["SimStatus"]),
            ("velmora_core.singletons.telemetry_historian", ["telemetry_historian"]),
            ("velmora_core.spaces", ["convert_to_velmora_space"]),
            ("velmora_core.spaces.space", ["Space"]),
            ("gymnasium", ["spaces"]),
            ("ray", ["ObjectRef"]),
            ("velmora_train.actor.sim_mgr_actor", ["NetworkMgrActor"]),
            ("velmora_train.skill_processors", ["SkillProcessorBase", "make_skill_processor"]),
            ("velmora_train.config.skill_processor_context", ["SkillProcessorContext"]),
        ]:
            for a in attrs:
                expect[a] = object.__getattribute__(FAKES[modname], a)
        out["wrong_bindings"] = sorted(k for k, v in expect.items() if ns.get(k) is not v)
        out["bases_ok"] = m.EnvVelmora.__bases__ == (TaskSettableEnv,)
    out["events"] = events
    sys.stdout.write("\n@@" + json.dumps(out) + "\n")
    '''
)

EXPECTED_ORDER = [
    ["get", "typing", "Any"],
    ["get", "typing", "Dict"],
    ["get", "typing", "Iterable"],
    ["get", "typing", "SupportsFloat"],
    ["get", "typing", "Tuple"],
    ["get", "typing", "Union"],
    ["import", "velmora_core.networking.sim.client"],
    ["import", "velmora_core.utils.logger"],
    ["import", "numpy"],
    ["get", "velmora_core.agent.skill", "SkillSelector"],
    ["get", "velmora_core.agent.skill", "Skill"],
    ["get", "velmora_core.agent.skill.skill_teacher", "SkillTeacher"],
    ["get", "velmora_core.networking.sim.client_config", "ClientConfig"],
    ["get", "velmora_core.networking.status_enum", "SimStatus"],
    ["get", "velmora_core.singletons.telemetry_historian", "telemetry_historian"],
    ["get", "velmora_core.spaces", "convert_to_velmora_space"],
    ["get", "velmora_core.spaces.space", "Space"],
    ["get", "velmora_core.utils", "async_util"],
    ["get", "velmora_core.utils", "warnings_util"],
    ["get", "gymnasium", "spaces"],
    ["get", "ray", "ObjectRef"],
    ["get", "velmora_train.env.task_settable", "TaskSettableEnv"],
    ["get", "velmora_train.actor.sim_mgr_actor", "NetworkMgrActor"],
    ["get", "velmora_train.skill_processors", "SkillProcessorBase"],
    ["get", "velmora_train.skill_processors", "make_skill_processor"],
    ["get", "velmora_train.config.skill_processor_context", "SkillProcessorContext"],
]

NAMESPACE = {
    "Any", "Dict", "Iterable", "SupportsFloat", "Tuple", "Union",
    "client", "logger_util", "np", "SkillSelector", "Skill", "SkillTeacher",
    "ClientConfig", "SimStatus", "telemetry_historian", "convert_to_velmora_space",
    "Space", "async_util", "warnings_util", "spaces", "ObjectRef", "TaskSettableEnv",
    "NetworkMgrActor", "SkillProcessorBase", "make_skill_processor",
    "SkillProcessorContext", "logger", "EnvVelmora",
}


def run_child(**env_vars):
    env = dict(os.environ, PYTHONPATH=REPO, **env_vars)
    proc = subprocess.run(
        [sys.executable, "-c", CHILD], capture_output=True, text=True, env=env, timeout=120
    )
    marker = [line for line in proc.stdout.splitlines() if line.startswith("@@")]
    assert proc.returncode == 0 and marker, proc.stdout + proc.stderr
    return json.loads(marker[-1][2:])


@pytest.fixture(scope="module")
def imported():
    out = run_child()
    assert "error" not in out, out["error"]
    return out


def first_occurrences(events, keys):
    seen = []
    for e in events:
        if e in keys and e not in seen:
            seen.append(e)
    return seen


def test_imports_happen_in_the_listed_order(imported):
    assert first_occurrences(imported["events"], EXPECTED_ORDER) == EXPECTED_ORDER


def test_namespace_holds_exactly_the_imported_names_logger_and_class(imported):
    assert set(imported["names"]) == NAMESPACE
    assert imported["wrong_bindings"] == []
    assert imported["bases_ok"]


def test_logger_then_warnings_then_class_after_all_imports(imported):
    events = imported["events"]
    calls = [e for e in events if e[0] in ("call", "class")]
    assert calls == [
        ["call", "get_logger", [MODULE], {}],
        ["call", "apply", [], {}],
        ["class", "EnvVelmora"],
    ]
    last_import = max(events.index(e) for e in EXPECTED_ORDER)
    assert events.index(calls[0]) > last_import
    # the base initialiser is not run at import
    assert not [e for e in events if e[0] == "base_init"]


@pytest.mark.parametrize(
    "env_vars",
    [
        {"FAIL_MODULE": "velmora_core.networking.sim.client"},
        {"FAIL_MODULE": "velmora_core.spaces"},
        {"FAIL_MODULE": "numpy"},
        {"FAIL_MODULE": "velmora_train.env.task_settable"},
        {"FAIL_MODULE": "velmora_train.config.skill_processor_context"},
        {"DROP_NAME": "velmora_train.skill_processors:make_skill_processor"},
        {"DROP_NAME": "velmora_core.agent.skill:SkillSelector"},
    ],
    ids=lambda d: next(iter(d.values())),
)
def test_a_failing_import_fails_the_module_import(env_vars):
    out = run_child(**env_vars)
    assert "error" in out, "module imported although a collaborator import failed"
    name, is_import_error, _ = out["error"]
    assert is_import_error, name
    # nothing after the imports has run
    assert not [e for e in out["events"] if e[0] in ("call", "class")]
