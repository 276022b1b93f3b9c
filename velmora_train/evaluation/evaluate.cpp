/*
 * Evaluates a trained agent against a simulator and turns the results into files, exposed as a
 * Python extension module built on the CPython API. The post-processing entry point runs two
 * independent stages, one that records rendered frames into a video and one that benchmarks
 * episodes into a JSON report. Each stage calls a synchronous wrapper, which builds an inference
 * context and drives an episode coroutine to its end. Both coroutines obtain a simulator client,
 * apply the scenario, build a skill processor, reset, and then alternate between choosing an
 * action and stepping. Functions reach one another through the module's globals rather than by
 * direct C++ calls, so the names registered in the module body must exist before anything runs.
 */
#include "velmora_train/evaluation/evaluate.hpp"

#include <unistd.h>

#include "collaborators/numpy.hpp"
#include "collaborators/opencv.hpp"
#include "collaborators/training_package.hpp"
#include "vrt/module.hpp"

namespace velmora::evaluation {

namespace {

using collab::Agent;
using collab::Awaitable;
using collab::Logger;
using collab::NetworkMgr;
using collab::Numpy;
using collab::OpenCV;
using collab::SimClient;
using collab::Skill;
using collab::SkillProcessor;
using collab::Space;
using collab::StepRecord;
using vrt::getattr;
using vrt::handle;
using vrt::Name;
using vrt::none;
using vrt::steal;
using vrt::truthy;
namespace N = collab::names;

// texts
const vrt::Text kMsgNotArray{"Frame is not a numpy array, got {}"};
// The placeholder receives the number of dimensions, not the shape itself, so a (480, 640) frame
// reads "got 2".
const vrt::Text kMsgBadShape{"Frame shape is not valid, expected 3 dimensions, got {}"};
const vrt::Text kMsgFrameHeight{"- Frame Height: {}"};
const vrt::Text kMsgFrameWidth{"- Frame Width: {}"};
// Used for a failure in any of the five statistics, not just the mean.
const vrt::Text kMsgMeanFailed{"unable to compute mean of {} -- exception {}"};
// The number is the zero-based position in the scenario list, so the first scenario is stored
// under "scenario-0".
const vrt::Text kScenarioKey{"scenario-{}"};
const vrt::Text kEpisodeKey{"episode-{}"};
const vrt::Text kMsgWritingVideo{"Writing video file to {}"};
const vrt::Text kMsgWritingReport{"Writing benchmark.json to {}"};
const vrt::Text kMsgVideoNotOpened{"Unable to open video file {}"};
// Filled with the report path, the process id and a per-process counter, which keeps concurrent or
// repeated writers from sharing a temporary file.
const vrt::Text kTempReportPath{"{}.{}.{}.tmp"};

// keys of the teacher dictionary
const Name kActionKey{"action"};
// This key and the other plain ones are read with item(), so a teacher dictionary lacking one
// raises KeyError and ends the episode.
const Name kStateKey{"state"};
const Name kRewardKey{"reward"};
const Name kSuccessKey{"success"};
const Name kTerminatedKey{"terminated"};
// This key and coordinated_reward are optional: they are read with item_or_none() and become None
// when absent.
const Name kTopSelectorActionKey{"top_selector_action"};
const Name kCoordinatedRewardKey{"coordinated_reward"};

// keys of the benchmark report
const Name kScenarioData{"scenario_data"};
const Name kAggregate{"aggregate"};
const Name kMean{"mean"};
// The key is plural, unlike its sibling statistics; anything that reads the report has to look up
// "medians".
const Name kMedians{"medians"};
const Name kStdDev{"std_dev"};
const Name kMax{"max"};
const Name kMin{"min"};

// texts
const Name kEmpty{""};
const Name kLineFeed{"\n"};
const Name kSlash{"/"};
const Name kWriteMode{"w"};
// The four characters are passed separately to OpenCV's fourcc call and together spell MJPG, the
// Motion JPEG codec.
const Name kM{"M"}, kJ{"J"}, kP{"P"}, kG{"G"};
const Name kNoRenderingLong{
    "The simulator does not support rendering, ensure the `get_render` method is implemented and returns either a "
    "numpy array or a string."};
const Name kNoRendering{"The simulator does not support rendering"};
const Name kPostprocessing{"Postprocessing the agent..."};
const Name kPostprocessingDone{"Postprocessing done"};
const Name kErrorDuringRecording{"Error during recording"};
const Name kErrorDuringBenchmarking{"Error during benchmarking"};

// other names
const Name kPrintExc{"print_exc"};
const Name kEnter{"__enter__"};
const Name kExit{"__exit__"};
const Name kGetLogger{"get_logger"};

// frame composition
constexpr long kCanvasRows = 480;
constexpr long kCanvasColumns = 640;
constexpr long kTextColumn = 10;
constexpr long kFirstBaseline = 50;
constexpr long kLineStep = 20;
constexpr double kFontScale = 0.5;
constexpr long kTextThickness = 1;

// Bounds an episode whose simulator never reports that it is done; without it the benchmark
// coroutine would not return.
constexpr long kMaxBenchmarkSteps = 1000;
// Playback rate only: 240 recorded frames play for 10 seconds, however long the simulator took to
// produce them.
constexpr double kVideoFps = 24.0;

// The CPython constructors used in these helpers return new references, and steal() takes over
// that ownership instead of adding a count.
object integer(long v) { return steal(PyLong_FromLong(v)); }
object real(double v) { return steal(PyFloat_FromDouble(v)); }
object new_dict() { return steal(PyDict_New()); }
object new_list() { return steal(PyList_New(0)); }
// Returns a borrowed handle: the object keeps its type alive, so the handle must not outlive the
// object.
handle type_of(handle obj) { return handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))); }

