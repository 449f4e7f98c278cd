// The built shared library: exactly the nine vg_ exports (the glslang linked
// into it stays hidden), no link-time dependency on a Vulkan loader (it is
// opened at run time), and none on a shader compiler either.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the command through the shell and returns its standard output, one entry per line with the
// newline kept. If the pipe can't be opened the result is empty, which both callers' checks then
// reject.
std::vector<std::string> output_lines(const std::string& command) {
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return lines;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe)) lines.emplace_back(line);
  // pclose yields the command's exit status, so a failing tool fails the test even if it printed
  // something.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return lines;
}

TEST(SharedLibrary, ExportsExactlyTheNineFunctions) {
  std::set<std::string> defined;
  for (const std::string& line :
       output_lines(std::string("nm -D --defined-only '") + VORN_LIBRARY_FILE + "'")) {
    std::istringstream fields(line);
    std::string field, name;
    while (fields >> field) name = field;
    defined.insert(name.substr(0, name.find('@')));
  }
  const std::set<std::string> expected = {
      "vg_abi_version", "vg_last_error", "vg_set_precision", "vg_get_precision", "vg_fft_supported",
      "vg_fft2d",       "vg_fft2d_many", "vg_rfft2d",        "vg_irfft2d",       "vg_fft_project",
      "vg_self_test"};
  EXPECT_EQ(defined, expected);
}

std::vector<std::string> needed_entries() {
  std::vector<std::string> needed;
  for (const std::string& line :
       output_lines(std::string("readelf -d '") + VORN_LIBRARY_FILE + "'"))
    if (line.find("(NEEDED)") != std::string::npos) needed.push_back(line);
  EXPECT_FALSE(needed.empty()) << "readelf listed no NEEDED entries";
  return needed;
}

TEST(SharedLibrary, DoesNotLinkVulkan) {
  for (const std::string& line : needed_entries())
    EXPECT_EQ(line.find("libvulkan"), std::string::npos) << line;
}

// glslang and SPIR-V Tools are inside: the C and C++ runtimes, the dynamic
// loader (for thread-locals) and a sanitizer's runtime in such builds are all
// the library needs beside itself.
TEST(SharedLibrary, NeedsOnlyTheLanguageRuntimes) {
  const char* const runtimes[] = {"[libc.so.",     "[libm.so.",     "[libstdc++.so.",
                                  "[libgcc_s.so.", "[ld-linux",     "[libasan.so.",
                                  "[libubsan.so.", "[libtsan.so."};
  for (const std::string& line : needed_entries()) {
    bool known = false;
    for (const char* runtime : runtimes) known = known || line.find(runtime) != std::string::npos;
    EXPECT_TRUE(known) << line;
  }
}

}  // namespace
