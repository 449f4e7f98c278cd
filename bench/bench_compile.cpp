// In-process compile time of generated compute shaders: the first compile of
// the process (glslang's one-time set-up included) and the median of later
// ones, per GLSL file given.
//
// usage: bench_compile <shader.comp>...
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/bench_timer.h"
#include "runtime/glsl_compiler.h"
#include "runtime/vk_runtime.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_compile <shader.comp>...\n");
    return 2;
  }
  std::printf("%-40s %9s %12s %12s %12s\n", "shader", "bytes", "first ms", "median ms",
              "SPIR-V words");
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "%s: cannot read\n", argv[i]);
      return 1;
    }
    try {
      const auto t0 = std::chrono::steady_clock::now();
      const size_t words = gx::compile_compute_shader(source, "bench").size();
      const std::chrono::duration<double, std::milli> first = std::chrono::steady_clock::now() - t0;
      const double median = vb::median_ms(
          vb::TimingPolicy{}, [] {}, [&] { gx::compile_compute_shader(source, "bench"); });
      std::printf("%-40s %9zu %12.2f %12.2f %12zu\n", argv[i], source.size(), first.count(), median,
                  words);
    } catch (const gx::Error& e) {
      std::fprintf(stderr, "%s: %s\n", argv[i], e.what());
      return 1;
    }
  }
  return 0;
}
