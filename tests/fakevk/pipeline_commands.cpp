// Shader modules, pipeline layouts and compute pipelines. Shaders never run:
// a module is kept as its size and a hash of its code.
#include <algorithm>

#include "call.h"
#include "commands.h"

namespace fakevk {

namespace {

constexpr uint32_t kSpirvMagic = 0x07230203;

// Two lower-case digits per byte, so the bytes 0a ff become "0aff". Empty data becomes "-", so the
// result is never blank.
std::string bytes_hex(const void* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char b = static_cast<const unsigned char*>(data)[i];
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out.empty() ? "-" : out;
}

// Each range becomes its stage flags, offset and size joined by colons, so 16 bytes at offset 64
// end in ":64:16". Nothing is checked here; vkCreatePipelineLayout does that after the text is
// logged.
std::string push_ranges(uint32_t count, const VkPushConstantRange* ranges) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < count; ++i)
    out.push_back(hex_text(ranges[i].stageFlags) + ":" + std::to_string(ranges[i].offset) + ":" +
                  std::to_string(ranges[i].size));
  return join(out);
}

// Null is allowed and gives no entries. Semicolons separate the entries because per_info puts
// commas between the create infos; two entries of one info read "0:0:4;1:4:4".
std::string spec_entries(const VkSpecializationInfo* s) {
  std::vector<std::string> out;
  for (uint32_t i = 0; s && i < s->mapEntryCount; ++i) {
    const VkSpecializationMapEntry& e = s->pMapEntries[i];
    out.push_back(std::to_string(e.constantID) + ":" + std::to_string(e.offset) + ":" +
                  std::to_string(e.size));
  }
  return join(out, ";");
}

// Subtracting, instead of adding offset and size, keeps a huge size from wrapping round, and the
// first test keeps the subtraction from going below zero. With dataSize 8 and offset 4, size 4
// passes and size 8 fails, as 8 > 8 - 4. Null counts as valid.
bool spec_entries_valid(const VkSpecializationInfo* s) {
  for (uint32_t i = 0; s && i < s->mapEntryCount; ++i) {
    const VkSpecializationMapEntry& e = s->pMapEntries[i];
    if (e.offset > s->dataSize || e.size > s->dataSize - e.offset) return false;
  }
  return true;
}

// One word per create info, the infos comma-joined.
template <class F>
std::string per_info(uint32_t count, const VkComputePipelineCreateInfo* infos, F part) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(part(infos[i]));
  return join(out);
}

// What a driver's cache would know a pipeline by: its code and constants.
uint64_t cache_key(const ShaderModule& m, const VkComputePipelineCreateInfo& info) {
  // The raw bytes of the hash come first, then the constant data as it stands in memory. A null
  // specialization info adds nothing, so it gives the same key as one with dataSize 0.
  std::string bytes(reinterpret_cast<const char*>(&m.hash), sizeof m.hash);
  if (const VkSpecializationInfo* s = info.stage.pSpecializationInfo)
    bytes.append(static_cast<const char*>(s->pData), s->dataSize);
  return fakevk_hash(bytes.data(), bytes.size());
}

}  // namespace

VkResult vkCreateShaderModule(VkDevice device, const VkShaderModuleCreateInfo* info,
                              const VkAllocationCallbacks*, VkShaderModule* module) {
  Call c("vkCreateShaderModule");
  c.handle("device", device).num("code_size", info->codeSize).hex("flags", info->flags);
  *module = VK_NULL_HANDLE;
  if (c.faulted()) return c.fault();
  if (!c.find(c.s.devices, id(device))) return c.finish(VK_ERROR_UNKNOWN);
  // Failing here creates nothing. Passing guarantees at least one whole word, which the read of
  // pCode[0] below relies on.
  if (!info->pCode || info->codeSize == 0 || info->codeSize % 4) {
    c.error("invalid_argument", "reason=code_size");
    return c.finish(VK_ERROR_UNKNOWN);
  }
  // A wrong magic is only reported: the module is still made and VK_SUCCESS returned, unlike for a
  // bad size.
  if (info->pCode[0] != kSpirvMagic) c.error("invalid_argument", "reason=not_spirv");
  const Handle h = c.s.new_handle();
  ShaderModule& m = c.s.shader_modules.live[h];
  m.parent = id(device);
  m.code_size = info->codeSize;
  m.hash = fakevk_hash(info->pCode, info->codeSize);
  *module = as<VkShaderModule>(h);
  c.hex("hash", m.hash).hex("module", h);
  return c.finish(VK_SUCCESS);
}

