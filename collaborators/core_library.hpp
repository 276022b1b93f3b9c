// Typed call layer over the core library: logger, telemetry historian,
// simulator client, spaces, and the agent/skill model.
#pragma once

#include "collaborators/async_util.hpp"
#include "collaborators/names.hpp"
#include "vrt/coroutine.hpp"
#include "vrt/function.hpp"

namespace collab {

using vrt::Args;
using vrt::Awaitable;
using vrt::handle;
using vrt::object;
namespace N = names;

// A wrapped collaborator object.
class Ref {
 public:
  explicit Ref(object obj) noexcept : obj_(std::move(obj)) {}
  handle get() const noexcept { return obj_; }

 protected:
  object obj_;
};

// The module `logger`.
class Logger : public Ref {
 public:
  explicit Logger(const Args& a) : Ref(a.global(N::logger)) {}
  void debug(handle msg) const { vrt::call_method(obj_, N::debug, msg); }
  void info(handle msg) const { vrt::call_method(obj_, N::info, msg); }
  void warning(handle msg) const { vrt::call_method(obj_, N::warning, msg); }
  void error(handle msg) const { vrt::call_method(obj_, N::error, msg); }
};

// The process-wide `telemetry_historian`.
class Historian : public Ref {
 public:
  explicit Historian(const Args& a) : Ref(a.global(N::telemetry_historian)) {}
  void enable(handle run_id, handle moniker_mqtt, handle topic, handle source) const {
    static const vrt::KwNames kw{"run_id", "moniker_mqtt", "topic", "source"};
    vrt::call_method_kw(obj_, N::enable, kw, run_id, moniker_mqtt, topic, source);
  }
  void sink(handle category, handle category_sub, handle data) const {
    static const vrt::KwNames kw{"category", "category_sub", "data"};
    vrt::call_method_kw(obj_, N::sink, kw, category, category_sub, data);
  }
};

// A simulator client; its operations return awaitables, its description is a plain attribute.
class SimClient : public Ref {
 public:
  using Ref::Ref;
  Awaitable sensor_space_info() const { return await0(N::sensor_space_info); }
  Awaitable action_space_info() const { return await0(N::action_space_info); }
  Awaitable reset() const { return await0(N::reset); }
  Awaitable step(handle action) const { return vrt::await(vrt::call_method(obj_, N::step, action)); }
  Awaitable set_scenario(handle scenario) const {
    return vrt::await(vrt::call_method(obj_, N::set_scenario, scenario));
  }
  Awaitable get_render() const { return await0(N::get_render); }
  Awaitable set_render_mode(handle mode) const { return vrt::await(vrt::call_method(obj_, N::set_render_mode, mode)); }
  Awaitable action_space_sample() const { return await0(N::action_space_sample); }
  Awaitable close() const { return await0(N::close); }
  object spec() const { return vrt::getattr(obj_, N::spec); }

 private:
  Awaitable await0(const vrt::Name& op) const { return vrt::await(vrt::call_method(obj_, op)); }
};

// The simulator client module (`client`): client.make(...).
inline object make_client(const Args& a, handle run_id, handle sim_id, handle client_id, handle address,
                          handle env_init, handle protocol) {
  return vrt::call_method(a.global(N::client), N::make, run_id, sim_id, client_id, address, env_init, protocol);
}

// A space object of the core library.
class Space : public Ref {
 public:
  using Ref::Ref;
  object reshape(handle values) const { return vrt::call_method(obj_, N::reshape, values); }
  object contains(handle value) const { return vrt::call_method(obj_, N::contains, value); }
  object coerce_sample(handle value) const { return vrt::call_method(obj_, N::coerce_sample, value); }
  object sample() const { return vrt::call_method(obj_, N::sample); }
};

// convert_to_velmora_space(description), looked up as a module global.
inline object convert_space(const Args& a, handle description) {
  return vrt::call(a.global(N::convert_to_velmora_space), description);
}

// A skill (or any of its kinds) of the agent model.
class Skill : public Ref {
 public:
  using Ref::Ref;
  object get_name() const { return vrt::call_method(obj_, N::get_name); }
  object get_current_scenario() const { return vrt::call_method(obj_, N::get_current_scenario); }
  object has_custom_sensor_space() const { return vrt::call_method(obj_, N::has_custom_sensor_space); }
  object has_custom_action_space() const { return vrt::call_method(obj_, N::has_custom_action_space); }
  void set_sim_sensor_space(handle space) const { vrt::call_method(obj_, N::set_sim_sensor_space, space); }
  void set_action_space(handle space) const { vrt::call_method(obj_, N::set_action_space, space); }
  object get_scenarios() const { return vrt::call_method(obj_, N::get_scenarios); }
  // SkillSelector: the child skills (sized)
  object get_children() const { return vrt::call_method(obj_, N::get_children); }
  // SkillCoordinatedPopulation: the member skills
  object get_skills() const { return vrt::call_method(obj_, N::get_skills); }
  // a population member: how many of it take part
  object get_amount() const { return vrt::call_method(obj_, N::get_amount); }
};

// A scenario of the agent model.
class Scenario : public Ref {
 public:
  using Ref::Ref;
  void convert_to_constant() const { vrt::call_method(obj_, N::convert_to_constant); }
  object to_json() const { return vrt::call_method(obj_, N::to_json); }
};

// Scenario.from_json(description), `Scenario` looked up as a module global.
inline object scenario_from_json(const Args& a, handle description) {
  return vrt::call_method(a.global(N::Scenario), N::from_json, description);
}

// velmora_spaces.convert_to_velmora_space(description): through the spaces module global.
inline object convert_space_from_module(const Args& a, handle description) {
  return vrt::call_method(a.global(N::velmora_spaces), N::convert_to_velmora_space, description);
}

// velmora_spaces.Discrete(n)
inline object discrete_space(const Args& a, handle n) {
  return vrt::call_method(a.global(N::velmora_spaces), N::Discrete, n);
}

// The agent of the agent model.
class Agent : public Ref {
 public:
  using Ref::Ref;
  object skill_needs_warmup(handle skill) const { return vrt::call_method(obj_, N::skill_needs_warmup, skill); }
  object get_older_sibling_skills(handle skill) const {
    return vrt::call_method(obj_, N::get_older_sibling_skills, skill);
  }
  object get_node_by_name(handle name) const { return vrt::call_method(obj_, N::get_node_by_name, name); }
  void set_sim_sensor_space(handle space) const { vrt::call_method(obj_, N::set_sim_sensor_space, space); }
  void set_action_space(handle space) const { vrt::call_method(obj_, N::set_action_space, space); }
  object get_top_skill() const { return vrt::call_method(obj_, N::get_top_skill); }
};

}  // namespace collab
