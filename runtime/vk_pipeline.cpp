// Compute pipelines of the registered and the generated kernels: created
// through the pipeline cache, kept for reuse up to a fixed count, evicted
// least recently used.
#include <algorithm>
#include <chrono>

#include "runtime/vk_internal.h"
#include "runtime/vk_timing.h"

namespace gx {

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

VkPipeline create_pipeline(Device& d, const uint32_t* code, size_t bytes, const char* name,
                           VkPipelineLayout layout, const VkSpecializationInfo* spec,
                           double& create_ms) {
  VkShaderModuleCreateInfo module_info{};
  module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  module_info.codeSize = bytes;
  module_info.pCode = code;
  VkShaderModule module = VK_NULL_HANDLE;
  VkResult r = vkCreateShaderModule(d.device, &module_info, nullptr, &module);
  if (r != VK_SUCCESS) throw_vk(r, "vkCreateShaderModule");

  VkComputePipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.stage.pSpecializationInfo = spec;
  info.layout = layout;
  info.basePipelineHandle = VK_NULL_HANDLE;
  info.basePipelineIndex = 0;

  VkPipeline pipeline = VK_NULL_HANDLE;
  const auto start = std::chrono::steady_clock::now();
  r = vkCreateComputePipelines(d.device, d.pipeline_cache.handle, 1, &info, nullptr, &pipeline);
  vkDestroyShaderModule(d.device, module, nullptr);
  if (r != VK_SUCCESS) throw_vk(r, ("Create pipeline " + std::string(name)).c_str());
  create_ms = ms_since(start);
  return pipeline;
}

// An embedded kernel with its two specialisation constants.
VkPipeline create_embedded(Device& d, const ShaderCode& code, unsigned spec0, unsigned spec1) {
  const uint32_t spec_data[2] = {spec0, spec1};
  const VkSpecializationMapEntry entries[2] = {{0, 0, 4}, {1, 4, 4}};
  VkSpecializationInfo spec{};
  spec.mapEntryCount = 2;
  spec.pMapEntries = entries;
  spec.dataSize = sizeof spec_data;
  spec.pData = spec_data;
  PipelineBuildTime build{code.name, 0.0, 0.0};
  const VkPipeline pipeline =
      create_pipeline(d, code.code, code.size, code.name, d.pipeline_layout, &spec, build.create_ms);
  report_pipeline_build(build);
  return pipeline;
}

// A cache the driver could not make at first is tried again. pipeline_mutex held.
void retry_pipeline_cache(Device& d) {
  if (d.pipeline_cache.handle) return;
  std::unique_lock<std::shared_mutex> replacing(d.pipeline_cache_use);
  open_pipeline_cache(d, d.pipeline_cache.device);
}

// The kept pipeline of key, now the most recently requested; null when none.
// pipeline_mutex held.
VkPipeline find_kept(Device& d, const PipelineKey& key) {
  const auto hit = d.pipelines.find(key);
  if (hit == d.pipelines.end()) return VK_NULL_HANDLE;
  d.pipeline_use[key] = ++d.pipeline_tick;
  return hit->second;
}

// Moves the least recently requested pipeline to the evicted list.
void evict_one(Device& d) {
  // The map must not be empty, or oldest stays at end() and is dereferenced below.
  auto oldest = d.pipelines.end();
  uint64_t oldest_tick = UINT64_MAX;
  for (auto it = d.pipelines.begin(); it != d.pipelines.end(); ++it) {
    const auto use = d.pipeline_use.find(it->first);
    const uint64_t tick = use == d.pipeline_use.end() ? 0 : use->second;
    if (tick < oldest_tick) oldest = it, oldest_tick = tick;
  }
  // Stamped 7, the pipeline is kept while recording 5 or 7 is open and is free once the lowest
  // open one is 8.
  d.evicted.emplace_back(d.recording_epoch, oldest->second);
  d.pipeline_use.erase(oldest->first);
  d.pipelines.erase(oldest);
}

// Takes the evicted pipelines that no open recording may use.
std::vector<VkPipeline> take_unused(Device& d) {
  // With no recording open, the maximum lies above every stamp, so the whole list is taken.
  const uint64_t first_open = d.open_recordings.empty() ? UINT64_MAX : *d.open_recordings.begin();
  std::vector<VkPipeline> unused;
  auto keep = std::partition(d.evicted.begin(), d.evicted.end(),
                             [&](const auto& e) { return e.first >= first_open; });
  for (auto it = keep; it != d.evicted.end(); ++it) unused.push_back(it->second);
  d.evicted.erase(keep, d.evicted.end());
  return unused;
}

// Keeps a new pipeline as the most recently requested, evicting beyond the
// bound; returns the evicted pipelines that no open recording may use.
// pipeline_mutex held.
std::vector<VkPipeline> keep_new(Device& d, const PipelineKey& key, VkPipeline pipeline) {
  d.pipeline_cache.grown = true;
  while (d.pipelines.size() >= Device::kMaxPipelines) evict_one(d);
  d.pipelines.emplace(key, pipeline);
  d.pipeline_use[key] = ++d.pipeline_tick;
  return take_unused(d);
}

// Destroys pipelines now, or once a queue that a failed wait left busy drains.
void destroy_pipelines(Device& d, std::vector<VkPipeline> unused) {
  if (unused.empty()) return;
  d.release([&d, unused = std::move(unused)] {
    for (VkPipeline p : unused) vkDestroyPipeline(d.device, p, nullptr);
  });
}

}  // namespace

