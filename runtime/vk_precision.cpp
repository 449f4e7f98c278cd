// Kernel registry and the precision policy: environment, request, device.
#include <cstdlib>
#include <cstring>

#include "runtime/vk_internal.h"

namespace gx {

// Holds the shader tables that Device::pipeline indexes by kernel number, and picks the precision,
// 0 for FP64 and 1 for FP32. Until register_shaders has filled the tables, pipeline throws for
// every kernel.
const ShaderCode* g_shaders = nullptr;
const ShaderCode* g_shaders32 = nullptr;
int g_kernel_count = 0;

namespace {
// Negative means no request, which leaves the choice to the device.
std::atomic<int> g_requested_precision{-1};

struct PrecisionWord {
  const char* word;
  int precision;
};
constexpr PrecisionWord kPrecisionWords[] = {
    {"fp64", 0},    {"FP64", 0},    {"fp32", 1},      {"FP32", 1},
    {"fp32acc", 1}, {"FP32ACC", 1}, {"fp32naive", 1}, {"FP32NAIVE", 1},
};
}  // namespace

void register_shaders(const ShaderCode* fp64, const ShaderCode* fp32, int count,
                      const char* self_test_symbol) {
  g_shaders = fp64;
  g_shaders32 = fp32;
  g_kernel_count = count;
  if (self_test_symbol) g_self_test_symbol = self_test_symbol;
}

void set_requested_precision(int p) { g_requested_precision.exchange(p); }

int effective_precision(const Device& d) {
  if (const char* env = std::getenv("VORN_GPU_PRECISION"); env && *env) {
    // Matching is exact: "Fp32" fits no entry and falls through to the request.
    for (const PrecisionWord& w : kPrecisionWords)
      if (std::strcmp(env, w.word) == 0) return w.precision;
  }
  const int requested = g_requested_precision.load();
  if (requested >= 0) return requested;
  return d.has_fp64 ? 0 : 1;
}

}  // namespace gx
