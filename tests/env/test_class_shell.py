"""The class as the host sees it: base, methods, signatures, annotations, docstrings."""

import asyncio
import inspect
import pickle

import pytest

P = inspect.Parameter
POK = P.POSITIONAL_OR_KEYWORD
KWO = P.KEYWORD_ONLY
STEP_RET = "Tuple[Any, SupportsFloat, bool, bool, Dict[str, Any]]"
RESET_RET = "Tuple[Any, Dict[str, Any]]"

# name, async, parameters after self (name, kind, default), return annotation (None: none)
METHODS = [
    ("__init__", False, [("run_id", POK), ("network_mgr_actor", POK), ("sim_id", POK), ("env_config_velmora", POK)], None),
    ("get_agent_ids", False, [], None),
    ("init", True, [], "None"),
    ("_create_client", True, [("run_id", POK), ("sim_id", POK), ("address", POK)], "client.Client"),
    ("sensor_space_info", False, [], None),
    ("action_space_info", False, [], None),
    ("get_success_rate", False, [], "int"),
    ("reset_success_rate", False, [], "None"),
    ("get_skill", False, [], "Union[SkillSelector, Skill]"),
    ("set_skill_sensor_space", False, [("sensor_space", POK)], "None"),
    ("set_action_space", False, [("action_space", POK)], "None"),
    ("get_teacher", False, [], "SkillTeacher"),
    ("skill_needs_warmup", False, [], "bool"),
    ("warmup", True, [("sim_sensors", POK), ("info", POK)], "None"),
    ("check_sim_sensors", False, [("sim_sensors", POK)], "None"),
    ("_reset", True, [("seed", KWO, None), ("options", KWO, None)], RESET_RET),
    ("reset", False, [("seed", KWO, None), ("options", KWO, None)], RESET_RET),
    ("step", False, [("action", POK)], STEP_RET),
    ("render", False, [], "Any"),
    ("get_task", False, [], "Any"),
    ("set_render_mode", False, [("render_mode", POK)], "None"),
    ("set_task", False, [("scenario", POK)], "None"),
    ("get_scenario", False, [], "Any"),
    ("set_scenario", False, [("scenario", POK)], "None"),
    ("close", False, [], "None"),
    ("_step", True, [("action", POK)], STEP_RET),
    ("check_action", False, [("action", POK)], "bool"),
    ("get_and_send_frame_to_historian", True, [], None),
    ("_close_async", True, [], None),
    ("_set_scenario_async", True, [("scenario", POK)], None),
    ("_get_scenario_async", True, [], None),
    ("_set_task_async", True, [("scenario", POK)], None),
    ("_set_render_mode_async", True, [("render_mode", POK)], None),
    ("_render_async", True, [], None),
]
NAMES = [m[0] for m in METHODS]

RESET_DOC = (
    "\n"
    "        Reset the environment to an initial internal state, returning an initial sensor and info\n"
    "\n"
    "        During a reset, we perform the following actions:\n"
    "        1. Reset the teacher processor\n"
    "        2. Reset the simulator and get the sensor, info\n"
    "        3. Transform the sensor to the teacher's sensor space\n"
    "        4. Transform the sensor to the agent's sensor space\n"
    "        5. Apply the action mask to the sensor space\n"
    "        6. Return the sensor, info to the agent\n"
    "        "
)
CHECK_ACTION_DOC = "\n        Check if the action is in the action space\n        "


@pytest.fixture(scope="module")
def cls(mod):
    return mod.EnvVelmora


def test_single_base_no_docstring_no_class_data(cls, mod):
    assert cls.__bases__ == (mod.TaskSettableEnv,)
    assert cls.__name__ == "EnvVelmora" and cls.__qualname__ == "EnvVelmora"
    assert cls.__module__ == "velmora_train.env.env_velmora"
    assert cls.__doc__ is None
    own = {k: v for k, v in vars(cls).items() if not (k.startswith("__") and k.endswith("__"))}
    assert set(own) == set(NAMES) - {"__init__"}
    assert all(callable(v) for v in own.values())


def test_methods_are_defined_in_the_listed_order(cls):
    listed = set(NAMES)
    order = [k for k in vars(cls) if k in listed]
    assert order == NAMES


@pytest.mark.parametrize("name,is_async,params,ret", METHODS, ids=NAMES)
def test_method_signature_and_identity(cls, name, is_async, params, ret):
    fn = vars(cls)[name]
    sig = inspect.signature(fn)
    got = [(p.name, p.kind, p.default) for p in sig.parameters.values()]
    want = [("self", POK, P.empty)] + [
        (p[0], p[1], p[2] if len(p) > 2 else P.empty) for p in params
    ]
    assert got == want
    assert fn.__name__ == name
    assert fn.__qualname__ == f"EnvVelmora.{name}"
    assert fn.__module__ == "velmora_train.env.env_velmora"
    annotations = dict(fn.__annotations__)
    if ret is None:
        assert "return" not in annotations
        assert sig.return_annotation is inspect.Signature.empty
    else:
        assert annotations.pop("return") == ret
        assert sig.return_annotation == ret
    if name == "__init__":
        assert annotations == {
            "network_mgr_actor": "'ObjectRef[NetworkMgrActor]'",
            "env_config_velmora": "ClientConfig",
        }
    else:
        assert annotations == {}
    assert inspect.iscoroutinefunction(fn) is is_async
    assert asyncio.iscoroutinefunction(fn) is is_async


def test_bound_methods_are_ordinary_and_keep_coroutine_nature(env, cls):
    for name, is_async, _, _ in METHODS[1:]:
        bound = getattr(env, name)
        assert bound.__self__ is env and bound.__func__ is vars(cls)[name]
        assert inspect.iscoroutinefunction(bound) is is_async
    coro = env._get_scenario_async()
    try:
        assert asyncio.iscoroutine(coro)
    finally:
        coro.close()


def test_docstrings(cls):
    assert cls._reset.__doc__ == RESET_DOC
    assert cls.check_action.__doc__ == CHECK_ACTION_DOC
    assert cls.reset.__doc__ is None
    assert isinstance(cls.step.__doc__, str) and cls.step.__doc__.strip()


def test_methods_pickle_by_reference(cls):
    for name in ("reset", "_step", "check_action"):
        fn = vars(cls)[name]
        assert pickle.loads(pickle.dumps(fn)) is fn


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda e: e.reset(1), "takes 1 positional argument but 2 were given"),
        (lambda e: e.reset(seed=1, bogus=2), "got an unexpected keyword argument 'bogus'"),
        (lambda e: e.step(), "missing 1 required positional argument: 'action'"),
        (lambda e: e.step(1, action=1), "got multiple values for argument 'action'"),
        (lambda e: e.set_task(1, 2), "takes 2 positional arguments but 3 were given"),
    ],
    ids=["reset-positional", "reset-unknown-kw", "step-missing", "step-twice", "set_task-extra"],
)
def test_argument_errors_use_the_host_texts(env, world, call, message):
    with pytest.raises(TypeError, match=message):
        call(env)
    assert world.calls == []


def test_constructor_arguments_follow_calling_rules(make_env, mod, world):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'env_config_velmora'"):
        mod.EnvVelmora(world.run_id, world.network_mgr, world.sim_id)
    e = mod.EnvVelmora(
        env_config_velmora=world.config, sim_id=world.sim_id,
        network_mgr_actor=world.network_mgr, run_id=world.run_id,
    )
    assert e.sim_id is world.sim_id and e.env_config_velmora is world.config


def test_instances_have_an_attribute_dictionary(env):
    env.something_from_the_framework = 5
    assert vars(env)["something_from_the_framework"] == 5
