// Timestamps around the dispatches of one stream, for the sink set with
// set_dispatch_times_sink.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/vk_runtime.h"

namespace gx {

// The sink set now, or null while timing is off (one atomic load then).
std::shared_ptr<const DispatchTimesSink> dispatch_times_sink();
// Hands a pipeline's build times to the build sink, if one is set.
void report_pipeline_build(const PipelineBuildTime& build);

class DispatchTimer {
 public:
  // Reads whether and how the device's queue writes timestamps.
  explicit DispatchTimer(Device& device);
  // Its query pools go through Device::release, after any pending work.
  ~DispatchTimer();
  DispatchTimer(const DispatchTimer&) = delete;
  DispatchTimer& operator=(const DispatchTimer&) = delete;

  // A new recording, timed for sink; a null sink leaves it untimed.
  void begin(std::shared_ptr<const DispatchTimesSink> sink);
  // Around each recorded dispatch.
  void before_dispatch(VkCommandBuffer cmd);
  void after_dispatch(VkCommandBuffer cmd, int kernel);
  // Once the recording's wait succeeded: its times to the sink.
  void report(const char* label);

 private:
  void write_timestamp(VkCommandBuffer cmd);

  Device& device_;
  bool supported_ = false;
  double period_ns_ = 0.0;
  uint64_t mask_ = 0;  // the bits of a timestamp the queue makes valid
  std::shared_ptr<const DispatchTimesSink> sink_;
  // Fixed-size pools, as many as the longest recording so far needed.
  std::vector<VkQueryPool> pools_;
  size_t pools_reset_ = 0;    // pools reset in this recording
  uint32_t timestamps_ = 0;   // written in this recording
  std::vector<int> kernels_;  // dispatched in this recording
};

}  // namespace gx