object item(handle mapping, handle key) { return steal(PyObject_GetItem(mapping.ptr(), key.ptr())); }
object item(handle mapping, const Name& key) { return item(mapping, key.get()); }

// PyObject_SetItem takes its own references to key and value, so callers may pass temporaries. A
// negative result means a Python exception is set, which becomes a C++ throw here.
void set_item(handle mapping, handle key, handle value) {
  if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) vrt::throw_current();
}
void set_item(handle mapping, const Name& key, handle value) { set_item(mapping, key.get(), value); }

// PyList_Append adds its own reference, so a temporary may be passed. The argument must be a real
// list, not just any sequence.
void append(handle list, handle value) {
  if (PyList_Append(list.ptr(), value.ptr()) < 0) vrt::throw_current();
}

// mapping.get(key, None)
object item_or_none(handle mapping, const Name& key) { return vrt::call_method(mapping, N::get, key, Py_None); }

// for value in iterable: fn(value)
template <class F>
void for_each(handle iterable, F&& fn) {
  // Works for any Python iterable, with each item owned by the callback for the length of its
  // call. An exception thrown by the callback leaves the loop at once.
  object iter = steal(PyObject_GetIter(iterable.ptr()));
  while (PyObject* next = PyIter_Next(iter.ptr())) fn(steal(next));
  // PyIter_Next returns null both at the end and on failure, so only the error indicator tells an
  // exhausted iterator from one that raised.
  if (PyErr_Occurred()) vrt::throw_current();
}

// output_dir + "/" + name
object join(handle output_dir, handle name) {
  // Plain concatenation with no normalisation: "out" and "a.avi" give "out/a.avi", while "out/"
  // would give "out//a.avi".
  object with_slash = steal(PyNumber_Add(output_dir.ptr(), kSlash.ptr()));
  return steal(PyNumber_Add(with_slash.ptr(), name.ptr()));
}

// PyException_GetTraceback yields a new reference or null. None replaces null because the result
// is handed to Python as the third argument of __exit__.
object traceback_of(const vrt::Error& e) {
  PyObject* tb = PyException_GetTraceback(e.value().ptr());
  return tb != nullptr ? steal(tb) : none();
}

// A method of the object's type, as the `with` statement looks it up.
object special_method(handle obj, const Name& name) {
  PyObject* found = nullptr;
  // The lookup is made on the type, so an attribute set on the instance is ignored and the result
  // is not bound; callers must pass the object as first argument. A negative result is an error,
  // zero means the attribute is missing.
  const int r = vrt::get_optional_attr(type_of(obj).ptr(), name.text(), &found);
  if (r < 0) vrt::throw_current();
  if (r == 0) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                 Py_TYPE(obj.ptr())->tp_name);
    vrt::throw_current();
  }
  return steal(found);
}

// with manager as value: body(value)
template <class F>
void with_context(const Args& a, handle manager, F&& body) {
  object enter = special_method(manager, kEnter);
  // Both methods are fetched before __enter__ is called, so an object without __exit__ is refused
  // before it has been entered.
  object exit = special_method(manager, kExit);
  object value = vrt::call(enter, manager);
  try {
    body(value);
  } catch (const vrt::Error& e) {
    object suppress;
    {
      // __exit__ runs while the body's exception counts as the one being handled, and the inner
      // block ends that state before the decision to rethrow.
      vrt::HandlingException handling(a, e);
      suppress = vrt::call(exit, manager, type_of(e.value()), e.value(), traceback_of(e));
    }
    // As in Python, a truthy result from __exit__ swallows the exception and the caller carries
    // on; otherwise the original one is rethrown.
    if (!truthy(suppress)) throw;
    return;
  }
  // Reached only when the body finished normally. It sits outside the try block, so an error
  // raised by this __exit__ is not fed back into __exit__ a second time.
  vrt::call(exit, manager, Py_None, Py_None, Py_None);
}

// A failed post-processing stage: its message, the exception, the traceback on stderr.
void report_stage_failure(const Args& a, const vrt::Error& e, const Name& message) {
  // print_exc takes no argument and prints the exception currently being handled, so the handling
  // scope has to be open before it is called. Nothing is rethrown here: the caller continues after
  // the failed stage.
  vrt::HandlingException handling(a, e);
  Logger(a).error(message.get());
  Logger(a).error(e.value());
  vrt::call_method(vrt::import_module("traceback"), kPrintExc);
}

// Frames are composed by the module's own attribute; the ignored `self` is None.
object compose_frame(const Args& a, handle obs) { return vrt::call(a.global(N::create_frame_from_obs), Py_None, obs); }

}  // namespace

// ---- frame composition ----

