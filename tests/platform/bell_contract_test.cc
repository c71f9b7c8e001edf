// Bells in a real shared segment, on every platform: rung from another
// process, from another mapping of the segment, before the wait; and a
// silent bell ends its wait at the timeout.
#include "platform/bell.h"

#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/shared_memory.h"
#include "tests/support/child_process.h"

namespace tessera {
namespace {

using Clock = std::chrono::steady_clock;
// Far longer than any wake-up: a wait that lasts it missed its ring.
constexpr std::chrono::seconds kForever{20};

// Opens the segment arguments[0], waits until its bell has a sleeper, and
// rings it once.
TESSERA_CHILD_ROLE(RingTheBell) {
  auto segment = SharedSegment::Open(arguments.at(0), SegmentAccess::kReadWrite);
  SegmentView view = segment->Map(SegmentAccess::kReadWrite);
  Bell& bell = *reinterpret_cast<Bell*>(view.data());
  if (!testing::WaitUntil([&] { return bell.sleepers.load() != 0; }, kForever)) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it fall asleep
  Ring(bell);
  return 0;
}

class BellContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    segment_ = SharedSegment::Create(name_, sizeof(Bell));
    view_ = std::make_unique<SegmentView>(segment_->Map(SegmentAccess::kReadWrite));
    bell_ = new (view_->data()) Bell;
  }

  // Sleeps on `bell` until it rings after `seen`; how long that took.
  static Clock::duration SleepUntilRung(Bell& bell, std::uint32_t seen) {
    const auto start = Clock::now();
    while (bell.rings.load() == seen && Clock::now() - start < kForever) WaitForRing(bell, seen, kForever);
    return Clock::now() - start;
  }

  const std::string name_ = "TesseraBellContract" + std::to_string(CurrentProcessId());
  std::unique_ptr<SharedSegment> segment_;
  std::unique_ptr<SegmentView> view_;
  Bell* bell_ = nullptr;
};

TEST_F(BellContractTest, ARingFromAnotherProcessWakesTheSleeper) {
  const std::uint32_t seen = bell_->rings.load();
  auto ringer = testing::Child::Start("RingTheBell", {name_});
  ASSERT_NE(ringer, nullptr);
  EXPECT_LT(SleepUntilRung(*bell_, seen), kForever / 2);
  EXPECT_NE(bell_->rings.load(), seen);
  EXPECT_EQ(ringer->Wait(kForever), 0);
  EXPECT_EQ(bell_->sleepers.load(), 0u);
}

// Two mappings of one segment are two addresses of one bell: what a ring
// through one wakes is a sleeper on the other, as between processes.
TEST_F(BellContractTest, ARingThroughAnotherMappingWakesTheSleeper) {
  auto opened = SharedSegment::Open(name_, SegmentAccess::kReadWrite);
  SegmentView other = opened->Map(SegmentAccess::kReadWrite);
  ASSERT_NE(other.data(), view_->data());
  Bell& elsewhere = *reinterpret_cast<Bell*>(other.data());
  const std::uint32_t seen = bell_->rings.load();
  std::thread ringer([&] {
    testing::WaitUntil([&] { return elsewhere.sleepers.load() != 0; }, kForever);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Ring(elsewhere);
  });
  EXPECT_LT(SleepUntilRung(*bell_, seen), kForever / 2);
  ringer.join();
}

TEST_F(BellContractTest, ARingBeforeTheWaitIsNotLostAndSilenceEndsAtTheTimeout) {
  std::uint32_t seen = bell_->rings.load();
  Ring(*bell_);
  const auto start = Clock::now();
  WaitForRing(*bell_, seen, kForever);  // returns at once: rung since `seen`
  EXPECT_LT(Clock::now() - start, kForever / 2);

  seen = bell_->rings.load();
  const auto silent = Clock::now();
  WaitForRing(*bell_, seen, std::chrono::microseconds(20000));  // nobody rings: the timeout ends it
  EXPECT_EQ(bell_->rings.load(), seen);
  EXPECT_LT(Clock::now() - silent, kForever / 2);
}

}  // namespace
}  // namespace tessera
