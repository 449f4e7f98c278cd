// The operations the fault sweep drives, their starting states and the
// fixed inputs of every run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/reference.h"
#include "vorn_gpu_vulkan.h"

namespace sweep {

enum class Operation { Fft2d, Project, Fft2dMany, Rfft2d, Irfft2d };
constexpr Operation kOperations[] = {Operation::Fft2d, Operation::Project, Operation::Fft2dMany,
                                     Operation::Rfft2d, Operation::Irfft2d};
// Fresh: the first call of the process (device creation included).
// Warm: after one clean call of the same operation (device, stream, plan and,
// for the projection, its input buffers cached).
enum class Start { Fresh, Warm };
// Staged: work memory is device-local only (the stand-in's default GPU), so
// transfers go through staging buffers and copies. Direct: it is host-visible
// too, so transfers go straight through the work buffers' mappings.
enum class Memory { Staged, Direct };

inline const char* name_of(Operation op) {
  switch (op) {
    case Operation::Fft2d:
      return "fft2d";
    case Operation::Project:
      return "project";
    case Operation::Fft2dMany:
      return "fft2d_many";
    case Operation::Rfft2d:
      return "rfft2d";
    case Operation::Irfft2d:
      return "irfft2d";
  }
  return "?";
}
inline const char* name_of(Start s) { return s == Start::Fresh ? "fresh" : "warm"; }

// The stand-in's scenario for each kind of memory, loaded before a run.
inline const char* scenario_of(Memory m) {
  return m == Memory::Staged ? ""
                             : "device Unified GPU\n"
                               "memtype flags=device_local|host_visible|host_coherent heap=0\n"
                               "memtype flags=host_visible|host_coherent|host_cached heap=1\n";
}

constexpr int kNx = 12;  // radices 4, 3 on rows and 2, 5 on columns
constexpr int kNy = 10;
constexpr size_t kElements = static_cast<size_t>(kNx) * kNy;
// The stack operation's images, all in one piece.
constexpr int kStackImages = 3;
// The real transforms' arrays: nx x ny reals and their half spectrum.
constexpr size_t kRealSamples = kElements;
constexpr size_t kSpectrumReals = 2 * static_cast<size_t>(kNx / 2 + 1) * kNy;

// Distinct inputs, so that a result left over from another call shows; room
// for the stack's images, of which the other operations take the first.
inline const ref::Field& warm_up_input() {
  static const ref::Field f = ref::random_field(kElements * kStackImages, 11);
  return f;
}
inline const ref::Field& faulted_input() {
  static const ref::Field f = ref::random_field(kElements * kStackImages, 12);
  return f;
}
inline const ref::Field& recovery_input() {
  static const ref::Field f = ref::random_field(kElements * kStackImages, 13);
  return f;
}

// A projection of iters iterations in place on z: every third sample known,
// the others made real; flags as vg_fft_project takes them, 1 at the least.
inline int project(ref::Field& z, int iters, int flags) {
  static const std::vector<double> window = ref::random_reals(kElements, 0.0, 1.0, 14);
  static const ref::Field z0 = ref::random_field(kElements, 15);
  static const std::vector<unsigned char> mask = [] {
    std::vector<unsigned char> m(kElements, 0);
    for (size_t j = 0; j < kElements; j += 3) m[j] = 1;
    return m;
  }();
  return vg_fft_project(kNx, kNy, iters, flags, z.data(), window.data(), z0.data(), mask.data());
}

// Runs the operation on z and returns the export's code: the complex ones
// in place, the real ones from the front of z into the values right after
// their input, so that z shows whatever they wrote (or changed of their input).
inline int run(Operation op, ref::Field& z) {
  switch (op) {
    case Operation::Fft2d:
      return vg_fft2d(kNx, kNy, 0, z.data());
    case Operation::Fft2dMany:
      return vg_fft2d_many(kNx, kNy, kStackImages, 0, z.data());
    case Operation::Rfft2d:
      return vg_rfft2d(kNx, kNy, 1, z.data(), z.data() + kRealSamples);
    case Operation::Irfft2d:
      return vg_irfft2d(kNx, kNy, 1, z.data(), z.data() + kSpectrumReals);
    case Operation::Project:
      return project(z, 2, 1);
  }
  return -1;
}

}  // namespace sweep
