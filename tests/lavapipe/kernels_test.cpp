// The two compute kernels launched directly through the runtime, in both
// precisions: the projection kernel's modes and a single radix pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "support/reference.h"

namespace {

// A device array of complex values in the stream's precision; host copies
// are doubles either way.
class DeviceField {
 public:
  DeviceField(gx::Stream& stream, size_t count)
      : stream_(stream),
        count_(count),
        buf_(gx::create_buffer(*stream.device, count * element_bytes(), gx::MemKind::DeviceLocal,
                               "kernel test field")) {}
  ~DeviceField() { gx::destroy_buffer(*stream_.device, buf_); }
  DeviceField(const DeviceField&) = delete;
  DeviceField& operator=(const DeviceField&) = delete;

  void write(const ref::Field& values) {
    if (!stream_.fp32) {
      stream_.upload(buf_, values.data(), values.size() * sizeof(double), "kernel test upload");
      return;
    }
    const std::vector<float> f(values.begin(), values.end());
    stream_.upload(buf_, f.data(), f.size() * sizeof(float), "kernel test upload");
  }

  ref::Field read() {
    if (!stream_.fp32) {
      ref::Field values(2 * count_);
      stream_.download(values.data(), buf_, values.size() * sizeof(double), "kernel test download");
      return values;
    }
    std::vector<float> f(2 * count_);
    stream_.download(f.data(), buf_, f.size() * sizeof(float), "kernel test download");
    return ref::Field(f.begin(), f.end());
  }

  uint64_t address() const { return buf_.address; }
  gx::Buffer& buffer() { return buf_; }

 private:
  size_t element_bytes() const { return stream_.fp32 ? 8 : 16; }

  gx::Stream& stream_;
  size_t count_;
  gx::Buffer buf_;
};

void run(gx::Stream& stream, int kernel, const void* push, unsigned push_size, int64_t items) {
  stream.begin();
  stream.dispatch_raw(kernel, push, push_size, vg::workgroups_for(items), 1, 0, 0);
  stream.barrier();
  stream.submit_and_wait("kernel test");
}

class Kernels : public ::testing::TestWithParam<bool> {
 protected:
  gx::Stream stream{vg::dev(), GetParam()};
};

// A device array of bytes: the projection's reals (in the stream's precision;
// host copies are doubles either way), mask bytes and marker words.
class DeviceArray {
 public:
  DeviceArray(gx::Stream& stream, size_t bytes)
      : stream_(stream),
        buf_(gx::create_buffer(*stream.device, bytes, gx::MemKind::DeviceLocal,
                               "kernel test array")) {}
  ~DeviceArray() { gx::destroy_buffer(*stream_.device, buf_); }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;

  template <class T>
  void write(const std::vector<T>& values) {
    stream_.upload(buf_, values.data(), values.size() * sizeof(T), "kernel test upload");
  }
  template <class T>
  std::vector<T> read(size_t count) {
    std::vector<T> values(count);
    stream_.download(values.data(), buf_, count * sizeof(T), "kernel test download");
    return values;
  }
  void write_reals(const std::vector<double>& values) {
    if (stream_.fp32) {
      write(std::vector<float>(values.begin(), values.end()));
    } else {
      write(values);
    }
  }
  std::vector<double> read_reals(size_t count) {
    if (!stream_.fp32) return read<double>(count);
    const std::vector<float> f = read<float>(count);
    return std::vector<double>(f.begin(), f.end());
  }
  uint64_t address() const { return buf_.address; }

 private:
  gx::Stream& stream_;
  gx::Buffer buf_;
};

// The projection kernel's inputs on the device, as vg_fft_project leaves them
// before its set-up dispatch: the window in the weights, the mask bytes (room
// for 32 per marker word), the known values.
struct ProjectInputs {
  ProjectInputs(gx::Stream& stream, size_t n)
      : weight(stream, n * (stream.fp32 ? 4 : 8)),
        known(stream, words(n) * 4),
        mask(stream, words(n) * 32),
        values(stream, n) {}
  static size_t words(size_t n) { return (n + 31) / 32; }
  vg::ProjectRefs refs() const { return {weight.address(), known.address(), values.address()}; }

