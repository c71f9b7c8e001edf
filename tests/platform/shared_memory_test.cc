// Segment lifetime across real processes: a segment lives while anyone holds
// it and is gone when its last holder lets go or dies.
#include "platform/shared_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace tessera {
namespace {

std::string UniqueName(const char* what) {
  return std::string("tessera-test-") + what + "-" + std::to_string(getpid());
}

// Runs `child` in a forked process; it reports through its exit code.
template <typename F>
pid_t Fork(F child) {
  const pid_t pid = fork();
  if (pid == 0) _exit(child());
  return pid;
}

int ExitCode(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SharedMemoryTest, CreateOpenMapRelease) {
  const std::string name = UniqueName("basic");
  {
    auto created = SharedSegment::Create(name, 100);
    EXPECT_EQ(created->size(), 100u);
    std::memcpy(created->Map(SegmentAccess::kReadWrite).data(), "hello", 6);
    EXPECT_THROW(SharedSegment::Create(name, 10), SharedMemoryError);  // held: create-only
    auto opened = SharedSegment::Open(name);
    EXPECT_STREQ(reinterpret_cast<const char*>(opened->Map(SegmentAccess::kReadOnly).data()), "hello");
    EXPECT_THROW(opened->Map(SegmentAccess::kReadWrite), SharedMemoryError);
    created.reset();
    EXPECT_TRUE(SharedSegment::Exists(name));  // still held by the opener
  }
  EXPECT_FALSE(SharedSegment::Exists(name));
  try {
    SharedSegment::Open(name);
    FAIL();
  } catch (const SharedMemoryError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_STREQ(e.what(), "No such file or directory");
    EXPECT_EQ(e.segmentName(), name);
  }
}

// A name is one file name in /dev/shm: one with a path in it would put the
// segment (or its link) elsewhere, e.g. "../x" into /dev.
TEST(SharedMemoryTest, ANameWithAPathInItIsRefused) {
  const std::string base = UniqueName("path");
  for (const std::string& name : {"./" + base, "../" + base, "sub/" + base, std::string(".."),
                                  std::string("."), std::string()}) {
    SCOPED_TRACE(name);
    try {
      SharedSegment::Create(name, 16);
      FAIL();
    } catch (const SharedMemoryError& e) {
      EXPECT_EQ(e.code(), EINVAL);
    }
    EXPECT_THROW(SharedSegment::Open(name), SharedMemoryError);
    EXPECT_FALSE(SharedSegment::Exists(name));
  }
  EXPECT_NE(access(("/dev/shm/" + base).c_str(), F_OK), 0);
  EXPECT_NE(access(("/dev/" + base).c_str(), F_OK), 0);
}

TEST(SharedMemoryTest, SegmentsOutliveTheirMakerWhileHeld) {
  const std::string name = UniqueName("maker");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  const pid_t maker = Fork([&] {
    auto segment = SharedSegment::Create(name, 8);
    std::memcpy(segment->Map(SegmentAccess::kReadWrite).data(), "made", 5);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) return 1;
    if (read(release[0], &c, 1) != 1) return 1;
    return 0;  // the maker lets go and exits
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  auto held = SharedSegment::Open(name);
  ASSERT_EQ(write(release[1], &c, 1), 1);
  EXPECT_EQ(ExitCode(maker), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(held->Map(SegmentAccess::kReadOnly).data()), "made");
  held.reset();
  EXPECT_FALSE(SharedSegment::Exists(name));
}

// Forks a child that runs `setup` and then waits to be killed; returns once
// `setup` is done (-1 when it failed).
template <typename F>
pid_t StartPausedChild(F setup) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = Fork([&] {
    if (!setup()) return 1;
    char c = 1;
    if (write(ready[1], &c, 1) != 1) return 1;
    pause();
    return 0;
  });
  char c;
  const bool started = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  close(ready[1]);
  return started ? child : -1;
}

void KillAndReap(pid_t child) {
  kill(child, SIGKILL);
  EXPECT_EQ(ExitCode(child), -1);
}

// A process creates `name` and is killed while it holds it: the segment's
// only holder is dead.
void LeaveUnheld(const std::string& name) {
  std::unique_ptr<SharedSegment> segment;
  const pid_t maker = StartPausedChild([&] { return (segment = SharedSegment::Create(name, 8)) != nullptr; });
  ASSERT_GT(maker, 0);
  KillAndReap(maker);
}

TEST(SharedMemoryTest, AKilledMakerBlocksNoLaterCreate) {
  const std::string name = UniqueName("killed");
  LeaveUnheld(name);
  EXPECT_TRUE(SharedSegment::Exists(name));  // the name stays, but nobody holds it
  auto again = SharedSegment::Create(name, 16);
  EXPECT_EQ(again->size(), 16u);
  again.reset();
  EXPECT_FALSE(SharedSegment::Exists(name));
}

// A maker killed in the middle of a Create leaves the segment under its
// private name; that name goes once its maker is dead, and only then.
TEST(SharedMemoryTest, AMakerKilledMidCreateLeavesNothingOnceReclaimed) {
  auto privateName = [](pid_t pid) { return "tessera-new-" + std::to_string(pid) + "-999"; };
  auto makeFile = [](const std::string& name) {
    const int fd = open(("/dev/shm/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    return fd >= 0 && ftruncate(fd, 4096) == 0 && close(fd) == 0;
  };
  const pid_t maker = StartPausedChild([&] { return makeFile(privateName(getpid())); });
  ASSERT_GT(maker, 0);
  const std::string dead = privateName(maker);
  SharedSegment::ReclaimUnfinishedOfDeadMakers();
  EXPECT_TRUE(SharedSegment::Exists(dead));  // still being made
  KillAndReap(maker);

  const std::string living = privateName(getpid());  // ours, not yet locked
  const std::string notAPid = "tessera-new-x" + std::to_string(getpid()) + "-1";
  ASSERT_TRUE(makeFile(living));
  ASSERT_TRUE(makeFile(notAPid));
  EXPECT_GE(SharedSegment::ReclaimUnfinishedOfDeadMakers(), 1);
  EXPECT_FALSE(SharedSegment::Exists(dead));
  EXPECT_TRUE(SharedSegment::Exists(living));
  EXPECT_TRUE(SharedSegment::Exists(notAPid));
  unlink(("/dev/shm/" + living).c_str());
  unlink(("/dev/shm/" + notAPid).c_str());
}

// A segment is made with no name at all until it is linked whole under its
// own: no private name ever shows in /dev/shm, so a maker killed mid-way
// leaves nothing, and what is made is its user's alone, readable and
// writable by it whatever the umask.
TEST(SharedMemoryTest, ASegmentIsMadeWithNoNameButItsOwnAndItsUsersAlone) {
  auto privateNames = [] {
    return SharedSegment::NamesStartingWith("tessera-new-" + std::to_string(getpid()) + "-").size();
  };
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0377}}) {
    const mode_t before = umask(mask);
    const std::string name = UniqueName("unnamed");
    const std::size_t privateBefore = privateNames();
    auto made = SharedSegment::Create(name, 4096);
    umask(before);
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &st), 0) << mask;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << mask;
    EXPECT_EQ(privateNames(), privateBefore) << mask;
    std::memcpy(made->Map(SegmentAccess::kReadWrite).data(), "made", 5);
    auto read = SharedSegment::Open(name);
    EXPECT_STREQ(reinterpret_cast<const char*>(read->Map(SegmentAccess::kReadOnly).data()), "made");
    read.reset();
    made.reset();
    EXPECT_FALSE(SharedSegment::Exists(name)) << mask;
  }
}

