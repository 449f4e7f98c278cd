#include "bench/floor_kernels.h"

#include <mutex>

#include "engine/engine.h"
#include "kernels/kernels.h"

extern const uint32_t spv_fft_radix_floor[];
extern const size_t spv_fft_radix_floor_bytes;
extern const uint32_t spv32_fft_radix_floor[];
extern const size_t spv32_fft_radix_floor_bytes;

namespace vb {

namespace {

// Kernel tables in the library's order: radix pass, projection.
const gx::ShaderCode kLibrary[] = {
    {spv_fft_radix, spv_fft_radix_bytes, "fft_radix"},
    {spv_fft_project, spv_fft_project_bytes, "fft_project"},
};
const gx::ShaderCode kLibrary32[] = {
    {spv32_fft_radix, spv32_fft_radix_bytes, "fft_radix_fp32"},
    {spv32_fft_project, spv32_fft_project_bytes, "fft_project_fp32"},
};
const gx::ShaderCode kFloor[] = {
    {spv_fft_radix_floor, spv_fft_radix_floor_bytes, "fft_radix_floor"},
    {spv_fft_project, spv_fft_project_bytes, "fft_project"},
};
const gx::ShaderCode kFloor32[] = {
    {spv32_fft_radix_floor, spv32_fft_radix_floor_bytes, "fft_radix_floor_fp32"},
    {spv32_fft_project, spv32_fft_project_bytes, "fft_project_fp32"},
};

}  // namespace

void use_floor_kernel(bool floor) {
  gx::Device& device = vg::dev();  // the library registers its own kernels first
  std::lock_guard<std::mutex> lock(vg::g_mutex);
  gx::register_shaders(floor ? kFloor : kLibrary, floor ? kFloor32 : kLibrary32, 2, nullptr);
  std::lock_guard<std::mutex> pipelines(device.pipeline_mutex);
  for (const auto& cached : device.pipelines)
    gx::vkDestroyPipeline(device.device, cached.second, nullptr);
  device.pipelines.clear();
}

}  // namespace vb