  DeviceArray weight;
  DeviceArray known;
  DeviceArray mask;
  DeviceField values;
};

vg::ProjectPush set_up_push(const ProjectInputs& in, size_t n, bool masked, double scale,
                            bool fp32) {
  vg::ProjectPush push{};
  push.refs = in.refs();
  push.mask = in.mask.address();
  push.n = static_cast<int32_t>(n);
  push.mode = vg::ProjectMode::SetUp;
  push.masked = masked ? 1 : 0;
  if (fp32) {
    push.scale.fp32 = static_cast<float>(scale);
  } else {
    push.scale.fp64 = scale;
  }
  return push;
}

// Every element starts at z = (3, -2) with known value p = (7, 8).
constexpr double kZ[2] = {3.0, -2.0};
constexpr double kP[2] = {7.0, 8.0};

struct ProjectRow {
  vg::ProjectMode mode;
  int real;
  double weight;
  unsigned char mask;
  double want[2];
};

const ProjectRow kProjectRows[] = {
    {vg::ProjectMode::Weight, 0, 1.0, 5, {3.0, -2.0}},  // the marker plays no part in weighting
    {vg::ProjectMode::Weight, 0, 0.0, 0, {0.0, 0.0}},
    {vg::ProjectMode::Weight, 0, -1.0, 5, {-3.0, 2.0}},
    {vg::ProjectMode::Weight, 1, -1.0, 0, {-3.0, 2.0}},  // nor does the real flag
    {vg::ProjectMode::Weight, 1, 0.5, 1, {1.5, -1.0}},
    {vg::ProjectMode::Constrain, 0, 9.0, 1, {7.0, 8.0}},
    {vg::ProjectMode::Constrain, 1, 9.0, 1, {7.0, 8.0}},  // known values keep their imaginary part
    {vg::ProjectMode::Constrain, 0, 9.0, 0, {3.0, -2.0}},
    {vg::ProjectMode::Constrain, 1, 9.0, 0, {3.0, 0.0}},
    {vg::ProjectMode::Constrain, 0, 9.0, 255, {7.0, 8.0}},  // any nonzero byte marks
    {vg::ProjectMode::Constrain, 1, 9.0, 128, {7.0, 8.0}},
    {vg::ProjectMode::Constrain, 1, 9.0, 0, {3.0, 0.0}},
};

// Each mode on the inputs as the set-up dispatch (scale 1) leaves them.
TEST_P(Kernels, ProjectionModes) {
  for (const vg::ProjectMode mode : {vg::ProjectMode::Weight, vg::ProjectMode::Constrain})
    for (const int real : {0, 1}) {
      std::vector<const ProjectRow*> rows;
      for (const ProjectRow& r : kProjectRows)
        if (r.mode == mode && r.real == real) rows.push_back(&r);
      SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)) + ", real " +
                   std::to_string(real));
      const size_t n = rows.size();
      ref::Field z(2 * n), p(2 * n);
      std::vector<double> weight(n);
      std::vector<unsigned char> mask(ProjectInputs::words(n) * 32, 0);
      for (size_t i = 0; i < n; ++i) {
        for (int part = 0; part < 2; ++part) {
          z[2 * i + part] = kZ[part];
          p[2 * i + part] = kP[part];
        }
        weight[i] = rows[i]->weight;
        mask[i] = rows[i]->mask;
      }
      DeviceField dz(stream, n);
      ProjectInputs in(stream, n);
      dz.write(z);
      in.weight.write_reals(weight);
      in.mask.write(mask);
      in.values.write(p);
      const vg::ProjectPush setup = set_up_push(in, n, true, 1.0, stream.fp32);
      run(stream, vg::kKernelProject, &setup, sizeof setup, static_cast<int64_t>(n));
      vg::ProjectPush push{};
      push.z = dz.address();
      push.refs = in.refs();
      push.n = static_cast<int32_t>(n);
      push.mode = mode;
      push.real = real;
      run(stream, vg::kKernelProject, &push, sizeof push, static_cast<int64_t>(n));
      const ref::Field got = dz.read();
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(got[2 * i], rows[i]->want[0])
            << "weight " << rows[i]->weight << ", mask " << int(rows[i]->mask);
        EXPECT_EQ(got[2 * i + 1], rows[i]->want[1])
            << "weight " << rows[i]->weight << ", mask " << int(rows[i]->mask);
      }
    }
}

