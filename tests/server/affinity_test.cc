#include "server/affinity.h"

#include <sched.h>

#include <string>

#include <gtest/gtest.h>

namespace tessera {
namespace {

cpu_set_t CurrentAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  return set;
}

TEST(AffinityTest, NegativeMaskIsIgnored) {
  const cpu_set_t before = CurrentAffinity();
  ::testing::internal::CaptureStdout();
  ApplyProcessorAffinity(-1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Tessera: Processors affinity ignored\n");
  const cpu_set_t after = CurrentAffinity();
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

TEST(AffinityTest, MaskWithNoProcessorInCommonReportsAndGoesOn) {
  // The highest bit of a positive 32-bit mask names processor 30, which this
  // process does not run on.
  const cpu_set_t before = CurrentAffinity();
  ASSERT_FALSE(CPU_ISSET(30, &before));
  ::testing::internal::CaptureStdout();
  ApplyProcessorAffinity(1 << 30);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Tessera: Processors affinity (mask value:1073741824) setting error!\n");
  const cpu_set_t after = CurrentAffinity();
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

TEST(AffinityTest, MaskIsIntersectedWithTheProcessMask) {
  const cpu_set_t before = CurrentAffinity();
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  ::testing::internal::CaptureStdout();
  // Processor `first` plus processor 30, which the process may not use.
  ApplyProcessorAffinity((1 << first) | (1 << 30));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const cpu_set_t after = CurrentAffinity();
  EXPECT_EQ(CPU_COUNT(&after), 1);
  EXPECT_TRUE(CPU_ISSET(first, &after));
  sched_setaffinity(0, sizeof(before), &before);
}

}  // namespace
}  // namespace tessera
