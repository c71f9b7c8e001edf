// Whole-file operations on every platform: copies and links that never
// overwrite, a replacement that takes only a file of our own, deletion of
// our own files only, files made exclusively, and the private names of
// writers that died. Real files in a directory of the test's own.
#include "platform/files.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/process.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_directory.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

TESSERA_CHILD_ROLE(EndAtOnce) { return 0; }

class FilesContractTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  int Entries() const { return static_cast<int>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())); }

  const testing::ScratchDirectory scratch_{"tessera-files"};
  const fs::path& dir_ = scratch_.path();
};

TEST_F(FilesContractTest, CopiesEveryByteAndNeverOverwrites) {
  for (const std::size_t size : {std::size_t{0}, (std::size_t{5} << 20) + 3}) {
    SCOPED_TRACE(size);
    const std::string from = Path("raster-" + std::to_string(size));
    const std::string to = Path("copied-" + std::to_string(size));
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    Write(from, bytes);
    const int before = Entries();

    EXPECT_TRUE(CopyFileNoOverwrite(from, to));
    EXPECT_EQ(ReadAll(to), bytes);
    const std::string other = Path("other-" + std::to_string(size));
    Write(other, "other bytes");
    EXPECT_FALSE(CopyFileNoOverwrite(other, to));
    EXPECT_EQ(LastPlatformError(), kErrorExists);
    EXPECT_EQ(ReadAll(to), bytes);
    EXPECT_EQ(Entries(), before + 2);  // the copy and the other file: no private copy left behind
  }
  EXPECT_FALSE(CopyFileNoOverwrite(Path("missing"), Path("anywhere")));
  EXPECT_FALSE(fs::exists(Path("anywhere")));
}

TEST_F(FilesContractTest, LinksAndMadeFilesNeverTakeAName) {
  Write(Path("a"), "a");
  Write(Path("b"), "b");
  EXPECT_TRUE(LinkFileNoOverwrite(Path("a"), Path("c")));
  EXPECT_EQ(ReadAll(Path("c")), "a");
  EXPECT_FALSE(LinkFileNoOverwrite(Path("a"), Path("b")));
  EXPECT_EQ(LastPlatformError(), kErrorExists);
  EXPECT_EQ(ReadAll(Path("b")), "b");
  EXPECT_EQ(SameFileHere(Path("a"), Path("c")), Sameness::kSame);
  EXPECT_EQ(SameFileHere(Path("a"), Path("b")), Sameness::kDifferent);
  EXPECT_EQ(SameFileHere(Path("a"), Path("missing")), Sameness::kUnknown);

  EXPECT_EQ(CreateOwnFile(Path("b")), nullptr);
  EXPECT_EQ(LastPlatformError(), kErrorExists);
  std::FILE* made = CreateOwnFile(Path("made"));
  ASSERT_NE(made, nullptr);
  std::fputs("line\n", made);
  std::fclose(made);
  std::FILE* read = OpenOwnFileForReading(Path("made"));
  ASSERT_NE(read, nullptr);
  char line[16] = {};
  EXPECT_NE(std::fgets(line, sizeof(line), read), nullptr);
  EXPECT_STREQ(line, "line\n");
  std::fclose(read);
  EXPECT_EQ(OpenOwnFileForReading(Path("missing")), nullptr);
  EXPECT_EQ(OpenOwnFileForReading(dir_.string()), nullptr);  // a directory is no file
}

TEST_F(FilesContractTest, AFileOpenedForWritingIsEmptiedOrAppendedTo) {
  Write(Path("log"), "old\n");
  for (const bool append : {true, false}) {
    std::FILE* file = OpenOwnFileForWriting(Path("log"), append);
    ASSERT_NE(file, nullptr);
    std::fputs("new\n", file);
    std::fclose(file);
    EXPECT_EQ(ReadAll(Path("log")), append ? "old\nnew\n" : "new\n");
  }
  std::FILE* fresh = OpenOwnFileForWriting(Path("fresh"), /*append=*/true);
  ASSERT_NE(fresh, nullptr);
  std::fclose(fresh);
  EXPECT_TRUE(fs::exists(Path("fresh")));
  fs::create_directory(Path("folder"));
  EXPECT_EQ(OpenOwnFileForWriting(Path("folder"), false), nullptr);
}