// The set-up dispatch scales the window in place into the weights and packs
// the mask bytes into marker words, element g at bit g % 32 of word g / 32:
// every nonzero byte marks, bytes past the last element (left at 0xff here)
// mark nothing, and without a mask no element is marked.
TEST_P(Kernels, SetUpBuildsWeightsAndMarkers) {
  const double scale = 1.0 / 1293.0;
  for (const size_t n : {size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{1293}})
    for (const bool masked : {true, false}) {
      SCOPED_TRACE(std::to_string(n) + " elements" + (masked ? ", mask" : ", no mask"));
      const size_t words = ProjectInputs::words(n);
      const std::vector<double> window = ref::random_reals(n, -2.0, 2.0, static_cast<uint32_t>(n));
      std::vector<unsigned char> mask(words * 32, 0xff);
      std::vector<uint32_t> want_known(words, 0);
      for (size_t g = 0; g < n; ++g) {
        mask[g] = static_cast<unsigned char>((g * 37 + n) % 5 == 0 ? 0 : (g * 91) % 256);
        if (masked && mask[g]) want_known[g / 32] |= 1u << (g % 32);
      }
      ProjectInputs in(stream, n);
      in.weight.write_reals(window);
      in.mask.write(mask);
      in.known.write(std::vector<uint32_t>(words, 0xa5a5a5a5u));  // what a previous call left
      const vg::ProjectPush push = set_up_push(in, n, masked, scale, stream.fp32);
      run(stream, vg::kKernelProject, &push, sizeof push, static_cast<int64_t>(n));

      EXPECT_EQ(in.known.read<uint32_t>(words), want_known);
      const std::vector<double> got = in.weight.read_reals(n);
      for (size_t g = 0; g < n; ++g) {
        const double want = stream.fp32 ? static_cast<double>(static_cast<float>(window[g]) *
                                                              static_cast<float>(scale))
                                        : window[g] * scale;
        ASSERT_EQ(got[g], want) << "weight " << g;
      }
    }
}

TEST_P(Kernels, ProjectionOfZeroElementsWritesNothing) {
  constexpr size_t kCount = 4;
  const ref::Field z = ref::random_field(kCount, 1u);
  DeviceField dz(stream, kCount);
  ProjectInputs in(stream, kCount);
  dz.write(z);
  in.weight.write_reals(std::vector<double>(kCount, 0.0));  // weight 0 would clear any element touched
  vg::ProjectPush push{};
  push.z = dz.address();
  push.refs = in.refs();
  push.mode = vg::ProjectMode::Weight;
  run(stream, vg::kKernelProject, &push, sizeof push, 0);
  const ref::Field got = dz.read();
  EXPECT_EQ(got, stream.fp32 ? ref::rounded_to_float(z) : z);
}

// Direct DFT of one line, exponent sign -1 forward and +1 inverse.
ref::Field direct_dft(const ref::Field& x, bool inverse) {
  const size_t n = x.size() / 2;
  const double sign = inverse ? 1.0 : -1.0;
  ref::Field out(2 * n, 0.0);
  for (size_t k = 0; k < n; ++k)
    for (size_t t = 0; t < n; ++t) {
      const double a =
          sign * 2.0 * M_PI * static_cast<double>((t * k) % n) / static_cast<double>(n);
      out[2 * k] += x[2 * t] * std::cos(a) - x[2 * t + 1] * std::sin(a);
      out[2 * k + 1] += x[2 * t] * std::sin(a) + x[2 * t + 1] * std::cos(a);
    }
  return out;
}

