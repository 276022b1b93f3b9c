"""The floor of each case: the collaborator calls of one call of the measured
method, made alone, with prepared arguments and no environment logic.

Each ``make_*`` takes a kit (``bench.fakes``) and gives a zero-argument
``async def`` whose body makes those calls; the collaborators are closure
variables, so reaching them costs next to nothing. The bench runs these both
as plain Python and compiled with Cython and keeps the lower time.
"""

import numpy as np
import cv2


def make_step(kit, selector=False, end=False):
    v = kit.v
    sp = kit.sp
    client = kit.client
    action_space = kit.action_space
    sensor_space = kit.sensor_space
    hist = kit.historian
    prev_sensors = v.step_sensors
    prev_obs = v.unfiltered
    action = v.action
    processed = v.processed
    data = {"action": processed}
    sensors = v.step_sensors
    info = v.step_info
    unfiltered = v.unfiltered
    category = "f1"

    if selector:
        async def step():
            await sp.process_action(prev_sensors, prev_obs, action)
            action_space.coerce_sample(processed)
            hist.sink(category="base-skill-env", category_sub="step", data=data)
            await client.step(processed)
            sensor_space.reshape(sensors)
            sensor_space.contains(sensors)
            await sp.step(sensors, 0.25, False, False, info, processed)
    elif end:
        async def step():
            await sp.process_action(prev_sensors, prev_obs, action, unsquash_action=False)
            action_space.coerce_sample(processed)
            hist.sink(category="base-skill-env", category_sub="step", data=data)
            await client.step(processed)
            sensor_space.reshape(sensors)
            sensor_space.contains(sensors)
            await sp.step(sensors, 0.25, False, False, info, processed)
            await client.get_render()
            hist.sink(category=category, category_sub="end_frame", data="end frame")
            hist.sink(category="Training", category_sub="episode_end", data=unfiltered)
    else:
        async def step():
            await sp.process_action(prev_sensors, prev_obs, action, unsquash_action=False)
            action_space.coerce_sample(processed)
            hist.sink(category="base-skill-env", category_sub="step", data=data)
            await client.step(processed)
            sensor_space.reshape(sensors)
            sensor_space.contains(sensors)
            await sp.step(sensors, 0.25, False, False, info, processed)
    return step


def make_reset(kit, warmup_steps=0):
    v = kit.v
    sp = kit.sp
    temp = kit.temp_sp
    client = kit.client
    sensor_space = kit.sensor_space
    agent = kit.agent
    skill = kit.skill
    network_mgr = kit.network_mgr
    make_skill_processor = kit.make_skill_processor
    from bench.fakes import Context
    raw = v.raw_sensors
    info = v.reset_info
    sensors = v.step_sensors
    step_info = v.step_info
    temp_action = v.temp_action
    rng = range(warmup_steps)

    if warmup_steps:
        async def reset():
            await client.reset()
            sensor_space.reshape(raw)
            agent.skill_needs_warmup(skill)
            agent.get_older_sibling_skills(skill)
            node = agent.get_node_by_name("older")
            ctx = Context(agent=agent, skill=node, network_mgr=network_mgr, is_training=False,
                          is_validating=False, for_skill_group=False)
            p = await make_skill_processor(ctx)
            for _ in rng:
                await sp.step(sensors, 0.0, False, False, step_info, temp_action)
                await p._execute(sensors)
                await client.step(temp_action)
            await sp.reset()
            info.get("action_mask", None)
            await sp.process_sim_sensors(sensors, None, previous_action=None)
    else:
        async def reset():
            await client.reset()
            sensor_space.reshape(raw)
            agent.skill_needs_warmup(skill)
            await sp.reset()
            info.get("action_mask", None)
            await sp.process_sim_sensors(raw, None, previous_action=None)
    return reset


def native_step(kit, selector=False, end=False):
    """The prepared objects of make_step for the native floor (bench/native/floors.cpp)."""
    v = kit.v
    mode = 1 if selector else 2 if end else 0
    return (kit.sp, kit.action_space, kit.historian, kit.client, kit.sensor_space, v.step_sensors, v.unfiltered,
            v.action, v.processed, {"action": v.processed}, v.step_sensors, v.step_info, 0.25, mode, "f1",
            v.unfiltered)


def native_reset(kit, warmup_steps=0):
    """The prepared objects of make_reset for the native floor."""
    from bench.fakes import Context
    v = kit.v
    return (kit.client, kit.sensor_space, kit.agent, kit.skill, kit.sp, v.raw_sensors, v.reset_info, v.step_sensors,
            v.step_info, v.temp_action, warmup_steps, Context, kit.network_mgr, kit.make_skill_processor, 0.0)


def make_set_scenario(kit):
    client = kit.client
    scenario = kit.v.scenario

    async def set_scenario():
        await client.set_scenario(scenario)
    return set_scenario