object create_frame_from_obs(const Args& a) {
  // Index 0 is the ignored `self`. Text becomes a picture, an array has its colour channels
  // reordered, and any other value is handed back unchanged, leaving the caller to reject it.
  handle obs = a[1];
  if (PyUnicode_Check(obs.ptr())) {
    object shape = steal(Py_BuildValue("(lll)", kCanvasRows, kCanvasColumns, 3L));
    object img = Numpy(a).zeros_uint8(shape);
    object lines = steal(PyUnicode_Split(obs.ptr(), kLineFeed.ptr(), -1));
    object scale = real(kFontScale);
    object white = steal(Py_BuildValue("(lll)", 255L, 255L, 255L));
    object thickness = integer(kTextThickness);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.ptr()); ++i) {
      object line = vrt::borrow(PyList_GET_ITEM(lines.ptr(), i));
      object origin = steal(Py_BuildValue("(ln)", kTextColumn, kFirstBaseline + kLineStep * i));
      OpenCV cv2(a);
      cv2.put_text(img, line, origin, cv2.font_hershey_simplex(), scale, white, thickness);
    }
    return img;
  }
  if (Numpy(a).is_ndarray(obs)) {
    OpenCV cv2(a);
    // OpenCV's video writer expects BGR channel order, so an array is taken to be RGB and swapped
    // here, before it is collected.
    return cv2.cvt_color(obs, cv2.color_rgb2bgr());
  }
  return vrt::borrow(obs);
}

// ---- episode recording ----

object record(const Args& a) {
  // The record configuration may still be None at this point; the coroutine replaces it with a
  // default.
  handle agent = a[0], network_mgr = a[1], record_config = a[2], scenario = a[3], target_config = a[4];
  object top_skill = Agent(vrt::borrow(agent)).get_top_skill();
  object skill_context = collab::make_inference_context(a, agent, top_skill, network_mgr);
  // Blocks until the coroutine completes and returns its result, which is a list of frames, or
  // None when the first frame is not an array.
  return collab::run_sync(a, a.global(N::inference_episode_record), skill_context, record_config, scenario,
                          target_config);
}

Async inference_episode_record(const Args& a) {
  static const vrt::KwNames kContextKw{"context"};
  handle skill_context = a[0], scenario = a[2], target_config = a[3];
  vrt::Held record_config(a, vrt::borrow(a[1]));
  // The default is created per call from the module's RecordConfig, so no configuration object is
  // shared between recordings that leave it out.
  if (record_config.is_none()) record_config = vrt::call(a.global(N::RecordConfig));
  vrt::Held frames(a, new_list());

  vrt::Held network_mgr(a, getattr(skill_context, N::network_mgr));
  vrt::Held call_sim_mgr(a, NetworkMgr(network_mgr).call_sim_mgr());
  vrt::Held protocol(a, getattr(target_config, N::protocol));
  Awaitable creating = NetworkMgr(network_mgr).create_with_client(call_sim_mgr, protocol);
  auto [sim_id, sim_client] = vrt::unpack_held<2>(a, co_await creating);
  (void)sim_id;
  // The scenario is applied before reset(), so the first observation is taken after it has been
  // set. None leaves the simulator as it was created.
  if (!scenario.is_none()) {
    Awaitable setting = SimClient(sim_client).set_scenario(scenario);
    co_await setting;
  }
  vrt::Held agent_inference(a, co_await collab::make_skill_processor(a, kContextKw, skill_context));
  Awaitable resetting = SimClient(sim_client).reset();
  auto [first_obs, info] = vrt::unpack_held<2>(a, co_await resetting);
  (void)info;
  vrt::Held obs(a, std::move(first_obs));

  // probe: can the simulator render at all?
  try {
    // Only the success of this call matters and its result is dropped; the frame that is checked
    // comes from a second call below.
    Awaitable probing = SimClient(sim_client).get_render();
    co_await probing;
  } catch (const vrt::Error& e) {
    // Exceptions outside Python's Exception class, such as KeyboardInterrupt, pass through
    // untouched instead of being reported as missing render support.
    if (!e.matches(PyExc_Exception)) throw;
    vrt::HandlingException handling(a, e);
    Logger(a).error(kNoRenderingLong.get());
    object refusal = vrt::call(handle(PyExc_AttributeError), kNoRendering.get());
    // PyException_SetContext steals the reference it is given, so an extra one is created and
    // released into it. The simulator's own error then stays visible as the context of the
    // AttributeError.
    PyException_SetContext(refusal.ptr(), vrt::borrow(e.value()).release().ptr());
    throw vrt::Error(std::move(refusal));
  }

  Awaitable rendering_first = SimClient(sim_client).get_render();
  vrt::Held raw_frame(a, co_await rendering_first);
  // This first frame serves only to validate the format and log the size. It is not added to the
  // list, which starts with the frame rendered after the first step.
  vrt::Held frame(a, compose_frame(a, raw_frame));
  if (!Numpy(a).is_ndarray(frame)) {
    Logger(a).error(kMsgNotArray(type_of(frame)));
    // A simulator that renders something other than text or an array ends the recording with None
    // and a logged error, not with an exception.
    co_return none();
  }
  vrt::Held frame_shape(a, getattr(frame, N::shape));
  // Array shapes are ordered rows, columns, channels, so index 0 is the height and index 1 the
  // width.
  vrt::Held frame_height(a, steal(PySequence_GetItem(frame_shape.ptr(), 0)));
  vrt::Held frame_width(a, steal(PySequence_GetItem(frame_shape.ptr(), 1)));
  const Py_ssize_t dims = PyObject_Length(frame_shape.ptr());
  if (dims < 0) vrt::throw_current();
  // A colour frame such as (480, 640, 3) passes; a two-dimensional one such as (480, 640) is
  // logged and raised as ValueError.
  if (dims != 3) {
    object message = kMsgBadShape(dims);
    Logger(a).error(message);
    vrt::raise(PyExc_ValueError, message);
  }
  Logger(a).info(kMsgFrameHeight(frame_height));
  Logger(a).info(kMsgFrameWidth(frame_width));

  vrt::Held is_done(a, vrt::boolean(false));
  while (!truthy(is_done)) {
    vrt::Held count(a, steal(PyLong_FromSsize_t(PyList_GET_SIZE(frames.ptr()))));
    vrt::Held max_frames(a, getattr(record_config, N::max_frames));
    // The comparison is left to Python, so the result has three states: negative is an error, zero
    // stops the loop, positive continues. With max_frames = 3, passes start at counts 0, 1 and 2,
    // and the fourth check (3 < 3) ends the recording; with 0 the list stays empty.
    const int below = PyObject_RichCompareBool(count.ptr(), max_frames.ptr(), Py_LT);
    if (below < 0) vrt::throw_current();
    if (!below) break;
    Awaitable executing = SkillProcessor(agent_inference).execute_exploring(obs);
    vrt::Held action(a, co_await executing);
    Awaitable stepping = SimClient(sim_client).step(action);
    // Of the five values, only the observation (index 0) and the done flag (index 2) are used;
    // they feed the next action and the loop condition.
    auto step = vrt::unpack_held<5>(a, co_await stepping);
    obs = std::move(step[0]);
    is_done = std::move(step[2]);
    Awaitable rendering = SimClient(sim_client).get_render();
    object sim_obs = co_await rendering;
    // Rendering follows the step, so the state that ended the episode is also captured before the
    // loop condition is tested again.
    append(frames, compose_frame(a, sim_obs));
  }
  co_return frames;
}

