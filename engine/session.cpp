// The engine's state: its lock, its one stream and its one cached plan. Only
// this file touches them; runs get them through with_session.
#include <memory>
#include <mutex>

#include "engine/engine.h"
#include "engine/state_view.h"

namespace vg {

namespace {

// Defined together so that unload destroys the stream, then the plan (its
// buffers go back to the still-existing device), then the mutex.
std::mutex g_mutex;
std::unique_ptr<Plan> g_plan;
std::unique_ptr<gx::Stream> g_stream;
bool g_stream_fp32 = false;

// The cached plan for this shape, number of images, precision and kind, with
// a stream of that precision; g_mutex must be held.
Plan& plan_for(int nx, int ny, int images, bool fp32, bool real, int pitch) {
  // Nothing is replaced while work of a failed wait may still use it.
  if (g_stream) g_stream->require_idle();
  if (!g_stream || g_stream_fp32 != fp32) {
    g_plan.reset();
    auto stream = std::make_unique<gx::Stream>(dev(), fp32);
    g_stream = std::move(stream);  // the old stream goes only once the new one exists
    g_stream_fp32 = fp32;
  }
  if (g_plan && g_plan->nx == nx && g_plan->ny == ny && g_plan->images == images &&
      g_plan->fp32 == fp32 && g_plan->real == real && g_plan->pitch == pitch)
    return *g_plan;

  g_plan.reset();  // old and new plan never hold device memory at the same time
  g_plan = make_plan(*g_stream, nx, ny, images, fp32, real, pitch);
  return *g_plan;
}

// Whether a shape's real transforms take a real plan, and its pitch: worked
// out by planning both axes, so once for the last shape asked, not per call.
struct RealChoice {
  int nx = 0;
  int ny = 0;
  bool fp32 = false;
  bool padded = false;
  PassMode mode = PassMode::Auto;
  PassLimits limits;
  bool fits = false;
  int pitch = 0;
};
RealChoice g_real;

const RealChoice& real_choice(const gx::Device& device, int nx, int ny, bool fp32, bool padded) {
  const PassLimits limits = pass_limits(device);
  const PassMode mode = pass_mode();
  const PassLimits& l = g_real.limits;
  const bool same = g_real.nx == nx && g_real.ny == ny && g_real.fp32 == fp32 &&
                    g_real.padded == padded && g_real.mode == mode &&
                    l.shared_bytes == limits.shared_bytes && l.invocations == limits.invocations &&
                    l.cpu_device == limits.cpu_device && l.storage_range == limits.storage_range;
  if (!same) {
    const bool fits = real_plan_fits(device, nx, ny, fp32);
    const int pitch = fits && padded ? real_spectrum_pitch(nx, ny, fp32, limits) : 0;
    g_real = {nx, ny, fp32, padded, mode, limits, fits, pitch};
  }
  return g_real;
}

// A lost device never works again: what was built on it goes with it.
void drop_lost_device() {
  g_plan.reset();
  g_stream.reset();
  gx::drop_device();
}

}  // namespace

void with_session(int nx, int ny, int count, const std::function<void(Session&)>& work,
                  bool real, bool padded) {
  std::lock_guard<std::mutex> lock(g_mutex);
  try {
    gx::Device& device = dev();
    const int precision = gx::effective_precision(device);
    const bool fp32 = precision == 1;
    const RealChoice complex;
    const RealChoice& choice = real ? real_choice(device, nx, ny, fp32, padded) : complex;
    Plan& plan = plan_for(nx, ny, images_per_piece(device, nx, ny, count, fp32, choice.fits), fp32,
                          choice.fits, choice.pitch);
    Session session{device, precision, plan, *g_stream};
    work(session);
  } catch (const gx::Error& e) {
    if (e.code == gx::kDeviceLostCode) drop_lost_device();
    throw;
  }
}

namespace state_view {

EngineState state() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return {g_plan.get(), g_stream.get(), g_stream_fp32};
}

bool engine_lock_free() {
  if (!g_mutex.try_lock()) return false;
  g_mutex.unlock();
  return true;
}

}  // namespace state_view

}  // namespace vg
