// Surviving a peer that has gone, and watching one as it goes.
#include "platform/process.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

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

// A controller watches its servers' processes in a tight loop as they end
// and are reaped (by their launcher): a look that falls while a process is
// reaped must give an answer, not throw (reading /proc of a process that
// goes meanwhile fails with ESRCH).
TEST(ProcessTest, LookingAtProcessesAsTheyEndAlwaysAnswers) {
  for (int round = 0; round < 2000; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    std::thread reaper([child] { waitpid(child, nullptr, 0); });
    bool gone = false;
    while (!gone) {
      ProcessRunning(child);
      ProcessStopped(child);
      gone = ProcessGone(child);
    }
    reaper.join();
  }
}

// A stopped process runs, but answers nothing: the controller gives up a
// server that stays so.
TEST(ProcessTest, AStoppedProcessIsSeenStopped) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  EXPECT_FALSE(ProcessStopped(child));
  kill(child, SIGSTOP);
  waitpid(child, nullptr, WUNTRACED);
  EXPECT_TRUE(ProcessStopped(child));
  EXPECT_TRUE(ProcessRunning(child));
  EXPECT_FALSE(ProcessGone(child));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(ProcessGone(child));
}

}  // namespace
}  // namespace tessera