// ---- benchmark episodes ----

void check_benchmark_episode_args(const Args& a) { vrt::expect_exact_type(a[4], &PyDict_Type, "env_init"); }

Async inference_episode_benchmark(const Args& a) {
  static const vrt::KwNames kConfigKw{"config"};
  handle skill_context = a[0], scenario = a[2], target_config = a[3], env_init = a[4];

  // The class is chosen once per episode, so all records in the returned list share one type.
  // Coordinated sets and populations get the record type for coordinated skills.
  vrt::Held record_class(a);
  if (vrt::isinstance(getattr(skill_context, N::skill), a.global(N::SkillCoordinatedSet)) ||
      vrt::isinstance(getattr(skill_context, N::skill), a.global(N::SkillCoordinatedPopulation))) {
    record_class = a.global(N::CoordinatedTeacherStepData);
  } else {
    record_class = a.global(N::TeacherStepData);
  }

  if (vrt::isinstance(getattr(skill_context, N::skill), a.global(N::SkillCoordinatedPopulation))) {
    // For a coordinated population, maps each member skill's name to its amount, for example {"a":
    // 2, "b": 5}. The merge must come before the client is created, because env_init is passed to
    // that call.
    object counts = new_dict();
    for_each(Skill(getattr(skill_context, N::skill)).get_skills(), [&](object member) {
      object amount = Skill(member).get_amount();
      set_item(counts, Skill(member).get_name(), amount);
    });
    if (PyDict_Update(env_init.ptr(), counts.ptr()) < 0) vrt::throw_current();
  }

  vrt::Held network_mgr(a, getattr(skill_context, N::network_mgr));
  vrt::Held call_sim_mgr(a, NetworkMgr(network_mgr).call_sim_mgr());
  vrt::Held protocol(a, getattr(target_config, N::protocol));
  Awaitable creating = NetworkMgr(network_mgr).create_with_client(call_sim_mgr, protocol, env_init);
  auto [sim_id, sim_client] = vrt::unpack_held<2>(a, co_await creating);
  (void)sim_id;
  if (!scenario.is_none()) {
    Awaitable setting = SimClient(sim_client).set_scenario(scenario);
    co_await setting;
  }

  Awaitable getting_sensor_info = SimClient(sim_client).sensor_space_info();
  vrt::Held sensor_info(a, co_await getting_sensor_info);
  vrt::Held sim_sensor_space(a, collab::convert_space_from_module(a, sensor_info));
  Awaitable getting_action_info = SimClient(sim_client).action_space_info();
  vrt::Held action_info(a, co_await getting_action_info);
  vrt::Held sim_action_space(a, collab::convert_space_from_module(a, action_info));
  // The spaces come from the live simulator and are stored on the agent and its skill before the
  // skill processor is built from the same context.
  Agent(getattr(skill_context, N::agent)).set_sim_sensor_space(sim_sensor_space);
  Agent(getattr(skill_context, N::agent)).set_action_space(sim_action_space);

  if (vrt::isinstance(getattr(skill_context, N::skill), a.global(N::SkillSelector))) {
    object children = Skill(getattr(skill_context, N::skill)).get_children();
    const Py_ssize_t n = PyObject_Length(children.ptr());
    if (n < 0) vrt::throw_current();
    // A selector's action is the choice of a child, so its space is discrete with one value per
    // child: three children give a space of size 3. The agent itself still holds the simulator's
    // action space.
    object discrete = collab::discrete_space(a, steal(PyLong_FromSsize_t(n)));
    Skill(getattr(skill_context, N::skill)).set_action_space(discrete);
  } else {
    Skill(getattr(skill_context, N::skill)).set_action_space(sim_action_space);
  }

  vrt::Held processor(a, co_await collab::make_skill_processor(a, kConfigKw, skill_context));
  Awaitable resetting = SimClient(sim_client).reset();
  auto [first_obs, info] = vrt::unpack_held<2>(a, co_await resetting);
  (void)info;
  vrt::Held obs(a, std::move(first_obs));
  long steps = 0;
  vrt::Held done(a, vrt::boolean(false));
  // There is no earlier action on the first pass, so the teacher receives None; later passes
  // receive the action that was sent to the simulator.
  vrt::Held previous_action(a, none());
  vrt::Held records(a, new_list());

  // Stops on the done flag or after 1000 steps, whichever comes first, so the record list has at
  // most 1000 entries.
  while (!truthy(done) && steps < kMaxBenchmarkSteps) {
    Awaitable executing = SkillProcessor(processor).execute_teacher_dict(obs, previous_action);
    vrt::Held teacher(a, co_await executing);
    vrt::Held action(a, item(teacher, kActionKey));
    vrt::Held state(a, item(teacher, kStateKey));
    vrt::Held reward(a, item(teacher, kRewardKey));
    vrt::Held success(a, item(teacher, kSuccessKey));
    vrt::Held terminated(a, item(teacher, kTerminatedKey));
    vrt::Held top_selector_action(a, item_or_none(teacher, kTopSelectorActionKey));
    vrt::Held coordinated_reward(a, item_or_none(teacher, kCoordinatedRewardKey));
    // The record is made before the simulator steps and keeps the action as the processor returned
    // it, not the coerced one.
    append(records, StepRecord::make(record_class, state, action, reward, success, terminated, top_selector_action,
                                     coordinated_reward));
    ++steps;
    // The action is fitted to the simulator's space before it is sent, and this coerced value also
    // becomes previous_action for the next pass.
    vrt::Held sim_action(a, Space(sim_action_space).coerce_sample(action));
    Awaitable stepping = SimClient(sim_client).step(sim_action);
    auto step = vrt::unpack<5>(co_await stepping);
    obs = std::move(step[0]);
    done = std::move(step[2]);
    previous_action = std::move(sim_action);
  }
  co_return records;
}

