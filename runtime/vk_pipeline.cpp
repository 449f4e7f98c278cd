// Compute pipelines of the registered kernels, created once and cached.
#include <cstdio>

#include "runtime/vk_internal.h"

namespace gx {

VkPipeline Device::pipeline(int kernel, bool fp32, unsigned spec0, unsigned spec1) {
  if (kernel < 0 || kernel >= g_kernel_count || !g_shaders || !g_shaders32)
    throw Error(-41, "unknown GPU kernel");
  if (!fp32 && !has_fp64)
    throw Error(-54, "GPU without FP64 shader support (shaderFloat64): use FP32");

  const uint64_t key = static_cast<uint64_t>(kernel) | (fp32 ? 128ull : 0ull) |
                       (static_cast<uint64_t>(spec0) << 8) | (static_cast<uint64_t>(spec1) << 32);

  std::lock_guard<std::mutex> lock(pipeline_mutex);
  if (auto hit = pipelines.find(key); hit != pipelines.end()) return hit->second;

  const ShaderCode& code = (fp32 ? g_shaders32 : g_shaders)[kernel];
  VkShaderModuleCreateInfo module_info{};
  module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  module_info.codeSize = code.size;
  module_info.pCode = code.code;
  VkShaderModule module = VK_NULL_HANDLE;
  VkResult r = vkCreateShaderModule(device, &module_info, nullptr, &module);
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
  info.layout = pipeline_layout;
  info.basePipelineHandle = VK_NULL_HANDLE;
  info.basePipelineIndex = 0;

  VkPipeline pipeline = VK_NULL_HANDLE;
  r = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
  vkDestroyShaderModule(device, module, nullptr);
  if (r != VK_SUCCESS) {
    char label[96];
    std::snprintf(label, sizeof label, "Create pipeline %s", code.name);
    throw_vk(r, label);
  }
  pipelines.emplace(key, pipeline);
  return pipeline;
}

}  // namespace gx
