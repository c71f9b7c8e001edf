// The settings of one server process and the command line that fills them.
//
// main owns the one ServerSettings of the process for the whole run; every
// other part of the server gets a pointer to it and never copies it. Start-up
// fills grcsRank and anySourceChannel in an LRCS before any other thread
// exists; afterwards the record is read-only, except that the raster server
// log stream is written under the log's own lock.
#ifndef TESSERA_COMMON_SERVER_SETTINGS_H_
#define TESSERA_COMMON_SERVER_SETTINGS_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace tessera {

// The sharing mode, three bits: 1 shared memory on the host, 2 local cache
// directory, 4 global cache. Values outside 1..7 with a low bit set are kept
// as given.
enum SharedRCMode : std::int32_t {
  M_LRCS = 1,
  D_LRCS = 2,
  MD_LRCS = 3,
  GRCS = 4,
  M_LRCS_AND_GRCS = 5,
  D_LRCS_AND_GRCS = 6,
  MD_LRCS_AND_GRCS = 7,
};
constexpr std::int32_t kMemoryBit = 1;
constexpr std::int32_t kDiskBit = 2;
constexpr std::int32_t kGlobalBit = 4;

// Capacity of a directory field, terminator included; a directory therefore
// holds at most kDirCapacity - 1 characters.
constexpr std::size_t kDirCapacity = 260;
// Capacity of the converted raster server log path, terminator included.
constexpr std::size_t kLogPathCapacity = 261;

struct ServerSettings {
  ServerSettings() = default;
  ~ServerSettings();
  ServerSettings(const ServerSettings&) = delete;
  ServerSettings& operator=(const ServerSettings&) = delete;

  std::int32_t sharedRCMode = GRCS;
  bool deleteOnEnd = true;
  std::int32_t grcsRank = -1;
  std::int32_t anySourceChannel = -1;
  std::int64_t maxSharedRasterCache = 2147483648LL;
  // Local directories, each ending in exactly one platform separator that the
  // parser appended; empty when not given.
  std::string grcsDir;
  std::string lrcsDir;
  // The raster server log, opened with mode "w"; owned, null when not asked for.
  std::FILE* rasterLog = nullptr;
  std::int32_t processorAffinityMask = -1;
};

// --help or --version as the only argument: the answer is printed on
// standard output and true returned (the program ends with status 0).
bool AnswerInformationOption(int argc, const char* const* argv);

// Reads the arguments after the program name into `settings`, whose defaults
// are already set. Every message goes to standard error. True means the
// settings are complete; on false main ends the process with exit code 1.
bool ParseCommandLine(int argc, const char* const* argv, ServerSettings* settings);

// The directory rule of -GRCSdir and -LRCSdir: `url` turned into a local path
// that ends in exactly one platform separator the rule appended, stored in
// `field`. False, leaving `field` alone, when the URL cannot be converted or
// the result does not fit a directory field.
bool ApplyDirectoryRule(const char* url, std::string* field);

// -maxsharedrastercache's value: digits, then optionally K, M or G (powers of
// 1024), with or without "B" or "iB" after it, in any case. False for
// anything else, or a size past what a signed 64-bit count holds.
bool ParseSize(const char* text, std::int64_t* bytes);

// Turns `url` into a local path and opens it with `mode`. True means `*place`
// holds the open stream (an earlier stream there is closed); on false `*place`
// is unchanged and a message was written to standard error.
bool OpenRasterLog(const char* url, const char* mode, std::FILE** place);

}  // namespace tessera

#endif  // TESSERA_COMMON_SERVER_SETTINGS_H_