// ---- benchmark aggregation ----

namespace {

// The five statistics of one scenario, per state key, in first-met order.
object aggregate(const Args& a, handle pooled) {
  object mean = new_dict(), median = new_dict(), std_dev = new_dict(), minimum = new_dict(), maximum = new_dict();
  Py_ssize_t pos = 0;
  PyObject* key_ptr = nullptr;
  PyObject* values_ptr = nullptr;
  // PyDict_Next hands out borrowed pointers and requires that the dictionary keep its size during
  // the walk; the loop only writes to the five result dictionaries. Key and values are re-owned
  // because Python code runs in the body.
  while (PyDict_Next(pooled.ptr(), &pos, &key_ptr, &values_ptr)) {
    object key = vrt::borrow(key_ptr);
    object values = vrt::borrow(values_ptr);
    try {
      // The five statistics share one try block, so a failure skips the rest for that key only. If
      // the median raises, the key keeps its mean but is absent from the other four dictionaries,
      // and the next key is processed as usual.
      set_item(mean, key, collab::as_float(Numpy(a).reduce(N::mean, values)));
      set_item(median, key, collab::as_float(Numpy(a).reduce(N::median, values)));
      set_item(std_dev, key, collab::as_float(Numpy(a).reduce(N::stddev, values)));
      set_item(minimum, key, collab::as_float(Numpy(a).reduce(N::minimum, values)));
      set_item(maximum, key, collab::as_float(Numpy(a).reduce(N::maximum, values)));
    } catch (const vrt::Error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      vrt::HandlingException handling(a, e);
      Logger(a).info(kMsgMeanFailed(key, e.value()));
    }
  }
  object entry = new_dict();
  set_item(entry, kMean, mean);
  set_item(entry, kMedians, median);
  set_item(entry, kStdDev, std_dev);
  set_item(entry, kMax, maximum);
  set_item(entry, kMin, minimum);
  return entry;
}

// Appends each record's state values to the pooled lists, keys in first-met order.
void pool_states(handle pooled, handle records) {
  // Two records with states {"x": 1} and {"x": 3, "y": 5} pool to {"x": [1, 3], "y": [5]}. Lists
  // may therefore differ in length, and positions do not line up across keys.
  for_each(records, [&](object record) {
    object items = vrt::call_method(StepRecord(record).state(), N::items);
    for_each(items, [&](object pair) {
      auto [key, value] = vrt::unpack<2>(pair);
      PyObject* found = PyDict_GetItemWithError(pooled.ptr(), key.ptr());
      object values;
      if (found != nullptr) {
        // The dictionary lookup returns a borrowed pointer, so a reference is taken before the
        // list is used.
        values = vrt::borrow(found);
      } else {
        // A null result means either a missing key or a failed lookup, such as an unhashable key;
        // only the error indicator separates the two.
        if (PyErr_Occurred()) vrt::throw_current();
        values = new_list();
        set_item(pooled, key, values);
      }
      append(values, value);
    });
  });
}

}  // namespace

