// The floor of a transform on this device: the library's own pipeline (same
// launch, transfers and passes) with the radix pass reduced to its loads and
// stores. The benchmark swaps it in for the radix kernel and back.
#pragma once

namespace vb {

// Registers the floor (true) or the library's radix kernel (false) as kernel 0
// of both precisions and drops the cached pipelines, so the next transform
// builds its pipeline from the chosen module.
void use_floor_kernel(bool floor);

// Destroys the device's cached pipelines: the next transforms build theirs as
// in a new process (whatever Mesa's shader cache on disk holds aside).
void drop_pipelines();

}  // namespace vb
