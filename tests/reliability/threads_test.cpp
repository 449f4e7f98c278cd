// Eight threads on the device at once, each making a fixed number of calls:
// transforms of many shapes in both directions, projections, self tests,
// precision requests and rejected calls, every result checked against FFTW or
// the host model, and every thread's error state its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/generator/pass_kernel.h"
#include "engine/passes.h"
#include "runtime/glsl_compiler.h"
#include "support/last_error.h"
#include "support/reference.h"
#include "vorn_gpu_vulkan.h"

namespace {

constexpr int kWorkers = 8;
constexpr int kCallsPerWorker = 100;
// The precision is switched this many times, spread evenly over all calls.
constexpr int kSwitches = 8;

// Calls made so far by all workers, and workers done; pace the precision switches.
std::atomic<long> g_calls{0};
std::atomic<int> g_finished{0};

// The precision is switched only while no checked call runs: workers hold the
// gate shared around each call, the switcher alone. So every result is judged
// at the precision it was made in. New workers wait while a switch is pending,
// so that the switcher is not starved by the readers.
class PrecisionGate {
 public:
  std::shared_lock<std::shared_mutex> call() {
    while (switching_) std::this_thread::yield();
    return std::shared_lock<std::shared_mutex>(mutex_);
  }
  std::unique_lock<std::shared_mutex> switch_precision() {
    switching_ = true;
    std::unique_lock<std::shared_mutex> lock(mutex_);
    switching_ = false;
    return lock;
  }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> switching_{false};
};

PrecisionGate g_gate;
std::atomic<int> g_request{-1};  // as given to vg_set_precision; lavapipe has FP64

int effective(int request) { return request == 1 ? 1 : 0; }

// Relative L2 error a result may have; in single precision it must also show
// that it was made in single precision.
bool accurate(double err, int precision, double fp64_tol, double fp32_tol) {
  return precision == 1 ? err < fp32_tol && err > 1e-10 : err < fp64_tol;
}

struct FftCase {
  int nx, ny, inverse;
  ref::Field in, want;
};

struct ProjectCase {
  int nx, ny, iters, flags;
  ref::Field z, z0, want;
  std::vector<double> window;
  std::vector<unsigned char> mask;  // empty: no mask
};

// A call that the library must reject without touching the device.
struct Rejected {
  const char* what;
  std::function<int(double*)> call;
  int code;
  const char* message;
};

// References are computed before the threads start (FFTW planning is not
// thread-safe).
std::vector<FftCase> fft_cases() {
  const int shapes[][2] = {{1, 1}, {1, 8},   {4, 1},   {12, 10}, {16, 9},
                           {7, 5}, {30, 42}, {64, 48}, {25, 27}};
  std::vector<FftCase> out;
  uint32_t seed = 100;
  for (const auto& s : shapes) {
    for (int inverse = 0; inverse < 2; ++inverse) {
      FftCase c{s[0], s[1], inverse, ref::random_field(static_cast<size_t>(s[0]) * s[1], ++seed), {}};
      c.want = ref::expected_fft2d(c.nx, c.ny, c.in, inverse != 0);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::vector<ProjectCase> project_cases() {
  const int configs[][4] = {{8, 6, 2, 1}, {12, 10, 3, 2}, {16, 16, 1, 3}, {1, 7, 2, 0}};
  std::vector<ProjectCase> out;
  uint32_t seed = 200;
  for (const auto& k : configs) {
    ProjectCase c;
    c.nx = k[0], c.ny = k[1], c.iters = k[2], c.flags = k[3];
    const size_t n = static_cast<size_t>(c.nx) * c.ny;
    c.z = ref::random_field(n, ++seed);
    c.z0 = ref::random_field(n, ++seed);
    c.window = ref::random_reals(n, 0.0, 1.0, ++seed);
    if (c.flags != 2) {
      c.mask.assign(n, 0);
      for (size_t j = 0; j < n; j += 4) c.mask[j] = 1;
    }
    c.want = ref::project_model(c.nx, c.ny, c.iters, c.flags, c.z, c.window, c.z0.data(),
                                c.mask.empty() ? nullptr : c.mask.data());
    out.push_back(std::move(c));
  }
  return out;
}

const std::vector<Rejected>& rejected_calls() {
  static const double window[2 * 64] = {};
  static const std::vector<Rejected> calls = {
      {"fft2d nx=0", [](double* d) { return vg_fft2d(0, 4, 0, d); }, -2, "vg_fft2d: bad arguments"},
      {"fft2d null", [](double*) { return vg_fft2d(4, 4, 0, nullptr); }, -2, "vg_fft2d: bad arguments"},
      {"fft2d 11x4", [](double* d) { return vg_fft2d(11, 4, 1, d); }, -60,
       "vg_fft2d: size not 2^a 3^b 5^c 7^d"},
      {"project no window",
       [](double* d) { return vg_fft_project(4, 4, 1, 0, d, nullptr, nullptr, nullptr); }, -2,
       "vg_fft_project: bad arguments"},
      {"project iters=-1",
       [](double* d) { return vg_fft_project(4, 4, -1, 0, d, window, nullptr, nullptr); }, -2,
       "vg_fft_project: bad arguments"},
      {"project 26x2",
       [](double* d) { return vg_fft_project(26, 2, 1, 0, d, window, nullptr, nullptr); }, -60,
       "vg_fft_project: size not 2^a 3^b 5^c 7^d"},
  };
  return calls;
}

struct Tally {
  long fft = 0, project = 0, self_test = 0, rejected = 0, precision = 0, supported = 0;
  long total() const { return fft + project + self_test + rejected + precision + supported; }
};

class Worker {
 public:
  Worker(int index, const std::vector<FftCase>& ffts, const std::vector<ProjectCase>& projects)
      : gen_(1000u + static_cast<uint32_t>(index)), ffts_(ffts), projects_(projects) {}

  void run() {
    for (int call = 0; call < kCallsPerWorker && problems_.size() < 10; ++call, ++g_calls) {
      // Whatever other threads did meanwhile, this thread's error is unchanged.
      const ref::LastError mine = ref::last_error();
      if (mine.code != expected_.code || mine.text != expected_.text)
        problem("error state changed to " + std::to_string(mine.code) + ": " + mine.text);
      int pick = static_cast<int>(gen_() % 100);
      for (const Action& a : kActions) {
        if ((pick -= a.percent) < 0) {
          (this->*a.run)();
          break;
        }
      }
    }
  }

  Tally tally;
  std::vector<std::string> problems_;

 private:
  void problem(const std::string& what) { problems_.push_back(what); }

  // A guarded call that succeeded leaves code 0 and no text.
  void expect_cleared(const char* what) {
    expected_ = {0, ""};
    const ref::LastError e = ref::last_error();
    if (e.code != 0 || !e.text.empty())
      problem(std::string(what) + ": error state " + std::to_string(e.code) + ": " + e.text);
  }

  void fft() {
    const FftCase& c = ffts_[gen_() % ffts_.size()];
    ref::Field z = c.in;
    const auto lock = g_gate.call();
    const int precision = effective(g_request.load());
    const int code = vg_fft2d(c.nx, c.ny, c.inverse, z.data());
    const std::string name = "fft2d " + std::to_string(c.nx) + "x" + std::to_string(c.ny) +
                             (c.inverse ? " inverse" : " forward") + " fp" + (precision ? "32" : "64");
    if (code != 0) return problem(name + ": " + ref::last_error_text());
    expect_cleared(name.c_str());
    const double err = ref::rel_l2(z, c.want);
    if (!accurate(err, precision, 1e-12, 1e-5)) problem(name + ": error " + std::to_string(err));
    ++tally.fft;
  }

  void project() {
    const ProjectCase& c = projects_[gen_() % projects_.size()];
    ref::Field z = c.z;
    const auto lock = g_gate.call();
    const int precision = effective(g_request.load());
    const int code = vg_fft_project(c.nx, c.ny, c.iters, c.flags, z.data(), c.window.data(), c.z0.data(),
                                    c.mask.empty() ? nullptr : c.mask.data());
    const std::string name = "project " + std::to_string(c.nx) + "x" + std::to_string(c.ny) + " fp" +
                             (precision ? "32" : "64");
    if (code != 0) return problem(name + ": " + ref::last_error_text());
    expect_cleared(name.c_str());
    const double err = ref::rel_l2(z, c.want);
    if (!accurate(err, precision, 1e-12, 1e-5)) problem(name + ": error " + std::to_string(err));
    ++tally.project;
  }

  void self_test() {
    char name[256] = {};
    double memory = -1.0;
    const auto lock = g_gate.call();
    const std::string suffix = effective(g_request.load()) ? ", FP32)" : ", FP64)";
    if (vg_self_test(name, sizeof name, &memory) != 1)
      return problem("self test: " + ref::last_error_text());
    expect_cleared("self test");
    const std::string text = name;
    if (text.size() < suffix.size() ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
      problem("self test named " + text + ", expected the suffix " + suffix);
    if (!(memory >= 0.0)) problem("self test memory " + std::to_string(memory));
    ++tally.self_test;
  }

  void rejected() {
    const Rejected& r = rejected_calls()[gen_() % rejected_calls().size()];
    double data[2 * 64] = {};
    const int code = r.call(data);
    expected_ = {r.code, r.message};
    const ref::LastError e = ref::last_error();
    if (code != r.code || e.code != r.code || e.text != r.message)
      problem(std::string(r.what) + ": returned " + std::to_string(code) + ", error " +
              std::to_string(e.code) + ": " + e.text);
    ++tally.rejected;
  }

  // Reads the precision, or requests the one already in force (racing with
  // the transforms of other threads without changing their outcome).
  void precision() {
    const auto lock = g_gate.call();
    const int request = g_request.load();
    if (gen_() % 2) {
      vg_set_precision(request);
    } else {
      const int got = vg_get_precision();
      if (got != effective(request))
        problem("vg_get_precision " + std::to_string(got) + " under request " + std::to_string(request));
      expect_cleared("vg_get_precision");
    }
    ++tally.precision;
  }

  void supported() {
    const int n = static_cast<int>(gen_() % 300) - 20;
    int m = n;
    for (const int p : {2, 3, 5, 7})
      while (m >= p && m % p == 0) m /= p;
    if (vg_fft_supported(n) != (m == 1 ? 1 : 0)) problem("vg_fft_supported(" + std::to_string(n) + ")");
    ++tally.supported;
  }

  // How often each kind of call is made, in percent.
  struct Action {
    int percent;
    void (Worker::*run)();
  };
  static constexpr Action kActions[] = {{50, &Worker::fft},       {15, &Worker::project},
                                        {5, &Worker::self_test},  {15, &Worker::rejected},
                                        {10, &Worker::precision}, {5, &Worker::supported}};

  std::mt19937 gen_;
  const std::vector<FftCase>& ffts_;
  const std::vector<ProjectCase>& projects_;
  ref::LastError expected_{0, ""};
};

TEST(Threads, EightThreadsShareTheDevice) {
  const std::vector<FftCase> ffts = fft_cases();
  const std::vector<ProjectCase> projects = project_cases();
  std::vector<Worker> workers;
  for (int i = 0; i < kWorkers; ++i) workers.emplace_back(i, ffts, projects);

  std::vector<std::thread> threads;
  for (Worker& w : workers) threads.emplace_back([&w] {
    w.run();
    ++g_finished;
  });
  // Requests cycle through single, double, single and automatic (double here).
  const int kRequests[] = {1, 0, 1, -1};
  constexpr long kTotal = static_cast<long>(kWorkers) * kCallsPerWorker;
  int switches = 0;
  while (switches < kSwitches) {
    while (g_calls < (switches + 1) * kTotal / (kSwitches + 1) && g_finished < kWorkers)
      std::this_thread::yield();
    const auto lock = g_gate.switch_precision();
    const int next = kRequests[switches++ % 4];
    vg_set_precision(next);
    g_request = next;
  }
  for (std::thread& t : threads) t.join();

  Tally sum;
  for (const Worker& w : workers) {
    sum.fft += w.tally.fft, sum.project += w.tally.project, sum.self_test += w.tally.self_test;
    sum.rejected += w.tally.rejected, sum.precision += w.tally.precision;
    sum.supported += w.tally.supported;
    std::string text;
    for (const std::string& p : w.problems_) text += p + "\n";
    EXPECT_TRUE(w.problems_.empty()) << text;
  }
  std::printf(
      "%d threads, %ld calls checked: %ld transforms, %ld projections, %ld self tests, "
      "%ld rejected, %ld precision, %ld size queries; %d precision switches\n",
      kWorkers, sum.total(), sum.fft, sum.project, sum.self_test, sum.rejected, sum.precision,
      sum.supported, switches);
  EXPECT_GT(sum.fft, 0);
  EXPECT_GT(sum.project, 0);
  EXPECT_GT(sum.self_test, 0);
  EXPECT_EQ(switches, kSwitches);
}

// The kernels of one shape as a lone thread writes and compiles them: every
// pass of both axes, planned for a GPU and for a CPU device.
std::vector<std::vector<uint32_t>> shape_kernels(int nx, int ny) {
  std::vector<std::vector<uint32_t>> out;
  for (const bool cpu : {false, true}) {
    const vg::PassLimits limits{32768, 1024, cpu, UINT64_MAX};
    const vg::TransformPasses t = vg::plan_transform(nx, ny, false, limits, vg::PassMode::Tiles);
    for (const auto& [passes, n] : {std::make_pair(&t.rows, nx), std::make_pair(&t.columns, ny)})
      for (const vg::Pass& p : *passes) {
        const bool begins = passes == &t.rows && &p == &passes->front();
        const bool ends = passes == &t.columns && &p == &passes->back();
        const vg::gen::PassKernel k{p, n, false, vg::FusedOp::None, begins, ends};
        out.push_back(gx::compile_compute_shader(vg::gen::pass_source(k), vg::gen::pass_name(k)));
      }
  }
  return out;
}

// Sixteen threads plan, write and compile the kernels of sixteen shapes at
// once, then transform them: the same words as each shape's lone run, and
// the transforms FFTW's.
TEST(Threads, SixteenThreadsGenerateDifferentShapes) {
  constexpr int kThreads = 16;
  const std::vector<std::pair<int, int>> shapes = {
      {16, 14}, {28, 21}, {40, 27}, {48, 35}, {60, 42}, {64, 49}, {72, 56}, {80, 63},
      {96, 70}, {100, 84}, {112, 98}, {120, 105}, {126, 112}, {128, 125}, {144, 147}, {160, 168}};
  // The lone runs' kernels, and FFTW's transforms (its planner is not for
  // threads), before the threads start.
  std::vector<std::vector<std::vector<uint32_t>>> alone;
  std::vector<ref::Field> inputs, wanted;
  for (const auto& [nx, ny] : shapes) {
    alone.push_back(shape_kernels(nx, ny));
    const size_t count = static_cast<size_t>(nx) * static_cast<size_t>(ny);
    inputs.push_back(ref::random_field(count, 40u + static_cast<unsigned>(inputs.size())));
    wanted.push_back(ref::expected_fft2d(nx, ny, inputs.back(), false));
  }

  std::atomic<int> ready{0};
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      const auto [nx, ny] = shapes[static_cast<size_t>(i)];
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      if (shape_kernels(nx, ny) != alone[static_cast<size_t>(i)]) problems[i] += "other kernels; ";
      ref::Field got = inputs[static_cast<size_t>(i)];
      if (vg_fft2d(nx, ny, 0, got.data()) != 0) {
        problems[i] += ref::last_error_text();
      } else if (ref::rel_l2(got, wanted[static_cast<size_t>(i)]) > 1e-13) {
        problems[i] += "wrong transform";
      }
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(problems[i], "") << shapes[i].first << "x" << shapes[i].second;
}

}  // namespace
