// The driver probe on its own: which probe programs count as a crash, a pass or
// a skip, what the child is given, and that the verdict is taken once.
#include <stdlib.h>

#include "probe_harness.h"
#include "runtime/vk_internal.h"

namespace {

using harness::fs::perms;
using harness::ProbeDir;

constexpr const char* kCrashed =
    "Vulkan/Metal probe crashed (signal 11 in the Metal driver), Vulkan disabled";

bool probe(const ProbeDir& d, std::string& err) { return gx::probe_metal(d.library, d.lib_dir, err); }

TEST(ProbeMetal, CrashingProbeDisablesVulkan) {
  ProbeDir d;
  d.place("crash");
  std::string err;
  EXPECT_FALSE(probe(d, err));
  EXPECT_EQ(err, kCrashed);
  EXPECT_TRUE(harness::no_child_left());
}

TEST(ProbeMetal, CrashVerdictIsKeptWithoutNewChild) {
  ProbeDir d;
  d.place("crash");
  std::string first;
  ASSERT_FALSE(probe(d, first));
  d.place("record");
  std::string second;
  EXPECT_FALSE(probe(d, second));
  EXPECT_EQ(second, kCrashed);
  EXPECT_TRUE(d.runs().empty());
}

TEST(ProbeMetal, PassVerdictIsKeptWithoutNewChild) {
  ProbeDir d;
  d.place("record");
  std::string err;
  ASSERT_TRUE(probe(d, err));
  d.place("crash");
  EXPECT_TRUE(probe(d, err));
  EXPECT_EQ(d.runs().size(), 1u);
  EXPECT_TRUE(err.empty());
}

TEST(ProbeMetal, FailedSelfTestCountsAsPassed) {
  ProbeDir d;
  d.place("fail");
  std::string err = "untouched";
  EXPECT_TRUE(probe(d, err));
  EXPECT_EQ(err, "untouched");
  EXPECT_TRUE(harness::no_child_left());
}

TEST(ProbeMetal, ChildGetsLibraryAndSymbolWithOutputDiscarded) {
  ProbeDir d;
  d.place("record");
  std::string err;
  ASSERT_TRUE(probe(d, err));
  const std::vector<std::string> runs = d.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].rfind("argc=3 library=" + d.library + " symbol=vg_self_test marker=1 ", 0), 0u)
      << runs[0];
  EXPECT_NE(runs[0].find(" stdout=/dev/null stderr=/dev/null"), std::string::npos) << runs[0];
}

// Where probe programs sit, relative to the library directory, and how many
// runs of the recording one that gives. The verdict is a pass in every case.
struct PlacementCase {
  const char* name;
  const char* beside;  // stand-in mode placed as <dir>/vorn_vulkan_probe, or null
  bool beside_executable;
  const char* macos;  // stand-in mode placed as <dir>/../MacOS/vorn_vulkan_probe, or null
  size_t runs;
};

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

const PlacementCase kPlacements[] = {
    {"beside_the_library", "record", true, nullptr, 1},
    {"only_in_macos_folder", nullptr, true, "record", 1},
    {"beside_comes_first", "record", true, "crash", 1},
    {"without_execute_permission_is_absent", "record", false, "record", 1},
    {"none_skips", nullptr, true, nullptr, 0},
};

class ProbePlacement : public testing::TestWithParam<PlacementCase> {};

TEST_P(ProbePlacement, FindsTheRightProgram) {
  const PlacementCase& c = GetParam();
  ProbeDir d;
  if (c.beside)
    d.place(c.beside, "vorn_vulkan_probe", c.beside_executable ? perms::owner_all
                                                               : perms::owner_read | perms::owner_write);
  if (c.macos) d.place(c.macos, "../MacOS/vorn_vulkan_probe");
  std::string err = "untouched";
  EXPECT_TRUE(probe(d, err));
  EXPECT_EQ(err, "untouched");
  EXPECT_EQ(d.runs().size(), c.runs);
}

INSTANTIATE_TEST_SUITE_P(Placements, ProbePlacement, testing::ValuesIn(kPlacements),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProbeMetal, InsideProbeChildNoChildIsStarted) {
  setenv("VORN_VULKAN_PROBE_CHILD", "1", 1);
  ProbeDir d;
  d.place("crash");
  std::string err;
  EXPECT_TRUE(probe(d, err));
  EXPECT_STREQ(getenv("VORN_VULKAN_PROBE_CHILD"), "1");
}

// Only "1" marks a probe child; any other value starts one and is gone afterwards.
class ProbeMarker : public testing::TestWithParam<const char*> {};

TEST_P(ProbeMarker, OtherValuesStartChildAndAreRemoved) {
  setenv("VORN_VULKAN_PROBE_CHILD", GetParam(), 1);
  ProbeDir d;
  d.place("record");
  std::string err;
  EXPECT_TRUE(probe(d, err));
  EXPECT_EQ(d.runs().size(), 1u);
  EXPECT_EQ(getenv("VORN_VULKAN_PROBE_CHILD"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Values, ProbeMarker, testing::Values("0", ""),
                         [](const auto& info) { return *info.param ? "zero" : "empty"; });

}  // namespace
