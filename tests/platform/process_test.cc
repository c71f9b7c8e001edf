// Surviving a peer that has gone.
#include "platform/process.h"

#include <errno.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tessera {
namespace {

// A server writes to workers' connections that may have closed (a worker
// ended before it); the write must fail, not end the server. A pipe whose
// reader has gone is the same case on the smallest scale.
TEST(ProcessTest, AWriteToAConnectionWithoutReaderFailsInsteadOfEndingTheProcess) {
  SurviveBrokenConnections();
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  errno = 0;
  EXPECT_EQ(write(ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(ends[1]);
}

}  // namespace
}  // namespace tessera
