// The probe executable's command line, result line and exit codes, against a
// library with fake self tests.
#include "probe_harness.h"

namespace {

struct ProbeRun {
  const char* name;
  bool with_library;
  const char* symbol;  // second argument, or null
  int status;
  const char* out;
  const char* err;
};

void PrintTo(const ProbeRun& c, std::ostream* os) { *os << c.name; }

constexpr const char* kOk = "ok: Fake GPU 256 (7.50 GB)\n";

const ProbeRun kRuns[] = {
    {"no_argument", false, nullptr, 2, "", "usage: my-probe <library.dylib> [symbol]\n"},
    {"default_symbol", true, nullptr, 0, kOk, ""},
    {"explicit_default_symbol", true, "vg_self_test", 0, kOk, ""},
    {"failing_self_test", true, "fake_self_test_fails", 1, "failed:  (0.00 GB)\n", ""},
    {"unknown_symbol", true, "no_such_symbol", 4, "", ""},
};

class ProbeExecutable : public testing::TestWithParam<ProbeRun> {};

TEST_P(ProbeExecutable, ReportsOutcome) {
  const ProbeRun& c = GetParam();
  std::vector<std::string> argv = {"my-probe"};
  if (c.with_library) argv.push_back(harness::stand_in("libfake_self_test.so"));
  if (c.symbol) argv.push_back(c.symbol);
  const harness::RunResult r = harness::run(PROBE_EXECUTABLE, argv);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Runs, ProbeExecutable, testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProbeExecutableLoad, MissingLibraryPrintsLoaderMessage) {
  harness::TempDir tmp;
  const std::string missing = tmp / "libmissing.so";
  ASSERT_EQ(dlopen(missing.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr);
  const std::string loader_message = dlerror();
  const harness::RunResult r = harness::run(PROBE_EXECUTABLE, {"probe", missing});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, loader_message + "\n");
}

}  // namespace
