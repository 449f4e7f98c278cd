// A look at the engine's state for tests and benchmarks. The pointers stay
// valid until the next transform or projection call changes the cache.
#pragma once

#include "engine/engine.h"

namespace vg::state_view {

struct EngineState {
  const Plan* plan;          // the cached plan; null when there is none
  const gx::Stream* stream;  // the engine's stream; null when there is none
  bool stream_fp32;          // the precision the stream was made for
};

// Taken under the engine lock.
EngineState state();

// Whether no call holds the engine lock right now.
bool engine_lock_free();

}  // namespace vg::state_view
