// A host shared with other users: what another account can do to the
// segments, records and files this user makes, and what it cannot. Run as
// root, each test forks a child that becomes an unprivileged user (nobody's
// ids) for the attack; elsewhere they are skipped.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/disk_cache.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/shared_memory.h"

namespace tessera {
namespace {

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr gid_t kOtherGroup = 65534;

std::string UniqueName(const char* what) {
  return std::string("tessera-test-") + what + "-" + std::to_string(getpid());
}

// Runs `attack` in a child that has become the other user; its exit code.
template <typename F>
int AsOtherUser(F attack) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(kOtherGroup, kOtherGroup, kOtherGroup) != 0 ||
        setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
      _exit(99);
    }
    _exit(attack());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SharedHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to become another user";
  }
};

// Nobody else reads a raster, its metadata or a bell board, nor holds one
// to pin it: the other user cannot even open it.
TEST_F(SharedHostTest, AnotherUserCannotOpenOurSegments) {
  const std::string name = UniqueName("private");
  auto segment = SharedSegment::Create(name, 4096);
  struct stat st;
  ASSERT_EQ(fstat(static_cast<int>(segment->nativeHandle()), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(AsOtherUser([&] {
              const int fd = shm_open(name.c_str(), O_RDONLY, 0);
              return fd < 0 && errno == EACCES ? 0 : 1;
            }),
            0);
}

// A name another user made first (a squatted key, a bell board's name):
// ours cannot be made under it, but theirs is neither removed nor read,
// even by root.
TEST_F(SharedHostTest, ASquattedNameFailsOnlyThatNameAndStaysTheirs) {
  const std::string name = UniqueName("squatted");
  ASSERT_EQ(AsOtherUser([&] {
              const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
              return fd >= 0 && ftruncate(fd, 64) == 0 ? 0 : 1;
            }),
            0);
  try {
    SharedSegment::Create(name, 16);
    ADD_FAILURE() << "made over another user's object";
  } catch (const SharedMemoryError& e) {
    EXPECT_EQ(e.code(), EEXIST);
  }
  try {
    SharedSegment::Open(name);
    ADD_FAILURE() << "opened another user's object";
  } catch (const SharedMemoryError& e) {
    EXPECT_EQ(e.code(), EACCES);
  }
  EXPECT_FALSE(SharedSegment::Reclaim(name));
  EXPECT_TRUE(SharedSegment::Exists(name));
  shm_unlink(name.c_str());
}

// A record of held segments planted by another user (a directory linking
// a file of theirs under the name of a segment of ours) releases nothing:
// what it names stays, and so does the record.
TEST_F(SharedHostTest, AForgedRecordRemovesNothing) {
  const std::string victim = UniqueName("victim");
  const int fd = shm_open(victim.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);  // ours, unheld
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string record = "/dev/shm/tessera-held-forged-" + std::to_string(getpid()) + "-1";
  ASSERT_EQ(AsOtherUser([&] {
              if (mkdir(record.c_str(), 0700) != 0) return 1;
              std::ofstream(record + "/" + victim) << "theirs";
              return access((record + "/" + victim).c_str(), F_OK);
            }),
            0);
  SharedSegment::ReclaimWhatTheDeadLeft();
  EXPECT_TRUE(SharedSegment::Exists(victim));
  EXPECT_EQ(access((record + "/" + victim).c_str(), F_OK), 0);
  shm_unlink(victim.c_str());
  std::system(("rm -rf " + record).c_str());
}

// What looks like a dead process's record but is a link to a directory of
// ours, or a record somebody keeps locked for ever: a server starting (and
// holding segments) neither empties the directory the link leads to nor
// waits for the lock.
TEST_F(SharedHostTest, PlantsAmongRecordsNeitherMisleadNorBlock) {
  char pattern[] = "/tmp/tessera-victim-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string victim = pattern;
  std::ofstream(victim + "/precious") << "precious";
  const std::string prefix = "/dev/shm/tessera-held-" + ThisHostName() + "-999999";
  ASSERT_EQ(symlink(victim.c_str(), (prefix + "-link").c_str()), 0);
  const std::string locked = prefix + "-locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
  const int lock = open(locked.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);

  const pid_t starter = fork();
  if (starter == 0) {
    alarm(10);  // a lock waited for would hold it for ever
    SharedSegment::StartHoldingRecord();
    for (int i = 0; i < 100; ++i) {
      auto made = SharedSegment::Create(UniqueName("held") + "-" + std::to_string(i), 8);
      SegmentHold hold(*made);
    }
    SharedSegment::EndHoldingRecord();
    _exit(0);
  }
  int status = 0;
  waitpid(starter, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(victim + "/precious");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "precious");
  struct stat st;
  EXPECT_EQ(lstat((prefix + "-link").c_str(), &st), 0);
  EXPECT_EQ(stat(locked.c_str(), &st), 0);
  close(lock);
  unlink((prefix + "-link").c_str());
  rmdir(locked.c_str());
  std::system(("rm -rf " + victim).c_str());
}

// A raster file planted under a raster's name, by another user or as a
// link, is not the raster: the cache does not read it.
TEST_F(SharedHostTest, ACacheFileThatIsNotOursIsNotRead) {
  char pattern[] = "/tmp/tessera-shared-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = std::string(pattern) + "/";
  chmod(dir.c_str(), 01777);  // a directory others may write in
  ASSERT_EQ(AsOtherUser([&] {
              std::ofstream(dir + "theirs_R") << "not a raster";
              return 0;
            }),
            0);
  std::ofstream(dir + "secret") << "ours";
  ASSERT_EQ(symlink((dir + "secret").c_str(), (dir + "linked_R").c_str()), 0);
  std::ofstream(dir + "ours_R") << "raster";
  DiskCache& files = PlatformDiskCache();
  for (const char* name : {"theirs_R", "linked_R"}) {
    EXPECT_EQ(files.open(WidenName(dir + name).c_str(), DiskCache::ReadExisting), nullptr) << name;
  }
  DiskCache* ours = files.open(WidenName(dir + "ours_R").c_str(), DiskCache::ReadExisting);
  EXPECT_NE(ours, nullptr);
  if (ours != nullptr) files.close(ours);
  // What the cache writes is ours alone, whatever the umask.
  const mode_t umaskWas = umask(0);
  DiskCache* made = files.open(WidenName(dir + "made_R").c_str(), DiskCache::CreateNew);
  umask(umaskWas);
  ASSERT_NE(made, nullptr);
  files.close(made);
  struct stat st;
  ASSERT_EQ(stat((dir + "made_R").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::system(("rm -rf " + dir).c_str());
}

// A segment cut short under the holder's feet (by another process of the
// same user) reads short through the descriptor instead of killing the
// reader with SIGBUS.
TEST(SharedSegmentReadTest, ASegmentCutShortReadsShort) {
  const std::string name = UniqueName("cut");
  auto segment = SharedSegment::Create(name, 8192);
  const SegmentView view = segment->Map(SegmentAccess::kReadWrite);
  std::memset(view.data(), 7, view.size());
  const int other = shm_open(name.c_str(), O_RDWR, 0);
  ASSERT_GE(other, 0);
  ASSERT_EQ(ftruncate(other, 100), 0);
  close(other);
  char buffer[8192];
  EXPECT_EQ(segment->ReadAt(0, buffer, sizeof(buffer)), 100u);
  EXPECT_EQ(buffer[99], 7);
}

// What anybody who may write in /dev/shm or a log's directory can plant
// under a name we open: a FIFO (an open would wait for a writer for ever),
// a link (it would be followed to a file of ours, or anybody's), a
// directory, or, with root, another user's file. Each open, reclaim and
// create of the name finishes, fails for that name alone, and leaves the
// plant as it was.
enum class Plant { kFifo, kLink, kDirectory, kOtherUsersFile };

struct PlantCase {
  const char* name;
  Plant plant;
};
const PlantCase kPlants[] = {
    {"Fifo", Plant::kFifo},
    {"Link", Plant::kLink},
    {"Directory", Plant::kDirectory},
    {"OtherUsersFile", Plant::kOtherUsersFile},
};

// Plants `plant` at `path`; `linkTarget` is where a link leads. False when
// it cannot be planted here (another user's file needs root).
bool PlantAt(Plant plant, const std::string& path, const std::string& linkTarget) {
  switch (plant) {
    case Plant::kFifo:
      return mkfifo(path.c_str(), 0666) == 0;
    case Plant::kLink:
      return symlink(linkTarget.c_str(), path.c_str()) == 0;
    case Plant::kDirectory:
      return mkdir(path.c_str(), 0777) == 0;
    case Plant::kOtherUsersFile:
      if (geteuid() != 0) return false;
      std::ofstream(path) << "theirs";
      return chown(path.c_str(), kOtherUser, kOtherGroup) == 0 && chmod(path.c_str(), 0644) == 0;
  }
  return false;
}

// The plant is still there, untouched: same kind, same file.
void ExpectPlantStays(Plant plant, const std::string& path, const struct stat& before) {
  struct stat after;
  ASSERT_EQ(lstat(path.c_str(), &after), 0) << path;
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  if (plant == Plant::kOtherUsersFile) {
    std::ifstream in(path);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "theirs");
  }
}

// Runs `step` in a child that a wait for ever would keep: it must end
// within seconds. True when it did.
template <typename F>
bool EndsInTime(F step) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(5);  // kills it where it would wait
    try {
      step();
    } catch (...) {
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class PlantedNameTest : public ::testing::TestWithParam<PlantCase> {};

TEST_P(PlantedNameTest, ASegmentNameHoldsNothingAndStays) {
  const PlantCase c = GetParam();
  const std::string target = UniqueName("target") + "-" + c.name;
  auto ours = SharedSegment::Create(target, 64);  // what a link would lead to
  const std::string name = UniqueName("planted") + "-" + c.name;
  const std::string path = "/dev/shm/" + name;
  if (!PlantAt(c.plant, path, "/dev/shm/" + target)) GTEST_SKIP() << "needs root";
  struct stat before;
  ASSERT_EQ(lstat(path.c_str(), &before), 0);

  EXPECT_TRUE(EndsInTime([&] { SharedSegment::Open(name, SegmentAccess::kReadOnly); })) << "Open";
  EXPECT_TRUE(EndsInTime([&] { SharedSegment::Open(name, SegmentAccess::kReadWrite); })) << "Open";
  EXPECT_TRUE(EndsInTime([&] { SharedSegment::Reclaim(name); })) << "Reclaim";
  EXPECT_TRUE(EndsInTime([&] { SharedSegment::ReclaimUnheldStartingWith(name); })) << "reclaim by prefix";
  // Known now to end: what each does.
  for (SegmentAccess access : {SegmentAccess::kReadOnly, SegmentAccess::kReadWrite}) {
    try {
      SharedSegment::Open(name, access);
      ADD_FAILURE() << "opened what was planted";
    } catch (const SharedMemoryError& e) {
      EXPECT_NE(e.code(), 0);
    }
  }
  EXPECT_FALSE(SharedSegment::Reclaim(name));
  EXPECT_EQ(SharedSegment::ReclaimUnheldStartingWith(name), 0);
  try {
    SharedSegment::Create(name, 16);
    ADD_FAILURE() << "made over what was planted";
  } catch (const SharedMemoryError& e) {
    EXPECT_EQ(e.code(), EEXIST);
  }
  ExpectPlantStays(c.plant, path, before);
  EXPECT_EQ(ours->size(), 64u);  // the link's target is untouched
  EXPECT_TRUE(SharedSegment::Exists(target));
  if (c.plant == Plant::kDirectory) {
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
  ours->Withdraw();
}

TEST_P(PlantedNameTest, ALogNameIsNotWrittenThrough) {
  const PlantCase c = GetParam();
  char pattern[] = "/tmp/tessera-log-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);  // a directory every user writes in
  std::ofstream(dir + "/precious") << "precious";
  const std::string path = dir + "/raster.log";
  if (!PlantAt(c.plant, path, dir + "/precious")) GTEST_SKIP() << "needs root";
  struct stat before;
  ASSERT_EQ(lstat(path.c_str(), &before), 0);

  EXPECT_TRUE(EndsInTime([&] {
    if (std::FILE* f = OpenOwnFileForWriting(path, false)) std::fclose(f);
  }));
  errno = 0;
  std::FILE* log = OpenOwnFileForWriting(path, false);
  EXPECT_EQ(log, nullptr);
  if (log != nullptr) std::fclose(log);
  ExpectPlantStays(c.plant, path, before);
  std::ifstream in(dir + "/precious");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "precious");
  std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedNameTest, ::testing::ValuesIn(kPlants),
                         [](const ::testing::TestParamInfo<PlantCase>& info) { return info.param.name; });

// A log of our own is the user's alone, whatever it was before; a missing
// one is made so.
TEST(OwnLogTest, IsEmptiedAndMadeTheUsersAlone) {
  char pattern[] = "/tmp/tessera-log-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::ofstream(dir + "/old.log") << "last run's lines";
  ASSERT_EQ(chmod((dir + "/old.log").c_str(), 0644), 0);
  for (const char* name : {"/old.log", "/new.log"}) {
    std::FILE* log = OpenOwnFileForWriting(dir + name, false);
    ASSERT_NE(log, nullptr) << name;
    std::fputs("line\n", log);
    std::fclose(log);
    struct stat st;
    ASSERT_EQ(stat((dir + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    std::ifstream in(dir + name);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "line\n") << name;
  }
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace tessera
