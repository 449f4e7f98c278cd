// In-process compile time of generated compute shaders, per GLSL file given:
// its first compile (for the first file, glslang's one-time set-up of the
// process too) and the median of later ones.
//
// usage: bench_compile <shader.comp>...
#include <chrono>
#include <cstring>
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
  std::printf("%-32s %9s %12s %12s %12s\n", "shader", "bytes", "first ms", "median ms",
              "SPIR-V words");
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "%s: cannot open\n", argv[i]);
      return 1;
    }
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      const auto t0 = std::chrono::steady_clock::now();
      const size_t words = gx::compile_compute_shader(source, "bench").size();
      const std::chrono::duration<double, std::milli> first = std::chrono::steady_clock::now() - t0;
      const double median = vb::median_ms(
          vb::TimingPolicy{}, [] {}, [&] { gx::compile_compute_shader(source, "bench"); });
      const char* slash = std::strrchr(argv[i], '/');
      std::printf("%-32s %9zu %12.2f %12.2f %12zu\n", slash ? slash + 1 : argv[i], source.size(),
                  first.count(), median, words);
    } catch (const gx::Error& e) {
      std::fprintf(stderr, "%s: %s\n", argv[i], e.what());
      return 1;
    }
  }
  return 0;
}