// Builds a nested report: skill name, then "scenario-0" and so on, each holding scenario_data, one
// list of JSON records per episode ("episode-0", ...) and the aggregate. Episodes run one after
// another, and any exception abandons the whole report.
object benchmark(const Args& a) {
  static const vrt::KwNames kEpisodeKw{"skill_context", "benchmark_config", "scenario", "target_config"};
  handle agent = a[0], network_mgr = a[1], benchmark_config = a[2], target_config = a[3];
  object report = new_dict();
  Skill top_skill(Agent(vrt::borrow(agent)).get_top_skill());
  set_item(report, top_skill.get_name(), new_dict());
  // Looks the entry up again by name at each use, so the skill's name has to stay the same for the
  // whole run.
  auto skill_entry = [&] { return item(report, top_skill.get_name()); };

  object scenarios = new_list();
  for_each(top_skill.get_scenarios(),
           [&](object description) { append(scenarios, collab::scenario_from_json(a, description)); });
  // Conversion happens in place before the main loop, so the scenario written to the report and
  // the one given to the episodes are the same converted object.
  for_each(scenarios, [&](object scenario) { collab::Scenario(scenario).convert_to_constant(); });
  // A skill without scenarios still gets benchmarked: the single None entry gives one pass under
  // "scenario-0", and the episode then skips setting a scenario.
  if (PyList_GET_SIZE(scenarios.ptr()) == 0) append(scenarios, Py_None);

  for (Py_ssize_t index = 0; index < PyList_GET_SIZE(scenarios.ptr()); ++index) {
    object scenario = vrt::borrow(PyList_GET_ITEM(scenarios.ptr(), index));
    // A fresh pool per scenario keeps the statistics separate, while all episodes of that scenario
    // share it.
    object pooled = new_dict();
    object scenario_data = scenario.is_none() ? vrt::borrow(kEmpty.get()) : collab::Scenario(scenario).to_json();
    object scenario_key = kScenarioKey(index);
    set_item(skill_entry(), scenario_key, new_dict());
    set_item(item(skill_entry(), scenario_key), kScenarioData, scenario_data);
    // Python's range accepts the configured count directly; a count of 0 runs no episode and
    // leaves the aggregate with five empty dictionaries.
    object episodes = vrt::call(handle(reinterpret_cast<PyObject*>(&PyRange_Type)),
                                getattr(benchmark_config, N::num_episodes_per_scenario));
    for_each(episodes, [&](object k) {
      // Each episode gets its own inference context, built around the same agent, skill and
      // network manager.
      object skill_context = collab::make_inference_context(a, agent, top_skill.get(), network_mgr);
      object records = collab::run_sync_kw(a, a.global(N::inference_episode_benchmark), kEpisodeKw, skill_context,
                                           benchmark_config, scenario, target_config);
      object episode = new_list();
      // Records are stored as JSON strings, so the report holds text to be parsed again, not
      // nested objects.
      for_each(records, [&](object record) { append(episode, StepRecord(record).model_dump_json()); });
      pool_states(pooled, records);
      set_item(item(skill_entry(), scenario_key), kEpisodeKey(k), episode);
    });
    object stats = aggregate(a, pooled);
    // Statistics are computed over every step of every episode in the scenario, so longer episodes
    // weigh more than shorter ones.
    set_item(item(skill_entry(), scenario_key), kAggregate, stats);
  }
  return report;
}

// ---- post-processing ----

namespace {

void recording_stage(const Args& a, handle agent, handle network_mgr, handle config, handle target_config,
                     handle output_dir) {
  static const vrt::KwNames kRecordKw{"network_mgr", "record_config", "scenario", "target_config"};
  // Passing None as the scenario makes the recording run on the simulator's own starting setup.
  object frames = vrt::call_kw(a.global(N::record), kRecordKw, agent, network_mgr, getattr(config, N::record), Py_None,
                               target_config);
  // Without a file name the episode has still been run and rendered; only the video file is
  // skipped.
  if (getattr(getattr(config, N::record), N::avi_file_name).is_none()) return;
  object path = join(output_dir, getattr(getattr(config, N::record), N::avi_file_name));
  Logger(a).info(kMsgWritingVideo(path));
  OpenCV cv2(a);
  object fourcc = cv2.fourcc(kM.get(), kJ.get(), kP.get(), kG.get());
  object fps = real(kVideoFps);
  object zero = integer(0);
  // The writer wants (width, height) while the array shape starts with rows, so the indices are
  // swapped: shape (480, 640, 3) gives size (640, 480). The first frame sets the size for the
  // whole video.
  object width = steal(PySequence_GetItem(getattr(item(frames, zero), N::shape).ptr(), 1));
  object height = steal(PySequence_GetItem(getattr(item(frames, zero), N::shape).ptr(), 0));
  object size = steal(PyTuple_Pack(2, width.ptr(), height.ptr()));
  collab::VideoWriter writer_avi = cv2.video_writer(path, fourcc, fps, size);
  // OpenCV reports a failed open through this flag, not by raising, so the check turns it into an
  // OSError before any frame is written.
  if (!writer_avi.is_opened()) vrt::raise(PyExc_OSError, kMsgVideoNotOpened(path));
  for_each(frames, [&](object frame) { writer_avi.write(frame); });
  // Releasing the writer finishes and closes the video file.
  writer_avi.release();
}

void benchmarking_stage(const Args& a, handle agent, handle network_mgr, handle config, handle target_config,
                        handle output_dir) {
  object benchmark_json =
      vrt::call(a.global(N::benchmark), agent, network_mgr, getattr(config, N::benchmark), target_config);
  object path = join(output_dir, getattr(getattr(config, N::benchmark), N::file_name));
  Logger(a).info(kMsgWritingReport(path));
  // written beside the report path and moved there once complete, so that
  // the path never holds a partial document
  static unsigned long reports_written = 0;
  // For path "out/benchmark.json", process 4242 and the first report, this gives
  // "out/benchmark.json.4242.1.tmp". Keeping it in the same directory lets the later replace be a
  // simple rename.
  object temp = kTempReportPath(path, static_cast<long long>(getpid()), ++reports_written);
  // Opened outside the try block: if opening fails there is no temporary file of this call to
  // remove.
  object file = vrt::call(a.global(N::open), temp, kWriteMode.get());
  try {
    // The context manager closes the file, and so flushes it, before the replace below moves it
    // into place.
    with_context(a, file, [&](handle f) { vrt::call_method(a.global(N::json), N::dump, benchmark_json, f); });
    vrt::call_method(a.global(N::os), N::replace, temp, path);
  } catch (const vrt::Error& e) {
    // No class filter is needed because everything is rethrown: an interrupt also removes the
    // temporary file. If the removal itself raises, that exception goes out instead.
    vrt::HandlingException handling(a, e);
    vrt::call_method(a.global(N::os), N::remove, temp);
    throw;
  }
}

}  // namespace

