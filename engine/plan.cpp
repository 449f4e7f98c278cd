// Plans: the work buffers and twiddle tables of one shape and precision.
#include <algorithm>
#include <cmath>
#include <functional>
#include <type_traits>

#include "engine/engine.h"
#include "runtime/host_threads.h"

namespace vg {

// The device pointer doubles as the sign that buffers may exist, since make_plan sets it before
// creating the first one. The list also names the buffers that only a projection makes, so a plan
// used for transforms alone reaches this point with those four still unmade.
Plan::~Plan() {
  if (!device) return;
  for (gx::Buffer* b :
       {&buf_a, &buf_b, &tw_x, &tw_y, &buf_weight, &buf_known, &buf_mask, &buf_values})
    gx::destroy_buffer(*device, *b);
}

// Read afresh for each projection dispatch. ensure_inputs has to run first, because a buffer not
// yet created still has address 0.
ProjectRefs project_refs(const Plan& plan) {
  return {plan.buf_weight.address, plan.buf_known.address, plan.buf_values.address};
}

// Plans the passes on first use and again only when the key changes. The reference points into the
// plan, so it lives no longer than the plan, and a later call under another key overwrites what it
// refers to.
const TransformPasses& planned_passes(Plan& plan, const gx::Device& device) {
  const PassLimits limits = pass_limits(device);
  const PassMode mode = pass_mode();
  // The low bit holds the device kind and the rest the mode, so no two pairs share a key: mode
  // value 1 gives 2, or 3 on a CPU device.
  const int key = static_cast<int>(mode) * 2 + (limits.cpu_device ? 1 : 0);
  if (plan.passes_for != key) {
    plan.passes = plan.real ? plan_real_transform(plan.nx, plan.ny, plan.fp32, limits, mode,
                                                  plan.images, plan.pitch)
                            : plan_transform(plan.nx, plan.ny, plan.fp32, limits, mode, plan.images);
    plan.passes_for = key;
  }
  return plan.passes;
}

// Interleaved cosine and sine of -2 pi k / n, always in double. For n = 4, entry 1 is (0, -1) up
// to rounding.
std::vector<double> twiddle_table(int n) {
  std::vector<double> table(2 * static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    // Each angle comes from k directly rather than from the previous entry, so rounding errors do
    // not build up along the table.
    const double theta = (static_cast<double>(k) * -6.283185307179586) / static_cast<double>(n);
    table[2 * static_cast<size_t>(k)] = std::cos(theta);
    table[2 * static_cast<size_t>(k) + 1] = std::sin(theta);
  }
  return table;
}

// The axis's own n entries come first and the fold's follow, so fold entry k sits at index n + k.
// With fold_half 0 there is no second part.
void upload_twiddles(gx::Stream& stream, gx::Buffer& tw, int n, bool fp32, int fold_half,
                     int fold_entries) {
  std::vector<double> table = twiddle_table(n);
  if (fold_half > 0) {
    // The fold steps through the full row length, twice fold_half, so its angles are finer than
    // those of the half-length rows. fold_entries may not exceed 2 * fold_half, the length of this
    // table.
    const std::vector<double> fold = twiddle_table(2 * fold_half);
    table.insert(table.end(), fold.begin(), fold.begin() + 2 * fold_entries);
  }
  const uint64_t entries = table.size() / 2;
  tw = gx::create_buffer(*stream.device, entries * (fp32 ? 8 : 16), gx::MemKind::DeviceLocal,
                         "vorn_gpu twiddles");
  if (fp32) {
    // Narrowed only after the sines and cosines were taken in double, so each float is a rounded
    // double and not the result of float arithmetic.
    const std::vector<float> narrow(table.begin(), table.end());
    stream.upload(tw, narrow.data(), narrow.size() * sizeof(float), "vorn_gpu twiddles");
  } else {
    stream.upload(tw, table.data(), table.size() * sizeof(double), "vorn_gpu twiddles");
  }
}

// Finds how many images fit at once, then evens out the pieces. With count 9 and room for 8 there
// are 2 pieces, and the result is 5: pieces of 5 and 4 instead of 8 and 1. nx and ny must be
// positive, as their product is a divisor.
int images_per_piece(gx::Device& device, int nx, int ny, int count, bool fp32, bool real) {
  if (count == 1) return 1;
  const uint64_t width = real ? static_cast<uint64_t>(nx / 2 + 1) : static_cast<uint64_t>(nx);
  const uint64_t elements = width * static_cast<uint64_t>(ny);
  const uint64_t image_bytes = elements * (fp32 ? 8 : 16);
  double free_mib = 0.0, total_mib = 0.0;
  gx::memory_info(device, free_mib, total_mib);
  // The budget is a quarter of the total memory, not of what is free, so the piece size does not
  // change with other allocations. 8192 MiB gives 2 GiB, or 128 complex fp64 images of 1024 x
  // 1024.
  const uint64_t memory = static_cast<uint64_t>(total_mib * 1024.0 * 1024.0) / 4;
  const uint64_t most = std::min({kMaxElements / elements, pass_limits(device).storage_range / image_bytes,
                                  memory / image_bytes, static_cast<uint64_t>(count)});
  // At least one, even where a single image exceeds a limit: the next line divides by it.
  const uint64_t piece = std::max<uint64_t>(most, 1);
  const uint64_t pieces = (static_cast<uint64_t>(count) + piece - 1) / piece;
  return static_cast<int>((static_cast<uint64_t>(count) + pieces - 1) / pieces);
}

std::unique_ptr<Plan> make_plan(gx::Stream& stream, int nx, int ny, int images, bool fp32,
                                bool real, int pitch) {
  auto plan = std::make_unique<Plan>(nx, ny, images, fp32, real, pitch);
  // Set before any buffer is created: if a later step throws, the unique_ptr destroys the plan and
  // the destructor can release what was already made.
  plan->device = stream.device;
  // The widest of what the passes hold: a real plan's half spectrum.
  const uint64_t bytes = static_cast<uint64_t>(std::max(plan->row_points(), plan->spectrum_width())) *
                         static_cast<uint64_t>(ny) * static_cast<uint64_t>(images) * (fp32 ? 8 : 16);
  // Both work buffers have the full size because passes read one and write the other, and the
  // result may end up in either.
  plan->buf_a = gx::create_buffer(*plan->device, bytes, gx::MemKind::DeviceLocal, "vorn_gpu FFT A");
  plan->buf_b = gx::create_buffer(*plan->device, bytes, gx::MemKind::DeviceLocal, "vorn_gpu FFT B");
  // Either axis's first pass may fold (the forward's columns, the inverse's rows).
  const int fold = real ? nx / 2 : 0;
  const int entries = plan->spectrum_width();  // below 2 fold: pitches stay under 17/16 of fold + 1
  // The fold tail is the same in both tables but starts at different places: after row_points()
  // entries here, after ny entries in tw_y.
  upload_twiddles(stream, plan->tw_x, plan->row_points(), fp32, fold, entries);
  upload_twiddles(stream, plan->tw_y, ny, fp32, fold, entries);
  return plan;
}

// Odd rows cannot be taken as pairs and are refused before any planning. For the rest the answer
// depends on the device's limits and the current pass mode, not on the shape alone.
bool real_plan_fits(const gx::Device& device, int nx, int ny, bool fp32) {
  if (nx % 2 != 0) return false;
  return real_fold_fits(plan_real_transform(nx, ny, fp32, pass_limits(device), pass_mode()));
}

// body receives half-open ranges and may run on several threads at once, so it must write only to
// its own indices or go through an atomic.
void host_loop(size_t count, const std::function<void(size_t begin, size_t end)>& body) {
  gx::host_loop(count, size_t(1) << 19, body);
}


// src may be plan.readback, as it is for a real plan's half weights, so the conversion scratch
// here has to stay plan.host.
void upload_reals(gx::Stream& stream, Plan& plan, const gx::Buffer& dst, const double* src,
                  size_t count, const char* label) {
  if (!plan.fp32) {
    stream.upload(dst, src, count * sizeof(double), label);
    return;
  }
  // Converted straight into host-visible work memory, else through the
  // scratch, which keeps the largest size asked of it.
  void* direct = stream.host_view(dst, count * sizeof(float), true, label);
  if (!direct && plan.host.size() < count) plan.host.resize(count);
  float* narrow = direct ? static_cast<float*>(direct) : plan.host.data();
  host_loop(count, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) narrow[i] = static_cast<float>(src[i]);
  });
  if (!direct) stream.upload(dst, narrow, count * sizeof(float), label);
}

