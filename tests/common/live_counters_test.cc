#include "common/live_counters.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/shared_memory.h"

namespace tessera {
namespace {

// What a reader of another process sees: the published segment, mapped
// read-only as TesseraStat maps it.
struct Reader {
  explicit Reader(const std::string& name)
      : segment(SharedSegment::Open(name, SegmentAccess::kReadOnly)),
        view(segment->Map(SegmentAccess::kReadOnly)),
        layout(*reinterpret_cast<const LiveCountersLayout*>(view.data())) {}
  std::unique_ptr<SharedSegment> segment;
  SegmentView view;
  const LiveCountersLayout& layout;
};

TEST(LiveCountersTest, AReaderSeesTheCountsOfTheServerAndItsClients) {
  std::string name;
  {
    LiveCounters counters;
    LiveServerIdentity identity;
    identity.lrcsNumber = 3;
    identity.mode = 5;
    identity.budget = 1 << 20;
    ASSERT_TRUE(counters.Publish(identity));
    name = counters.segmentName();
    EXPECT_EQ(name, "TesseraStats" + std::to_string(getpid()));
    struct stat facts {};
    ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0600u) << "the job's user's alone";

    Reader reader(name);
    EXPECT_EQ(std::memcmp(reader.layout.magic, kLiveCountersMagic, sizeof(kLiveCountersMagic)), 0);
    EXPECT_EQ(reader.layout.layoutSize, sizeof(LiveCountersLayout));
    EXPECT_EQ(reader.layout.lrcsNumber, 3);
    EXPECT_EQ(reader.layout.budget, 1u << 20);

    // Two workers by the ids the requests carry, whatever they are (a
    // negative one too), and a command of the controller, counted in the
    // totals only.
    counters.Serving();
    counters.Acquired(42);
    counters.First(42);
    counters.Made(42);
    counters.Acquired(-7);
    counters.Hit(-7, HitTier::kGlobal);
    counters.Acquired(kNotAClient);
    const std::int64_t parked = counters.Parked(42);
    EXPECT_EQ(reader.layout.total.parkedNow.load(), 1);
    EXPECT_EQ(reader.layout.clients[0].counts.parkedSinceNs.load(), parked);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    counters.Unparked(42, parked);
    counters.Unparked(42, 0);  // a requester never parked waited for nothing
    counters.FetchStarted();
    counters.FetchEnded(false);
    counters.CopyStarted();
    counters.Held(2, 4096);

    const LiveCountersLayout& seen = reader.layout;
    EXPECT_EQ(seen.state.load(), kLiveServing);
    EXPECT_EQ(seen.total.acquires.load(), 3u);
    EXPECT_EQ(seen.total.hits[static_cast<int>(HitTier::kGlobal)].load(), 1u);
    ASSERT_EQ(seen.clients[0].used.load(), 1u);
    ASSERT_EQ(seen.clients[1].used.load(), 1u);
    EXPECT_EQ(seen.clients[2].used.load(), 0u);
    EXPECT_EQ(seen.clients[0].id, 42);
    EXPECT_EQ(seen.clients[1].id, -7);
    const LiveCountValues& worker = seen.clients[0].counts;
    EXPECT_EQ(worker.acquires.load(), 1u);
    EXPECT_EQ(worker.firsts.load(), 1u);
    EXPECT_EQ(worker.makes.load(), 1u);
    EXPECT_EQ(worker.waits.load(), 1u);
    EXPECT_EQ(worker.parkedNow.load(), 0);
    EXPECT_EQ(worker.parkedSinceNs.load(), 0);
    EXPECT_GE(worker.longestWaitNs.load(), 2000000u);
    EXPECT_EQ(worker.waitNs.load(), worker.longestWaitNs.load());
    EXPECT_EQ(seen.fetchesInFlight.load(), 0);
    EXPECT_EQ(seen.fetchesFailed.load(), 1u);
    EXPECT_EQ(seen.copiesInFlight.load(), 1);
    EXPECT_EQ(seen.rastersHeld.load(), 2u);
    EXPECT_EQ(seen.bytesHeld.load(), 4096u);
    EXPECT_TRUE(SharedSegment::Exists(name));
  }
  EXPECT_FALSE(SharedSegment::Exists(name)) << "the segment goes with its server";
}

TEST(LiveCountersTest, ClientsPastTheTableAreCountedInTheTotalsOnly) {
  LiveCounters counters;  // unpublished: in the process's own memory
  for (int id = 0; id < kLiveClientCapacity + 5; ++id) counters.Acquired(1000 + id);
  counters.Acquired(1000 + kLiveClientCapacity + 1);  // one past the table, again
  const LiveCountersLayout& seen = counters.layout();
  EXPECT_EQ(seen.total.acquires.load(), static_cast<std::uint64_t>(kLiveClientCapacity + 6));
  EXPECT_EQ(seen.clientsOverflowed.load(), 5u);
  EXPECT_EQ(seen.clients[kLiveClientCapacity - 1].id, 1000 + kLiveClientCapacity - 1);
}

}  // namespace
}  // namespace tessera
