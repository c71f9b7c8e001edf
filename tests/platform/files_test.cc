// Whole-file copies that never overwrite, within one file system and across
// two (where the kernel's copy_file_range refuses and the copy must switch).
#include "platform/files.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessera
