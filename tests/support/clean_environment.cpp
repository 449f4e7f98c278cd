// Linked into the tests that run against the stand-in Vulkan: every case
// starts without the library's variables, whatever the caller exported (a
// developer's VORN_VULKAN_DEVICE=0, a validation run's VORN_VULKAN_VALIDATION),
// and then has only its own: the entries its build declares
// (VORN_TEST_OWN_ENV) and what it sets itself.
#include <gtest/gtest.h>

#include "support/environment.h"

namespace {

void start_clean() {
  support::clear_library_environment();
  support::set_environment(VORN_TEST_OWN_ENV);
}

class CleanEnvironment : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { start_clean(); }
};

// Before every other initialiser of the program, since some make their table
// of cases by running the library; then again at the start of each case.
struct Registration {
  Registration() {
    start_clean();
    testing::UnitTest::GetInstance()->listeners().Append(new CleanEnvironment);
  }
};
const Registration registration __attribute__((init_priority(101)));

}  // namespace