void vkDestroyShaderModule(VkDevice device, VkShaderModule module, const VkAllocationCallbacks*) {
  Call c("vkDestroyShaderModule");
  c.handle("device", device).handle("module", module);
  c.destroy(c.s.shader_modules, id(module), id(device));
}

VkResult vkCreatePipelineLayout(VkDevice device, const VkPipelineLayoutCreateInfo* info,
                                const VkAllocationCallbacks*, VkPipelineLayout* layout) {
  Call c("vkCreatePipelineLayout");
  std::vector<std::string> set_layouts;
  for (uint32_t i = 0; i < info->setLayoutCount; ++i)
    set_layouts.push_back(hex_text(id(info->pSetLayouts[i])));
  c.handle("device", device)
      .hex("flags", info->flags)
      .num("set_layouts", info->setLayoutCount)
      .text("layouts", join(set_layouts))
      .text("push_ranges", push_ranges(info->pushConstantRangeCount, info->pPushConstantRanges));
  *layout = VK_NULL_HANDLE;
  if (c.faulted()) return c.fault();
  const Device* d = c.find(c.s.devices, id(device));
  if (!d) return c.finish(VK_ERROR_UNKNOWN);
  // All set layouts are looked up before a handle is taken, so an unknown one leaves no
  // half-filled layout in the state.
  for (uint32_t i = 0; i < info->setLayoutCount; ++i)
    if (!c.find(c.s.descriptor_set_layouts, id(info->pSetLayouts[i]), id(device)))
      return c.finish(VK_ERROR_UNKNOWN);
  const uint32_t max_push = c.s.scenario.devices[d->physical].max_push;
  const Handle h = c.s.new_handle();
  PipelineLayout& l = c.s.pipeline_layouts.live[h];
  l.parent = id(device);
  for (uint32_t i = 0; i < info->setLayoutCount; ++i)
    l.set_layouts.push_back(id(info->pSetLayouts[i]));
  for (uint32_t i = 0; i < info->pushConstantRangeCount; ++i) {
    const VkPushConstantRange& r = info->pPushConstantRanges[i];
    // The test on offset comes before the subtraction, which would wrap for an offset beyond the
    // limit. With a limit of 128, offset 112 with size 16 fits, while size 20 is reported since 20
    // > 16. A reported range is still kept and the call still succeeds.
    if (r.size == 0 || r.offset % 4 || r.size % 4 || r.offset >= max_push ||
        r.size > max_push - r.offset || !r.stageFlags)
      c.error("invalid_argument", "reason=push_range");
    l.push_ranges.push_back(r);
  }
  *layout = as<VkPipelineLayout>(h);
  c.hex("layout", h);
  return c.finish(VK_SUCCESS);
}

void vkDestroyPipelineLayout(VkDevice device, VkPipelineLayout layout,
                             const VkAllocationCallbacks*) {
  Call c("vkDestroyPipelineLayout");
  c.handle("device", device).handle("layout", layout);
  c.destroy(c.s.pipeline_layouts, id(layout), id(device));
}

