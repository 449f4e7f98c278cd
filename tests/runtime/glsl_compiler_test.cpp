// The in-process GLSL compiler: modules that lavapipe runs, the same words
// for the same text, glslang's rejections as -42 errors, injected failures,
// the source dump, and sixteen threads compiling at once.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "runtime/glsl_compiler.h"
#include "runtime/vk_runtime.h"

namespace {

constexpr uint32_t kSpirvMagic = 0x07230203;
constexpr uint32_t kSpirv15 = 0x00010500;
constexpr uint32_t kInvocations = 256;  // four workgroups of 64

// A kernel of the library's shape: one buffer address in the push constants.
// Every invocation runs a straight-line chain of `steps` multiply-add-shift
// steps, its constants drawn from `seed`, on its own index.
struct Chain {
  uint32_t seed;
  int steps;

  uint32_t multiplier(int j) const { return 2u * (seed * 131u + uint32_t(j) * 17u) + 1u; }
  uint32_t addend(int j) const { return seed * 7919u + uint32_t(j) * 104729u; }
  uint32_t shift(int j) const { return 1u + (seed + uint32_t(j)) % 15u; }

  std::string source() const {
    std::ostringstream s;
    s << "#version 460\n"
         "#extension GL_EXT_buffer_reference : require\n"
         "layout(local_size_x = 64) in;\n"
         "layout(buffer_reference, std430) buffer Words { uint w[]; };\n"
         "layout(push_constant) uniform Push { Words out_words; } pc;\n"
         "void main() {\n"
         "  const uint i = gl_GlobalInvocationID.x;\n"
         "  uint v = i;\n";
    for (int j = 0; j < steps; ++j)
      s << "  v = v * " << multiplier(j) << "u + " << addend(j) << "u;\n"
        << "  v ^= v >> " << shift(j) << "u;\n";
    s << "  pc.out_words.w[i] = v;\n}\n";
    return s.str();
  }

