// The open files that held segments need: promises up to the limit, real
// segments counted, one report of the shortage.
#include "storage/segment_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/open_files.h"
#include "platform/shared_memory.h"

namespace tessera {
namespace {

// A limit that leaves room for exactly `rasters` more rasters now.
std::uint64_t LimitWithRoomFor(std::uint64_t rasters) {
  return static_cast<std::uint64_t>(CountOpenDescriptors()) + SegmentDescriptorBudget::kSpare +
         SegmentDescriptorBudget::kPerRaster * rasters;
}

TEST(SegmentDescriptorsTest, PromisesUpToTheLimitAndReportsTheShortageOnce) {
  SegmentDescriptorBudget budget(LimitWithRoomFor(2));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(budget.Reserve());
  EXPECT_TRUE(budget.Reserve());
  EXPECT_FALSE(budget.Reserve());
  EXPECT_FALSE(budget.Reserve());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Tessera: open files are running out (limit " + std::to_string(budget.limit())),
            0u)
      << err;
  EXPECT_NE(err.find("ulimit -n"), std::string::npos);
  EXPECT_EQ(err.find("running out", err.find("running out") + 1), std::string::npos)
      << "reported twice: " << err;

  budget.Release();
  EXPECT_EQ(budget.reserved(), 1u);
  {
    ReservedDescriptors again(budget);
    EXPECT_TRUE(again);
    ReservedDescriptors none(budget);
    EXPECT_FALSE(none);
  }
  EXPECT_EQ(budget.reserved(), 1u);
}

TEST(SegmentDescriptorsTest, HeldSegmentsTakeTheRoomOfPromises) {
  SegmentDescriptorBudget budget(LimitWithRoomFor(2));
  const std::string prefix = "tessera-test-budget-" + std::to_string(getpid()) + "-";
  std::vector<std::unique_ptr<SharedSegment>> held;
  for (int i = 0; i < 3; ++i) held.push_back(SharedSegment::Create(prefix + std::to_string(i), 8));
  EXPECT_EQ(SharedSegment::HeldCount(), 3u);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(budget.Reserve());
  EXPECT_FALSE(budget.Reserve());  // one raster's room is held already
  testing::internal::GetCapturedStderr();
  held.clear();
  EXPECT_EQ(SharedSegment::HeldCount(), 0u);
  EXPECT_TRUE(budget.Reserve());
}

TEST(SegmentDescriptorsTest, OtherDescriptorsAreCountedAgainWhenRoomRunsOut) {
  SegmentDescriptorBudget budget(LimitWithRoomFor(1));
  // Open since the budget counted: after a refusal and a second, it counts
  // again and sees them.
  const int extra[3] = {open("/dev/null", O_RDONLY), open("/dev/null", O_RDONLY),
                        open("/dev/null", O_RDONLY)};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(budget.Reserve());
  budget.Release();
  sleep(1);
  EXPECT_FALSE(budget.Reserve());
  testing::internal::GetCapturedStderr();
  for (int fd : extra) close(fd);
}

}  // namespace
}  // namespace tessera
