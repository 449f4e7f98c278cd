// Arbitrary arguments for all eleven exports, drawn from a seeded generator:
// integers at and beyond every limit (0, negatives, INT_MIN, INT_MAX, axis
// lengths whose product overflows 32 bits), null and non-null pointers, every
// flag bit, few iterations. Non-null pointers point to arrays of exactly the
// size valid arguments imply, and to tiny arrays otherwise, so that the
// address sanitizer catches any access beyond them; the real transforms' input
// and output sometimes overlap, and sometimes lie side by side in one array. Nothing may crash, a
// rejected call never reports success, valid calls match FFTW or the host
// model, and the error state always matches the return value.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "support/last_error.h"
#include "support/reference.h"
#include "vorn_gpu_vulkan.h"

namespace {

constexpr int kCalls = 4500;
constexpr uint64_t kMaxRunElements = 2048;  // valid calls larger than this are not made
constexpr int kMaxBuffer = 4096;            // text buffers beyond this are passed as NULL

// Limits, small valid lengths, lengths with a prime factor above 7, and
// lengths whose products overflow 32 bits or exceed what the kernels index.
const int kInteresting[] = {
    0,          -1,      1,      2,       3,           4,       7,           11,
    12,         13,      49,     64,      210,         1000,    46341,       65536,
    1 << 20,    1 << 30, -65536, INT_MIN, INT_MIN + 1, INT_MAX, INT_MAX - 1,
    1162261467,  // 3^19
    1220703125,  // 5^13
    1977326743,  // 7^11
};

bool supported_axis(int n) {
  if (n == 1) return true;
  if (n < 2) return false;
  for (const int p : {2, 3, 5, 7})
    while (n % p == 0) n /= p;
  return n == 1;
}

class BadInput {
 public:
  BadInput(uint32_t seed, std::string device) : gen_(seed), device_(std::move(device)) {}

  void one_call() {
    int pick = static_cast<int>(gen_() % 100);
    for (const Export& e : kExports) {
      if ((pick -= e.percent) < 0) {
        (this->*e.call)();
        break;
      }
    }
    check_error_state();
  }

  long calls = 0, rejected = 0, on_device = 0;
  std::vector<std::string> problems;

 private:
  int any_int() {
    switch (gen_() % 4) {
      case 0:
        return static_cast<int>(gen_());
      case 1:
        return static_cast<int>(gen_() % 2001) - 1000;
      default:
        return kInteresting[gen_() % (sizeof kInteresting / sizeof kInteresting[0])];
    }
  }
  bool chance(unsigned percent) { return gen_() % 100 < percent; }

  void problem(const std::string& what) {
    if (problems.size() < 20) problems.push_back("call " + std::to_string(calls) + ": " + what);
  }

  // The thread's error state must be what the last guarded call left.
  void check_error_state() {
    const ref::LastError e = ref::last_error();
    if (e.code != expected_.code || e.text != expected_.text)
      problem(context_ + ": error state " + std::to_string(e.code) + " \"" + e.text + "\", expected " +
              std::to_string(expected_.code) + " \"" + expected_.text + "\"");
  }

  // A pointer argument: null, or an array of `count` elements filled from the
  // generator (count is exact for a possibly valid call, tiny otherwise).
  template <class T>
  T* array(std::vector<T>& storage, size_t count, unsigned null_percent) {
    if (chance(null_percent)) return nullptr;
    storage.assign(count, T{});
    for (T& v : storage) {
      if constexpr (std::is_floating_point_v<T>)
        v = std::uniform_real_distribution<T>(-100.0, 100.0)(gen_);
      else
        v = static_cast<T>(gen_() % 3 ? 0 : gen_());  // a mask: mostly unmarked
    }
    return storage.data();
  }

  struct Shape {
    int nx, ny;
    bool in_range;  // positive axes and few enough elements for the kernels' indexing
    bool supported;
    uint64_t elements;
    bool runnable() const { return in_range && supported && elements <= kMaxRunElements; }
  };

  Shape shape() {
    Shape s{any_int(), any_int(), false, false, 0};
    if (chance(25)) s.nx = 1 + static_cast<int>(gen_() % 16), s.ny = 1 + static_cast<int>(gen_() % 16);
    s.elements = s.nx > 0 && s.ny > 0 ? static_cast<uint64_t>(s.nx) * static_cast<uint64_t>(s.ny) : 0;
    s.in_range = s.nx > 0 && s.ny > 0 && s.elements <= vg::kMaxElements;
    s.supported = supported_axis(s.nx) && supported_axis(s.ny);
    return s;
  }

  void expect_code(int got, int want, const std::string& message) {
    context_ += " -> " + std::to_string(got);
    if (got != want) problem(context_ + ", expected " + std::to_string(want));
    expected_ = {want, message};
    if (want != 0) ++rejected;
  }

