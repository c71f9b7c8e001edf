// Surviving a peer that has gone, and watching one as it goes.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <chrono>
#include <string>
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

// The state letter /proc gives the process's main thread.
char MainThreadState(pid_t pid) {
  const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY);
  if (fd < 0) return 0;
  char text[512] = {};
  const ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  const std::string stat(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 0;
}

// Ends the calling thread (pthread_exit) while another runs on, from a
// stack of its own: unwinding the test's frames would meet the test
// framework's catch-all.
[[noreturn]] void EndThisThreadLeavingAnother() {
  static ucontext_t own;
  static char stack[1 << 16];
  getcontext(&own);
  own.uc_stack.ss_sp = stack;
  own.uc_stack.ss_size = sizeof(stack);
  own.uc_link = nullptr;
  makecontext(&own, [] {
    pthread_t other;
    pthread_create(&other, nullptr, [](void*) -> void* {
      for (;;) pause();
    }, nullptr);
    pthread_exit(nullptr);
  }, 0);
  ucontext_t left;
  swapcontext(&left, &own);
  _exit(1);
}

// A process whose main thread has ended (pthread_exit) while another runs
// on shows Z under its id, yet holds all it had: it is neither gone nor
// ended, and it can be stopped. Once its last thread ends, it is gone,
// reaped or not.
TEST(ProcessTest, AProcessWhoseMainThreadAloneHasEndedIsNotGone) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) EndThisThreadLeavingAnother();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (MainThreadState(child) != 'Z' && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (MainThreadState(child) != 'Z') {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    FAIL() << "the child's main thread did not end";
  }
  EXPECT_FALSE(ProcessGone(child));
  EXPECT_TRUE(ProcessRunning(child));
  EXPECT_FALSE(ProcessStopped(child));
  kill(child, SIGSTOP);
  waitpid(child, nullptr, WUNTRACED);
  EXPECT_TRUE(ProcessStopped(child));
  EXPECT_FALSE(ProcessGone(child));

  kill(child, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  EXPECT_TRUE(ProcessGone(child));
  EXPECT_FALSE(ProcessRunning(child));
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(ProcessGone(child));
}

}  // namespace
}  // namespace tessera
