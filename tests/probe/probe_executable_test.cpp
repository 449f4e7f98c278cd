// The probe executable's command line, result line and exit codes, against a
// library with fake self tests.
#include "probe_harness.h"

namespace {

struct ProbeRun {
  const char* name;
  const char* library;  // first argument: a stand-in's name, "" as given, or null for none
  const char* symbol;   // second argument, or null
  int status;
  const char* out;
  const char* err;
};

void PrintTo(const ProbeRun& c, std::ostream* os) { *os << c.name; }

constexpr const char* kFake = "libfake_self_test.so";
constexpr const char* kOk = "ok: Fake GPU 256 (7.50 GB)\n";

const ProbeRun kRuns[] = {
    {"no_argument", nullptr, nullptr, 2, "", "usage: my-probe <library.dylib> [symbol]\n"},
    {"default_symbol", kFake, nullptr, 0, kOk, ""},
    {"explicit_default_symbol", kFake, "vg_self_test", 0, kOk, ""},
    // A self test that returns 0 is the one failure told by the exit status
    // alone: status 1 and the "failed" line, with the empty description and
    // size the function left.
    {"failing_self_test_exits_1_with_failed_line", kFake, "fake_self_test_fails", 1,
     "failed:  (0.00 GB)\n", ""},
    {"unknown_symbol", kFake, "no_such_symbol", 4, "", ""},
    // Not this program itself, which dlopen would hand back for "".
    {"empty_library_cannot_be_loaded", "", nullptr, 3, "",
     "empty library path: cannot be loaded\n"},
};

class ProbeExecutable : public testing::TestWithParam<ProbeRun> {};

TEST_P(ProbeExecutable, ReportsOutcome) {
  const ProbeRun& c = GetParam();
  std::vector<std::string> argv = {"my-probe"};
  if (c.library) argv.push_back(*c.library ? harness::stand_in(c.library) : "");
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
