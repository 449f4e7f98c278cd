// Generated compute shaders to SPIR-V through glslang's front end and SPIR-V
// back end: no optimizer pass (it does not pay for itself on the first
// dispatch) and no debug information.
#include "runtime/glsl_compiler.h"

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <mutex>

#include "runtime/vk_runtime.h"

namespace gx {

namespace {

constexpr int kCompileFailed = -42;

std::atomic<int> g_failures_to_inject{0};

bool take_injected_failure() {
  int left = g_failures_to_inject.load();
  while (left > 0 && !g_failures_to_inject.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

// glslang's process-wide tables (keywords, built-in symbols) are set up once
// and kept for the life of the process: a compile may run on any thread at
// any time, up to exit.
void initialise_glslang() {
  static std::once_flag once;
  std::call_once(once, [] { glslang::InitializeProcess(); });
}

const std::string& dump_directory() {
  static const std::string dir = [] {
    const char* env = std::getenv("VORN_GPU_DUMP_KERNELS");
    return std::string(env ? env : "");
  }();
  return dir;
}

void dump_source(const std::string& source, const std::string& name) {
  const std::string& dir = dump_directory();
  if (dir.empty()) return;
  std::ofstream out(dir + "/" + name + ".comp", std::ios::binary | std::ios::trunc);
  out.write(source.data(), static_cast<std::streamsize>(source.size()));
}

// The line of a glslang log that says what went wrong: its first "ERROR:"
// line, else its first line with any text.
std::string first_error_line(const std::string& log) {
  std::string first_text;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.rfind("ERROR:", 0) == 0) return line;
    if (first_text.empty()) first_text = line;
    start = end + 1;
  }
  return first_text.empty() ? "glslang gave no message" : first_text;
}

[[noreturn]] void throw_compile_failed(const std::string& name, const std::string& why) {
  throw Error(kCompileFailed, "GPU kernel compile failed: " + name + ": " + why);
}

}  // namespace

void prepare_compiler() { initialise_glslang(); }

std::vector<uint32_t> compile_compute_shader(const std::string& source, const std::string& name) {
  dump_source(source, name);
  if (take_injected_failure()) throw_compile_failed(name, "ERROR: failure injected for testing");
  if (source.size() > static_cast<size_t>(INT_MAX))
    throw_compile_failed(name, "ERROR: source longer than glslang accepts");
  initialise_glslang();

  const char* text = source.data();
  const int length = static_cast<int>(source.size());
  glslang::TShader shader(EShLangCompute);
  shader.setStringsWithLengths(&text, &length, 1);
  shader.setEnvInput(glslang::EShSourceGlsl, EShLangCompute, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_2);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_5);
  const auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
  if (!shader.parse(GetDefaultResources(), 460, false, messages))
    throw_compile_failed(name, first_error_line(shader.getInfoLog()));

  // Declared after the shader: the program refers to it and goes first.
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages)) throw_compile_failed(name, first_error_line(program.getInfoLog()));

  glslang::SpvOptions options;
  options.generateDebugInfo = false;
  options.disableOptimizer = true;
  options.validate = false;
  std::vector<uint32_t> words;
  spv::SpvBuildLogger logger;
  glslang::GlslangToSpv(*program.getIntermediate(EShLangCompute), words, &logger, &options);
  if (words.empty()) throw_compile_failed(name, first_error_line(logger.getAllMessages()));
  return words;
}

void fail_compiles_for_testing(int count) { g_failures_to_inject.store(count > 0 ? count : 0); }

}  // namespace gx