VkResult vkCreateComputePipelines(VkDevice device, VkPipelineCache cache, uint32_t count,
                                  const VkComputePipelineCreateInfo* infos,
                                  const VkAllocationCallbacks*, VkPipeline* pipelines) {
  Call c("vkCreateComputePipelines");
  using Info = VkComputePipelineCreateInfo;
  c.handle("device", device)
      .handle("cache", cache)
      .num("count", count)
      .text("flags", per_info(count, infos, [](const Info& i) { return hex_text(i.flags); }))
      .text("stage", per_info(count, infos, [](const Info& i) { return hex_text(i.stage.stage); }))
      .text("module",
            per_info(count, infos, [](const Info& i) { return hex_text(id(i.stage.module)); }))
      .text("entry", per_info(count, infos,
                              [](const Info& i) {
                                return std::string(i.stage.pName ? i.stage.pName : "(null)");
                              }))
      .text("spec_entries",
            per_info(count, infos,
                     [](const Info& i) { return spec_entries(i.stage.pSpecializationInfo); }))
      .text("spec_data", per_info(count, infos,
                                  [](const Info& i) {
                                    const VkSpecializationInfo* s = i.stage.pSpecializationInfo;
                                    return s ? bytes_hex(s->pData, s->dataSize) : std::string("-");
                                  }))
      .text("layout", per_info(count, infos, [](const Info& i) { return hex_text(id(i.layout)); }))
      .text("base_pipeline", per_info(count, infos, [](const Info& i) {
              return hex_text(id(i.basePipelineHandle)) + ":" + std::to_string(i.basePipelineIndex);
            }));
  // Nulled before the first return, so a failing call leaves no stale handles in the array.
  std::fill(pipelines, pipelines + count, VK_NULL_HANDLE);
  if (c.faulted()) return c.fault();
  if (!c.find(c.s.devices, id(device))) return c.finish(VK_ERROR_UNKNOWN);
  // A null cache is allowed and skips the key bookkeeping; a non-null one that is not found fails
  // the call.
  PipelineCache* kept = cache ? c.find(c.s.pipeline_caches, id(cache), id(device)) : nullptr;
  if (cache && !kept) return c.finish(VK_ERROR_UNKNOWN);
  // The work takes two passes: this loop resolves and checks each info, the later one hands out
  // handles. An unknown module or layout at any index thus returns before any pipeline of the call
  // exists.
  std::vector<Pipeline> made;
  std::vector<std::string> cached;
  for (uint32_t i = 0; i < count; ++i) {
    const Info& info = infos[i];
    const ShaderModule* m = c.find(c.s.shader_modules, id(info.stage.module), id(device));
    const PipelineLayout* l = c.find(c.s.pipeline_layouts, id(info.layout), id(device));
    if (!m || !l) return c.finish(VK_ERROR_UNKNOWN);
    if (info.stage.stage != VK_SHADER_STAGE_COMPUTE_BIT || !info.stage.pName)
      c.error("invalid_argument", "reason=stage");
    if (!spec_entries_valid(info.stage.pSpecializationInfo))
      c.error("invalid_argument", "reason=spec_entry");
    // Size, hash and set layouts are copied, so the pipeline does not need its module or layout
    // object afterwards. The last field records whether the layout has push ranges.
    made.push_back({id(device), id(info.layout), m->code_size, m->hash, l->set_layouts,
                    !l->push_ranges.empty()});
    // insert().second is true for a new key, so the negation logs 1 for a hit and 0 for a miss.
    // Two infos with the same code and constants, made in one call through an empty cache, give
    // "0,1".
    if (kept) cached.push_back(std::to_string(!kept->keys.insert(cache_key(*m, info)).second));
  }
  if (kept) c.text("cached", join(cached));
  std::vector<std::string> handles;
  for (uint32_t i = 0; i < count; ++i) {
    const Handle h = c.s.new_handle();
    c.s.pipelines.live[h] = made[i];
    pipelines[i] = as<VkPipeline>(h);
    handles.push_back(hex_text(h));
  }
  c.text("pipelines", join(handles));
  return c.finish(VK_SUCCESS);
}

void vkDestroyPipeline(VkDevice device, VkPipeline pipeline, const VkAllocationCallbacks*) {
  Call c("vkDestroyPipeline");
  c.handle("device", device).handle("pipeline", pipeline);
  // A dispatch puts its pipeline among the uses that vkQueueSubmit stores in the fence. Modules
  // and layouts are not put there, and their destroy calls have no idle check.
  c.require_idle(id(pipeline));
  c.destroy(c.s.pipelines, id(pipeline), id(device));
}

}  // namespace fakevk
