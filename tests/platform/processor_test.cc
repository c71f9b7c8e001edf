#include "platform/processor.h"

#include <thread>

#include <gtest/gtest.h>

namespace tessera {
namespace {

TEST(ProcessorTest, CountMatchesTheOnlineProcessors) {
  EXPECT_EQ(ProcessorCount(), static_cast<int>(std::thread::hardware_concurrency()));
}

TEST(ProcessorTest, EmptyIntersectionIsRefusedAndEveryProcessorIsKept) {
  EXPECT_FALSE(RestrictProcessorAffinity(0));
  EXPECT_FALSE(RestrictProcessorAffinity(std::int64_t{1} << 40));
  // A mask of -1 (0xFFFFFFFF from the command line, sign-extended) asks for
  // every processor: what the process may run on stays as it is.
  EXPECT_TRUE(RestrictProcessorAffinity(-1));
}

}  // namespace
}  // namespace tessera
