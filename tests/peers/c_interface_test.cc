// The C interface of the client library, through real segments and files:
// the raster's parts survive a round trip through either, and every
// failure is a result with a message, never an exception or an end.
#include "peers/worker_client/tessera_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

tessera_raster* Made(const char* key) {
  const tessera_raster_shape shape = {100, 7, 3, 1, 0, 0};
  tessera_raster* raster = tessera_raster_new(&shape);
  if (raster == nullptr) return nullptr;
  for (int part : {TESSERA_PART_RASTER, TESSERA_PART_MPA}) {
    size_t size = 0;
    uint8_t* bytes = tessera_raster_part(raster, part, &size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + key[0] + part);
  }
  return raster;
}

bool Same(const tessera_raster* a, const tessera_raster* b) {
  for (int part : {TESSERA_PART_BLOCK, TESSERA_PART_RASTER, TESSERA_PART_MPA}) {
    size_t na = 0, nb = 0;
    const uint8_t* pa = tessera_raster_part_const(a, part, &na);
    const uint8_t* pb = tessera_raster_part_const(b, part, &nb);
    if (na != nb || std::memcmp(pa, pb, na) != 0) return false;
  }
  return true;
}

TEST(CInterfaceTest, ARasterSurvivesSharedMemoryAndFiles) {
  const std::string key = "cif" + std::to_string(getpid());
  tessera_raster* made = Made(key.c_str());
  ASSERT_NE(made, nullptr) << tessera_last_error();
  size_t size = 0;
  tessera_raster_part(made, TESSERA_PART_RASTER, &size);
  EXPECT_EQ(size, 700u);
  tessera_raster_part(made, TESSERA_PART_MPA, &size);
  EXPECT_EQ(size, 21u);

  tessera_stored* stored = tessera_store_in_shared_memory(key.c_str(), made);
  ASSERT_NE(stored, nullptr) << tessera_last_error();
  tessera_raster* read = tessera_read_from_shared_memory(key.c_str());
  ASSERT_NE(read, nullptr) << tessera_last_error();
  EXPECT_TRUE(Same(made, read));
  tessera_raster_free(read);
  tessera_stored_free(stored);  // its maker lets go: nobody holds it now
  EXPECT_EQ(tessera_read_from_shared_memory(key.c_str()), nullptr);
  EXPECT_NE(std::strstr(tessera_last_error(), key.c_str()), nullptr) << tessera_last_error();

  char dir[] = "/tmp/tessera-cif-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string directory = std::string(dir) + "/";
  ASSERT_EQ(tessera_write_raster_files(directory.c_str(), key.c_str(), made), 1) << tessera_last_error();
  read = tessera_read_raster_files(directory.c_str(), key.c_str());
  ASSERT_NE(read, nullptr) << tessera_last_error();
  EXPECT_TRUE(Same(made, read));
  tessera_raster_free(read);
  tessera_raster_free(made);
  std::system(("rm -rf " + std::string(dir)).c_str());
}

// A name taken by something not ours fails the write; the error keeps its
// first line and names on the next the file that was in the way.
TEST(CInterfaceTest, AFailedFileWriteNamesTheFileInTheWay) {
  char dir[] = "/tmp/tessera-cif-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string directory = std::string(dir) + "/";
  const std::string taken = directory + "k_M";
  ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
  tessera_raster* made = Made("k");
  EXPECT_EQ(tessera_write_raster_files(directory.c_str(), "k", made), 0);
  EXPECT_EQ(std::string(tessera_last_error()),
            "tessera_write_raster_files: the files of k cannot be written in " + directory + "\n" + taken +
                ": File exists");
  EXPECT_NE(access((directory + "k_R").c_str(), F_OK), 0);  // nothing of the raster left
  tessera_raster_free(made);
  std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST(CInterfaceTest, FailuresAreResultsWithAMessage) {
  // No client, or requests before an ACQUIRE.
  EXPECT_EQ(tessera_commit(nullptr, 10), -1);
  EXPECT_NE(std::strstr(tessera_last_error(), "no tessera_acquire"), nullptr);
  EXPECT_EQ(tessera_create(nullptr, 1), -1);
  EXPECT_EQ(tessera_abort(nullptr), -1);
  EXPECT_EQ(tessera_acquire(nullptr, "k", 1, 0, 0), -1);
  // A key the request cannot carry whole is refused, not cut short.
  for (const char* key : {"", "0123456789012345678901234567890123456"}) {
    EXPECT_EQ(tessera_acquire(nullptr, key, 1, 0, 0), -1);
    EXPECT_NE(std::strstr(tessera_last_error(), "1 to 35 characters"), nullptr) << tessera_last_error();
  }
  EXPECT_EQ(tessera_wait_micros(nullptr), 0);
  // A shape whose lengths pass 4 GiB, and no shape.
  const tessera_raster_shape huge = {0x10000000u, 0x100u, 0, 0, 0, 0};
  EXPECT_EQ(tessera_raster_new(&huge), nullptr);
  EXPECT_NE(std::strstr(tessera_last_error(), "4 GiB"), nullptr) << tessera_last_error();
  EXPECT_EQ(tessera_raster_new(nullptr), nullptr);
  // Files and segments that are not there, and names that are no names.
  EXPECT_EQ(tessera_read_raster_files("/nonexistent/", "none"), nullptr);
  EXPECT_NE(std::strstr(tessera_last_error(), "none"), nullptr);
  EXPECT_EQ(tessera_read_from_shared_memory("a/b"), nullptr);
  EXPECT_EQ(tessera_store_in_shared_memory(nullptr, nullptr), nullptr);
  EXPECT_EQ(tessera_write_raster_files("/nonexistent/", "none", nullptr), 0);
  size_t size = 7;
  EXPECT_EQ(tessera_raster_part(nullptr, TESSERA_PART_RASTER, &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_STREQ(tessera_version(), TESSERA_VERSION);
}

}  // namespace