  void abi_version() {
    context_ = "vg_abi_version()";
    if (vg_abi_version() != 1) problem("vg_abi_version is not 1");
  }

  void last_error() {
    const int size = chance(50) ? static_cast<int>(gen_() % 600) : any_int();
    std::vector<char> buf;
    char* p = nullptr;
    if (!chance(20) && size <= kMaxBuffer) {
      // Exactly `size` bytes when positive (the library may fill them all), a
      // few marked bytes otherwise, which must stay as they are.
      buf.assign(size > 0 ? static_cast<size_t>(size) : 4, '#');
      p = buf.data();
    }
    context_ = "vg_last_error(" + std::string(p ? "buf" : "NULL") + ", " + std::to_string(size) + ")";
    const int code = vg_last_error(p, size);
    if (code != expected_.code) problem(context_ + " returned " + std::to_string(code));
    if (!p) return;
    if (size <= 0) {
      if (std::string(buf.begin(), buf.end()) != "####") problem(context_ + " wrote into the buffer");
      return;
    }
    const std::string want = expected_.text.substr(0, static_cast<size_t>(size) - 1);
    if (std::memchr(buf.data(), '\0', buf.size()) == nullptr || want != buf.data())
      problem(context_ + " wrote \"" + std::string(buf.data(), strnlen(buf.data(), buf.size())) + "\"");
  }

  void set_precision() {
    request_ = chance(50) ? static_cast<int>(gen_() % 4) - 1 : any_int();
    context_ = "vg_set_precision(" + std::to_string(request_) + ")";
    vg_set_precision(request_);
  }

  // lavapipe has double precision, so automatic means 0; a request of 0 or
  // more is reported as it is, and only 1 selects single precision.
  int effective() const { return request_ >= 0 ? request_ : 0; }

  void get_precision() {
    context_ = "vg_get_precision()";
    const int got = vg_get_precision();
    if (got != effective()) problem(context_ + " = " + std::to_string(got));
    expected_ = {0, ""};
  }

  void fft_supported() {
    const int n = any_int();
    context_ = "vg_fft_supported(" + std::to_string(n) + ")";
    if (vg_fft_supported(n) != (supported_axis(n) ? 1 : 0)) problem(context_);
  }

  double tolerance() const { return effective() == 1 ? 1e-5 : 1e-12; }

  void fft2d() {
    const Shape s = shape();
    const int inverse = chance(50) ? static_cast<int>(gen_() % 3) : any_int();
    std::vector<double> storage;
    double* data = array(storage, s.runnable() ? 2 * s.elements : 1 + gen_() % 3, 15);
    if (data && s.in_range && s.supported && !s.runnable()) data = nullptr;  // too large to run
    const ref::Field in = storage;
    context_ = "vg_fft2d(" + std::to_string(s.nx) + ", " + std::to_string(s.ny) + ", " +
               std::to_string(inverse) + ", " + (data ? "data" : "NULL") + ")";
    const int code = vg_fft2d(s.nx, s.ny, inverse, data);
    if (!data || !s.in_range || !s.supported) {
      if (storage != in) problem(context_ + " wrote into the array");
      if (!data || !s.in_range) return expect_code(code, -2, "vg_fft2d: bad arguments");
      return expect_code(code, -60, "vg_fft2d: size not 2^a 3^b 5^c 7^d");
    }
    expect_code(code, 0, "");
    ++on_device;
    const double err = ref::rel_l2(storage, ref::expected_fft2d(s.nx, s.ny, in, inverse != 0));
    if (!(err < tolerance())) problem(context_ + ": error " + std::to_string(err));
  }

  void fft2d_many() {
    const Shape s = shape();
    const int count = chance(70) ? static_cast<int>(gen_() % 9) - 1 : any_int();
    const int inverse = static_cast<int>(gen_() % 2);
    // Bytes beyond what an object can hold are refused whatever the shape.
    const bool fits = count >= 1 && s.in_range &&
                      static_cast<uint64_t>(count) <= static_cast<uint64_t>(PTRDIFF_MAX) / 16 / s.elements;
    const bool runnable = fits && s.supported && s.elements * static_cast<uint64_t>(count) <= kMaxRunElements;
    std::vector<double> storage;
    double* data = array(storage, runnable ? 2 * s.elements * count : 1 + gen_() % 3, 15);
    if (data && fits && s.supported && !runnable) data = nullptr;  // too large to run
    const ref::Field in = storage;
    context_ = "vg_fft2d_many(" + std::to_string(s.nx) + ", " + std::to_string(s.ny) + ", " +
               std::to_string(count) + ", " + std::to_string(inverse) + ", " + (data ? "data" : "NULL") + ")";
    const int code = vg_fft2d_many(s.nx, s.ny, count, inverse, data);
    if (!data || !fits || !s.supported) {
      if (storage != in) problem(context_ + " wrote into the array");
      if (!data || !fits) return expect_code(code, -2, "vg_fft2d_many: bad arguments");
      return expect_code(code, -60, "vg_fft2d_many: size not 2^a 3^b 5^c 7^d");
    }
    expect_code(code, 0, "");
    ++on_device;
    const double err =
        ref::rel_l2(storage, ref::expected_fft2d_many(s.nx, s.ny, count, in, inverse != 0));
    if (!(err < tolerance())) problem(context_ + ": error " + std::to_string(err));
  }

