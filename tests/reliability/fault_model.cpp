#include "fault_model.h"

#include <array>
#include <cstdlib>
#include <iterator>
#include <map>

#include "engine/generator/pass_kernel.h"
#include "engine/passes.h"

namespace sweep {

namespace {

constexpr const char* kFftA = "vorn_gpu FFT A";
constexpr const char* kFftB = "vorn_gpu FFT B";
constexpr const char* kTwiddles = "vorn_gpu twiddles";

// A fresh plan of 12 x 10 in double precision: both work buffers, then per
// axis the table and its upload. The first upload (12 entries, 192 bytes) makes
// the upload staging buffer; the second (160 bytes) fits in it.
const std::vector<BufferStep> kPlanBuffers = {
    {kFftA, false}, {kFftB, false}, {kTwiddles, false}, {kTwiddles, true}, {kTwiddles, false}};

template <class T>
std::vector<T> plus(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The stand-in's default GPU, as the planner sees it.
constexpr vg::PassLimits kStandInLimits{32768, 1024, false, 1u << 27};

}  // namespace

std::vector<const char*> generated_pipelines(Operation op) {
  static const std::array<std::vector<std::string>, std::size(kOperations)> labels = [] {
    const vg::TransformPasses t =
        vg::plan_transform(kNx, kNy, false, kStandInLimits, vg::PassMode::Auto);
    const vg::TransformPasses stack =
        vg::plan_transform(kNx, kNy, false, kStandInLimits, vg::PassMode::Auto, kStackImages);
    const vg::TransformPasses real =
        vg::plan_real_transform(kNx, kNy, false, kStandInLimits, vg::PassMode::Auto);
    using vg::FusedOp;
    const vg::Pass& rows = t.rows.at(0);
    const vg::Pass& columns = t.columns.at(0);
    const vg::Pass& real_rows = real.rows.at(0);
    const vg::Pass& real_columns = real.columns.at(0);
    constexpr int kHalf = kNx / 2;
    auto label = [](const vg::gen::PassKernel& k) {
      return "Create pipeline " + vg::gen::pass_name(k);
    };
    // A transform: the rows begin it, the columns end it. The projection
    // (two iterations): the rows' first forward, the columns there and back
    // with the weight, the rows back and forth with the constraint, and the
    // last iteration's rows inverse with it. A stack: its own passes. The
    // real forward: the rows of sample pairs in one pass, which folds its
    // results into the half spectrum, then the columns; the real inverse: the
    // columns, then the rows, which unfold as they read.
    std::array<std::vector<std::string>, std::size(kOperations)> out;
    out[static_cast<size_t>(Operation::Fft2d)] = {
        label({rows, kNx, false, FusedOp::None, true, false}),
        label({columns, kNy, false, FusedOp::None, false, true})};
    out[static_cast<size_t>(Operation::Project)] = {
        "Create pipeline fft_project", label({rows, kNx, false, FusedOp::None, true, false}),
        label({columns, kNy, false, FusedOp::None, false, false, true, false, FusedOp::Weight}),
        label({rows, kNx, false, FusedOp::None, false, false, true, true, FusedOp::ConstrainReal}),
        label({rows, kNx, false, FusedOp::ConstrainReal, true, true})};
    out[static_cast<size_t>(Operation::Fft2dMany)] = {
        label({stack.rows.at(0), kNx, false, FusedOp::None, true, false}),
        label({stack.columns.at(0), kNy, false, FusedOp::None, false, true})};
    out[static_cast<size_t>(Operation::Rfft2d)] = {
        label({real_rows, kHalf, false, FusedOp::None, true, false, false, false, FusedOp::None,
               {kHalf, false, 0, false, true}}),
        label({real_columns, kNy, false, FusedOp::None, false, true})};
    out[static_cast<size_t>(Operation::Irfft2d)] = {
        label({real_columns, kNy, false, FusedOp::None, true, false}),
        label({real_rows, kHalf, false, FusedOp::None, false, true, false, false, FusedOp::None,
               {kHalf, false}})};
    return out;
  }();
  std::vector<const char*> out;
  for (const std::string& l : labels[static_cast<size_t>(op)]) out.push_back(l.c_str());
  return out;
}

namespace {

// The data (1920 bytes an image) outgrows the staging buffer of the
// twiddles, which is replaced under the label of the data upload. The
// transforms of one image and of a stack in one piece differ in their labels
// and passes only.
struct TransformLabels {
  const char* upload;
  const char* run;
  const char* download;
};

CallModel transform_fresh(const TransformLabels& l, Operation op) {
  return {plus(kPlanBuffers, {{l.upload, true}, {l.download, true}}),
          {kTwiddles, kTwiddles, l.upload, l.run, l.download},
          generated_pipelines(op)};
}

CallModel transform_warm(const TransformLabels& l) { return {{}, {l.upload, l.run, l.download}, {}}; }

constexpr TransformLabels kFft2dLabels{"vg_fft2d upload", "vg_fft2d", "vg_fft2d download"};
constexpr TransformLabels kManyLabels{"vg_fft2d_many upload", "vg_fft2d_many",
                                      "vg_fft2d_many download"};

constexpr TransformLabels kRealLabels{"vg_rfft2d upload", "vg_rfft2d", "vg_rfft2d download"};
constexpr TransformLabels kInverseRealLabels{"vg_irfft2d upload", "vg_irfft2d",
                                             "vg_irfft2d download"};

const CallModel kFft2dFresh = transform_fresh(kFft2dLabels, Operation::Fft2d);
const CallModel kFft2dWarm = transform_warm(kFft2dLabels);
const CallModel kManyFresh = transform_fresh(kManyLabels, Operation::Fft2dMany);
const CallModel kManyWarm = transform_warm(kManyLabels);

// A real plan's tables hold the fold's entries after the axis's own: 6 + 7
// entries (208 bytes) for the rows make the staging buffer, 10 + 7 (272
// bytes) for the columns outgrow and replace it. The data (960 bytes of
// samples, 1120 of half spectrum) replaces it again, under the label of the
// data upload.
const std::vector<BufferStep> kRealPlanBuffers = {{kFftA, false},    {kFftB, false},
                                                  {kTwiddles, false}, {kTwiddles, true},
                                                  {kTwiddles, false}, {kTwiddles, true}};

CallModel real_fresh(const TransformLabels& l, Operation op) {
  return {plus(kRealPlanBuffers, {{l.upload, true}, {l.download, true}}),
          {kTwiddles, kTwiddles, l.upload, l.run, l.download},
          generated_pipelines(op)};
}

const CallModel kRealFresh = real_fresh(kRealLabels, Operation::Rfft2d);
const CallModel kRealWarm = transform_warm(kRealLabels);
const CallModel kInverseRealFresh = real_fresh(kInverseRealLabels, Operation::Irfft2d);
const CallModel kInverseRealWarm = transform_warm(kInverseRealLabels);

// The projection's inputs on the device: the weights, the markers, the mask
// bytes and the known values.
const std::vector<BufferStep> kProjectBuffers = {{"vorn_gpu project weights", false},
                                                 {"vorn_gpu project markers", false},
                                                 {"vorn_gpu project mask", false},
                                                 {"vorn_gpu project z0", false}};

// The uploads of the caller's z, window, mask and z0; the weights and markers
// are made in the batch, by its first dispatch.
const std::vector<const char*> kProjectSubmissions = {
    "vg_fft_project upload z", "vg_fft_project upload window", "vg_fft_project upload mask",
    "vg_fft_project upload z0", "vg_fft_project", "vg_fft_project download"};

// The projection kernel for the set-up dispatch; then the generated passes
// of both transforms, the steps of the loop riding on their last passes.
const std::vector<const char*> kProjectPipelines = generated_pipelines(Operation::Project);

const CallModel kProjectFresh = {
    plus<BufferStep>(plus(kPlanBuffers, kProjectBuffers),
                     {{"vg_fft_project upload z", true}, {"vg_fft_project download", true}}),
    plus<const char*>({kTwiddles, kTwiddles}, kProjectSubmissions),
    kProjectPipelines};

const CallModel kProjectWarm = {{}, kProjectSubmissions, {}};

// In direct memory every buffer is mapped, no staging buffer is made and the
// only submission is the batch.
const std::vector<BufferStep> kDirectPlanBuffers = {
    {kFftA, true}, {kFftB, true}, {kTwiddles, true}, {kTwiddles, true}};

const CallModel kFft2dFreshDirect = {kDirectPlanBuffers, {"vg_fft2d"},
                                     generated_pipelines(Operation::Fft2d)};
const CallModel kFft2dWarmDirect = {{}, {"vg_fft2d"}, {}};
const CallModel kManyFreshDirect = {kDirectPlanBuffers, {"vg_fft2d_many"},
                                    generated_pipelines(Operation::Fft2dMany)};
const CallModel kManyWarmDirect = {{}, {"vg_fft2d_many"}, {}};
const CallModel kProjectFreshDirect = {
    plus(kDirectPlanBuffers, {{"vorn_gpu project weights", true},
                              {"vorn_gpu project markers", true},
                              {"vorn_gpu project mask", true},
                              {"vorn_gpu project z0", true}}),
    {"vg_fft_project"},
    kProjectPipelines};
const CallModel kProjectWarmDirect = {{}, {"vg_fft_project"}, {}};
const CallModel kRealFreshDirect = {kDirectPlanBuffers, {"vg_rfft2d"},
                                    generated_pipelines(Operation::Rfft2d)};
const CallModel kRealWarmDirect = {{}, {"vg_rfft2d"}, {}};
const CallModel kInverseRealFreshDirect = {kDirectPlanBuffers, {"vg_irfft2d"},
                                           generated_pipelines(Operation::Irfft2d)};
const CallModel kInverseRealWarmDirect = {{}, {"vg_irfft2d"}, {}};

// Commands whose failure always carries the same label.
const std::map<std::string, const char*> kFixedLabels = {
    {"vkCreateInstance", "vkCreateInstance"},
    {"vkEnumeratePhysicalDevices", "vkEnumeratePhysicalDevices"},
    {"vkCreateDevice", "vkCreateDevice"},
    {"vkCreatePipelineLayout", "vkCreatePipelineLayout"},
    {"vkCreateDescriptorSetLayout", "vkCreateDescriptorSetLayout"},
    {"vkCreateCommandPool", "vkCreateCommandPool"},
    {"vkAllocateCommandBuffers", "Create command stream"},
    {"vkCreateFence", "Create command stream"},
    {"vkResetCommandBuffer", "vkResetCommandBuffer"},
    {"vkBeginCommandBuffer", "vkBeginCommandBuffer"},
    {"vkCreateShaderModule", "vkCreateShaderModule"},
    {"vkCreateDescriptorPool", "vkCreateDescriptorPool"},
    {"vkAllocateDescriptorSets", "vkAllocateDescriptorSets"},
    {"vkResetDescriptorPool", "vkResetDescriptorPool"},
};

const char* nth(const std::vector<const char*>& labels, int occurrence) {
  return occurrence >= 1 && static_cast<size_t>(occurrence) <= labels.size() ? labels[occurrence - 1]
                                                                             : nullptr;
}

// Label of the occurrence-th failing call of command, or null.
const char* label_of(const CallModel& m, const std::string& command, int occurrence) {
  if (auto fixed = kFixedLabels.find(command); fixed != kFixedLabels.end()) return fixed->second;
  if (command == "vkCreateBuffer" || command == "vkAllocateMemory" || command == "vkBindBufferMemory" ||
      command == "vkMapMemory") {
    std::vector<const char*> labels;
    for (const BufferStep& b : m.buffers)
      if (b.mapped || command != "vkMapMemory") labels.push_back(b.label);
    return nth(labels, occurrence);
  }
  if (command == "vkEndCommandBuffer" || command == "vkResetFences" || command == "vkQueueSubmit" ||
      command == "vkWaitForFences")
    return nth(m.submissions, occurrence);
  if (command == "vkCreateComputePipelines") return nth(m.pipelines, occurrence);
  return nullptr;
}

}  // namespace

const CallModel& call_model(Operation op, Start start, Memory memory) {
  const bool fresh = start == Start::Fresh;
  const bool direct = memory == Memory::Direct;
  switch (op) {
    case Operation::Fft2d:
      return direct ? (fresh ? kFft2dFreshDirect : kFft2dWarmDirect)
                    : (fresh ? kFft2dFresh : kFft2dWarm);
    case Operation::Fft2dMany:
      return direct ? (fresh ? kManyFreshDirect : kManyWarmDirect)
                    : (fresh ? kManyFresh : kManyWarm);
    case Operation::Rfft2d:
      return direct ? (fresh ? kRealFreshDirect : kRealWarmDirect)
                    : (fresh ? kRealFresh : kRealWarm);
    case Operation::Irfft2d:
      return direct ? (fresh ? kInverseRealFreshDirect : kInverseRealWarmDirect)
                    : (fresh ? kInverseRealFresh : kInverseRealWarm);
    case Operation::Project:
      break;
  }
  return direct ? (fresh ? kProjectFreshDirect : kProjectWarmDirect)
                : (fresh ? kProjectFresh : kProjectWarm);
}

const char* result_text(VkResult result) {
  switch (result) {
    case VK_ERROR_OUT_OF_HOST_MEMORY:
      return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
      return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_DEVICE_LOST:
      return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_INCOMPATIBLE_DRIVER:
      return "VK_ERROR_INCOMPATIBLE_DRIVER";
    default:
      return "?";
  }
}

std::string reported(Operation op, const std::string& message) {
  const char* stack = op == Operation::Fft2dMany ? "vg_fft2d_many"
                      : op == Operation::Rfft2d  ? "vg_rfft2d"
                      : op == Operation::Irfft2d ? "vg_irfft2d"
                                                 : nullptr;
  if (!stack) return message;
  return message + " (" + stack + ": images before 0 transformed, the others unchanged)";
}

namespace {

bool expected_call_outcome(Operation op, Start start, Memory memory, const std::string& command,
                           int occurrence, VkResult result, Outcome& out) {
  // Failed extension enumerations only mean that no extension is enabled.
  if (command == "vkEnumerateInstanceExtensionProperties" ||
      command == "vkEnumerateDeviceExtensionProperties") {
    out = {0, ""};
    return true;
  }
  // Its result is not looked at: the version stays 1.0, which is too old.
  if (command == "vkEnumerateInstanceVersion") {
    out = {-41, "Vulkan 1.2 loader/runtime is required"};
    return true;
  }
  if (command == "vkCreateInstance" && result == VK_ERROR_INCOMPATIBLE_DRIVER) {
    out = {-40, "No Vulkan driver (VK_ERROR_INCOMPATIBLE_DRIVER)"};
    return true;
  }
  // The pipeline cache only saves work: a failure of its own costs the reuse,
  // a lost device is a loss.
  if (command == "vkCreatePipelineCache" || command == "vkGetPipelineCacheData") {
    out = result == VK_ERROR_DEVICE_LOST
              ? Outcome{gx::kDeviceLostCode, command + ": VK_ERROR_DEVICE_LOST (-4)"}
              : Outcome{0, ""};
    return true;
  }
  const char* label = label_of(call_model(op, start, memory), command, occurrence);
  if (!label) return false;
  const int value = static_cast<int>(result);
  out = {3000 + std::abs(value),
         std::string(label) + ": " + result_text(result) + " (" + std::to_string(value) + ")"};
  return true;
}

}  // namespace

bool expected_outcome(Operation op, Start start, Memory memory, const std::string& command,
                      int occurrence, VkResult result, Outcome& out) {
  if (!expected_call_outcome(op, start, memory, command, occurrence, result, out)) return false;
  if (out.code != 0) out.message = reported(op, out.message);
  return true;
}

}  // namespace sweep
