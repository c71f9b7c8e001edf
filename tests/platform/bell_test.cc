// Bells in a real shared segment, rung from another process.
#include "platform/bell.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/shared_memory.h"

namespace tessera {
namespace {

using Clock = std::chrono::steady_clock;
// Far longer than any wake-up: a wait that lasts it missed its ring.
constexpr std::chrono::seconds kForever{20};

class BellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    segment_ = SharedSegment::Create("TesseraBellTest" + std::to_string(getpid()), sizeof(Bell));
    view_ = std::make_unique<SegmentView>(segment_->Map(SegmentAccess::kReadWrite));
    bell_ = new (view_->data()) Bell;
  }

  std::unique_ptr<SharedSegment> segment_;
  std::unique_ptr<SegmentView> view_;
  Bell* bell_ = nullptr;
};

TEST_F(BellTest, ARingFromAnotherProcessWakesTheSleeper) {
  const std::uint32_t seen = bell_->rings.load();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the parent fall asleep
    Ring(*bell_);
    _exit(0);
  }
  const auto start = Clock::now();
  while (bell_->rings.load() == seen && Clock::now() - start < kForever) {
    WaitForRing(*bell_, seen, kForever);
  }
  EXPECT_LT(Clock::now() - start, kForever / 2);
  EXPECT_NE(bell_->rings.load(), seen);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(bell_->sleepers.load(), 0u);
}

}  // namespace
}  // namespace tessera