namespace {

// Widened before multiplying, so that large shapes do not overflow int. Two reals per element: 4 x
// 4 with 2 images gives 64.
size_t complex_reals(const Plan& plan, int images) {
  return 2 * static_cast<size_t>(plan.nx) * static_cast<size_t>(plan.ny) * static_cast<size_t>(images);
}

}  // namespace

void upload_complex(gx::Stream& stream, Plan& plan, const gx::Buffer& dst, const double* src,
                    int images, const char* label) {
  upload_reals(stream, plan, dst, src, complex_reals(plan, images), label);
}

void download_complex(gx::Stream& stream, Plan& plan, const gx::Buffer& src, double* dst,
                      int images, double scale, const char* label) {
  download_reals(stream, plan, src, dst, complex_reals(plan, images), scale, label);
}

// Keeps the even entries of an interleaved array: count 3 reads src[0], src[2] and src[4].
// Imaginary parts are dropped unchecked; the projection picks a real plan only after stays_real
// has found them zero.
void upload_real_parts(gx::Stream& stream, Plan& plan, const gx::Buffer& dst, const double* src,
                       size_t count, const char* label) {
  const size_t bytes = count * (plan.fp32 ? sizeof(float) : sizeof(double));
  void* direct = stream.host_view(dst, bytes, true, label);
  const auto gather = [&](auto* to) {
    host_loop(count, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) to[i] = static_cast<std::remove_pointer_t<decltype(to)>>(src[2 * i]);
    });
  };
  if (plan.fp32) {
    if (!direct && plan.host.size() < count) plan.host.resize(count);
    float* narrow = direct ? static_cast<float*>(direct) : plan.host.data();
    gather(narrow);
    if (!direct) stream.upload(dst, narrow, bytes, label);
    return;
  }
  // Unlike upload_reals, double precision needs scratch too, because the wanted values are not
  // contiguous in src.
  if (!direct && plan.readback.size() < count) plan.readback.resize(count);
  double* wide = direct ? static_cast<double*>(direct) : plan.readback.data();
  gather(wide);
  if (!direct) stream.upload(dst, wide, bytes, label);
}

