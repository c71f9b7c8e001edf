// Whole-file copies that never overwrite, within one file system and across
// two (where the kernel's copy_file_range refuses and the copy must switch).
#include "platform/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/run_process.h"

namespace tessera {
namespace {

std::string MakeDirectory(const std::string& pattern) {
  std::string path = pattern + "XXXXXX";
  EXPECT_NE(mkdtemp(&path[0]), nullptr);
  return path + "/";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int EntriesIn(const std::string& directory) {
  int count = 0;
  DIR* dir = opendir(directory.c_str());
  while (dirent* e = readdir(dir)) count += e->d_name[0] != '.' || e->d_name[1] > '.';
  closedir(dir);
  return count;
}

TEST(FilesTest, CopiesEveryByteAndNeverOverwrites) {
  struct Case {
    const char* name;
    const char* from;  // directory patterns: /dev/shm is a tmpfs, /tmp not
    const char* to;
    std::size_t size;
  } cases[] = {
      {"Empty", "/tmp/tessera-files-a-", "/tmp/tessera-files-b-", 0},
      {"OneFileSystem", "/tmp/tessera-files-a-", "/tmp/tessera-files-b-", (5u << 20) + 3},
      {"AcrossFileSystems", "/dev/shm/tessera-files-a-", "/tmp/tessera-files-b-", (5u << 20) + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = MakeDirectory(c.from);
    const std::string to = MakeDirectory(c.to);
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    std::ofstream(from + "raster", std::ios::binary) << bytes;

    EXPECT_TRUE(CopyFileNoOverwrite(from + "raster", to + "raster"));
    EXPECT_EQ(ReadAll(to + "raster"), bytes);

    std::ofstream(from + "other", std::ios::binary) << "other bytes";
    errno = 0;
    EXPECT_FALSE(CopyFileNoOverwrite(from + "other", to + "raster"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadAll(to + "raster"), bytes);
    EXPECT_EQ(EntriesIn(to), 1);  // no private copy left behind
    std::system(("rm -rf " + from + " " + to).c_str());
  }
}

// A file put in place replaces only a file of our own under the name: what
// anybody else may have planted there in a shared directory stays, and so
// does whatever a link there leads to.
TEST(FilesTest, ReplacesOnlyAFileOfOurOwn) {
  const std::string dir = MakeDirectory("/tmp/tessera-files-replace-");
  std::ofstream(dir + "precious") << "precious";
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> plant;  // false: cannot be planted here
    bool replaced;
  } cases[] = {
      {"Free", [](const std::string&) { return true; }, true},
      {"OurOwnFile", [](const std::string& p) { return static_cast<bool>(std::ofstream(p) << "old"); }, true},
      {"Fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0666) == 0; }, false},
      {"Link", [&](const std::string& p) { return symlink((dir + "precious").c_str(), p.c_str()) == 0; }, false},
      {"Directory", [](const std::string& p) { return mkdir(p.c_str(), 0777) == 0; }, false},
      {"OtherUsersFile",
       [](const std::string& p) {
         std::ofstream(p) << "theirs";
         return geteuid() == 0 && chown(p.c_str(), 65534, 65534) == 0;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string to = dir + c.name;
    if (!c.plant(to)) continue;
    struct stat before {};
    lstat(to.c_str(), &before);
    const std::string from = dir + "new";
    std::ofstream(from) << "new";
    EXPECT_EQ(ReplaceFileWith(from, to), c.replaced);
    if (c.replaced) {
      EXPECT_EQ(ReadAll(to), "new");
    } else {
      EXPECT_EQ(errno, EACCES);
      struct stat after {};
      ASSERT_EQ(lstat(to.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      unlink(from.c_str());
    }
  }
  EXPECT_EQ(ReadAll(dir + "precious"), "precious");
  std::system(("rm -rf " + dir).c_str());
}

// Which private names RemovePrivateFilesOfDeadProcesses takes is the
// platform's contract (files_contract_test); here, what POSIX adds: a file
// of another user's under a gone process's private name stays.
TEST(FilesTest, AnotherUsersFileUnderAGoneProcesssPrivateNameStays) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  const std::string dir = MakeDirectory("/tmp/tessera-files-private-");
  const std::string prefix = ".tessera-new-" + ThisHostName() + "-" + std::to_string(testing::GonePid());
  const std::string ours = prefix + "-3-0123456789abcdef";
  const std::string foreign = prefix + "-5-0123456789abcdef";
  std::ofstream(dir + ours) << "left";
  std::ofstream(dir + foreign) << "another user's";
  ASSERT_EQ(chown((dir + foreign).c_str(), 65534, 65534), 0);

  EXPECT_EQ(RemovePrivateFilesOfDeadProcesses(dir), 1);
  EXPECT_NE(access((dir + ours).c_str(), F_OK), 0);
  EXPECT_EQ(access((dir + foreign).c_str(), F_OK), 0);
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace tessera
