// What every platform's segments keep: a segment lives while anyone holds
// it, in this process or another, and is gone when its last holder lets go
// or dies; names are create-only; a reader cannot write. Real segments and
// real child processes (POSIX's own mechanism, /dev/shm and its records,
// is shared_memory_test.cc's).
#include "platform/shared_memory.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/process.h"
#include "tests/support/child_process.h"

namespace tessera {
namespace {

using testing::Child;
using testing::WaitUntil;

constexpr std::chrono::seconds kPatience{20};

std::string UniqueName(const char* what) {
  return std::string("tessera-contract-") + what + "-" + std::to_string(CurrentProcessId());
}

std::string Text(const SegmentView& view) { return reinterpret_cast<const char*>(view.data()); }

// Creates arguments[0], writes "made" into it, holds it until the segment
// arguments[0] + "-go" exists (at most 20 s), then lets go and exits.
TESSERA_CHILD_ROLE(MakeAndHold) {
  auto segment = SharedSegment::Create(arguments.at(0), 4096);
  std::memcpy(segment->Map(SegmentAccess::kReadWrite).data(), "made", 5);
  return WaitUntil([&] { return SharedSegment::Exists(arguments.at(0) + "-go"); }, kPatience) ? 0 : 1;
}

TEST(SharedMemoryContractTest, CreateOpenMapRelease) {
  const std::string name = UniqueName("basic");
  {
    auto created = SharedSegment::Create(name, 100);
    EXPECT_EQ(created->size(), 100u);
    EXPECT_EQ(created->access(), SegmentAccess::kReadWrite);
    std::memcpy(created->Map(SegmentAccess::kReadWrite).data(), "hello", 6);
    EXPECT_THROW(SharedSegment::Create(name, 10), SharedMemoryError);  // held: create-only
    auto opened = SharedSegment::Open(name);
    EXPECT_EQ(opened->access(), SegmentAccess::kReadOnly);
    // An opener sees at least what was made (Windows: whole pages).
    EXPECT_GE(opened->size(), 100u);
    EXPECT_EQ(Text(opened->Map(SegmentAccess::kReadOnly)), "hello");
    EXPECT_THROW(opened->Map(SegmentAccess::kReadWrite), SharedMemoryError);
    created.reset();
    EXPECT_TRUE(SharedSegment::Exists(name));  // still held by the opener
    EXPECT_EQ(Text(opened->Map(SegmentAccess::kReadOnly)), "hello");
  }
  EXPECT_FALSE(SharedSegment::Exists(name));
  try {
    SharedSegment::Open(name);
    FAIL() << "a released segment was opened";
  } catch (const SharedMemoryError& e) {
    EXPECT_EQ(e.code(), kErrorMissing);
    EXPECT_EQ(e.what(), PlatformErrorText(kErrorMissing));
    EXPECT_EQ(e.segmentName(), name);
  }
}

// A name is one plain name: one with a path in it would reach outside the
// segments' own place (another directory, another namespace).
TEST(SharedMemoryContractTest, ANameWithAPathInItIsRefused) {
  const std::string base = UniqueName("path");
  for (const std::string& name : {"./" + base, "../" + base, "sub/" + base, std::string(".."), std::string("."),
                                  std::string()}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(SharedSegment::Create(name, 16), SharedMemoryError);
    EXPECT_THROW(SharedSegment::Open(name), SharedMemoryError);
    EXPECT_FALSE(SharedSegment::Exists(name));
  }
  EXPECT_FALSE(SharedSegment::Exists(base));
}

TEST(SharedMemoryContractTest, ASegmentOutlivesItsMakerWhileHeld) {
  const std::string name = UniqueName("maker");
  auto maker = Child::Start("MakeAndHold", {name});
  ASSERT_NE(maker, nullptr);
  std::unique_ptr<SharedSegment> held;
  ASSERT_TRUE(WaitUntil([&] {
    try {
      held = SharedSegment::Open(name);
      return Text(held->Map(SegmentAccess::kReadOnly)) == "made";
    } catch (const SharedMemoryError&) {
      return false;
    }
  }, kPatience));
  auto go = SharedSegment::Create(name + "-go", 1);
  EXPECT_EQ(maker->Wait(kPatience), 0);
  EXPECT_TRUE(SharedSegment::Exists(name));
  EXPECT_EQ(Text(held->Map(SegmentAccess::kReadOnly)), "made");
  held.reset();
  EXPECT_FALSE(SharedSegment::Exists(name));
}

// A holder that is killed lets go as one that ends does: a segment whose
// only holder died is missing to the next opener and free for the next
// maker.
TEST(SharedMemoryContractTest, AKilledHoldersSegmentIsNobodysAfterIt) {
  const std::string name = UniqueName("killed");
  auto maker = Child::Start("MakeAndHold", {name});
  ASSERT_NE(maker, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return SharedSegment::Exists(name); }, kPatience));
  // Made and filled: an opener reads it (and lets go again).
  ASSERT_TRUE(WaitUntil([&] {
    try {
      return Text(SharedSegment::Open(name)->Map(SegmentAccess::kReadOnly)) == "made";
    } catch (const SharedMemoryError&) {
      return false;
    }
  }, kPatience));
  maker->Kill();
  try {
    SharedSegment::Open(name);
    ADD_FAILURE() << "a segment only the dead held was opened";
  } catch (const SharedMemoryError& e) {
    EXPECT_EQ(e.code(), kErrorMissing);
  }
  auto again = SharedSegment::Create(name, 16);
  EXPECT_EQ(again->size(), 16u);
  again.reset();
  EXPECT_FALSE(SharedSegment::Exists(name));
}

