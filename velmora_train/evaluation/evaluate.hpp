// The evaluation functions run after training: frame composition, episode
// recording, benchmarking and the post-processing entry point. Each takes the
// bound arguments in parameter order; the asynchronous ones are native
// coroutines.
#pragma once

#include "vrt/coroutine.hpp"
#include "vrt/function.hpp"

namespace velmora::evaluation {

using vrt::Args;
using vrt::Async;
using vrt::object;

// create_frame_from_obs(self, obs)
object create_frame_from_obs(const Args& a);

// record(agent, network_mgr, record_config=None, scenario=None, target_config=None)
object record(const Args& a);
// inference_episode_record(skill_context=None, record_config=None, scenario=None, target_config=None)
Async inference_episode_record(const Args& a);

// benchmark(agent, network_mgr, benchmark_config, target_config=None)
object benchmark(const Args& a);
// inference_episode_benchmark(skill_context, benchmark_config=<default>, scenario=None,
//                             target_config=None, env_init=<default>)
Async inference_episode_benchmark(const Args& a);
// Call-time check of inference_episode_benchmark: env_init must be exactly a dict.
void check_benchmark_episode_args(const Args& a);

// postprocess(agent, network_mgr, postprocess_config, target_config, output_dir)
object postprocess(const Args& a);

}  // namespace velmora::evaluation
