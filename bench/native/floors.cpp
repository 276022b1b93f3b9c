// The bench's native floors: the collaborator calls of one call of a measured
// method (as in bench/floors.py), made from native code through the runtime.
// Each function takes one tuple of prepared objects (see bench/floors.py,
// native_*), so that reaching them costs next to nothing.
#include "vrt/module.hpp"

namespace {

using vrt::Args;
using vrt::Async;
using vrt::await;
using vrt::call_method;
using vrt::call_method_kw;
using vrt::FunctionDef;
using vrt::handle;
using vrt::KwNames;
using vrt::Name;
using vrt::none;
using vrt::object;

// These are method names, looked up on the prepared objects at each call; building them once at
// namespace scope keeps string creation out of the timed calls.
const Name kProcessAction{"process_action"}, kCoerceSample{"coerce_sample"}, kSink{"sink"}, kStep{"step"},
    kReshape{"reshape"}, kContains{"contains"}, kGetRender{"get_render"}, kReset{"reset"},
    kSkillNeedsWarmup{"skill_needs_warmup"}, kGetOlder{"get_older_sibling_skills"}, kGetNode{"get_node_by_name"},
    kExecute{"_execute"}, kGet{"get"}, kProcessSimSensors{"process_sim_sensors"}, kSetScenario{"set_scenario"};
// These are passed as argument values through get(), not looked up as methods. That is why "step"
// appears twice, once here as a subcategory and once as kStep. "end_frame" is a subcategory while
// "end frame", with a space, is the data sent with it.
const Name kStepCategory{"base-skill-env"}, kStepSub{"step"}, kEndFrame{"end_frame"}, kEndFrameData{"end frame"},
    kTraining{"Training"}, kEpisodeEnd{"episode_end"}, kActionMask{"action_mask"}, kOlder{"older"};

// PyTuple_GET_ITEM checks neither type nor bounds and returns a borrowed reference, so the
// argument must be a tuple long enough for the index and must stay alive while the handle is used.
handle item(const Args& a, Py_ssize_t i) { return handle(PyTuple_GET_ITEM(a[0].ptr(), i)); }

void sink(handle hist, handle category, handle sub, handle data) {
  // The three names match the last three values by position, so hist receives them purely as
  // keywords.
  static const KwNames kw{"category", "category_sub", "data"};
  call_method_kw(hist, kSink, kw, category, sub, data);
}

// (sp, action_space, hist, client, sensor_space, prev_sensors, prev_obs, action, processed, data, sensors, info,
//  reward, mode, category, unfiltered); mode 0 plain, 1 selector, 2 episode end with end frame
Async step(const Args& a) {
  handle sp = item(a, 0), action_space = item(a, 1), hist = item(a, 2), client = item(a, 3);
  handle sensor_space = item(a, 4), prev_sensors = item(a, 5), prev_obs = item(a, 6), action = item(a, 7);
  handle processed = item(a, 8), data = item(a, 9), sensors = item(a, 10), info = item(a, 11);
  handle reward = item(a, 12);
  // Only 1 and 2 are tested for: 0 and 2 share the keyword form of process_action below, and 2
  // also adds the episode-end calls.
  const long mode = PyLong_AsLong(item(a, 13).ptr());
  if (mode == 1) {
    co_await await(call_method(sp, kProcessAction, prev_sensors, prev_obs, action));
  } else {
    static const KwNames kw{"unsquash_action"};
    co_await await(call_method_kw(sp, kProcessAction, kw, prev_sensors, prev_obs, action, Py_False));
  }
  // The result is dropped; the later calls take the prepared `processed` object, so their input
  // does not depend on what the collaborators return.
  call_method(action_space, kCoerceSample, processed);
  sink(hist, kStepCategory.get(), kStepSub.get(), data);
  co_await await(call_method(client, kStep, processed));
  call_method(sensor_space, kReshape, sensors);
  call_method(sensor_space, kContains, sensors);
  // The two False values are terminated and truncated; they stay False in mode 2 too, where the
  // episode end shows only in the extra calls.
  co_await await(call_method(sp, kStep, sensors, reward, Py_False, Py_False, info, processed));
  // Modes 0 and 1 make seven collaborator calls, three of them awaited; mode 2 makes ten, four of
  // them awaited. Items 14 and 15 are read only here.
  if (mode == 2) {
    co_await await(call_method(client, kGetRender));
    sink(hist, item(a, 14), kEndFrame.get(), kEndFrameData.get());
    sink(hist, kTraining.get(), kEpisodeEnd.get(), item(a, 15));
  }
  co_return none();
}

// (client, sensor_space, agent, skill, sp, raw, info, sensors, step_info, temp_action, warmup_steps,
//  context_class, network_mgr, make_skill_processor, zero)
Async reset(const Args& a) {
  handle client = item(a, 0), sensor_space = item(a, 1), agent = item(a, 2), skill = item(a, 3), sp = item(a, 4);
  handle raw = item(a, 5), info = item(a, 6), sensors = item(a, 7), step_info = item(a, 8);
  handle temp_action = item(a, 9);
  const long warmup_steps = PyLong_AsLong(item(a, 10).ptr());
  co_await await(call_method(client, kReset));
  call_method(sensor_space, kReshape, raw);
  call_method(agent, kSkillNeedsWarmup, skill);
  handle processed_sensors = raw;
  if (warmup_steps > 0) {
    call_method(agent, kGetOlder, skill);
    // The node is a new result, not a tuple item, so an owning object must hold it until the
    // context has been built.
    object node = call_method(agent, kGetNode, kOlder.get());
    static const KwNames kw{"agent", "skill", "network_mgr", "is_training", "is_validating", "for_skill_group"};
    object ctx = vrt::call_kw(item(a, 11), kw, agent, node, item(a, 12), Py_False, Py_False, Py_False);
    object p = co_await await(vrt::call(item(a, 13), ctx));
    // Each round awaits three calls in turn, so warmup_steps = 2 gives six awaits here and ten in
    // the whole reset; with 0 the block is skipped and three remain.
    for (long i = 0; i < warmup_steps; ++i) {
      co_await await(call_method(sp, kStep, sensors, item(a, 14), Py_False, Py_False, step_info, temp_action));
      co_await await(call_method(p, kExecute, sensors));
      co_await await(call_method(client, kStep, temp_action));
    }
    processed_sensors = sensors;
  }
  co_await await(call_method(sp, kReset));
  call_method(info, kGet, kActionMask.get(), Py_None);
  static const KwNames kw{"previous_action"};
  // The first None is the action mask, passed by position; the second is previous_action. The mask
  // looked up just before is not used.
  co_await await(call_method_kw(sp, kProcessSimSensors, kw, processed_sensors, Py_None, Py_None));
  co_return none();
}

// (client, scenario)
Async set_scenario(const Args& a) {
  co_await await(call_method(item(a, 0), kSetScenario, item(a, 1)));
  co_return none();
}

object speed_layer(const Args&) { return vrt::steal(PyUnicode_FromString(vrt::speed_layer())); }

const FunctionDef kSpeedLayerDef{.name = "speed_layer", .sync = speed_layer};
// The single positional parameter is the prepared tuple, which the body reaches as a[0] through
// item().
const FunctionDef kStepDef{.name = "step", .positional = {{"ctx"}}, .async = step};
const FunctionDef kResetDef{.name = "reset", .positional = {{"ctx"}}, .async = reset};
const FunctionDef kSetScenarioDef{.name = "set_scenario", .positional = {{"ctx"}}, .async = set_scenario};

void module_body(vrt::ModuleBuilder& b) {
  b.def(kSpeedLayerDef);
  b.def(kStepDef);
  b.def(kResetDef);
  b.def(kSetScenarioDef);
}

vrt::ModuleSlots<module_body> module_slots;
// The zero is the module's state size: no per-module state is kept. The method table is null
// because module_body registers the functions.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "floors_native", nullptr, 0, nullptr, module_slots.slots};

}  // namespace

// PyModuleDef_Init returns the definition for multi-phase initialisation, so the module's contents
// are set up later by its slots. The part after PyInit_ must match the name used to import the
// module.
PyMODINIT_FUNC PyInit_floors_native() { return PyModuleDef_Init(&module_def); }
