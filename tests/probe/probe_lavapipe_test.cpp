// The probe executable and the driver probe with the real library on lavapipe.
#include <cstdio>

#include "probe_harness.h"

namespace {

// The line must carry exactly what the self test reports in this process.
TEST(ProbeOnLavapipe, SelfTestReportsTheDevice) {
  harness::TempDir tmp;
  const harness::LibraryCopy lib(tmp.path());
  char name[256] = {};
  double memory_gb = 0.0;
  ASSERT_EQ(lib.self_test(name, sizeof name, &memory_gb), 1) << lib.last_error();
  char expected[400];
  std::snprintf(expected, sizeof expected, "ok: %s (%.2f GB)\n", name, memory_gb);

  const harness::RunResult r = harness::run(PROBE_EXECUTABLE, {"vorn_vulkan_probe", VORN_LIBRARY_FILE});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
}

// A probe beside the library copy that logs each run, then runs the real probe.
void place_logging_probe(const harness::TempDir& tmp, const std::string& log) {
  const std::string script = tmp / "vorn_vulkan_probe";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "echo \"$1 $2 $VORN_VULKAN_PROBE_CHILD\" >> '" << log << "'\n"
                        << "exec '" << PROBE_EXECUTABLE << "' \"$@\"\n";
  harness::fs::permissions(script, harness::fs::perms::owner_all);
}

TEST(ProbeOnLavapipe, DeviceIsCreatedAfterOneProbeRun) {
  harness::TempDir tmp;
  const std::string log = tmp / "probe_runs.txt";
  place_logging_probe(tmp, log);
  harness::LibraryCopy lib(tmp.path());

  ASSERT_GE(lib.get_precision(), 0) << lib.last_error();
  EXPECT_EQ(harness::read_lines(log), std::vector<std::string>{lib.path() + " vg_self_test 1"});

  char name[256] = {};
  double memory_gb = 0.0;
  EXPECT_EQ(lib.self_test(name, sizeof name, &memory_gb), 1) << lib.last_error();
  EXPECT_EQ(harness::read_lines(log).size(), 1u);
}

}  // namespace
