/*
 * Implements, on the vrt runtime, a Python environment class that drives a remote simulator for
 * training, with a skill processor translating and scoring what passes between them. Its state is
 * kept in attributes of the Python instance. Blocking entry points such as reset and step run an
 * async counterpart looked up by name on self. Construction runs init, which gets the simulator's
 * address, creates the client, spaces and processor, then sets the scenario. A reset stores the
 * sensors and observation that the next step hands to the processor, and a completed step replaces
 * them.
 */
#include "velmora_train/env/env_velmora.hpp"

#include "collaborators/numpy.hpp"
#include "collaborators/training_package.hpp"
#include "vrt/module.hpp"

namespace velmora::env {

namespace {

using collab::Agent;
using collab::Awaitable;
using collab::Historian;
using collab::Logger;
using collab::NetworkMgr;
using collab::SimClient;
using collab::Skill;
using collab::SkillProcessor;
using collab::Space;
using vrt::await;
using vrt::getattr;
using vrt::handle;
using vrt::Name;
using vrt::none;
using vrt::setattr;
using vrt::steal;
using vrt::truthy;
namespace N = collab::names;

// instance attributes
const Name kNetworkMgrActor{"network_mgr_actor"};
const Name kSimId{"sim_id"};
const Name kRunId{"run_id"};
const Name kEpisodeNumber{"episode_number"};
const Name kSuccessCounter{"success_counter"};
const Name kCurrentScenario{"current_scenario"};
const Name kScenariosTrained{"scenarios_trained"};
const Name kSimSensorSpace{"sim_sensor_space"};
const Name kSimActionSpace{"sim_action_space"};
const Name kPrevVelmoraObs{"prev_velmora_obs"};
const Name kPrevSimSensors{"prev_sim_sensors"};
const Name kEnvConfig{"env_config_velmora"};
const Name kAgent{"agent"};
const Name kSkill{"skill"};
const Name kValidateEnv{"validate_env"};
const Name kSimAddress{"sim_address"};
const Name kClient{"client"};
const Name kAddress{"address"};
const Name kSkillProcessor{"skill_processor"};
const Name kObservationSpace{"observation_space"};
const Name kActionSpace{"action_space"};
const Name kSpec{"spec"};
const Name kMaxSteps{"max_steps"};
const Name kPrevAction{"prev_action"};
const Name kRenderMode{"render_mode"};
const Name kAgentIds{"_agent_ids"};
const Name kSimMgrActor{"sim_mgr_actor"};

// methods reached through self, so subclasses and patches take effect
const Name kInit{"init"};
const Name kCreateClient{"_create_client"};
const Name kSetSkillSensorSpace{"set_skill_sensor_space"};
const Name kSetActionSpace{"set_action_space"};
const Name kSkillNeedsWarmup{"skill_needs_warmup"};
const Name kWarmup{"warmup"};
const Name kCheckSimSensors{"check_sim_sensors"};
const Name kReset{"_reset"};
const Name kStep{"_step"};
const Name kGetAndSendFrame{"get_and_send_frame_to_historian"};
const Name kCloseAsync{"_close_async"};
const Name kSetScenarioAsync{"_set_scenario_async"};
const Name kGetScenarioAsync{"_get_scenario_async"};
const Name kSetTaskAsync{"_set_task_async"};
const Name kSetRenderModeAsync{"_set_render_mode_async"};
const Name kRenderAsync{"_render_async"};
const Name kDunderInit{"__init__"};
const Name kDunderContext{"__context__"};
const Name kAppend{"append"};

// texts
const Name kSource{"sdk-rollout-worker-env-velmora"};
const Name kStepCategory{"base-skill-env"};
const Name kStepSub{"step"};
const Name kActionKey{"action"};
const Name kActionMask{"action_mask"};
const Name kTraining{"Training"};
const Name kEpisodeEnd{"episode_end"};
const Name kEndFrame{"end_frame"};
const Name kFormatExc{"format_exc"};
// texts with fields
const vrt::Text kMsgSimAddressRequired{"sim_address is required: {}"};
const vrt::Text kMsgInitializing{"Initializing the Client Interface on address '{}'"};
const vrt::Text kMsgCreating{
    "Creating a '{}' Client Interface on address '{}' (run_id: {}, sim_id: {}, client_id: {})"};
const vrt::Text kMsgIdRequired{"env_config_velmora.id is required: {}"};
const vrt::Text kMsgWarmupFailed{"Failed to warmup the skill: {}, retrying... {} / 10"};
const vrt::Text kEndFrameCategory{"f{}"};
// log messages without fields
const Name kMsgSettingScenario{"Setting initial scenario"};
const Name kMsgScenarioSet{"Scenario set"};
const Name kMsgScenarioNone{"We wanted to set a scenario but it was None. Ignoring."};
const Name kMsgClosing{"Closing the Client Interface"};
const Name kMsgDetaching{"Detaching the Simulator and make it available again in the pool"};

// The methods registered below take self as their first parameter, so a[0] is the instance in attr
// and set alike.
object attr(const Args& a, const Name& name) { return getattr(a[0], name); }
void set(const Args& a, const Name& name, handle value) { setattr(a[0], name, value); }

[[noreturn]] void fail(const char* message) { vrt::raise(PyExc_Exception, message); }
[[noreturn]] void fail(handle message) { vrt::raise(PyExc_Exception, message); }

object integer(long v) { return steal(PyLong_FromLong(v)); }

}  // namespace

// ---- construction and connection ----

object EnvVelmora::construct(const Args& a) {
  handle self = a[0], run_id = a[1], network_mgr_actor = a[2], sim_id = a[3], config = a[4];
  // This is super().__init__() with the class taken from the function's owner, so a subclass of
  // EnvVelmora does not make it call itself. It runs before the arguments are checked.
  object base = vrt::call(handle(reinterpret_cast<PyObject*>(&PySuper_Type)), a.owner(), self);
  vrt::call_method(base, kDunderInit);
  // The checks come before the first attribute is stored, so a refused construction leaves none of
  // this class's state behind. run_id is not checked and may be None.
  if (network_mgr_actor.is_none()) fail("network_mgr_actor is required");
  if (sim_id.is_none()) fail("sim_id is required");
  if (config.is_none() || !vrt::isinstance(config, a.global(N::ClientConfig))) fail("env_config_velmora is required");
  set(a, kNetworkMgrActor, network_mgr_actor);
  set(a, kSimId, sim_id);
  set(a, kRunId, run_id);
  // Both counters can share one object because Python integers are immutable: a later increment
  // stores a new integer in one attribute and leaves the other alone.
  object zero = integer(0);
  set(a, kEpisodeNumber, zero);
  set(a, kSuccessCounter, zero);
  set(a, kCurrentScenario, Py_None);
  set(a, kScenariosTrained, steal(PyList_New(0)));
  Historian historian(a);
  // arguments are read left to right, as the interpreter evaluates them
  object stored_run_id = attr(a, kRunId);
  object moniker = getattr(config, N::historian_moniker);
  object topic = getattr(config, N::historian_topic);
  historian.enable(stored_run_id, moniker, topic, kSource.get());
  set(a, kSimSensorSpace, Py_None);
  set(a, kSimActionSpace, Py_None);
  set(a, kPrevVelmoraObs, Py_None);
  set(a, kPrevSimSensors, Py_None);
  set(a, kEnvConfig, config);
  set(a, kAgent, getattr(attr(a, kEnvConfig), N::agent));
  set(a, kSkill, getattr(attr(a, kEnvConfig), N::skill));
  set(a, kValidateEnv, getattr(attr(a, kEnvConfig), N::validate_env));
  // This has to come last, since init and the methods it calls read the attributes stored above,
  // among them the configuration, agent and skill. It goes through self, so an overridden init is
  // used, and an error in it makes the construction fail.
  collab::run_method_sync(a, kInit);
  return none();
}

Async EnvVelmora::init(const Args& a) {
  Awaitable getting_address = NetworkMgr(attr(a, kNetworkMgrActor)).sim_get_address(attr(a, kSimId));
  vrt::Held sim_address(a, co_await getting_address);
  set(a, kSimAddress, sim_address);
  // The test is for truth, not just for None, so an empty address is refused as well. The
  // attribute has been stored by then and keeps the refused value.
  if (!truthy(sim_address)) fail(kMsgSimAddressRequired(sim_address));
  Logger(a).debug(kMsgInitializing(sim_address));
  vrt::Held run_id(a, attr(a, kRunId));
  vrt::Held sim_id(a, attr(a, kSimId));
  vrt::Held address(a, attr(a, kSimAddress));
  // Creating the client also fills in the spaces, the skill processor and max_steps. The client
  // attribute itself is stored only after this call returns.
  vrt::Held client(a, co_await await(vrt::call_method(a[0], kCreateClient, run_id, sim_id, address)));
  set(a, kClient, client);
  Logger(a).debug(kMsgSettingScenario.get());
  vrt::Held scenario(a, Skill(getattr(attr(a, kEnvConfig), N::skill)).get_current_scenario());
  // _set_scenario_async reads the client from self, so the attribute must be stored before this
  // call. A skill without a scenario is no error here: that method logs a warning and returns.
  co_await await(vrt::call_method(a[0], kSetScenarioAsync, scenario));
  Logger(a).debug(kMsgScenarioSet.get());
  co_return none();
}

Async EnvVelmora::create_client(const Args& a) {
  handle run_id = a[1], sim_id = a[2], address = a[3];
  vrt::Held config(a, attr(a, kEnvConfig));
  vrt::Held protocol(a, getattr(getattr(getattr(config, N::trainer), N::target), N::protocol));
  vrt::Held client_id(a, getattr(config, N::id));
  // The message is written before the id is checked, so a configuration without one still leaves a
  // log line showing the address and run it was meant for.
  Logger(a).debug(kMsgCreating(protocol, address, run_id, sim_id, client_id));
  if (client_id.is_none()) fail(kMsgIdRequired(config));
  vrt::Held env_init(a, getattr(getattr(getattr(config, N::trainer), N::env), N::init));
  vrt::Held client(a, collab::make_client(a, run_id, sim_id, client_id, address, env_init,
                                          getattr(getattr(getattr(config, N::trainer), N::target), N::protocol)));
  set(a, kAddress, address);
  // The local client is used throughout this method because init stores the attribute only once
  // the method has returned.
  Awaitable getting_sensor_info = SimClient(client).sensor_space_info();
  vrt::Held sensor_info(a, co_await getting_sensor_info);
  set(a, kSimSensorSpace, collab::convert_space(a, sensor_info));
  Awaitable getting_action_info = SimClient(client).action_space_info();
  vrt::Held action_info(a, co_await getting_action_info);
  set(a, kSimActionSpace, collab::convert_space(a, action_info));
  // The skill and agent receive the simulator's spaces before the processor is built from that
  // same skill and agent. Both setters go through self, so a subclass can replace them.
  vrt::call_method(a[0], kSetSkillSensorSpace, attr(a, kSimSensorSpace));
  vrt::call_method(a[0], kSetActionSpace, attr(a, kSimActionSpace));
  vrt::Held agent(a, attr(a, kAgent));
  vrt::Held skill(a, attr(a, kSkill));
  vrt::Held network_mgr(a, attr(a, kNetworkMgrActor));
  vrt::Held context(a, collab::make_context(a, agent, skill, network_mgr, Py_True, attr(a, kValidateEnv)));
  // The attributes set next take their spaces from this processor. In particular action_space,
  // which set_action_space may have filled with the simulator's own space, is overwritten with the
  // processor's.
  object processor = co_await collab::make_skill_processor(a, context);
  set(a, kSkillProcessor, processor);
  set(a, kObservationSpace, SkillProcessor(attr(a, kSkillProcessor)).get_skill_sensor_space());
  set(a, kActionSpace, SkillProcessor(attr(a, kSkillProcessor)).get_action_space());
  set(a, kSpec, SimClient(client).spec());
  set(a, kMaxSteps, getattr(attr(a, kEnvConfig), N::max_steps));
  co_return client;
}

namespace {

// The configuration agent's node for the configuration's skill.
object config_node(const Args& a) {
  // The node is found by name and may be a different object from the configured skill, which is
  // why the two setters below update the skill and the node separately.
  object name = Skill(getattr(attr(a, kEnvConfig), N::skill)).get_name();
  return Agent(getattr(attr(a, kEnvConfig), N::agent)).get_node_by_name(name);
}

}  // namespace

object EnvVelmora::set_skill_sensor_space(const Args& a) {
  handle space = a[1];
  // A skill that brings its own sensor space keeps it, and then the agent and the node are left
  // untouched too. The answer comes from the instance's skill, while the updates below go through
  // the configuration.
  if (truthy(Skill(attr(a, kSkill)).has_custom_sensor_space())) return none();
  Skill(getattr(attr(a, kEnvConfig), N::skill)).set_sim_sensor_space(space);
  Agent(getattr(attr(a, kEnvConfig), N::agent)).set_sim_sensor_space(space);
  Skill(config_node(a)).set_sim_sensor_space(space);
  Agent(getattr(attr(a, kEnvConfig), N::agent)).set_sim_sensor_space(space);
  return none();
}

object EnvVelmora::set_action_space(const Args& a) {
  handle space = a[1];
  // The early return also skips the action_space attribute, so with a custom space that attribute
  // is first set by create_client, from the processor.
  if (truthy(Skill(attr(a, kSkill)).has_custom_action_space())) return none();
  Skill(getattr(attr(a, kEnvConfig), N::skill)).set_action_space(space);
  Agent(getattr(attr(a, kEnvConfig), N::agent)).set_action_space(space);
  Skill(config_node(a)).set_action_space(space);
  set(a, kActionSpace, space);
  return none();
}

// ---- spaces, validation and accessors ----

object EnvVelmora::get_agent_ids(const Args& a) { return attr(a, kAgentIds); }
object EnvVelmora::sensor_space_info(const Args& a) { return attr(a, kObservationSpace); }
object EnvVelmora::action_space_info(const Args& a) { return attr(a, kActionSpace); }
// The value is the running counter that step_async raises and lowers, not a ratio of successes to
// episodes.
object EnvVelmora::get_success_rate(const Args& a) { return vrt::expect_exact_int_or_none(attr(a, kSuccessCounter)); }

object EnvVelmora::reset_success_rate(const Args& a) {
  set(a, kSuccessCounter, integer(0));
  return none();
}

object EnvVelmora::get_skill(const Args& a) { return attr(a, kSkill); }
object EnvVelmora::get_teacher(const Args& a) { return SkillProcessor(attr(a, kSkillProcessor)).get_teacher(); }
// Both checks use the simulator's converted spaces. sensor_space_info and action_space_info return
// the processor's, so a value valid for one pair need not be valid for the other.
object EnvVelmora::check_sim_sensors(const Args& a) { return Space(attr(a, kSimSensorSpace)).contains(a[1]); }
object EnvVelmora::check_action(const Args& a) { return Space(attr(a, kSimActionSpace)).contains(a[1]); }

// ---- episode reset and warm-up ----

object EnvVelmora::skill_needs_warmup(const Args& a) {
  return Agent(attr(a, kAgent)).skill_needs_warmup(attr(a, kSkill));
}

// Drives the simulator with the skills that come before this one until the environment's own
// teacher reports success or termination. The sensors and info reached that way are returned, and
// reset_async starts the episode from them.
Async EnvVelmora::warmup(const Args& a) {
  vrt::Held sim_sensors(a, vrt::borrow(a[1]));
  vrt::Held info(a, vrt::borrow(a[2]));
  vrt::Held prior_skills(a, Agent(attr(a, kAgent)).get_older_sibling_skills(attr(a, kSkill)));
  vrt::Held prev_action(a, none());
  vrt::Held sim_terminated(a, vrt::boolean(false));
  vrt::Held sim_truncated(a, vrt::boolean(false));
  vrt::Held teacher_success(a, vrt::boolean(false));
  vrt::Held teacher_terminated(a, vrt::boolean(false));
  vrt::Held zero_reward(a, steal(PyFloat_FromDouble(0.0)));
  vrt::Held iter(a, steal(PyObject_GetIter(prior_skills.ptr())));
  while (PyObject* next = PyIter_Next(iter.ptr())) {
    vrt::Held skill_name(a, steal(next));
    vrt::Held skill(a, Agent(attr(a, kAgent)).get_node_by_name(skill_name));
    vrt::Held agent(a, attr(a, kAgent));
    vrt::Held network_mgr(a, attr(a, kNetworkMgrActor));
    // The three flags are all False for a sibling's processor, whereas create_client passes True
    // and validate_env for the environment's own.
    vrt::Held context(a, collab::make_context(a, agent, skill, network_mgr, Py_False, Py_False, Py_False));
    vrt::Held sibling(a, co_await collab::make_skill_processor(a, context));
    while (!(truthy(teacher_success) || truthy(teacher_terminated))) {
      // Two processors take part in each round: the environment's own judges the current sensors,
      // and the sibling's then chooses the next action. In the first round there is no earlier
      // action, so prev_action is None.
      Awaitable stepping_own = SkillProcessor(attr(a, kSkillProcessor))
                                   .step(sim_sensors, zero_reward, sim_terminated, sim_truncated, info, prev_action);
      auto evaluation = vrt::unpack_held<6>(a, co_await stepping_own);
      // Slots 3 and 4 are the teacher's success and termination flags, in the same order that
      // step_async unpacks. The other four results are not needed during warm-up.
      teacher_success = std::move(evaluation[3]);
      teacher_terminated = std::move(evaluation[4]);
      Awaitable executing = SkillProcessor(sibling).execute(sim_sensors);
      vrt::Held action(a, co_await executing);
      prev_action = action;
      Awaitable stepping_sim = SimClient(attr(a, kClient)).step(action);
      // Slot 1, the simulator's reward, is left out on purpose of the values carried over: the
      // teacher is given zero_reward in every round.
      auto result = vrt::unpack<5>(co_await stepping_sim);
      sim_sensors = std::move(result[0]);
      sim_terminated = std::move(result[2]);
      sim_truncated = std::move(result[3]);
      info = std::move(result[4]);
    }
    // Termination counts as failure even if the teacher has also reported success. The error
    // belongs to the Exception family, so the retry loop in reset_async catches it.
    if (truthy(teacher_terminated) || truthy(sim_terminated)) {
      fail("Skill processor terminated before the skill was warmed up");
    }
  }
  // The loop also ends when the iterator fails, so a pending exception has to be raised here
  // before the result is built.
  if (PyErr_Occurred()) vrt::throw_current();
  co_return vrt::tuple(sim_sensors, info);
}

// The episode number goes up before the simulator is asked to reset, so the first reset makes it
// 1, and a reset that fails afterwards still uses up a number.
Async EnvVelmora::reset_async(const Args& a) {
  set(a, kEpisodeNumber, steal(PyNumber_Add(attr(a, kEpisodeNumber).ptr(), integer(1).ptr())));
  Awaitable resetting_sim = SimClient(attr(a, kClient)).reset();
  auto [raw_sensors, reset_info] = vrt::unpack_held<2>(a, co_await resetting_sim);
  vrt::Held sim_sensors(a, Space(attr(a, kSimSensorSpace)).reshape(raw_sensors));
  vrt::Held info(a, std::move(reset_info));
  // The question goes through self, so a subclass can decide it. When no warm-up is needed, the
  // sensors and info of the simulator's reset are used directly.
  if (truthy(vrt::call_method(a[0], kSkillNeedsWarmup))) {
    long retry_count = 0;
    // At most ten attempts are made. If the third succeeds, the count stops at 2 and the break
    // skips the failure below. If all fail, the log shows 0 / 10 up to 9 / 10 and the count
    // reaches 10.
    while (retry_count < 10) {
      try {
        auto warmed = vrt::unpack<2>(co_await await(vrt::call_method(a[0], kWarmup, sim_sensors, info)));
        // Both values are replaced only after the warm-up has returned, so a failed attempt passes
        // the same sensors and info on to the next one.
        sim_sensors = std::move(warmed[0]);
        info = std::move(warmed[1]);
        break;
      } catch (const vrt::Error& e) {
        // Cancellation and interpreter exit are not retried. Swallowing them here would keep a
        // cancelled reset running through the remaining attempts.
        if (!e.matches(PyExc_Exception)) throw;
        // as inside `except`: the failure is the exception being handled
        vrt::HandlingException handling(a, e);
        Logger(a).warning(kMsgWarmupFailed(e.value(), retry_count));
        ++retry_count;
        // traceback.format_exc() reads the exception being handled, so it depends on the handling
        // object still being in scope. Without one, Python returns the text "NoneType: None".
        object text = vrt::call_method(vrt::import_module("traceback"), kFormatExc);
        vrt::call(a.global(N::print), text);
      }
    }
    if (retry_count >= 10) fail("Failed to warmup the skill after 10 retries");
  }
  Awaitable resetting_processor = SkillProcessor(attr(a, kSkillProcessor)).reset();
  // The warm-up steps this same processor, so its reset comes after the warm-up and before the
  // episode's first sensors are processed.
  co_await resetting_processor;
  // The mask is optional: info without an action_mask entry gives None, which is passed on to the
  // processor.
  vrt::Held mask(a, vrt::call_method(info, N::get, kActionMask, Py_None));
  Awaitable processing = SkillProcessor(attr(a, kSkillProcessor)).process_sim_sensors(sim_sensors, mask);
  // The filtered observation goes to the caller. The unfiltered one is stored for the next step,
  // which gives it to the processor together with the sensors.
  auto [filtered, unfiltered] = vrt::unpack<2>(co_await processing);
  set(a, kPrevVelmoraObs, unfiltered);
  set(a, kPrevSimSensors, sim_sensors);
  co_return vrt::tuple(filtered, info);
}

object EnvVelmora::reset(const Args& a) {
  static const vrt::KwNames kw{"seed", "options"};
  // seed and options are handed on by keyword, so an override of _reset receives them. reset_async
  // accepts both but does not read them.
  return vrt::expect_tuple_or_none(collab::run_method_sync_kw(a, kReset, kw, a[1], a[2]));
}

// ---- episode step ----

Async EnvVelmora::step_async(const Args& a) {
  handle action = a[1];
  const bool is_selector = vrt::isinstance(attr(a, kSkill), a.global(N::SkillSelector));
  vrt::Held action_processed(a);
  // With a selector under validation, the caller's action is ignored and a sample from the
  // simulator's action space is used. This branch must come before the plain selector branch,
  // which would otherwise take the case.
  if (is_selector && truthy(attr(a, kValidateEnv))) {
    Awaitable sampling = SimClient(attr(a, kClient)).action_space_sample();
    // What the client returns here is an object to sample from, not an action, hence the separate
    // sample() call.
    object sampler = co_await sampling;
    action_processed = vrt::call_method(sampler, N::sample);
    set(a, kPrevAction, action_processed);
  } else if (is_selector) {
    vrt::Held processor(a, attr(a, kSkillProcessor));
    vrt::Held prev_sim_sensors(a, attr(a, kPrevSimSensors));
    vrt::Held prev_obs(a, attr(a, kPrevVelmoraObs));
    Awaitable processing = SkillProcessor(processor).process_action(prev_sim_sensors, prev_obs, action);
    // A selector yields two actions: the first goes to the simulator, while the second is
    // remembered as prev_action and later shown to the processor.
    auto [sim_action, selector_action] = vrt::unpack<2>(co_await processing);
    action_processed = std::move(sim_action);
    set(a, kPrevAction, selector_action);
  } else {
    vrt::Held processor(a, attr(a, kSkillProcessor));
    vrt::Held prev_sim_sensors(a, attr(a, kPrevSimSensors));
    vrt::Held prev_obs(a, attr(a, kPrevVelmoraObs));
    // A skill that is not a selector has a single action, so the same value is sent to the
    // simulator and remembered as prev_action.
    Awaitable processing = SkillProcessor(processor).process_action_squashed(prev_sim_sensors, prev_obs, action);
    action_processed = co_await processing;
    set(a, kPrevAction, action_processed);
  }
  // The coercion comes after prev_action was stored, so the processor sees the action as it was
  // chosen and the simulator gets it fitted to its action space.
  action_processed = Space(attr(a, kSimActionSpace)).coerce_sample(action_processed);
  {
    object data = steal(PyDict_New());
    if (PyDict_SetItem(data.ptr(), kActionKey.ptr(), action_processed.ptr()) < 0) vrt::throw_current();
    // The action is recorded before the simulator is stepped, so the telemetry contains it even
    // when that step raises.
    Historian(a).sink(kStepCategory.get(), kStepSub.get(), data);
  }
  Awaitable stepping_sim = SimClient(attr(a, kClient)).step(action_processed);
  auto [raw_sensors, sim_reward, sim_terminated, sim_truncated, info] = vrt::unpack_held<5>(a, co_await stepping_sim);
  vrt::Held sim_sensors(a, Space(attr(a, kSimSensorSpace)).reshape(raw_sensors));
  // The result is kept for the end of the termination rules below, where it counts only if neither
  // the teacher nor the simulator has ended the episode.
  vrt::Held sensors_in_range(a, vrt::call_method(a[0], kCheckSimSensors, sim_sensors));
  vrt::Held processor(a, attr(a, kSkillProcessor));
  // Despite its name, prev_action holds the action chosen for this very step by now, since one of
  // the three branches above has just stored it.
  Awaitable stepping_processor = SkillProcessor(processor).step(sim_sensors, sim_reward, sim_terminated, sim_truncated,
                                                                info, attr(a, kPrevAction));
  auto [filtered, unfiltered, teacher_reward, teacher_success, teacher_terminated, unused] =
      vrt::unpack_held<6>(a, co_await stepping_processor);
  (void)unused;
  // This stays False for the whole method. The simulator's own truncation flag reaches the
  // processor but is not part of what the caller gets.
  vrt::Held truncated(a, vrt::boolean(false));
  vrt::Held terminated(a);
  // The first true flag wins, in the order teacher termination, teacher success, simulator
  // termination. If none is set, the episode ends only when the sensors lie outside the
  // simulator's space.
  if (truthy(teacher_terminated)) {
    terminated = teacher_terminated;
  } else if (truthy(teacher_success)) {
    terminated = teacher_success;
  } else if (truthy(sim_terminated)) {
    terminated = sim_terminated;
  } else {
    terminated = vrt::boolean(!truthy(sensors_in_range));
  }
  // Termination outranks success, so a step on which the teacher reports both lowers the counter.
  // A step with neither flag leaves it alone, even if the simulator ended the episode.
  if (truthy(teacher_success) && !truthy(teacher_terminated)) {
    set(a, kSuccessCounter, steal(PyNumber_Add(attr(a, kSuccessCounter).ptr(), integer(1).ptr())));
  } else if (truthy(teacher_terminated)) {
    object decreased = steal(PyNumber_Subtract(attr(a, kSuccessCounter).ptr(), integer(1).ptr()));
    object zero = integer(0);
    // The counter does not go below zero: 3 becomes 2, but 0 would become -1, which is not greater
    // than zero, so zero is stored. The comparison returns -1 on an error, which must not be taken
    // for true.
    const int positive = PyObject_RichCompareBool(decreased.ptr(), zero.ptr(), Py_GT);
    if (positive < 0) vrt::throw_current();
    set(a, kSuccessCounter, positive ? decreased : zero);
  }
  set(a, kPrevVelmoraObs, unfiltered);
  set(a, kPrevSimSensors, sim_sensors);
  if (truthy(terminated) || truthy(truncated)) {
    // The frame goes out before the episode_end event. The call goes through self and its own
    // rendering errors are dropped there, so a simulator that cannot render does not fail the
    // step.
    co_await await(vrt::call_method(a[0], kGetAndSendFrame));
    Historian(a).sink(kTraining.get(), kEpisodeEnd.get(), unfiltered);
  }
  co_return vrt::tuple(filtered, teacher_reward, terminated, truncated, info);
}

object EnvVelmora::step(const Args& a) { return vrt::expect_tuple_or_none(collab::run_method_sync(a, kStep, a[1])); }

// ---- scenarios and tasks ----

object EnvVelmora::get_task(const Args& a) { return attr(a, kCurrentScenario); }

object EnvVelmora::set_task(const Args& a) {
  collab::run_method_sync(a, kSetTaskAsync, a[1]);
  return none();
}

object EnvVelmora::get_scenario(const Args& a) { return collab::run_method_sync(a, kGetScenarioAsync); }

object EnvVelmora::set_scenario(const Args& a) {
  collab::run_method_sync(a, kSetScenarioAsync, a[1]);
  return none();
}

Async EnvVelmora::set_scenario_async(const Args& a) {
  handle scenario = a[1];
  // An empty scenario is treated like None: the simulator is not contacted, and the current
  // scenario and the list of trained ones stay as they were.
  if (!truthy(scenario)) {
    Logger(a).warning(kMsgScenarioNone.get());
    co_return none();
  }
  vrt::Held trained(a, attr(a, kScenariosTrained));
  // The append changes the list held by the instance, so the attribute need not be stored again.
  // The membership test keeps a repeated scenario from being listed twice.
  if (!vrt::contains(trained, scenario)) vrt::call_method(trained, kAppend, scenario);
  set(a, kCurrentScenario, scenario);
  // current_scenario is stored before the simulator is asked, so it keeps the new value even if
  // this call raises.
  Awaitable setting = SimClient(attr(a, kClient)).set_scenario(scenario);
  co_return co_await setting;
}

Async EnvVelmora::get_scenario_async(const Args& a) { co_return attr(a, kCurrentScenario); }

// Unlike set_scenario_async, this neither filters out an empty scenario nor adds to
// scenarios_trained: whatever it is given is stored and sent to the simulator.
Async EnvVelmora::set_task_async(const Args& a) {
  handle scenario = a[1];
  set(a, kCurrentScenario, scenario);
  Awaitable setting = SimClient(attr(a, kClient)).set_scenario(scenario);
  co_return co_await setting;
}

// ---- rendering, telemetry frames and shutdown ----

object EnvVelmora::render(const Args& a) { return collab::run_method_sync(a, kRenderAsync); }

object EnvVelmora::set_render_mode(const Args& a) {
  collab::run_method_sync(a, kSetRenderModeAsync, a[1]);
  return none();
}

object EnvVelmora::close(const Args& a) {
  collab::run_method_sync(a, kCloseAsync);
  return none();
}

Async EnvVelmora::get_and_send_frame_to_historian(const Args& a) {
  vrt::Held frame(a, none());
  try {
    Awaitable rendering = SimClient(attr(a, kClient)).get_render();
    frame = co_await rendering;
  } catch (const vrt::Error& e) {
    // A failed rendering leaves frame at None and the method returns without sending anything.
    // Only errors outside the Exception family, such as cancellation, reach the caller.
    if (!e.matches(PyExc_Exception)) throw;
  }
  if (frame.is_none()) co_return none();
  collab::Numpy np(a);
  // Arrays are turned into text before they are sent; a frame of any other type is passed on
  // unchanged.
  if (np.is_ndarray(frame)) frame = np.array2string_commas(frame);
  // The category carries the episode number, so a frame from episode 3 is filed under "f3".
  object category = kEndFrameCategory(attr(a, kEpisodeNumber));
  Historian(a).sink(category, kEndFrame.get(), frame);
  co_return none();
}

namespace {

// As `raise first` inside the handler of `later` does: first's context
// becomes later, whose own link back to first is cut.
void chain_after(const vrt::Error& first, const vrt::Error& later) {
  // An exception raised while another is being handled normally has that one as its context, so
  // later may already point to first. Linking first to later without this cut would close a loop
  // in the chain.
  if (getattr(later.value(), kDunderContext).ptr() == first.value().ptr())
    setattr(later.value(), kDunderContext, Py_None);
  setattr(first.value(), kDunderContext, later.value());
}

// Tells the simulator manager that this environment no longer uses its simulator.
void hand_back_simulator(const Args& a) {
  Logger(a).debug(kMsgDetaching.get());
  object sim_mgr = attr(a, kSimMgrActor);
  object sim_id = attr(a, kSimId);
  object status = getattr(a.global(N::SimStatus), N::SIM_CLIENT_DISCONNECTED);
  collab::sim_set_status(sim_mgr, sim_id, status);
}

}  // namespace

// Closes the client and then hands the simulator back. Success reaches the hand-back after the try
// block, while a client error reaches it inside the handler, so it is attempted once on either
// path.
Async EnvVelmora::close_async(const Args& a) {
  Logger(a).debug(kMsgClosing.get());
  try {
    vrt::Held client(a, attr(a, kClient));
    // A client of None has nothing to close. If the attribute does not exist at all, reading it
    // raises inside the try, so the simulator is handed back in that case too.
    if (!client.is_none()) {
      Awaitable closing = SimClient(client).close();
      co_await closing;
    }
  } catch (const vrt::Error& e) {
    // Cancellation and similar exceptions leave at once, without handing the simulator back.
    if (!e.matches(PyExc_Exception)) throw;
    // The simulator is handed back even when its client failed to close (its
    // actor may be gone); the client's error is the one raised.
    {
      vrt::HandlingException handling(a, e);
      try {
        hand_back_simulator(a);
      } catch (const vrt::Error& later) {
        // An ordinary failure of the hand-back is only linked to the client's error. One outside
        // the Exception family replaces it and is thrown from here.
        if (!later.matches(PyExc_Exception)) throw;
        chain_after(e, later);
      }
    }
    // The inner handler has finished by now, so this rethrows the client's error, whose context
    // may have been extended by chain_after.
    throw;
  }
  // No try surrounds this call: once the client has closed cleanly, a failed hand-back is the
  // error the caller sees.
  hand_back_simulator(a);
  co_return none();
}

Async EnvVelmora::set_render_mode_async(const Args& a) {
  set(a, kRenderMode, a[1]);
  Awaitable setting = SimClient(attr(a, kClient)).set_render_mode(a[1]);
  co_return co_await setting;
}

Async EnvVelmora::render_async(const Args& a) {
  // In contrast to get_and_send_frame_to_historian, a rendering error is passed to the caller and
  // the frame is returned without conversion to text.
  Awaitable rendering = SimClient(attr(a, kClient)).get_render();
  co_return co_await rendering;
}

// ---- the class body ----

namespace {

using vrt::FunctionDef;

constexpr const char* kResetDoc =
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
    "        ";
constexpr const char* kStepDoc =
    "\n"
    "        See ray.rllib.env.multi_agent_env.MultiAgentEnv.step\n"
    "        ";
constexpr const char* kCheckActionDoc =
    "\n"
    "        Check if the action is in the action space\n"
    "        ";
constexpr const char* kStepReturns = "Tuple[Any, SupportsFloat, bool, bool, Dict[str, Any]]";
constexpr const char* kResetReturns = "Tuple[Any, Dict[str, Any]]";

using E = EnvVelmora;
// The parameter order fixes the index each method reads from its arguments, with keyword-only ones
// last: in reset, seed is a[1] and options a[2]. Names such as "_step" must match the Name
// constants above, because the blocking methods find their async halves through them.
const FunctionDef kDefs[] = {
    {.name = "__init__",
     .positional = {{"self"},
                    {"run_id"},
                    {"network_mgr_actor", "'ObjectRef[NetworkMgrActor]'"},
                    {"sim_id"},
                    {"env_config_velmora", "ClientConfig"}},
     .sync = E::construct},
    {.name = "get_agent_ids", .positional = {{"self"}}, .sync = E::get_agent_ids},
    {.name = "init", .positional = {{"self"}}, .returns = "None", .async = E::init},
    {.name = "_create_client",
     .positional = {{"self"}, {"run_id"}, {"sim_id"}, {"address"}},
     .returns = "client.Client",
     .async = E::create_client},
    {.name = "sensor_space_info", .positional = {{"self"}}, .sync = E::sensor_space_info},
    {.name = "action_space_info", .positional = {{"self"}}, .sync = E::action_space_info},
    {.name = "get_success_rate", .positional = {{"self"}}, .returns = "int", .sync = E::get_success_rate},
    {.name = "reset_success_rate", .positional = {{"self"}}, .returns = "None", .sync = E::reset_success_rate},
    {.name = "get_skill", .positional = {{"self"}}, .returns = "Union[SkillSelector, Skill]", .sync = E::get_skill},
    {.name = "set_skill_sensor_space",
     .positional = {{"self"}, {"sensor_space"}},
     .returns = "None",
     .sync = E::set_skill_sensor_space},
    {.name = "set_action_space",
     .positional = {{"self"}, {"action_space"}},
     .returns = "None",
     .sync = E::set_action_space},
    {.name = "get_teacher", .positional = {{"self"}}, .returns = "SkillTeacher", .sync = E::get_teacher},
    {.name = "skill_needs_warmup", .positional = {{"self"}}, .returns = "bool", .sync = E::skill_needs_warmup},
    {.name = "warmup", .positional = {{"self"}, {"sim_sensors"}, {"info"}}, .returns = "None", .async = E::warmup},
    {.name = "check_sim_sensors",
     .positional = {{"self"}, {"sim_sensors"}},
     .returns = "None",
     .sync = E::check_sim_sensors},
    {.name = "_reset",
     .positional = {{"self"}},
     .kwonly = {{"seed", nullptr, true}, {"options", nullptr, true}},
     .returns = kResetReturns,
     .doc = kResetDoc,
     .async = E::reset_async},
    {.name = "reset",
     .positional = {{"self"}},
     .kwonly = {{"seed", nullptr, true}, {"options", nullptr, true}},
     .returns = kResetReturns,
     .sync = E::reset},
    {.name = "step", .positional = {{"self"}, {"action"}}, .returns = kStepReturns, .doc = kStepDoc, .sync = E::step},
    {.name = "render", .positional = {{"self"}}, .returns = "Any", .sync = E::render},
    {.name = "get_task", .positional = {{"self"}}, .returns = "Any", .sync = E::get_task},
    {.name = "set_render_mode",
     .positional = {{"self"}, {"render_mode"}},
     .returns = "None",
     .sync = E::set_render_mode},
    {.name = "set_task", .positional = {{"self"}, {"scenario"}}, .returns = "None", .sync = E::set_task},
    {.name = "get_scenario", .positional = {{"self"}}, .returns = "Any", .sync = E::get_scenario},
    {.name = "set_scenario", .positional = {{"self"}, {"scenario"}}, .returns = "None", .sync = E::set_scenario},
    {.name = "close", .positional = {{"self"}}, .returns = "None", .sync = E::close},
    {.name = "_step", .positional = {{"self"}, {"action"}}, .returns = kStepReturns, .async = E::step_async},
    {.name = "check_action",
     .positional = {{"self"}, {"action"}},
     .returns = "bool",
     .doc = kCheckActionDoc,
     .sync = E::check_action},
    {.name = "get_and_send_frame_to_historian", .positional = {{"self"}}, .async = E::get_and_send_frame_to_historian},
    {.name = "_close_async", .positional = {{"self"}}, .async = E::close_async},
    {.name = "_set_scenario_async", .positional = {{"self"}, {"scenario"}}, .async = E::set_scenario_async},
    {.name = "_get_scenario_async", .positional = {{"self"}}, .async = E::get_scenario_async},
    {.name = "_set_task_async", .positional = {{"self"}, {"scenario"}}, .async = E::set_task_async},
    {.name = "_set_render_mode_async", .positional = {{"self"}, {"render_mode"}}, .async = E::set_render_mode_async},
    {.name = "_render_async", .positional = {{"self"}}, .async = E::render_async},
};

}  // namespace

const std::vector<const vrt::FunctionDef*>& EnvVelmora::methods() {
  // The vector is built once, on the first call. Its pointers stay valid because kDefs has static
  // storage; pointers to copies of the entries would not.
  static const std::vector<const FunctionDef*> all = [] {
    std::vector<const FunctionDef*> v;
    for (const FunctionDef& d : kDefs) v.push_back(&d);
    return v;
  }();
  return all;
}

}  // namespace velmora::env

