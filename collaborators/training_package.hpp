// Typed call layer over the sibling modules of the training package: the
// skill processors, their context, and the network/simulator manager actors.
#pragma once

#include "collaborators/core_library.hpp"

namespace collab {

// Wraps one skill processor and owns a reference to it. The getters return their result directly;
// the other methods make the Python call at once and return an Awaitable, which the caller must
// co_await to get the outcome.
class SkillProcessor : public Ref {
 public:
  using Ref::Ref;
  object get_skill_sensor_space() const { return vrt::call_method(obj_, N::get_skill_sensor_space); }
  object get_action_space() const { return vrt::call_method(obj_, N::get_action_space); }
  object get_teacher() const { return vrt::call_method(obj_, N::get_teacher); }
  Awaitable reset() const { return vrt::await(vrt::call_method(obj_, N::reset)); }

  // process_sim_sensors(sensors, action_mask, previous_action=None)
  Awaitable process_sim_sensors(handle sensors, handle action_mask) const {
    // Keyword names apply to the last values of a call: with one name and three values, sensors
    // and action_mask go by position and the final None becomes previous_action.
    static const vrt::KwNames kw{"previous_action"};
    return vrt::await(vrt::call_method_kw(obj_, N::process_sim_sensors, kw, sensors, action_mask, Py_None));
  }
  // process_action(prev_sim_sensors, prev_obs, action): selector skills
  Awaitable process_action(handle prev_sim_sensors, handle prev_obs, handle action) const {
    // unsquash_action is left out here, so the Python method's own default applies; the squashed
    // variant below sets it to False explicitly.
    return vrt::await(vrt::call_method(obj_, N::process_action, prev_sim_sensors, prev_obs, action));
  }
  // process_action(prev_sim_sensors, prev_obs, action, unsquash_action=False)
  Awaitable process_action_squashed(handle prev_sim_sensors, handle prev_obs, handle action) const {
    static const vrt::KwNames kw{"unsquash_action"};
    return vrt::await(vrt::call_method_kw(obj_, N::process_action, kw, prev_sim_sensors, prev_obs, action, Py_False));
  }
  // The order is fixed by position: terminated comes before truncated, and info before
  // previous_action. Swapping the two flags would still compile, since they are both plain
  // handles.
  Awaitable step(handle sensors, handle reward, handle terminated, handle truncated, handle info,
                 handle previous_action) const {
    return vrt::await(vrt::call_method(obj_, N::step, sensors, reward, terminated, truncated, info, previous_action));
  }
  // _execute(observation)
  Awaitable execute(handle observation) const { return vrt::await(vrt::call_method(obj_, N::execute, observation)); }
  // _execute(observation, explore=True)
  Awaitable execute_exploring(handle observation) const {
    static const vrt::KwNames kw{"explore"};
    return vrt::await(vrt::call_method_kw(obj_, N::execute, kw, observation, Py_True));
  }
  // _execute(observation, explore=False, previous_action=..., return_as_teacher_dict=True)
  Awaitable execute_teacher_dict(handle observation, handle previous_action) const {
    // The three names pair with False, previous_action and True in that order; observation is the
    // one positional value.
    static const vrt::KwNames kw{"explore", "previous_action", "return_as_teacher_dict"};
    return vrt::await(vrt::call_method_kw(obj_, N::execute, kw, observation, Py_False, previous_action, Py_True));
  }
};

// SkillProcessorContext(agent=, skill=, network_mgr=, is_training=, is_validating=)
inline object make_context(const Args& a, handle agent, handle skill, handle network_mgr, handle is_training,
                           handle is_validating) {
  // Five names for five values means nothing is passed by position. for_skill_group is omitted, so
  // the context class's own default decides it, unlike in the overload below.
  static const vrt::KwNames kw{"agent", "skill", "network_mgr", "is_training", "is_validating"};
  return vrt::call_kw(a.global(N::SkillProcessorContext), kw, agent, skill, network_mgr, is_training, is_validating);
}

// SkillProcessorContext(agent=, skill=, network_mgr=, is_training=, is_validating=, for_skill_group=)
inline object make_context(const Args& a, handle agent, handle skill, handle network_mgr, handle is_training,
                           handle is_validating, handle for_skill_group) {
  // The extra argument alone selects this overload. Names and values pair by position, so a new
  // field must be added at the same place in both lists.
  static const vrt::KwNames kw{"agent", "skill", "network_mgr", "is_training", "is_validating", "for_skill_group"};
  return vrt::call_kw(a.global(N::SkillProcessorContext), kw, agent, skill, network_mgr, is_training, is_validating,
                      for_skill_group);
}

// SkillProcessorContext(agent=, skill=, network_mgr=, is_validating=False, is_training=False,
// for_skill_group=False): the context of an inference run after training.
inline object make_inference_context(const Args& a, handle agent, handle skill, handle network_mgr) {
  // is_validating comes before is_training here, the reverse of the make_context overloads. With
  // both False the order makes no difference, but a change to either value has to follow this
  // list.
  static const vrt::KwNames kw{"agent", "skill", "network_mgr", "is_validating", "is_training", "for_skill_group"};
  return vrt::call_kw(a.global(N::SkillProcessorContext), kw, agent, skill, network_mgr, Py_False, Py_False, Py_False);
}

// A TeacherStepData or CoordinatedTeacherStepData record.
class StepRecord : public Ref {
 public:
  using Ref::Ref;
  // record_class(state=, action=, teacher_reward=, teacher_success=, teacher_terminated=,
  //              top_selector_action=, coordinated_reward=)
  static object make(handle record_class, handle state, handle action, handle teacher_reward, handle teacher_success,
                     handle teacher_terminated, handle top_selector_action, handle coordinated_reward) {
    // The caller chooses the class, so both record kinds are built with the same seven fields. A
    // field without a value still needs a Python object in its place, such as None, because the
    // names match the values by position.
    static const vrt::KwNames kw{"state",
                                 "action",
                                 "teacher_reward",
                                 "teacher_success",
                                 "teacher_terminated",
                                 "top_selector_action",
                                 "coordinated_reward"};
    return vrt::call_kw(record_class, kw, state, action, teacher_reward, teacher_success, teacher_terminated,
                        top_selector_action, coordinated_reward);
  }
  // model_dump(mode="json")
  object model_dump_json() const {
    static const vrt::KwNames kw{"mode"};
    // This is an argument value, not an attribute name; keeping it static avoids making the string
    // again for each record.
    static const vrt::Name json_mode{"json"};
    return vrt::call_method_kw(obj_, N::model_dump, kw, json_mode);
  }
  object state() const { return vrt::getattr(obj_, N::state); }
};

// make_skill_processor(context)
inline Awaitable make_skill_processor(const Args& a, handle context) {
  // Two steps are involved: the factory is called now, and co_await on the returned Awaitable then
  // yields what it produces. The global is looked up on each call, so a replacement made in Python
  // is picked up.
  return vrt::await(vrt::call(a.global(N::make_skill_processor), context));
}

// make_skill_processor(<keyword>=context), keyword "context" or "config".
inline Awaitable make_skill_processor(const Args& a, const vrt::KwNames& keyword, handle context) {
  // `keyword` must hold exactly one name, because one value is passed. It is used only while the
  // call is made, so it need not outlive the await.
  return vrt::await(vrt::call_kw(a.global(N::make_skill_processor), keyword, context));
}

// The network-manager actor handle.
class NetworkMgr : public Ref {
 public:
  using Ref::Ref;
  // call_sim_mgr.remote("sim_get_address", sim_id)
  Awaitable sim_get_address(handle sim_id) const {
    static const vrt::Name op{"sim_get_address"};
    // The call_sim_mgr attribute is fetched anew on each call, whereas create_with_client takes
    // one the caller has already fetched.
    return vrt::await(vrt::call_method(vrt::getattr(obj_, N::call_sim_mgr), N::remote, op, sim_id));
  }
  // call_sim_mgr.remote("create_with_client", protocol)
  Awaitable create_with_client(handle call_sim_mgr, handle protocol) const {
    // Inside this body call_sim_mgr means the parameter, which hides the member function of that
    // name; the wrapped actor itself is not consulted.
    static const vrt::Name op{"create_with_client"};
    return vrt::await(vrt::call_method(call_sim_mgr, N::remote, op, protocol));
  }
  // call_sim_mgr.remote("create_with_client", protocol, env_init=env_init)
  Awaitable create_with_client(handle call_sim_mgr, handle protocol, handle env_init) const {
    static const vrt::Name op{"create_with_client"};
    static const vrt::KwNames kw{"env_init"};
    // Four values follow the names, one of them named: op and protocol go by position to `remote`,
    // and env_init goes by keyword. Callers without an env_init use the shorter overload, which
    // leaves the keyword out entirely.
    return vrt::await(vrt::call_method_kw(call_sim_mgr, N::remote, kw, op, protocol, env_init));
  }
  // Returns an owning reference, which the caller must keep alive while passing it to
  // create_with_client as a handle.
  object call_sim_mgr() const { return vrt::getattr(obj_, N::call_sim_mgr); }
};

// sim_mgr_actor.sim_set_status.remote(sim_id, status); the reference is dropped.
inline void sim_set_status(handle sim_mgr_actor, handle sim_id, handle status) {
  // Nothing is awaited, so returning from here does not mean the status has been applied, and code
  // that follows must not rely on it.
  vrt::call_method(vrt::getattr(sim_mgr_actor, N::sim_set_status), N::remote, sim_id, status);
}

}  // namespace collab