// One pass with the radix equal to the line length is that line's DFT. Lines
// are laid out with gaps between their elements and between lines; the
// elements in the gaps must keep their sentinel.
TEST_P(Kernels, SingleRadixPassIsTheDirectDft) {
  constexpr int kLines = 3;
  constexpr int kElemStride = 2;
  constexpr double kSentinel[2] = {-777.0, 555.0};
  for (int n = 2; n <= 7; ++n)
    for (const bool inverse : {false, true}) {
      SCOPED_TRACE("n " + std::to_string(n) + (inverse ? ", inverse" : ", forward"));
      const int line_stride = kElemStride * n + 1;
      const size_t count = static_cast<size_t>(kLines * line_stride + 1);
      const ref::Field src = ref::random_field(count, static_cast<uint32_t>(n));
      ref::Field dst_init(2 * count);
      for (size_t i = 0; i < count; ++i) {
        dst_init[2 * i] = kSentinel[0];
        dst_init[2 * i + 1] = kSentinel[1];
      }
      DeviceField dsrc(stream, count), ddst(stream, count);
      dsrc.write(src);
      ddst.write(dst_init);
      gx::Buffer tw;
      vg::upload_twiddles(stream, tw, n, stream.fp32);
      const vg::RadixPush push{dsrc.address(), ddst.address(), tw.address,      n, n, 1, kLines,
                               line_stride,    kElemStride,    inverse ? 1 : 0, 0};
      run(stream, 0, &push, sizeof push, kLines);
      gx::destroy_buffer(*stream.device, tw);

      ref::Field got = ddst.read();
      ref::Field want_lines, got_lines;
      for (int l = 0; l < kLines; ++l) {
        ref::Field line(2 * n);
        for (int e = 0; e < n; ++e) {
          const size_t i = static_cast<size_t>(l * line_stride + e * kElemStride);
          for (int part = 0; part < 2; ++part) {
            line[2 * e + part] = src[2 * i + part];
            got_lines.push_back(got[2 * i + part]);
            got[2 * i + part] = kSentinel[part];  // checked; the sentinel scan below skips it
          }
        }
        const ref::Field dft = direct_dft(line, inverse);
        want_lines.insert(want_lines.end(), dft.begin(), dft.end());
      }
      EXPECT_LT(ref::rel_l2(got_lines, want_lines), stream.fp32 ? 1e-6 : 1e-14);
      EXPECT_EQ(got, dst_init) << "an element outside the lines was written";
    }
}

// The butterfly's roots of unity are exact where the number is: cos and sin
// of 2 pi j / n are 0, +-1/2 or +-1 for n = 2 and 4, and so are the cosines for
// n = 3 and 6. On small integers those outputs come out exact, which roots
// with a rounding error (such as the twiddle table's) would miss.
TEST_P(Kernels, ButterflyRootsAreExactWhereTheNumberIs) {
  struct Row {
    int n;
    bool exact_imaginary;
  };
  for (const Row row : {Row{2, true}, Row{4, true}, Row{3, false}, Row{6, false}})
    for (const bool inverse : {false, true}) {
      const int n = row.n;
      SCOPED_TRACE("n " + std::to_string(n) + (inverse ? ", inverse" : ", forward"));
      ref::Field x(2 * n);
      for (int e = 0; e < n; ++e) x[2 * e] = static_cast<double>(3 * e * e - 7 * e + 2);
      DeviceField dsrc(stream, n), ddst(stream, n);
      dsrc.write(x);
      gx::Buffer tw;
      vg::upload_twiddles(stream, tw, n, stream.fp32);
      const vg::RadixPush push{dsrc.address(), ddst.address(), tw.address, n, n, 1, 1, n, 1,
                               inverse ? 1 : 0, 0};
      run(stream, 0, &push, sizeof push, 1);
      gx::destroy_buffer(*stream.device, tw);
      const ref::Field got = ddst.read();
      for (int k = 0; k < n; ++k) {
        double re = 0.0, im = 0.0;  // multiples of 1/2: exact
        for (int e = 0; e < n; ++e) {
          const double a = 2.0 * M_PI * ((e * k) % n) / n;
          re += x[2 * e] * std::round(2.0 * std::cos(a)) / 2.0;
          im += x[2 * e] * (inverse ? 1.0 : -1.0) * std::round(2.0 * std::sin(a)) / 2.0;
        }
        EXPECT_EQ(got[2 * k], re) << "output " << k;
        if (row.exact_imaginary) {
          EXPECT_EQ(got[2 * k + 1], im) << "output " << k;
        }
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Precisions, Kernels, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "fp32" : "fp64");
                         });

}  // namespace