  // The bytes of the arrays at a and b, as the counts claim them, overlap.
  static bool overlap(const double* a, uint64_t a_count, const double* b, uint64_t b_count) {
    const uint64_t at = reinterpret_cast<uintptr_t>(a), bt = reinterpret_cast<uintptr_t>(b);
    return at < bt + 8 * b_count && bt < at + 8 * a_count;
  }

  // vg_rfft2d or vg_irfft2d: its input and output separate, or in one array
  // of both, side by side or overlapping.
  void real_transform(bool inverse) {
    const Shape s = shape();
    const int count = chance(70) ? static_cast<int>(gen_() % 6) - 1 : any_int();
    const uint64_t images = static_cast<uint64_t>(count);
    // As for a stack of complex arrays, whatever the half spectrum's size.
    const bool fits = count >= 1 && s.in_range && images <= static_cast<uint64_t>(PTRDIFF_MAX) / 16 / s.elements;
    const bool runnable = fits && s.supported && s.elements * images <= kMaxRunElements;
    const uint64_t samples = fits ? s.elements * images : 0;
    const uint64_t spectrum =
        fits ? 2 * static_cast<uint64_t>(s.nx / 2 + 1) * static_cast<uint64_t>(s.ny) * images : 0;
    const uint64_t in_count = inverse ? spectrum : samples, out_count = inverse ? samples : spectrum;
    std::vector<double> in_store, out_store;
    const double* in = nullptr;
    double* out = nullptr;
    const bool shared = runnable && chance(20);
    if (shared) {
      // One array: the output right after the input, or starting inside it.
      const uint64_t shift = chance(50) ? in_count : gen_() % in_count;
      double* both = array(out_store, static_cast<size_t>(shift + out_count), 0);
      in = both;
      out = both + shift;
    } else {
      in = array(in_store, runnable ? in_count : 1 + gen_() % 3, 10);
      out = array(out_store, runnable ? out_count : 1 + gen_() % 3, 10);
    }
    if (in && out && fits && s.supported && !runnable) out = nullptr;  // too large to run
    const ref::Field in_before = in_store, out_before = out_store;
    const ref::Field input = runnable && in ? ref::Field(in, in + in_count) : ref::Field();
    const std::string who = inverse ? "vg_irfft2d" : "vg_rfft2d";
    context_ = who + "(" + std::to_string(s.nx) + ", " + std::to_string(s.ny) + ", " +
               std::to_string(count) + ", " + (in ? "in" : "NULL") + ", " +
               (shared ? "in + " + std::to_string(out - in) : out ? "out" : "NULL") + ")";
    const int code = inverse ? vg_irfft2d(s.nx, s.ny, count, in, out) : vg_rfft2d(s.nx, s.ny, count, in, out);
    const bool bad = !in || !out || !fits || overlap(in, in_count, out, out_count);
    if (bad || !s.supported) {
      if (in_store != in_before || out_store != out_before) problem(context_ + " wrote into an array");
      if (bad) return expect_code(code, -2, who + ": bad arguments");
      return expect_code(code, -60, who + ": size not 2^a 3^b 5^c 7^d");
    }
    expect_code(code, 0, "");
    ++on_device;
    const ref::Field got(out, out + out_count);
    const ref::Field want = inverse ? ref::expected_irfft2d(s.nx, s.ny, count, input)
                                    : ref::expected_rfft2d(s.nx, s.ny, count, input);
    const double err = ref::rel_l2(got, want);
    if (!(err < tolerance())) problem(context_ + ": error " + std::to_string(err));
  }
  void rfft2d() { real_transform(false); }
  void irfft2d() { real_transform(true); }