void Device::require_precision(bool fp32) const {
  if (!fp32 && !has_fp64)
    throw Error(-54, "GPU without FP64 shader support (shaderFloat64): use FP32");
}

VkPipeline Device::pipeline(int kernel, bool fp32, unsigned spec0, unsigned spec1) {
  if (kernel < 0 || kernel >= g_kernel_count || !g_shaders || !g_shaders32)
    throw Error(-41, "unknown GPU kernel");
  require_precision(fp32);

  const PipelineKey key = static_cast<uint64_t>(kernel) | (fp32 ? 128ull : 0ull) |
                          (static_cast<uint64_t>(spec0) << 8) |
                          (static_cast<uint64_t>(spec1) << 32);

  std::vector<VkPipeline> unused;
  VkPipeline pipeline = VK_NULL_HANDLE;
  {
    // Held across the creation: two threads missing the same kernel make it once.
    std::lock_guard<std::mutex> lock(pipeline_mutex);
    if (VkPipeline hit = find_kept(*this, key)) return hit;
    retry_pipeline_cache(*this);
    pipeline = create_embedded(*this, (fp32 ? g_shaders32 : g_shaders)[kernel], spec0, spec1);
    unused = keep_new(*this, key, pipeline);
  }
  destroy_pipelines(*this, std::move(unused));
  return pipeline;
}

VkPipeline Device::generated_pipeline(const std::string& key_text,
                                      const std::function<std::vector<uint32_t>()>& make_spirv,
                                      const std::string& name) {
  const PipelineKey key = key_text;
  {
    std::lock_guard<std::mutex> lock(pipeline_mutex);
    if (VkPipeline hit = find_kept(*this, key)) return hit;
    retry_pipeline_cache(*this);
  }
  PipelineBuildTime build{name, 0.0, 0.0};
  const auto start = std::chrono::steady_clock::now();
  const std::vector<uint32_t> spirv = make_spirv();
  build.make_ms = ms_since(start);
  if (spirv.empty()) throw Error(-1, "Create pipeline " + name + ": no SPIR-V");
  VkPipeline made = VK_NULL_HANDLE;
  {
    std::shared_lock<std::shared_mutex> using_cache(pipeline_cache_use);
    made = create_pipeline(*this, spirv.data(), spirv.size() * sizeof(uint32_t), name.c_str(),
                           generated_layout, nullptr, build.create_ms);
  }
  report_pipeline_build(build);
  std::vector<VkPipeline> unused;
  VkPipeline kept = VK_NULL_HANDLE;
  {
    std::lock_guard<std::mutex> lock(pipeline_mutex);
    // Another thread's miss of the same key may have been kept meanwhile.
    kept = find_kept(*this, key);
    if (!kept) {
      kept = made;
      unused = keep_new(*this, key, made);
    }
  }
  if (kept != made) vkDestroyPipeline(device, made, nullptr);  // never bound by anyone
  destroy_pipelines(*this, std::move(unused));
  return kept;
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
    // The epoch must still be open, since erasing end() is undefined.
    open_recordings.erase(open_recordings.find(epoch));
    unused = take_unused(*this);
  }
  destroy_pipelines(*this, std::move(unused));
}

// The store takes pipeline_mutex for the driver's calls alone: the file is
// written with it released.
void Device::keep_pipeline_cache() { store_pipeline_cache(*this, false); }

}  // namespace gx