// The counterpart of upload_real_parts: dst must hold 2 * count doubles, and each imaginary part
// is overwritten with 0.
void download_as_complex(gx::Stream& stream, Plan& plan, const gx::Buffer& src, double* dst,
                         size_t count, const char* label) {
  const size_t bytes = count * (plan.fp32 ? sizeof(float) : sizeof(double));
  const void* direct = stream.host_view(src, bytes, false, label);
  const auto spread = [&](const auto* from) {
    host_loop(count, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        dst[2 * i] = static_cast<double>(from[i]);
        dst[2 * i + 1] = 0.0;
      }
    });
  };
  if (plan.fp32) {
    // The read finishes in scratch before dst is touched, so a failed download leaves the caller's
    // array as it was.
    if (!direct) {
      plan.host.resize(count);
      stream.download(plan.host.data(), src, bytes, label);
    }
    spread(direct ? static_cast<const float*>(direct) : plan.host.data());
    return;
  }
  if (!direct) {
    plan.readback.resize(count);
    stream.download(plan.readback.data(), src, bytes, label);
  }
  spread(direct ? static_cast<const double*>(direct) : plan.readback.data());
}

void download_reals(gx::Stream& stream, Plan& plan, const gx::Buffer& src, double* dst,
                    size_t count, double scale, const char* label) {
  if (!plan.fp32) {
    // A read in one staging chunk copies to dst only after its wait; one of
    // several chunks could fail after the first reached dst. Host-visible
    // results are scaled as they are copied, in one pass.
    const size_t bytes = count * sizeof(double);
    const void* direct = stream.host_view(src, bytes, false, label);
    const double* from = static_cast<const double*>(direct);
    if (!direct && bytes <= gx::kStagingChunk) {
      stream.download(dst, src, bytes, label);
      from = dst;
    } else if (!direct) {
      plan.readback.resize(count);
      stream.download(plan.readback.data(), src, bytes, label);
      from = plan.readback.data();
    }
    // With no scaling to do, data already downloaded into dst needs no further work.
    if (scale == 1.0) {
      if (from != dst) gx::host_copy(dst, from, bytes);
      return;
    }
    // from may be dst itself; that works because each index reads and writes only its own entry.
    host_loop(count, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) dst[i] = from[i] * scale;
    });
    return;
  }
  const void* direct = stream.host_view(src, count * sizeof(float), false, label);
  if (!direct) {
    plan.host.resize(count);
    stream.download(plan.host.data(), src, count * sizeof(float), label);
  }
  const float* narrow = direct ? static_cast<const float*>(direct) : plan.host.data();
  // Widened before the multiplication, so the scale is applied in double even to fp32 results.
  host_loop(count, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) dst[i] = static_cast<double>(narrow[i]) * scale;
  });
}

}  // namespace vg