def make_construct(kit, base):
    """Construction: a bare instance of the base class, then the calls the
    constructor and its connection make."""
    from bench.fakes import Context
    v = kit.v
    hist = kit.historian
    logger = kit.logger
    network_mgr = kit.network_mgr
    client_module = kit.client_module
    client = kit.client
    convert = kit.convert_to_velmora_space
    skill = kit.skill
    agent = kit.agent
    make_skill_processor = kit.make_skill_processor
    sensor_desc = v.sensor_desc
    action_desc = v.action_desc
    sensor_space = kit.sensor_space
    action_space = kit.action_space
    run_id, sim_id, address, client_id = v.run_id, v.sim_id, v.address, v.client_id
    env_init, protocol = v.env_init, v.protocol
    scenario = v.scenario
    msg = "message"

    async def init():
        await network_mgr.call_sim_mgr.remote("sim_get_address", sim_id)
        logger.debug(msg)
        logger.debug(msg)
        c = client_module.make(run_id, sim_id, client_id, address, env_init, protocol)
        convert(await c.sensor_space_info())
        convert(await c.action_space_info())
        skill.has_custom_sensor_space()
        skill.set_sim_sensor_space(sensor_space)
        agent.set_sim_sensor_space(sensor_space)
        agent.get_node_by_name(skill.get_name()).set_sim_sensor_space(sensor_space)
        agent.set_sim_sensor_space(sensor_space)
        skill.has_custom_action_space()
        skill.set_action_space(action_space)
        agent.set_action_space(action_space)
        agent.get_node_by_name(skill.get_name()).set_action_space(action_space)
        ctx = Context(agent=agent, skill=skill, network_mgr=network_mgr, is_training=True, is_validating=False)
        p = await make_skill_processor(ctx)
        p.get_skill_sensor_space()
        p.get_action_space()
        logger.debug(msg)
        skill.get_current_scenario()
        await client.set_scenario(scenario)
        logger.debug(msg)

    def construct(bridge):
        base()
        hist.enable(run_id=run_id, moniker_mqtt="moniker", topic="topic", source="sdk-rollout-worker-env-velmora")
        bridge(init)()
    return init, construct


def make_frame_text(lines):
    zeros = np.zeros
    uint8 = np.uint8
    put = cv2.putText
    font = cv2.FONT_HERSHEY_SIMPLEX
    white = (255, 255, 255)
    items = [(line, (10, 50 + i * 20)) for i, line in enumerate(lines)]

    def frame():
        img = zeros((480, 640, 3), dtype=uint8)
        for line, org in items:
            put(img, line, org, font, 0.5, white, 1)
        return img
    return frame


def make_frame_array(arr):
    cvt = cv2.cvtColor
    code = cv2.COLOR_RGB2BGR

    def frame():
        return cvt(arr, code)
    return frame


def make_episode(kit, step_class, steps=1000):
    """One benchmark episode of ``steps`` steps."""
    v = kit.v
    network_mgr = kit.network_mgr
    client = kit.client
    convert = kit.velmora_spaces.convert_to_velmora_space
    agent = kit.agent
    skill = kit.skill
    make_skill_processor = kit.make_skill_processor
    sp = kit.sp
    action_space = kit.action_space
    scenario = kit.scenario
    protocol = kit.target_config.protocol
    env_init = {}
    teacher = kit.teacher
    state = teacher["state"]
    obs = kit.obs
    rng = range(steps)

    async def episode(ctx):
        await network_mgr.call_sim_mgr.remote("create_with_client", protocol, env_init=env_init)
        await client.set_scenario(scenario)
        s = convert(await client.sensor_space_info())
        a = convert(await client.action_space_info())
        agent.set_sim_sensor_space(s)
        agent.set_action_space(a)
        skill.set_action_space(a)
        p = await make_skill_processor(config=ctx)
        await client.reset()
        records = []
        prev = None
        for _ in rng:
            await p._execute(obs, explore=False, previous_action=prev, return_as_teacher_dict=True)
            records.append(step_class(state=state, action=1, teacher_reward=1.0, teacher_success=False,
                                      teacher_terminated=False, top_selector_action=None, coordinated_reward=None))
            prev = action_space.coerce_sample(1)
            await client.step(prev)
        return records
    return episode


def make_benchmark(kit, episode_fn, records, n_scenarios, n_episodes, pooled):
    """``benchmark`` over prepared episodes: the calls on agent, skill,
    scenarios, contexts, the episode bridge, the records, and the statistics
    over prepared pooled lists."""
    from bench.fakes import Context, Scenario
    agent = kit.agent
    network_mgr = kit.network_mgr
    target_config = kit.target_config
    mean, median, std, amin, amax = np.mean, np.median, np.std, np.min, np.max
    from bench.fakes import async_to_sync

    def bench(benchmark_config):
        top = agent.get_top_skill()
        top.get_name()
        scenarios = [Scenario.from_json(s) for s in top.get_scenarios()]
        for s in scenarios:
            s.convert_to_constant()
        for s in scenarios:
            top.get_name()
            top.get_name()
            s.to_json()
            for _ in range(n_episodes):
                top.get_name()
                ctx = Context(agent=agent, skill=top, network_mgr=network_mgr, is_validating=False,
                              is_training=False, for_skill_group=False)
                recs = async_to_sync(episode_fn)(skill_context=ctx, benchmark_config=benchmark_config,
                                                 scenario=s, target_config=target_config)
                [r.model_dump(mode="json") for r in recs]
                for r in recs:
                    r.state.items()
            for values in pooled:
                mean(values).astype(float)
                median(values).astype(float)
                std(values).astype(float)
                amin(values).astype(float)
                amax(values).astype(float)
            top.get_name()
    return bench