// A killed holder releases too: a segment whose holders all died is missing
// to the next process that opens it, and its name is gone.
TEST(SharedMemoryTest, OpeningWhatOnlyTheDeadHeldReclaimsIt) {
  const std::string name = UniqueName("dead");
  LeaveUnheld(name);
  try {
    SharedSegment::Open(name);
    ADD_FAILURE() << "a segment nobody holds was opened";
  } catch (const SharedMemoryError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
  EXPECT_FALSE(SharedSegment::Exists(name));
}

// A server killed while it held segments: the next server of the host
// reclaims what its record names and nobody else holds, and nothing else.
TEST(SharedMemoryTest, AKilledServersSegmentsAreReclaimedByTheNext) {
  const std::string unheld = UniqueName("server-unheld");
  const std::string alsoHeld = UniqueName("server-shared");
  const std::string foreign = UniqueName("foreign");
  std::unique_ptr<SharedSegment> a, b;
  const pid_t server = StartPausedChild([&] {
    SharedSegment::StartHoldingRecord();
    a = SharedSegment::Create(unheld, 8);
    b = SharedSegment::Create(alsoHeld, 8);
    SharedSegment::Create(UniqueName("server-released"), 8).reset();
    return true;
  });
  ASSERT_GT(server, 0);
  auto stillHeld = SharedSegment::Open(alsoHeld);  // a worker reading it
  KillAndReap(server);
  // A segment no record names, with nobody holding it: left alone.
  const std::string foreignPath = "/dev/shm/" + foreign;
  ASSERT_EQ(std::system(("touch " + foreignPath).c_str()), 0);

  EXPECT_EQ(SharedSegment::StartHoldingRecord(), 1);
  EXPECT_FALSE(SharedSegment::Exists(unheld));
  EXPECT_TRUE(SharedSegment::Exists(alsoHeld));  // the worker still holds it
  EXPECT_TRUE(SharedSegment::Exists(foreign));
  SharedSegment::EndHoldingRecord();
  stillHeld.reset();
  EXPECT_FALSE(SharedSegment::Exists(alsoHeld));
  unlink(foreignPath.c_str());
}

// A server holding a segment through its record alone keeps no descriptor,
// and the segment is held all the same: a worker opens it, and letting go
// of it, finds itself not the last holder. Once that server is killed, the
// segment is a leftover: the next process that creates the name reclaims
// it (as the next server of the host would).
TEST(SharedMemoryTest, ASegmentHeldThroughARecordIsNoLeftoverUntilItsHolderDies) {
  const std::string name = UniqueName("record-held");
  SegmentHold hold;
  const pid_t server = StartPausedChild([&] {
    SharedSegment::StartHoldingRecord();
    auto made = SharedSegment::Create(name, 4096);
    std::memcpy(made->Map(SegmentAccess::kReadWrite).data(), "kept", 5);
    hold = SegmentHold(*made);
    made.reset();
    return SharedSegment::HeldCount() == 0;  // no descriptor left
  });
  ASSERT_GT(server, 0) << "the holder kept descriptors";

  EXPECT_FALSE(SharedSegment::Reclaim(name));
  for (int reader = 0; reader < 2; ++reader) {
    auto opened = SharedSegment::Open(name);
    EXPECT_STREQ(reinterpret_cast<const char*>(opened->Map(SegmentAccess::kReadOnly).data()), "kept");
  }
  EXPECT_TRUE(SharedSegment::Exists(name));  // the readers let go; the server holds it

  KillAndReap(server);
  auto again = SharedSegment::Create(name, 16);  // the dead server's hold is no hold
  EXPECT_EQ(again->size(), 16u);
  again.reset();
  EXPECT_FALSE(SharedSegment::Exists(name));
}

// A segment held through the record is opened again on a descriptor while
// it is copied, and is released by the record as its last holder: its name
// goes when the hold does, not before. A worker that removed the name while
// the record held it (taking itself for the last holder) removed nothing
// for good: the hold gives the name back.
TEST(SharedMemoryTest, ARecordHoldOpensAgainRestoresItsNameAndReleasesLast) {
  const std::string name = UniqueName("hold");
  SegmentHold hold;
  {
    auto made = SharedSegment::Create(name, 4096);
    std::memcpy(made->Map(SegmentAccess::kReadWrite).data(), "bytes", 6);
    hold = SegmentHold(*made);
  }
  EXPECT_EQ(SharedSegment::HeldCount(), 0u);
  EXPECT_TRUE(SharedSegment::Exists(name));
  {
    auto copying = hold.Open();
    EXPECT_STREQ(reinterpret_cast<const char*>(copying->Map(SegmentAccess::kReadOnly).data()), "bytes");
  }
  EXPECT_TRUE(SharedSegment::Exists(name));

  ASSERT_EQ(shm_unlink(name.c_str()), 0);
  EXPECT_TRUE(hold.RestoreName());
  EXPECT_STREQ(reinterpret_cast<const char*>(SharedSegment::Open(name)->Map(SegmentAccess::kReadOnly).data()),
               "bytes");

  auto reader = SharedSegment::Open(name);
  hold = SegmentHold();
  EXPECT_TRUE(SharedSegment::Exists(name));  // the reader still holds it
  reader.reset();
  EXPECT_FALSE(SharedSegment::Exists(name));
  SharedSegment::EndHoldingRecord();
}

// On a full /dev/shm a create fails with ENOSPC and leaves no name behind,
// where a segment without its pages would let the create succeed and kill
// the first writer with SIGBUS. Runs in a child with a mount namespace and
// a 1 MiB /dev/shm of its own; skipped where that cannot be made (root).
TEST(SharedMemoryTest, ACreateThatFindsNoRoomFailsWithENOSPC) {
  const std::string name = UniqueName("full");
  const pid_t child = Fork([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m") != 0) {
      return 77;
    }
    auto fits = SharedSegment::Create(name + "-fits", 768 << 10);
    std::memset(fits->Map(SegmentAccess::kReadWrite).data(), 1, 768 << 10);
    try {
      auto segment = SharedSegment::Create(name, 512 << 10);
      std::memset(segment->Map(SegmentAccess::kReadWrite).data(), 1, 512 << 10);
      return 1;
    } catch (const SharedMemoryError& e) {
      if (e.code() != ENOSPC) return 2;
    }
    fits.reset();
    DIR* dir = opendir("/dev/shm");
    int left = 0;
    while (const dirent* e = readdir(dir)) left += e->d_name[0] != '.';
    closedir(dir);
    return left == 0 ? 0 : 3;
  });
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace with a /dev/shm of its own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the create succeeded, 2: another error, 3: names left";
}

}  // namespace
}  // namespace tessera
