// Processes by id, on every platform: a child seen running, killed, and
// then gone; this process's own id, parent, host and user.
#include "platform/process.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace tessera {
namespace {

// Sleeps until it is killed (at most a minute).
TESSERA_CHILD_ROLE(SleepUntilKilled) {
  std::this_thread::sleep_for(std::chrono::minutes(1));
  return 0;
}

TESSERA_CHILD_ROLE(ExitAtOnce) { return 3; }

TEST(ProcessContractTest, AChildRunsUntilKilledAndIsGoneAfter) {
  auto child = testing::Child::Start("SleepUntilKilled");
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(ProcessRunning(child->pid()));
  EXPECT_FALSE(ProcessGone(child->pid()));
  EXPECT_FALSE(ProcessStopped(child->pid()));
  EXPECT_EQ(ParentProcessOf(child->pid()), CurrentProcessId());
  EXPECT_TRUE(KillProcess(child->pid()));
  EXPECT_NE(child->Wait(std::chrono::seconds(20)), -2);  // it ended
  EXPECT_FALSE(ProcessRunning(child->pid()));
  EXPECT_TRUE(ProcessGone(child->pid()));
}

TEST(ProcessContractTest, AChildThatEndedIsGoneAndItsExitCodeKept) {
  auto child = testing::Child::Start("ExitAtOnce");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->Wait(std::chrono::seconds(20)), 3);
  EXPECT_TRUE(ProcessGone(child->pid()));
  EXPECT_FALSE(KillProcess(-1));
  EXPECT_FALSE(ProcessGone(0));  // no process's id proves nothing
}

TEST(ProcessContractTest, ThisProcessIsKnown) {
  EXPECT_GT(CurrentProcessId(), 0);
  EXPECT_TRUE(ProcessRunning(CurrentProcessId()));
  EXPECT_FALSE(ProcessGone(CurrentProcessId()));
  EXPECT_FALSE(ThisHostName().empty());
  const std::string user = UserName(OwnUserId());
  EXPECT_FALSE(user.empty());
  EXPECT_NE(user, std::to_string(OwnUserId())) << "this process's user has a name";
  SurviveBrokenConnections();
}

}  // namespace
}  // namespace tessera
