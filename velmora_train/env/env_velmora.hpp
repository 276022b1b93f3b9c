// EnvVelmora: the training environment RLlib rollout workers construct. Each
// method is a native function; the asynchronous ones are native coroutines.
// Every method takes the bound arguments, `self` first.
#pragma once

#include <vector>

#include "vrt/coroutine.hpp"
#include "vrt/function.hpp"

namespace velmora::env {

using vrt::Args;
using vrt::Async;
using vrt::object;

struct EnvVelmora {
  // construction and connection
  static object construct(const Args& a);  // __init__
  static Async init(const Args& a);
  static Async create_client(const Args& a);
  static object set_skill_sensor_space(const Args& a);
  static object set_action_space(const Args& a);

  // spaces, validation and accessors
  static object get_agent_ids(const Args& a);
  static object sensor_space_info(const Args& a);
  static object action_space_info(const Args& a);
  static object get_success_rate(const Args& a);
  static object reset_success_rate(const Args& a);
  static object get_skill(const Args& a);
  static object get_teacher(const Args& a);
  static object check_sim_sensors(const Args& a);
  static object check_action(const Args& a);

  // episode reset and warm-up
  static object skill_needs_warmup(const Args& a);
  static Async warmup(const Args& a);
  static Async reset_async(const Args& a);  // _reset
  static object reset(const Args& a);

  // episode step
  static Async step_async(const Args& a);  // _step
  static object step(const Args& a);

  // scenarios and tasks
  static object get_task(const Args& a);
  static object set_task(const Args& a);
  static object get_scenario(const Args& a);
  static object set_scenario(const Args& a);
  static Async set_scenario_async(const Args& a);
  static Async get_scenario_async(const Args& a);
  static Async set_task_async(const Args& a);

  // rendering, telemetry frames and shutdown
  static object render(const Args& a);
  static object set_render_mode(const Args& a);
  static object close(const Args& a);
  static Async get_and_send_frame_to_historian(const Args& a);
  static Async close_async(const Args& a);
  static Async set_render_mode_async(const Args& a);
  static Async render_async(const Args& a);

  // The methods in class-body order.
  static const std::vector<const vrt::FunctionDef*>& methods();
};

}  // namespace velmora::env
