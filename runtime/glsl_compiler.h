// GLSL compute shaders generated at plan time, compiled to SPIR-V in-process
// by a glslang linked statically into the library (and hidden inside it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gx {

// Compiles one generated compute shader (GLSL 4.60 text, no #include) to SPIR-V
// 1.5 for Vulkan 1.2. Thread-safe; deterministic: the same text gives the same
// words (so driver and Mesa disk caches hit across processes). Throws
// gx::Error(-42, "GPU kernel compile failed: <name>: <first error line of the log>")
// when glslang rejects it. When VORN_GPU_DUMP_KERNELS names a directory, each
// source is also written there as <name>.comp (read once per process; a failed
// write is ignored).
std::vector<uint32_t> compile_compute_shader(const std::string& source, const std::string& name);

// Sets up glslang's process-wide state now, on this thread; otherwise the
// first compile does (about 0.1 s). Thread-safe, once per process.
void prepare_compiler();

// ---- tests only -----------------------------------------------------------

// The next `count` compiles (from any thread) fail with the -42 error, as a
// shader glslang rejects would; 0 or less ends what is left of an earlier count.
void fail_compiles_for_testing(int count);

}  // namespace gx
