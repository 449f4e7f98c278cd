// Every Vulkan call that vg_fft2d, vg_fft2d_many, vg_rfft2d, vg_irfft2d and
// vg_fft_project make, failed in turn on the stand-in: the export reports the
// failing call's code and labelled message, keeps no object beyond its caches
// (nothing at all after a lost device), never touches what work left running
// by a failed wait may still use, leaves the caller's arrays alone (a real
// transform's output as well as its input), and the next call succeeds with
// the bytes of a clean run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "clean_run.h"
#include "runtime/glsl_compiler.h"
#include "fault_model.h"
#include "result_commands.h"
#include "stand_in_objects.h"
#include "support/last_error.h"

namespace sweep {
namespace {

struct SweepCase {
  Operation op;
  Start start;
  Memory memory;
  std::string command;
  int occurrence;  // among the calls of the measured operation, from 1
  VkResult result;
  // What the first vkQueueWaitIdle after the failed wait returns: the queue
  // cannot be drained at first either, or the drain finds the device lost
  // (which makes the call a loss). VK_SUCCESS: it is not failed.
  VkResult drain = VK_SUCCESS;
};

constexpr VkResult kResults[] = {VK_ERROR_OUT_OF_DEVICE_MEMORY, VK_ERROR_DEVICE_LOST,
                                 VK_ERROR_OUT_OF_HOST_MEMORY};

int clean_calls(Operation op, Start start, Memory memory, const std::string& command) {
  const auto& calls = clean_run(op, start, memory).calls;
  const auto it = calls.find(command);
  return it == calls.end() ? 0 : it->second;
}

// In both kinds of memory. Warm: every call with every result. Fresh (one
// process each): the first call of every command with every result, later
// calls with one result in turn; and the driver-less instance, which has its
// own message.
std::vector<SweepCase> sweep_cases() {
  std::vector<SweepCase> out;
  for (const Operation op : kOperations) {
    for (const Memory memory : {Memory::Staged, Memory::Direct}) {
      for (const Start start : {Start::Fresh, Start::Warm}) {
        for (const std::string& command : result_commands()) {
          const int calls = clean_calls(op, start, memory, command);
          for (int k = 1; k <= calls; ++k) {
            if (start == Start::Warm || k == 1) {
              for (const VkResult r : kResults) out.push_back({op, start, memory, command, k, r});
            } else {
              out.push_back({op, start, memory, command, k, kResults[k % 3]});
            }
          }
        }
        for (int k = 1; k <= clean_calls(op, start, memory, "vkWaitForFences"); ++k)
          for (const VkResult drain : {VK_ERROR_OUT_OF_DEVICE_MEMORY, VK_ERROR_DEVICE_LOST})
            out.push_back(
                {op, start, memory, "vkWaitForFences", k, VK_ERROR_OUT_OF_DEVICE_MEMORY, drain});
      }
    }
    out.push_back(
        {op, Start::Fresh, Memory::Staged, "vkCreateInstance", 1, VK_ERROR_INCOMPATIBLE_DRIVER});
  }
  return out;
}

std::string case_name(const SweepCase& c) {
  const std::string result = result_text(c.result);
  return std::string(name_of(c.op)) + "_" + name_of(c.start) +
         (c.memory == Memory::Direct ? "_direct_" : "_") + c.command + "_" +
         std::to_string(c.occurrence) + "_" + result.substr(result.rfind("ERROR_") + 6) +
         (c.drain == VK_ERROR_DEVICE_LOST ? "_idle_loses_device"
          : c.drain != VK_SUCCESS         ? "_idle_fails"
                                          : "");
}

void PrintTo(const SweepCase& c, std::ostream* os) { *os << case_name(c); }

// The device the library has cached, or null when nothing lives on the
// stand-in. Asking for it must not create one: objects without a cached
// device would have leaked from a failed creation.
const gx::Device* cached_device() {
  if (fakevk_live_objects() == 0) return nullptr;
  const int instances = fakevk_calls("vkCreateInstance");
  const gx::Device* d = &vg::dev();
  EXPECT_EQ(fakevk_calls("vkCreateInstance"), instances)
      << "objects outlived a failed device creation: " << fakevk_live_list();
  return d;
}

class FaultSweep : public testing::TestWithParam<SweepCase> {};

TEST_P(FaultSweep, FailsCleanlyAndRecovers) {
  const SweepCase& c = GetParam();
  const CleanRun& clean = clean_run(c.op, c.start, c.memory);
  ASSERT_TRUE(clean.ok);
  // A drain that finds the device lost makes the failed wait a loss.
  const VkResult fails_as = c.drain == VK_ERROR_DEVICE_LOST ? c.drain : c.result;
  Outcome want;
  ASSERT_TRUE(expected_outcome(c.op, c.start, c.memory, c.command, c.occurrence, fails_as, want))
      << "no expectation for " << c.command << " #" << c.occurrence;

  ASSERT_EQ(fakevk_script(scenario_of(c.memory)), 0);
  Handles before;
  if (c.start == Start::Warm) {
    ref::Field w = warm_up_input();
    ASSERT_EQ(run(c.op, w), 0) << ref::last_error_text();
    before = live_handles();
  }
  const int base = fakevk_calls(c.command.c_str());
  ASSERT_EQ(fakevk_fail(c.command.c_str(), base + c.occurrence, c.result), 0);
  const int drains = fakevk_calls("vkQueueWaitIdle");
  if (c.drain != VK_SUCCESS) {
    ASSERT_EQ(fakevk_fail("vkQueueWaitIdle", drains + 1, c.drain), 0);
  }

  ref::Field data = faulted_input();
  const int code = run(c.op, data);
  if (c.drain == VK_ERROR_DEVICE_LOST) {
    EXPECT_EQ(fakevk_calls("vkQueueWaitIdle"), drains + 1) << "a lost device is drained once";
  }
  const ref::LastError e = ref::last_error();
  EXPECT_EQ(code, want.code) << e.text;
  EXPECT_EQ(e.code, want.code);
  EXPECT_EQ(e.text, want.message);
  EXPECT_NE(std::string(fakevk_events()).find("injected=1"), std::string::npos) << "fault not reached";
  if (want.code != 0) {
    EXPECT_EQ(data, faulted_input()) << "the caller's array changed";
  } else {
    EXPECT_EQ(data, clean.faulted_output);
  }

  // Nothing outside the caches, the lock free, a cached plan complete. A lost
  // device takes everything built on it along.
  if (want.code == gx::kDeviceLostCode) {
    EXPECT_EQ(fakevk_live_objects(), 0) << fakevk_live_list();
    EXPECT_EQ(vg::state_view::state().stream, nullptr);
    EXPECT_EQ(vg::state_view::state().plan, nullptr);
  } else {
    EXPECT_EQ(live_handles(), cached_handles(cached_device())) << fakevk_live_list();
    if (c.start == Start::Warm) {
      EXPECT_EQ(live_handles(), before) << "warm caches changed";
    }
  }
  if (const vg::Plan* p = vg::state_view::state().plan) {
    EXPECT_TRUE(p->buf_a.buffer && p->buf_b.buffer && p->tw_x.buffer && p->tw_y.buffer);
    EXPECT_EQ(p->fp32, vg::state_view::state().stream_fp32);
  }
  EXPECT_TRUE(vg::state_view::engine_lock_free()) << "the engine lock is still held";

  ASSERT_EQ(fakevk_fail(nullptr, 0, 0), 0);
  ref::Field again = recovery_input();
  ASSERT_EQ(run(c.op, again), 0) << ref::last_error_text();
  EXPECT_EQ(ref::last_error().code, 0);
  EXPECT_EQ(ref::last_error().text, "");
  EXPECT_EQ(again, clean.recovery_output);
  EXPECT_EQ(live_kinds(), clean.live_kinds);
  EXPECT_EQ(fakevk_error_count(), 0) << use_errors();
}

INSTANTIATE_TEST_SUITE_P(Calls, FaultSweep, testing::ValuesIn(sweep_cases()),
                         [](const auto& info) { return case_name(info.param); });

// A generated kernel that does not compile, as the first of a fresh
// operation or every one: the export reports -42 with the kernel's name and
// glslang's word, leaves the caller's array and nothing built for the
// failed pass behind, and the next call works with the bytes of a clean run.
struct CompileCase {
  Operation op;
  Memory memory;
  int failures;
};

class CompileFault : public testing::TestWithParam<CompileCase> {};

TEST_P(CompileFault, FailsCleanlyAndRecovers) {
  const CompileCase& c = GetParam();
  const CleanRun& clean = clean_run(c.op, Start::Fresh, c.memory);
  ASSERT_TRUE(clean.ok);
  ASSERT_EQ(fakevk_script(scenario_of(c.memory)), 0);
  gx::fail_compiles_for_testing(c.failures);
  ref::Field data = faulted_input();
  const int code = run(c.op, data);
  gx::fail_compiles_for_testing(0);

  // The projection's set-up kernel is embedded: the first compile is the
  // first generated pass.
  const std::string first = generated_pipelines(c.op)[c.op == Operation::Project ? 1 : 0];
  const std::string name = first.substr(std::string("Create pipeline ").size());
  const ref::LastError e = ref::last_error();
  EXPECT_EQ(code, -42) << e.text;
  EXPECT_EQ(e.code, -42);
  EXPECT_EQ(e.text, reported(c.op, "GPU kernel compile failed: " + name +
                                        ": ERROR: failure injected for testing"));
  EXPECT_EQ(data, faulted_input()) << "the caller's array changed";
  EXPECT_EQ(live_handles(), cached_handles(cached_device())) << fakevk_live_list();
  EXPECT_TRUE(vg::state_view::engine_lock_free()) << "the engine lock is still held";

  ref::Field again = recovery_input();
  ASSERT_EQ(run(c.op, again), 0) << ref::last_error_text();
  EXPECT_EQ(again, clean.recovery_output);
  EXPECT_EQ(live_kinds(), clean.live_kinds);
  EXPECT_EQ(fakevk_error_count(), 0) << use_errors();
}

INSTANTIATE_TEST_SUITE_P(
    Compiles, CompileFault,
    testing::Values(CompileCase{Operation::Fft2d, Memory::Staged, 1},
                    CompileCase{Operation::Fft2d, Memory::Direct, 100},
                    CompileCase{Operation::Project, Memory::Staged, 100},
                    CompileCase{Operation::Project, Memory::Direct, 1},
                    CompileCase{Operation::Fft2dMany, Memory::Staged, 1},
                    CompileCase{Operation::Rfft2d, Memory::Staged, 1},
                    CompileCase{Operation::Irfft2d, Memory::Direct, 100}),
    [](const auto& info) {
      return std::string(name_of(info.param.op)) +
             (info.param.memory == Memory::Direct ? "_direct" : "_staged") +
             (info.param.failures == 1 ? "_first" : "_every");
    });

// The clean runs the sweep is built from make exactly the calls of the model.
struct RunKey {
  Operation op;
  Start start;
  Memory memory;
};

std::string run_name(const RunKey& k) {
  return std::string(name_of(k.op)) + "_" + name_of(k.start) +
         (k.memory == Memory::Direct ? "_direct" : "");
}
void PrintTo(const RunKey& k, std::ostream* os) { *os << run_name(k); }

std::vector<RunKey> run_keys() {
  std::vector<RunKey> out;
  for (const Operation op : kOperations)
    for (const Memory memory : {Memory::Staged, Memory::Direct})
      for (const Start start : {Start::Fresh, Start::Warm}) out.push_back({op, start, memory});
  return out;
}

class CleanRunModel : public testing::TestWithParam<RunKey> {};

TEST_P(CleanRunModel, CallsFollowTheModel) {
  const auto [op, start, memory] = GetParam();
  const CleanRun& clean = clean_run(op, start, memory);
  ASSERT_TRUE(clean.ok);
  EXPECT_EQ(clean.use_errors, 0);
  const CallModel& m = call_model(op, start, memory);
  auto calls = [&](const std::string& command) { return clean_calls(op, start, memory, command); };
  int mapped = 0;
  for (const BufferStep& b : m.buffers) mapped += b.mapped;
  for (const char* command : {"vkCreateBuffer", "vkAllocateMemory", "vkBindBufferMemory"})
    EXPECT_EQ(calls(command), static_cast<int>(m.buffers.size())) << command;
  EXPECT_EQ(calls("vkMapMemory"), mapped);
  for (const char* command : {"vkResetCommandBuffer", "vkBeginCommandBuffer", "vkEndCommandBuffer",
                              "vkResetFences", "vkQueueSubmit", "vkWaitForFences"})
    EXPECT_EQ(calls(command), static_cast<int>(m.submissions.size())) << command;
  for (const char* command : {"vkCreateShaderModule", "vkCreateComputePipelines"})
    EXPECT_EQ(calls(command), static_cast<int>(m.pipelines.size())) << command;
  // Every call the operation makes has an expectation.
  for (const std::string& command : result_commands()) {
    for (int k = 1; k <= calls(command); ++k) {
      Outcome o;
      EXPECT_TRUE(expected_outcome(op, start, memory, command, k, VK_ERROR_DEVICE_LOST, o))
          << command << " #" << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, CleanRunModel, testing::ValuesIn(run_keys()),
                         [](const auto& info) { return run_name(info.param); });

// A long projection run goes to the GPU in several batches; a fault in batch
// 2, 3 or 4 fails the call as cleanly as one in the first: its code and
// labelled message, the caller's z as it was, and the next call as a clean run.
// The batches are found in a clean run, so the case holds however the
// iterations are cut.
struct LaterBatchCase {
  const char* passes;
  Memory memory;
  int batch;  // from 1
  const char* command;
  VkResult result;
  int code;
  const char* message;
};

std::string later_batch_name(const LaterBatchCase& c) {
  const std::string result = result_text(c.result);
  return std::string(c.passes) + (c.memory == Memory::Direct ? "_direct_" : "_staged_") +
         "batch" + std::to_string(c.batch) + "_" + c.command + "_" +
         result.substr(result.rfind("ERROR_") + 6);
}

void PrintTo(const LaterBatchCase& c, std::ostream* os) { *os << later_batch_name(c); }

std::vector<LaterBatchCase> later_batch_cases() {
  struct Fault {
    const char* command;
    VkResult result;
    int code;
    const char* message;
  };
  const Fault faults[] = {
      {"vkQueueSubmit", VK_ERROR_OUT_OF_DEVICE_MEMORY, 3002,
       "vg_fft_project: VK_ERROR_OUT_OF_DEVICE_MEMORY (-2)"},
      {"vkQueueSubmit", VK_ERROR_DEVICE_LOST, 3004, "vg_fft_project: VK_ERROR_DEVICE_LOST (-4)"},
      {"vkWaitForFences", VK_ERROR_OUT_OF_HOST_MEMORY, 3001,
       "vg_fft_project: VK_ERROR_OUT_OF_HOST_MEMORY (-1)"},
      {"vkWaitForFences", VK_ERROR_DEVICE_LOST, 3004, "vg_fft_project: VK_ERROR_DEVICE_LOST (-4)"},
  };
  std::vector<LaterBatchCase> out;
  for (const char* passes : {"tiles", "radix"})
    for (const Memory memory : {Memory::Staged, Memory::Direct})
      for (int batch = 2; batch <= 4; ++batch)
        for (const Fault& f : faults)
          out.push_back({passes, memory, batch, f.command, f.result, f.code, f.message});
  return out;
}

// 120 iterations: four batches of generated passes (two dispatches an
// iteration) at the least. The last iteration skips its constraint, so that
// on the per-radix path the result is left in the other work buffer than the
// one z went into.
constexpr int kLongIters = 120;
int run_long(ref::Field& z) { return project(z, kLongIters, 1 | 2); }

class LaterBatch : public testing::TestWithParam<LaterBatchCase> {};

TEST_P(LaterBatch, FailsCleanlyAndRecovers) {
  const LaterBatchCase& c = GetParam();
  for (const char* v : {"VORN_VULKAN_DEVICE", "VORN_VULKAN_VALIDATION", "VORN_GPU_PRECISION"})
    unsetenv(v);
  setenv("VORN_GPU_FFT_PASSES", c.passes, 1);
  ASSERT_EQ(fakevk_script(scenario_of(c.memory)), 0);
  ref::Field warm = warm_up_input();
  ASSERT_EQ(run_long(warm), 0) << ref::last_error_text();

  // The clean run: its result, and which of its submissions are batches.
  fakevk_clear_events();
  const int submits = fakevk_calls(c.command);
  ref::Field clean = recovery_input();
  ASSERT_EQ(run_long(clean), 0) << ref::last_error_text();
  std::vector<int> batches;
  for (int i = 0; i < fakevk_dispatch_count(); ++i) {
    fakevk_dispatch d{};
    fakevk_get_dispatch(i, &d);
    if (batches.empty() || batches.back() != d.submit) batches.push_back(d.submit);
  }
  ASSERT_GE(batches.size(), 4u);
  // Each submission has its wait, so both commands count alike.
  ASSERT_EQ(fakevk_calls("vkQueueSubmit"), fakevk_calls("vkWaitForFences"));
  const int occurrence = batches[static_cast<size_t>(c.batch - 1)] - submits;
  const int before = fakevk_calls(c.command);

  ASSERT_EQ(fakevk_fail(c.command, before + occurrence, c.result), 0);
  ref::Field z = faulted_input();
  EXPECT_EQ(run_long(z), c.code);
  const ref::LastError e = ref::last_error();
  EXPECT_EQ(e.code, c.code);
  EXPECT_EQ(e.text, c.message);
  EXPECT_EQ(fakevk_calls(c.command), before + occurrence) << "the call went on after the fault";
  EXPECT_EQ(z, faulted_input()) << "the caller's z changed";
  EXPECT_TRUE(vg::state_view::engine_lock_free());
  if (c.code == gx::kDeviceLostCode) {
    EXPECT_EQ(fakevk_live_objects(), 0) << fakevk_live_list();
  }

  ASSERT_EQ(fakevk_fail(nullptr, 0, 0), 0);
  ref::Field again = recovery_input();
  ASSERT_EQ(run_long(again), 0) << ref::last_error_text();
  EXPECT_EQ(again, clean);
  EXPECT_EQ(ref::last_error().code, 0);
  EXPECT_EQ(fakevk_error_count(), 0) << use_errors();
}

INSTANTIATE_TEST_SUITE_P(Batches, LaterBatch, testing::ValuesIn(later_batch_cases()),
                         [](const auto& info) { return later_batch_name(info.param); });

}  // namespace
}  // namespace sweep
