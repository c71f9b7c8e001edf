// The process's limit on open files: raised to the hard limit, and the
// count of what is open.
#include "platform/open_files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tessera {
namespace {

// Runs `child` in a forked process (limits changed there stay there); true
// when it returned true.
template <typename F>
bool InChild(F child) {
  const pid_t pid = fork();
  if (pid == 0) _exit(child() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(OpenFilesTest, SoftLimitIsRaisedToTheHardLimit) {
  const OpenFileLimits before = CurrentOpenFileLimits();
  ASSERT_GT(before.hard, 64u);
  EXPECT_TRUE(InChild([] {
    rlimit low{};
    getrlimit(RLIMIT_NOFILE, &low);
    low.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &low) != 0 || CurrentOpenFileLimits().soft != 64) return false;
    return RaiseOpenFileLimit() == 0 && CurrentOpenFileLimits().soft == CurrentOpenFileLimits().hard;
  }));
  // A hard limit of its own caps it: nothing to raise, no error.
  EXPECT_TRUE(InChild([] {
    rlimit low{64, 64};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
    return RaiseOpenFileLimit() == 0 && CurrentOpenFileLimits().soft == 64;
  }));
  EXPECT_EQ(CurrentOpenFileLimits().soft, before.soft);
}

TEST(OpenFilesTest, CountsTheDescriptorsOpenNow) {
  const long before = CountOpenDescriptors();
  ASSERT_GT(before, 2);  // standard input, output and error at least
  const int fd = open("/dev/null", O_RDONLY);
  EXPECT_EQ(CountOpenDescriptors(), before + 1);
  close(fd);
  EXPECT_EQ(CountOpenDescriptors(), before);
}

}  // namespace
}  // namespace tessera
