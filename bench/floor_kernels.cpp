#include "bench/floor_kernels.h"

#include <mutex>
#include <vector>

#include "engine/engine.h"
#include "kernels/kernels.h"

extern const uint32_t spv_fft_radix_floor[];
extern const size_t spv_fft_radix_floor_bytes;
extern const uint32_t spv32_fft_radix_floor[];
extern const size_t spv32_fft_radix_floor_bytes;

namespace vb {

namespace {

// The library's tables with the radix pass replaced by its floor; the
// registry keeps pointers, so they live for the process.
struct FloorTables {
  std::vector<gx::ShaderCode> fp64{vg::kShaders, vg::kShaders + vg::kKernelCount};
  std::vector<gx::ShaderCode> fp32{vg::kShaders32, vg::kShaders32 + vg::kKernelCount};
  FloorTables() {
    fp64[vg::kKernelRadix] = {spv_fft_radix_floor, spv_fft_radix_floor_bytes, "fft_radix_floor"};
    fp32[vg::kKernelRadix] = {spv32_fft_radix_floor, spv32_fft_radix_floor_bytes,
                              "fft_radix_floor_fp32"};
  }
};

}  // namespace

void use_floor_kernel(bool floor) {
  static const FloorTables tables;
  vg::dev();  // the library registers its own kernels first
  // Called between calls, on the benchmark's one thread: no transform runs.
  gx::register_shaders(floor ? tables.fp64.data() : vg::kShaders,
                       floor ? tables.fp32.data() : vg::kShaders32, vg::kKernelCount, nullptr);
  drop_pipelines();
}

void drop_pipelines() {
  gx::Device& device = vg::dev();
  std::lock_guard<std::mutex> pipelines(device.pipeline_mutex);
  for (const auto& cached : device.pipelines)
    gx::vkDestroyPipeline(device.device, cached.second, nullptr);
  device.pipelines.clear();
}

}  // namespace vb