// Recording runs before benchmarking, and a failure in either is logged without stopping the
// other, so returning normally does not prove that both files were written. Errors raised before
// the stages, such as from creating the directory, do reach the caller.
object postprocess(const Args& a) {
  handle agent = a[0], network_mgr = a[1], config = a[2], target_config = a[3], output_dir = a[4];
  vrt::expect_exact_type(output_dir, &PyUnicode_Type, "output_dir");
  Logger(a).info(kPostprocessing.get());
  if (!truthy(vrt::call_method(getattr(a.global(N::os), N::path), N::exists, output_dir))) {
    vrt::call_method(a.global(N::os), N::makedirs, output_dir);
  }
  // A stage whose configuration is None is skipped altogether.
  if (!getattr(config, N::record).is_none()) {
    try {
      recording_stage(a, agent, network_mgr, config, target_config, output_dir);
    } catch (const vrt::Error& e) {
      // Interrupts and exits are not subclasses of Exception, so they end post-processing instead
      // of being logged as a stage failure.
      if (!e.matches(PyExc_Exception)) throw;
      report_stage_failure(a, e, kErrorDuringRecording);
    }
  }
  if (!getattr(config, N::benchmark).is_none()) {
    try {
      benchmarking_stage(a, agent, network_mgr, config, target_config, output_dir);
    } catch (const vrt::Error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      report_stage_failure(a, e, kErrorDuringBenchmarking);
    }
  }
  Logger(a).info(kPostprocessingDone.get());
  return none();
}

// ---- the module body ----

namespace {

using vrt::FunctionDef;

constexpr const char* kCreateFrameDoc =
    "\n"
    "    Create a frame from the observation\n"
    "\n"
    "    Args:\n"
    "        obs (Union[str, np.ndarray]): The observation\n"
    "\n"
    "    Returns:\n"
    "        np.ndarray: The frame\n"
    "    ";

// A macro and not a constant, because adjacent string literals are joined only at compile time. It
// ends just before the return description, the one part in which the two docstrings differ.
#define VELMORA_RECORD_DOC_BODY                                                                 \
  "\n"                                                                                          \
  "    Record the agent executing in the simulator.\n"                                          \
  "\n"                                                                                          \
  "    The simulator must implement the `get_render` method to support rendering.\n"            \
  "    The length of the recording is set with `max_frames` of the record configuration.\n"     \
  "\n"                                                                                          \
  "    Args:\n"                                                                                 \
  "        agent (Agent): The agent to record\n"                                                \
  "        network_mgr (Any): The network manager that hands out the simulator\n"               \
  "        record_config (RecordConfig): The options for recording (`max_frames`)\n"            \
  "        scenario (Optional[Scenario]): The scenario to set on the simulator, or None\n"      \
  "        target_config (TrainerTargetConfig): The training target; its protocol selects the " \
  "simulator client\n"                                                                          \
  "\n"                                                                                          \
  "    Returns:\n"

constexpr const char* kRecordDoc = VELMORA_RECORD_DOC_BODY
    "        List[np.ndarray]: The list of recorded frames\n"
    "    ";
constexpr const char* kRecordEpisodeDoc = VELMORA_RECORD_DOC_BODY
    "        List[Any]: The list of recorded frames\n"
    "    ";
#undef VELMORA_RECORD_DOC_BODY

constexpr const char* kPostprocessDoc =
    "\n"
    "    Postprocess the agent\n"
    "\n"
    "    Args:\n"
    "        agent (Agent): The agent to postprocess\n"
    "        postprocess_config (PostProcessingConfig): The options for postprocessing\n"
    "\n"
    "    Returns:\n"
    "        None\n"
    "    ";

// The parameter order in each of these definitions has to match the indices the native function
// reads from its arguments; here `self` is 0 and `obs` is 1.
const FunctionDef kCreateFrameDef{.name = "create_frame_from_obs",
                                  .positional = {{"self"}, {"obs", "Union[str, np.ndarray]"}},
                                  .returns = "np.ndarray",
                                  .doc = kCreateFrameDoc,
                                  .sync = create_frame_from_obs};

const FunctionDef kRecordDef{.name = "record",
                             .positional = {{"agent", "Agent"},
                                            {"network_mgr", "Any"},
                                            {"record_config", "RecordConfig", true},
                                            {"scenario", "Optional[Scenario]", true},
                                            {"target_config", "TrainerTargetConfig", true}},
                             .returns = "List[np.ndarray]",
                             .doc = kRecordDoc,
                             .sync = record};

const FunctionDef kRecordEpisodeDef{.name = "inference_episode_record",
                                    .positional = {{"skill_context", "SkillProcessorContext", true},
                                                   {"record_config", "RecordConfig", true},
                                                   {"scenario", "Optional[Scenario]", true},
                                                   {"target_config", "TrainerTargetConfig", true}},
                                    .returns = "List[Any]",
                                    .doc = kRecordEpisodeDoc,
                                    .async = inference_episode_record};

const FunctionDef kBenchmarkDef{.name = "benchmark",
                                .positional = {{"agent", "Agent"},
                                               {"network_mgr", "Any"},
                                               {"benchmark_config", "BenchmarkConfig"},
                                               {"target_config", "TrainerTargetConfig", true}},
                                .sync = benchmark};

// The attached check insists on an exact dict for env_init, which the body passes to PyDict_Update
// and therefore cannot accept as an arbitrary mapping.
const FunctionDef kBenchmarkEpisodeDef{.name = "inference_episode_benchmark",
                                       .positional = {{"skill_context", "SkillProcessorContext"},
                                                      {"benchmark_config", "BenchmarkConfig"},
                                                      {"scenario", "Optional[Scenario]"},
                                                      {"target_config", "TrainerTargetConfig"},
                                                      {"env_init", "Dict[str, Any]"}},
                                       .returns = "List[Union[TeacherStepData, CoordinatedTeacherStepData]]",
                                       .doc = kRecordDoc,
                                       .async = inference_episode_benchmark,
                                       .check = check_benchmark_episode_args};

const FunctionDef kPostprocessDef{.name = "postprocess",
                                  .positional = {{"agent", "Agent"},
                                                 {"network_mgr", "Any"},
                                                 {"postprocess_config", "PostProcessingConfig"},
                                                 {"target_config", "TrainerTargetConfig"},
                                                 {"output_dir", "str"}},
                                  .returns = "None",
                                  .doc = kPostprocessDoc,
                                  .sync = postprocess};

}  // namespace

}  // namespace velmora::evaluation