  uint32_t value(uint32_t i) const {
    uint32_t v = i;
    for (int j = 0; j < steps; ++j) {
      v = v * multiplier(j) + addend(j);
      v ^= v >> shift(j);
    }
    return v;
  }
};

// A syntax error on line 4, an undeclared name on line 5, and a compute shader
// without an entry point, which only the link step rejects.
struct Rejection {
  const char* source;
  const char* log_line;  // glslang's first error line, as the message must carry it
};
const Rejection kRejections[] = {
    {"#version 460\nlayout(local_size_x = 1) in;\nvoid main() {\n  uint v = ;\n}\n",
     "ERROR: 0:4: '' :  syntax error, unexpected SEMICOLON"},
    {"#version 460\nlayout(local_size_x = 1) in;\nvoid main() {\n  uint v = 1u;\n"
     "  v += undeclared_value;\n}\n",
     "ERROR: 0:5: 'undeclared_value' : undeclared identifier"},
    {"#version 460\nlayout(local_size_x = 1) in;\nvoid helper() {}\n",
     "ERROR: Linking compute stage: Missing entry point: Each stage requires one entry point"},
};

struct Failure {
  bool thrown = false;
  int code = 0;
  std::string message;
};

Failure compile_failure(const std::string& source, const std::string& name) {
  Failure f;
  try {
    gx::compile_compute_shader(source, name);
  } catch (const gx::Error& e) {
    f = {true, e.code, e.what()};
  }
  return f;
}

// Runs a chain kernel's module on the device: the values its invocations wrote.
std::vector<uint32_t> run_on_device(const std::vector<uint32_t>& words) {
  gx::Device& d = vg::dev();
  VkShaderModuleCreateInfo module_info{};
  module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  module_info.codeSize = words.size() * sizeof(uint32_t);
  module_info.pCode = words.data();
  VkShaderModule module = VK_NULL_HANDLE;
  EXPECT_EQ(gx::vkCreateShaderModule(d.device, &module_info, nullptr, &module), VK_SUCCESS);
  if (!module) return {};

  VkComputePipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.layout = d.pipeline_layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  const VkResult r = gx::vkCreateComputePipelines(d.device, VK_NULL_HANDLE, 1, &info, nullptr,
                                                  &pipeline);
  gx::vkDestroyShaderModule(d.device, module, nullptr);
  EXPECT_EQ(r, VK_SUCCESS);
  if (!pipeline) return {};

  const size_t bytes = kInvocations * sizeof(uint32_t);
  gx::Buffer out = gx::create_buffer(d, bytes, gx::MemKind::DeviceLocal, "chain output");
  gx::Stream stream(d, false);
  const VkCommandBuffer cmd = stream.begin();
  gx::vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  gx::vkCmdPushConstants(cmd, d.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                         sizeof out.address, &out.address);
  gx::vkCmdDispatch(cmd, kInvocations / 64, 1, 1);
  stream.submit_and_wait("chain kernel");
  std::vector<uint32_t> values(kInvocations);
  stream.download(values.data(), out, bytes, "chain output");
  gx::destroy_buffer(d, out);
  gx::vkDestroyPipeline(d.device, pipeline, nullptr);
  return values;
}

void expect_chain_values(const Chain& chain, const std::vector<uint32_t>& values) {
  ASSERT_EQ(values.size(), kInvocations) << "seed " << chain.seed;
  for (uint32_t i = 0; i < kInvocations; ++i)
    ASSERT_EQ(values[i], chain.value(i)) << "seed " << chain.seed << ", invocation " << i;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path fresh_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn_dump_XXXXXX").string();
  EXPECT_NE(mkdtemp(pattern.data()), nullptr);
  return pattern;
}

// Every case but the dump's own starts without a dump directory, whatever the
// caller exported (the compiler reads it once, at the process's first compile).
class GlslCompiler : public testing::Test {
 protected:
  void SetUp() override { unsetenv("VORN_GPU_DUMP_KERNELS"); }
};

TEST_F(GlslCompiler, MakesASpirv15ModuleThatLavapipeRuns) {
  const Chain chain{3, 4};
  const std::vector<uint32_t> words = gx::compile_compute_shader(chain.source(), "chain");
  ASSERT_GE(words.size(), 5u);
  EXPECT_EQ(words[0], kSpirvMagic);
  EXPECT_EQ(words[1], kSpirv15);
  expect_chain_values(chain, run_on_device(words));
}

TEST_F(GlslCompiler, SameTextSameWords) {
  const Chain chain{5, 40};
  const std::vector<uint32_t> first = gx::compile_compute_shader(chain.source(), "chain");
  EXPECT_EQ(gx::compile_compute_shader(chain.source(), "chain"), first);
  // Not a constant answer: another text gives other words.
  EXPECT_NE(gx::compile_compute_shader(Chain{6, 40}.source(), "chain"), first);
}

TEST_F(GlslCompiler, RejectionsCarryTheNameAndGlslangsFirstErrorLine) {
  for (const Rejection& r : kRejections) {
    const Failure f = compile_failure(r.source, "broken_pass");
    EXPECT_TRUE(f.thrown) << r.source;
    EXPECT_EQ(f.code, -42) << r.source;
    EXPECT_EQ(f.message, std::string("GPU kernel compile failed: broken_pass: ") + r.log_line);
  }
  // The compiler is still good after its rejections.
  EXPECT_FALSE(gx::compile_compute_shader(Chain{1, 1}.source(), "chain").empty());
}

TEST_F(GlslCompiler, InjectedFailuresTakeExactlyTheNextCompiles) {
  const std::string source = Chain{2, 2}.source();
  gx::fail_compiles_for_testing(2);
  for (int i = 0; i < 2; ++i) {
    const Failure f = compile_failure(source, "pass_7");
    EXPECT_TRUE(f.thrown) << i;
    EXPECT_EQ(f.code, -42) << i;
    EXPECT_EQ(f.message, "GPU kernel compile failed: pass_7: ERROR: failure injected for testing");
  }
  EXPECT_FALSE(compile_failure(source, "pass_7").thrown);
  // A count of 0 withdraws what is left of an earlier one.
  gx::fail_compiles_for_testing(3);
  gx::fail_compiles_for_testing(0);
  EXPECT_FALSE(compile_failure(source, "pass_7").thrown);
}

TEST(KernelDump, WritesEverySourceAsItsNameDotComp) {
  const std::filesystem::path dir = fresh_directory();
  setenv("VORN_GPU_DUMP_KERNELS", dir.c_str(), 1);
  const std::string good = Chain{4, 3}.source();
  gx::compile_compute_shader(good, "row_pass_1024");
  // A rejected source is kept too: that is the one to look at.
  EXPECT_TRUE(compile_failure(kRejections[1].source, "broken_pass").thrown);
  EXPECT_EQ(read_text(dir / "row_pass_1024.comp"), good);
  EXPECT_EQ(read_text(dir / "broken_pass.comp"), kRejections[1].source);

  // Read once per process: a later value goes unseen.
  const std::filesystem::path later = fresh_directory();
  setenv("VORN_GPU_DUMP_KERNELS", later.c_str(), 1);
  gx::compile_compute_shader(good, "after_change");
  EXPECT_TRUE(std::filesystem::exists(dir / "after_change.comp"));
  EXPECT_TRUE(std::filesystem::is_empty(later));
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(later);
}

TEST(KernelDump, AnUnwritableDirectoryLeavesCompilesAlone) {
  setenv("VORN_GPU_DUMP_KERNELS", "/nonexistent/vorn_dump", 1);
  const Chain chain{9, 2};
  EXPECT_EQ(gx::compile_compute_shader(chain.source(), "chain")[0], kSpirvMagic);
}

// Sixteen threads released together, each compiling its own kernel a few
// times: every module is what a lone compile of its text gives, and runs right.
class Threads : public GlslCompiler {};

TEST_F(Threads, SixteenCompilesAtOnceGiveTheLoneCompilesWords) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 3;
  std::vector<Chain> chains;
  for (int t = 0; t < kThreads; ++t) chains.push_back(Chain{uint32_t(100 + t), 60 + 4 * t});
  std::vector<std::vector<std::vector<uint32_t>>> got(kThreads);
  std::vector<std::string> errors(kThreads);
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string source = chains[t].source();
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      try {
        for (int round = 0; round < kRounds; ++round)
          got[t].push_back(gx::compile_compute_shader(source, "chain_" + std::to_string(t)));
      } catch (const gx::Error& e) {
        errors[t] = e.what();
      }
    });
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(errors[t], "") << "thread " << t;
    ASSERT_EQ(got[t].size(), size_t(kRounds)) << "thread " << t;
    const std::vector<uint32_t> alone = gx::compile_compute_shader(chains[t].source(), "alone");
    for (int round = 0; round < kRounds; ++round)
      EXPECT_EQ(got[t][round], alone) << "thread " << t << ", round " << round;
  }
  for (int t = 0; t < kThreads; t += 5) expect_chain_values(chains[t], run_on_device(got[t][0]));
}

}  // namespace