// A hold keeps a segment with nothing open that counts against the
// process's descriptors; it opens it again for a copy, and the segment
// goes with the last of the hold and its readers.
TEST(SharedMemoryContractTest, AHoldKeepsTheSegmentUntilItAndEveryReaderLetGo) {
  const std::string name = UniqueName("hold");
  SegmentHold hold;
  {
    auto made = SharedSegment::Create(name, 4096);
    std::memcpy(made->Map(SegmentAccess::kReadWrite).data(), "bytes", 6);
    hold = SegmentHold(*made);
  }
  EXPECT_TRUE(hold.held());
  EXPECT_EQ(SharedSegment::HeldCount(), 0u);
  EXPECT_TRUE(SharedSegment::Exists(name));
  {
    auto copying = hold.Open();
    EXPECT_EQ(Text(copying->Map(SegmentAccess::kReadOnly)), "bytes");
  }
  EXPECT_TRUE(hold.RestoreName());
  EXPECT_EQ(Text(SharedSegment::Open(name)->Map(SegmentAccess::kReadOnly)), "bytes");

  auto reader = SharedSegment::Open(name);
  hold = SegmentHold();
  EXPECT_TRUE(SharedSegment::Exists(name));  // the reader still holds it
  reader.reset();
  EXPECT_FALSE(SharedSegment::Exists(name));
  SharedSegment::EndHoldingRecord();
}

// Reads and writes through the segment itself, anywhere in it; a read stops
// at its end.
TEST(SharedMemoryContractTest, ReadAtStopsAtTheEndAndWriteAtLandsInPlace) {
  const std::string name = UniqueName("at");
  auto segment = SharedSegment::Create(name, 10000);
  const std::string text = "0123456789";
  EXPECT_EQ(segment->WriteAt(9990, text.data(), text.size()), 10u);
  char back[16] = {};
  EXPECT_EQ(segment->ReadAt(9995, back, sizeof(back)), 5u);
  EXPECT_EQ(std::string(back, 5), "56789");
  EXPECT_EQ(segment->ReadAt(20000, back, sizeof(back)), 0u);
  // Across the views' 64 KiB alignment on Windows, and from offset 0.
  std::string big(9000, 'b');
  EXPECT_EQ(segment->WriteAt(900, big.data(), big.size()), 9000u);
  std::string read(9000, '\0');
  EXPECT_EQ(segment->ReadAt(900, &read[0], read.size()), 9000u);
  EXPECT_EQ(read, big);
  EXPECT_EQ(segment->ReadAt(0, back, 4), 4u);
  EXPECT_EQ(segment->size(), 10000u);
}

}  // namespace
}  // namespace tessera