namespace {

void module_body(vrt::ModuleBuilder& b) {
  namespace ev = velmora::evaluation;
  // The functions look these names up as module globals at call time, so removing an import that
  // seems unused here can break them later.
  b.import_from("typing", {"Any", "Dict", "List", "Optional", "Tuple", "TypeVar", "Union"});
  b.import_as("json", "json");
  b.import_as("os", "os");
  b.import_as("numpy", "np");
  b.import_as("cv2", "cv2");
  b.import_from("velmora_core.agent",
                {"Agent", "Scenario", "Skill", "SkillSelector", "SkillCoordinatedSet", "SkillCoordinatedPopulation"});
  b.import_as("velmora_core.spaces", "velmora_spaces");
  b.import_from("velmora_core.networking.sim.client", {"Client"});
  b.import_from("velmora_core.config.trainer_config",
                {"BenchmarkConfig", "RecordConfig", "PostProcessingConfig", "TrainerTargetConfig"});
  b.import_from("velmora_core.utils", {"async_util"});
  b.import_from("velmora_train.config.skill_processor_context", {"SkillProcessorContext"});
  b.import_from("velmora_train.config.step_info", {"TeacherStepData", "CoordinatedTeacherStepData"});
  b.import_from("velmora_train.skill_processors", {"make_skill_processor"});
  b.import_as("velmora_core.utils.logger", "logger_util");
  // Has to follow the import of logger_util, whose get_logger is called with this module's own
  // name.
  b.set("logger", vrt::call_method(b.get("logger_util"), ev::kGetLogger, b.get("__name__")));
  b.def(ev::kCreateFrameDef);
  b.def(ev::kRecordDef);
  b.def(ev::kRecordEpisodeDef);
  b.def(ev::kBenchmarkDef);
  // The BenchmarkConfig class is instantiated once, while the module body runs, so it must already
  // have been imported above.
  vrt::object default_config = vrt::call(b.get("BenchmarkConfig"));
  vrt::object default_env_init = vrt::steal(PyDict_New());
  // Four defaults for five parameters: they belong to the trailing ones, in the order
  // benchmark_config, scenario, target_config, env_init, which leaves skill_context required.
  vrt::object defaults = vrt::steal(PyTuple_Pack(4, default_config.ptr(), Py_None, Py_None, default_env_init.ptr()));
  b.def(ev::kBenchmarkEpisodeDef, defaults);
  b.def(ev::kPostprocessDef);
}

vrt::ModuleSlots<module_body> module_slots;
// The zero size declares that the module keeps no per-module C state, and the slots carry the
// function that fills the module.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "velmora_train.evaluation.evaluate", nullptr, 0, nullptr,
                          module_slots.slots};

}  // namespace

// Multi-phase initialisation: this only returns the definition, and the import system then creates
// the module and runs its slots. The suffix after PyInit_ must equal the last part of the module's
// name.
PyMODINIT_FUNC PyInit_evaluate() { return PyModuleDef_Init(&module_def); }