// A file put in place replaces only a file of our own under the name: what
// else is there stays, and so does whatever a link there leads to.
TEST_F(FilesContractTest, ReplacesOnlyAFileOfOurOwn) {
  Write(Path("precious"), "precious");
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> plant;  // false: cannot be planted here
    bool replaced;
  } cases[] = {
      {"Free", [](const std::string&) { return true; }, true},
      {"OurOwnFile", [](const std::string& p) { return static_cast<bool>(std::ofstream(p) << "old"); }, true},
      {"Link",
       [&](const std::string& p) {
         std::error_code error;
         fs::create_symlink(Path("precious"), p, error);
         return !error;
       },
       false},
      {"Directory", [](const std::string& p) { return fs::create_directory(p); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string to = Path(c.name);
    if (!c.plant(to)) continue;
    Write(Path("new"), "new");
    EXPECT_EQ(ReplaceFileWith(Path("new"), to), c.replaced);
    if (c.replaced) {
      EXPECT_EQ(ReadAll(to), "new");
      EXPECT_FALSE(fs::exists(Path("new")));
    } else {
      EXPECT_EQ(LastPlatformError(), kErrorNotOurs);
      EXPECT_EQ(fs::is_symlink(to), std::string(c.name) == "Link");
      fs::remove(Path("new"));
    }
  }
  EXPECT_EQ(ReadAll(Path("precious")), "precious");
}

TEST_F(FilesContractTest, DeletesOnlyAFileOfOurOwn) {
  Write(Path("ours"), "ours");
  EXPECT_TRUE(DeleteFileAt(Path("ours")));
  EXPECT_FALSE(fs::exists(Path("ours")));
  EXPECT_FALSE(DeleteFileAt(Path("ours")));
  fs::create_directory(Path("folder"));
  EXPECT_FALSE(DeleteFileAt(Path("folder")));
  EXPECT_EQ(LastPlatformError(), kErrorNotOurs);
  EXPECT_TRUE(fs::exists(Path("folder")));
}

TEST_F(FilesContractTest, ListsNamesAndProbesDirectories) {
  for (const char* name : {"key_R", "key_M", "other"}) Write(Path(name), "x");
  std::vector<std::string> names = FileNamesStartingWith(dir_.string(), "key");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"key_M", "key_R"}));
  EXPECT_TRUE(FileNamesStartingWith(Path("missing"), "").empty());
  const int before = Entries();
  EXPECT_TRUE(DirectoryWritable(dir_.string()));
  EXPECT_EQ(Entries(), before);  // the probe is gone again
  EXPECT_FALSE(DirectoryWritable(Path("missing")));
  EXPECT_FALSE(DirectoryWritable(Path("other")));
}

TEST_F(FilesContractTest, RemovesOnlyWhatGoneProcessesOfThisHostLeftUnderPrivateNames) {
  auto ended = testing::Child::Start("EndAtOnce");
  ASSERT_NE(ended, nullptr);
  ASSERT_EQ(ended->Wait(std::chrono::seconds(20)), 0);
  ASSERT_TRUE(ProcessGone(ended->pid()));
  const std::string host = ThisHostName();
  const std::string gone = std::to_string(ended->pid());
  const std::string tail = "-3-0123456789abcdef";
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {".tessera-new-" + host + "-" + gone + tail, true},
      {".tessera-new-" + host + "-" + std::to_string(CurrentProcessId()) + tail, false},  // still runs
      {".tessera-new-other" + host + "-" + gone + tail, false},                          // another host
      {".tessera-new-" + host + "-12-" + gone + tail, false},                            // host "<ours>-12"'s
      {".tessera-new-" + host + "-" + gone + "-3-0123", false},                          // no name we make
      {"x.tessera-new-" + host + "-" + gone + tail, false},
  };
  for (const Case& c : cases) Write(Path(c.name), "left");
  const std::string directory = ".tessera-new-" + host + "-" + gone + "-4-0123456789abcdef";
  fs::create_directory(Path(directory));

  EXPECT_EQ(RemovePrivateFilesOfDeadProcesses(dir_.string()), 1);
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(Path(c.name)), c.removed) << c.name;
  EXPECT_TRUE(fs::exists(Path(directory)));
  // Private names are unique: none of them is ever made twice.
  EXPECT_NE(PrivateFileName(Path("f")), PrivateFileName(Path("f")));
}

}  // namespace
}  // namespace tessera
