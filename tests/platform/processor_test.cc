#include "platform/processor.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace tessera {
namespace {

TEST(ProcessorTest, CountMatchesTheOnlineProcessors) {
  EXPECT_EQ(ProcessorCount(), sysconf(_SC_NPROCESSORS_ONLN));
}

TEST(ProcessorTest, EmptyIntersectionIsRefused) {
  EXPECT_FALSE(RestrictProcessorAffinity(0));
  EXPECT_FALSE(RestrictProcessorAffinity(std::int64_t{1} << 40));
}

}  // namespace
}  // namespace tessera
