// What the library must report when one Vulkan call fails: the code and the
// exact message, from the order in which an operation makes its buffers, its
// submissions and its pipelines, and the label each of them carries.
#pragma once

#include <string>
#include <vector>

#include "runtime/vk_runtime.h"
#include "sweep_operations.h"

namespace sweep {

struct BufferStep {
  const char* label;
  bool mapped;  // created, bound and mapped: staging, or any buffer in direct memory
};

// One operation from one starting state, in call order.
struct CallModel {
  std::vector<BufferStep> buffers;       // create_buffer calls
  std::vector<const char*> submissions;  // submit_and_wait calls (each after a reset and a begin)
  std::vector<const char*> pipelines;    // pipeline creations
};

const CallModel& call_model(Operation op, Start start, Memory memory);

// On the stand-in's GPU each axis is one generated pass, a pipeline of its
// own for each direction and fused step (the projection's set-up kernel
// first): the labels of their creation, in the order the operation first
// records them.
std::vector<const char*> generated_pipelines(Operation op);

struct Outcome {
  int code;             // 0: the fault is not an error and the call succeeds
  std::string message;  // empty with code 0
};

// The outcome of failing the occurrence-th call of command with result.
// Returns false when the model has no word on that call.
bool expected_outcome(Operation op, Start start, Memory memory, const std::string& command,
                      int occurrence, VkResult result, Outcome& out);

// The message of a failed call of op: the stack's and the real transforms'
// add that no image was transformed (each is all one piece).
std::string reported(Operation op, const std::string& message);

// "VK_ERROR_DEVICE_LOST" for the results the sweep injects.
const char* result_text(VkResult result);

}  // namespace sweep