namespace {

// Fills the module's namespace when it is imported. Some of these names are used right here, while
// others, such as ClientConfig and SimStatus, are looked up as globals when a method runs, so
// dropping an import can surface only later.
void module_body(vrt::ModuleBuilder& b) {
  b.import_from("typing", {"Any", "Dict", "Iterable", "SupportsFloat", "Tuple", "Union"});
  b.import_as("velmora_core.networking.sim.client", "client");
  b.import_as("velmora_core.utils.logger", "logger_util");
  b.import_as("numpy", "np");
  b.import_from("velmora_core.agent.skill", {"SkillSelector", "Skill"});
  b.import_from("velmora_core.agent.skill.skill_teacher", {"SkillTeacher"});
  b.import_from("velmora_core.networking.sim.client_config", {"ClientConfig"});
  b.import_from("velmora_core.networking.status_enum", {"SimStatus"});
  b.import_from("velmora_core.singletons.telemetry_historian", {"telemetry_historian"});
  b.import_from("velmora_core.spaces", {"convert_to_velmora_space"});
  b.import_from("velmora_core.spaces.space", {"Space"});
  b.import_from("velmora_core.utils", {"async_util", "warnings_util"});
  b.import_from("gymnasium", {"spaces"});
  b.import_from("ray", {"ObjectRef"});
  b.import_from("velmora_train.env.task_settable", {"TaskSettableEnv"});
  b.import_from("velmora_train.actor.sim_mgr_actor", {"NetworkMgrActor"});
  b.import_from("velmora_train.skill_processors", {"SkillProcessorBase", "make_skill_processor"});
  b.import_from("velmora_train.config.skill_processor_context", {"SkillProcessorContext"});
  static const vrt::Name kGetLogger{"get_logger"}, kApply{"apply"};
  // This needs logger_util from the imports above, and it names the logger after the module.
  b.set("logger", vrt::call_method(b.get("logger_util"), kGetLogger, b.get("__name__")));
  vrt::call_method(b.get("warnings_util"), kApply);
  // The base class is read from the module's own namespace, so the import of TaskSettableEnv has
  // to come before this line.
  b.def_class("EnvVelmora", b.get("TaskSettableEnv"), velmora::env::EnvVelmora::methods());
}

vrt::ModuleSlots<module_body> module_slots;
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "velmora_train.env.env_velmora", nullptr, 0, nullptr,
                          module_slots.slots};

}  // namespace

// The part after PyInit_ must equal the last component of the module's dotted name, or the import
// system will not find this entry point.
PyMODINIT_FUNC PyInit_env_velmora() { return PyModuleDef_Init(&module_def); }
