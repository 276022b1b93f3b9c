// Interned names of the attributes and methods the modules use.
#pragma once

#include "vrt/core.hpp"

namespace collab::names {

using vrt::Name;

// module globals
inline const Name async_util{"async_util"};
// `inline` makes all translation units share one object per name, where a plain const at namespace
// scope would give each its own copy.
inline const Name client{"client"};
// This name serves two lookups: convert_space finds it as a module global, while
// convert_space_from_module finds it as an attribute of velmora_spaces. Replacing one in Python
// need not affect the other.
inline const Name convert_to_velmora_space{"convert_to_velmora_space"};
inline const Name cv2{"cv2"};
inline const Name json{"json"};
// The global is looked up when a Logger is constructed, and that Logger then keeps the object it
// found.
inline const Name logger{"logger"};
inline const Name make_skill_processor{"make_skill_processor"};
// The lookup uses the short alias, so the Python module must bind NumPy as `np`.
inline const Name np{"np"};
inline const Name os{"os"};
inline const Name print{"print"};
inline const Name telemetry_historian{"telemetry_historian"};
inline const Name velmora_spaces{"velmora_spaces"};
inline const Name ClientConfig{"ClientConfig"};
inline const Name SimStatus{"SimStatus"};
inline const Name SkillSelector{"SkillSelector"};
inline const Name SkillCoordinatedSet{"SkillCoordinatedSet"};
inline const Name SkillCoordinatedPopulation{"SkillCoordinatedPopulation"};
inline const Name SkillProcessorContext{"SkillProcessorContext"};
inline const Name TeacherStepData{"TeacherStepData"};
inline const Name CoordinatedTeacherStepData{"CoordinatedTeacherStepData"};
// This is the lookup name of the Python class; the wrapper collab::Scenario has the same
// identifier, and the separate namespace keeps them apart.
inline const Name Scenario{"Scenario"};
inline const Name RecordConfig{"RecordConfig"};
inline const Name BenchmarkConfig{"BenchmarkConfig"};
inline const Name record{"record"};
inline const Name benchmark{"benchmark"};
inline const Name inference_episode_record{"inference_episode_record"};
inline const Name inference_episode_benchmark{"inference_episode_benchmark"};
inline const Name create_frame_from_obs{"create_frame_from_obs"};
inline const Name open{"open"};

// attributes and methods of collaborators
inline const Name action_space_info{"action_space_info"};
inline const Name action_space_sample{"action_space_sample"};
inline const Name agent{"agent"};
inline const Name array2string{"array2string"};
// This is fetched as an attribute first and `remote` is then called on it, with the operation's
// name as the first argument.
inline const Name call_sim_mgr{"call_sim_mgr"};
inline const Name close{"close"};
inline const Name coerce_sample{"coerce_sample"};
inline const Name contains{"contains"};
inline const Name debug{"debug"};
inline const Name enable{"enable"};
inline const Name env{"env"};
inline const Name error{"error"};
// The identifier drops the leading underscore, but the attribute looked up is "_execute".
inline const Name execute{"_execute"};
inline const Name get{"get"};
inline const Name get_action_space{"get_action_space"};
inline const Name get_current_scenario{"get_current_scenario"};
inline const Name get_name{"get_name"};
inline const Name get_node_by_name{"get_node_by_name"};
inline const Name get_older_sibling_skills{"get_older_sibling_skills"};
inline const Name get_render{"get_render"};
inline const Name get_skill_sensor_space{"get_skill_sensor_space"};
inline const Name get_teacher{"get_teacher"};
inline const Name has_custom_action_space{"has_custom_action_space"};
inline const Name has_custom_sensor_space{"has_custom_sensor_space"};
inline const Name historian_moniker{"historian_moniker"};
inline const Name historian_topic{"historian_topic"};
inline const Name id{"id"};
inline const Name info{"info"};
inline const Name init{"init"};
inline const Name make{"make"};
inline const Name max_steps{"max_steps"};
inline const Name ndarray{"ndarray"};
inline const Name network_mgr{"network_mgr"};
// Both forms of the call use this name: selector skills pass three values, and the squashed form
// adds unsquash_action=False.
inline const Name process_action{"process_action"};
inline const Name process_sim_sensors{"process_sim_sensors"};
inline const Name protocol{"protocol"};
inline const Name remote{"remote"};
// SimClient and SkillProcessor both look up this name, so changing its text would affect both.
inline const Name reset{"reset"};
inline const Name reshape{"reshape"};
inline const Name sample{"sample"};
inline const Name sensor_space_info{"sensor_space_info"};
// Skill and Agent both use this setter name, as they do set_sim_sensor_space.
inline const Name set_action_space{"set_action_space"};
inline const Name set_render_mode{"set_render_mode"};
inline const Name set_scenario{"set_scenario"};
inline const Name set_sim_sensor_space{"set_sim_sensor_space"};
inline const Name sim_set_status{"sim_set_status"};
inline const Name sink{"sink"};
inline const Name skill{"skill"};
inline const Name skill_needs_warmup{"skill_needs_warmup"};
inline const Name spec{"spec"};
// The same name has two call shapes: a simulator client takes just the action, a skill processor
// takes six values.
inline const Name step{"step"};
inline const Name target{"target"};
inline const Name trainer{"trainer"};
inline const Name validate_env{"validate_env"};
inline const Name warning{"warning"};
inline const Name SIM_CLIENT_DISCONNECTED{"SIM_CLIENT_DISCONNECTED"};

// evaluation: agent model, records and configuration
inline const Name avi_file_name{"avi_file_name"};
inline const Name convert_to_constant{"convert_to_constant"};
// This is read from velmora_spaces, not as a module global of its own.
inline const Name Discrete{"Discrete"};
inline const Name file_name{"file_name"};
inline const Name from_json{"from_json"};
inline const Name get_amount{"get_amount"};
inline const Name get_children{"get_children"};
inline const Name get_scenarios{"get_scenarios"};
inline const Name get_skills{"get_skills"};
inline const Name get_top_skill{"get_top_skill"};
inline const Name items{"items"};
inline const Name max_frames{"max_frames"};
inline const Name model_dump{"model_dump"};
inline const Name num_episodes_per_scenario{"num_episodes_per_scenario"};
inline const Name state{"state"};
inline const Name to_json{"to_json"};

// evaluation: numpy, OpenCV, os and json
inline const Name astype{"astype"};
// The conversion code is read from cv2 by name, so no numeric value has to be kept in step with
// OpenCV.
inline const Name COLOR_RGB2BGR{"COLOR_RGB2BGR"};
inline const Name cvtColor{"cvtColor"};
inline const Name dump{"dump"};
inline const Name exists{"exists"};
inline const Name FONT_HERSHEY_SIMPLEX{"FONT_HERSHEY_SIMPLEX"};
inline const Name isOpened{"isOpened"};
inline const Name makedirs{"makedirs"};
// The attribute is "max", not "maximum". In NumPy the two differ: np.max reduces one array, while
// np.maximum compares two arrays element by element. Numpy::reduce(N::maximum, values) therefore
// calls np.max(values).
inline const Name maximum{"max"};
inline const Name mean{"mean"};
inline const Name median{"median"};
// As with `maximum`, the text is the shorter "min", which is NumPy's reduction and not its
// elementwise np.minimum.
inline const Name minimum{"min"};
inline const Name path{"path"};
inline const Name putText{"putText"};
inline const Name release{"release"};
inline const Name remove{"remove"};
inline const Name replace{"replace"};
inline const Name shape{"shape"};
// The identifier differs from the text: reduce(N::stddev, values) calls np.std(values), whose
// default divides by the count n, not n - 1. For the values 1 and 3 it gives 1.
inline const Name stddev{"std"};
inline const Name uint8{"uint8"};
inline const Name VideoWriter{"VideoWriter"};
// OpenCV packs four single characters into one integer codec code, which is why OpenCV::fourcc
// takes four separate arguments.
inline const Name VideoWriter_fourcc{"VideoWriter_fourcc"};
inline const Name write{"write"};
inline const Name zeros{"zeros"};

}  // namespace collab::names
