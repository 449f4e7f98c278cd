// Host work split across threads: every item once, whatever the split.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <numeric>
#include <vector>

#include "runtime/host_threads.h"

namespace {

// Counts around the split points: none, one, just below and above what one
// thread takes, and an uneven split into the most threads.
TEST(HostThreads, LoopVisitsEveryItemOnce) {
  for (const size_t count : {size_t(0), size_t(1), size_t(999), size_t(1000), size_t(1001),
                             size_t(4003), size_t(100001)}) {
    std::vector<std::atomic<int>> seen(count);
    gx::host_loop(count, 1000, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) ++seen[i];
    });
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i << " of " << count;
  }
}

TEST(HostThreads, CopyIsExact) {
  for (const size_t bytes : {size_t(0), size_t(7), (size_t(4) << 20) + 1, (size_t(17) << 20) + 3}) {
    std::vector<uint8_t> src(bytes + 2), dst(bytes + 2, 0xee);
    std::iota(src.begin(), src.end(), uint8_t(1));
    gx::host_copy(dst.data() + 1, src.data() + 1, bytes);
    EXPECT_EQ(dst[0], 0xee);
    EXPECT_EQ(dst[bytes + 1], 0xee) << bytes << " bytes";
    EXPECT_TRUE(std::equal(src.begin() + 1, src.begin() + 1 + static_cast<ptrdiff_t>(bytes),
                           dst.begin() + 1))
        << bytes << " bytes";
  }
}

}  // namespace
