// Compute pipelines of the registered kernels: created through the pipeline
// cache, kept for reuse up to a fixed count, evicted least recently used.
#include <algorithm>
#include <cstdio>

#include "runtime/vk_internal.h"

namespace gx {

namespace {

VkPipeline create_pipeline(Device& d, const ShaderCode& code, unsigned spec0, unsigned spec1) {
  VkShaderModuleCreateInfo module_info{};
  module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  module_info.codeSize = code.size;
  module_info.pCode = code.code;
  VkShaderModule module = VK_NULL_HANDLE;
  VkResult r = vkCreateShaderModule(d.device, &module_info, nullptr, &module);
  if (r != VK_SUCCESS) throw_vk(r, "vkCreateShaderModule");

  const uint32_t spec_data[2] = {spec0, spec1};
  const VkSpecializationMapEntry entries[2] = {{0, 0, 4}, {1, 4, 4}};
  VkSpecializationInfo spec{};
  spec.mapEntryCount = 2;
  spec.pMapEntries = entries;
  spec.dataSize = sizeof spec_data;
  spec.pData = spec_data;

  VkComputePipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.stage.pSpecializationInfo = &spec;
  info.layout = d.pipeline_layout;
  info.basePipelineHandle = VK_NULL_HANDLE;
  info.basePipelineIndex = 0;

  VkPipeline pipeline = VK_NULL_HANDLE;
  r = vkCreateComputePipelines(d.device, d.pipeline_cache.handle, 1, &info, nullptr, &pipeline);
  vkDestroyShaderModule(d.device, module, nullptr);
  if (r != VK_SUCCESS) {
    char label[96];
    std::snprintf(label, sizeof label, "Create pipeline %s", code.name);
    throw_vk(r, label);
  }
  return pipeline;
}

// Moves the least recently requested pipeline to the evicted list.
void evict_one(Device& d) {
  auto oldest = d.pipelines.end();
  uint64_t oldest_tick = UINT64_MAX;
  for (auto it = d.pipelines.begin(); it != d.pipelines.end(); ++it) {
    const auto use = d.pipeline_use.find(it->first);
    const uint64_t tick = use == d.pipeline_use.end() ? 0 : use->second;
    if (tick < oldest_tick) oldest = it, oldest_tick = tick;
  }
  d.evicted.emplace_back(d.recording_epoch, oldest->second);
  d.pipeline_use.erase(oldest->first);
  d.pipelines.erase(oldest);
}

// Takes the evicted pipelines that no open recording may use.
std::vector<VkPipeline> take_unused(Device& d) {
  const uint64_t first_open = d.open_recordings.empty() ? UINT64_MAX : *d.open_recordings.begin();
  std::vector<VkPipeline> unused;
  auto keep = std::partition(d.evicted.begin(), d.evicted.end(),
                             [&](const auto& e) { return e.first >= first_open; });
  for (auto it = keep; it != d.evicted.end(); ++it) unused.push_back(it->second);
  d.evicted.erase(keep, d.evicted.end());
  return unused;
}

// Destroys pipelines now, or once a queue that a failed wait left busy drains.
void destroy_pipelines(Device& d, std::vector<VkPipeline> unused) {
  if (unused.empty()) return;
  d.release([&d, unused = std::move(unused)] {
    for (VkPipeline p : unused) vkDestroyPipeline(d.device, p, nullptr);
  });
}

}  // namespace

VkPipeline Device::pipeline(int kernel, bool fp32, unsigned spec0, unsigned spec1) {
  if (kernel < 0 || kernel >= g_kernel_count || !g_shaders || !g_shaders32)
    throw Error(-41, "unknown GPU kernel");
  if (!fp32 && !has_fp64)
    throw Error(-54, "GPU without FP64 shader support (shaderFloat64): use FP32");

  const uint64_t key = static_cast<uint64_t>(kernel) | (fp32 ? 128ull : 0ull) |
                       (static_cast<uint64_t>(spec0) << 8) | (static_cast<uint64_t>(spec1) << 32);

  std::vector<VkPipeline> unused;
  VkPipeline pipeline = VK_NULL_HANDLE;
  {
    std::lock_guard<std::mutex> lock(pipeline_mutex);
    pipeline_use[key] = ++pipeline_tick;
    if (auto hit = pipelines.find(key); hit != pipelines.end()) return hit->second;
    // A cache the driver could not make at first is tried again.
    if (!pipeline_cache.handle) open_pipeline_cache(*this, pipeline_cache.device);
    try {
      pipeline = create_pipeline(*this, (fp32 ? g_shaders32 : g_shaders)[kernel], spec0, spec1);
    } catch (...) {
      pipeline_use.erase(key);
      throw;
    }
    pipeline_cache.grown = true;
    while (pipelines.size() >= kMaxPipelines) evict_one(*this);
    pipelines.emplace(key, pipeline);
    unused = take_unused(*this);
  }
  destroy_pipelines(*this, std::move(unused));
  return pipeline;
}

uint64_t Device::open_recording() {
  std::lock_guard<std::mutex> lock(pipeline_mutex);
  open_recordings.insert(++recording_epoch);
  return recording_epoch;
}

void Device::close_recording(uint64_t epoch) {
  std::vector<VkPipeline> unused;
  {
    std::lock_guard<std::mutex> lock(pipeline_mutex);
    open_recordings.erase(open_recordings.find(epoch));
    unused = take_unused(*this);
  }
  destroy_pipelines(*this, std::move(unused));
}

// The store takes pipeline_mutex for the driver's calls alone: the file is
// written with it released.
void Device::keep_pipeline_cache() { store_pipeline_cache(*this, false); }

}  // namespace gx