  void project() {
    const Shape s = shape();
    const int iters = chance(60) ? static_cast<int>(gen_() % 5) - 1 : any_int();
    const int flags = any_int();
    const bool runnable = s.runnable() && iters >= 0 && iters <= 3;
    const size_t n = runnable ? s.elements : 1 + gen_() % 3;
    std::vector<double> z_store, window_store, z0_store;
    std::vector<unsigned char> mask_store;
    double* z = array(z_store, 2 * n, 10);
    const double* window = array(window_store, n, 10);
    const double* z0 = array(z0_store, 2 * n, 30);
    const unsigned char* mask = array(mask_store, n, 40);
    // A shape that is valid but too large to run gets a missing array.
    if (z && window && !(mask && !z0) && s.in_range && s.supported && iters >= 0 && !runnable)
      z = nullptr;
    const ref::Field in = z_store;
    context_ = "vg_fft_project(" + std::to_string(s.nx) + ", " + std::to_string(s.ny) + ", " +
               std::to_string(iters) + ", " + std::to_string(flags) + ", " + (z ? "z" : "NULL") + ", " +
               (window ? "window" : "NULL") + ", " + (z0 ? "z0" : "NULL") + ", " +
               (mask ? "mask" : "NULL") + ")";
    const int code = vg_fft_project(s.nx, s.ny, iters, flags, z, window, z0, mask);
    const bool bad = !z || !window || (mask && !z0) || !s.in_range || iters < 0;
    if (bad || !s.supported || iters == 0) {
      if (z_store != in) problem(context_ + " changed z");
      if (bad) return expect_code(code, -2, "vg_fft_project: bad arguments");
      if (!s.supported) return expect_code(code, -60, "vg_fft_project: size not 2^a 3^b 5^c 7^d");
      return expect_code(code, 0, "");
    }
    expect_code(code, 0, "");
    ++on_device;
    const ref::Field want = ref::project_model(s.nx, s.ny, iters, flags, in, window_store, z0, mask);
    const double err = ref::rel_l2(z_store, want);
    if (!(err < tolerance() * 10)) problem(context_ + ": error " + std::to_string(err));
  }

  void self_test() {
    const int size = chance(60) ? static_cast<int>(gen_() % 80) : any_int();
    std::vector<char> name(size > 0 && size <= kMaxBuffer ? static_cast<size_t>(size) : 4, '#');
    char* p = chance(20) || size > kMaxBuffer ? nullptr : name.data();
    double memory = -7.0;
    double* m = chance(20) ? nullptr : &memory;
    context_ = "vg_self_test(" + std::string(p ? "name" : "NULL") + ", " + std::to_string(size) + ", " +
               (m ? "&memory" : "NULL") + ")";
    const int ok = vg_self_test(p, size, m);
    ++on_device;
    expected_ = {0, ""};
    if (ok != 1) return problem(context_ + " failed: " + ref::last_error_text());
    if (m && !(memory > 0.0)) problem(context_ + " memory " + std::to_string(memory));
    if (!p) return;
    if (size <= 0) {
      if (std::string(name.begin(), name.end()) != "####") problem(context_ + " wrote into the name");
      return;
    }
    const std::string want = (device_ + (effective() == 1 ? " (Vulkan, FP32)" : " (Vulkan, FP64)"))
                                 .substr(0, static_cast<size_t>(size) - 1);
    if (std::memchr(name.data(), '\0', name.size()) == nullptr || want != name.data())
      problem(context_ + " wrote \"" + std::string(name.data(), strnlen(name.data(), name.size())) +
              "\"");
  }

  // How often each export is called, in percent: mostly the transforms,
  // rarely the (slow) self test. kCalls keeps at least as many calls of
  // each as before the stack and the real transforms joined.
  struct Export {
    int percent;
    void (BadInput::*call)();
  };
  static constexpr Export kExports[] = {
      {4, &BadInput::abi_version},   {9, &BadInput::last_error},   {7, &BadInput::set_precision},
      {4, &BadInput::get_precision}, {7, &BadInput::fft_supported}, {23, &BadInput::fft2d},
      {9, &BadInput::fft2d_many},    {6, &BadInput::rfft2d},        {5, &BadInput::irfft2d},
      {23, &BadInput::project},      {3, &BadInput::self_test}};

  std::mt19937 gen_;
  const std::string device_;  // the device's name, as the self test describes it
  int request_ = -1;
  ref::LastError expected_{0, ""};
  std::string context_;
};

TEST(BadInput, NothingCrashesAndEveryResultIsReported) {
  char text[512] = {};
  ASSERT_EQ(vg_self_test(text, sizeof text, nullptr), 1) << ref::last_error_text();
  const std::string description = text;
  const std::string suffix = " (Vulkan, FP64)";
  ASSERT_GT(description.size(), suffix.size());
  BadInput fuzz(20240611u, description.substr(0, description.size() - suffix.size()));
  for (; fuzz.calls < kCalls && fuzz.problems.size() < 20; ++fuzz.calls) fuzz.one_call();
  std::string report;
  for (const std::string& p : fuzz.problems) report += p + "\n";
  EXPECT_TRUE(fuzz.problems.empty()) << report;
  std::printf("%ld calls: %ld rejected, %ld on the device\n", fuzz.calls, fuzz.rejected, fuzz.on_device);
}

}  // namespace
