#include "common/server_settings.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/local_path.h"

namespace tessera {

namespace {

constexpr const char* kModeRequired = "Error: -sharedRCmode cmd-line argument is required.\n";

void Report(const char* message) {
  std::fputs(message, stderr);
  std::fflush(stderr);
}

void PrintUsage(std::FILE* stream = stderr) {
  static const char* const kLines[] = {
      "\n",
      "       -sharedRCmode n                           : 1 : M_LRCS. 2 : D_LRCS 3 : MD_LRCS. 4 : "
      "GRCS. 5 : M_LRCS_AND_GRCS. 6 : D_LRCS_AND_GRCS. 7 : MD_LRCS_AND_GRCS\n",
      "       [-maxsharedrastercache size_in_bytes]     : Maximum size of raster that can be "
      "stored in shared memory.\n",
      "       [-noDel]                                  : (GRCS_ONLY) Don't Delete raster at "
      "shutdown or job end. Default is to delete them.\n",
      "       [-GRCSdir Global_Rastercache_dir_url]     : Raster directory for global raster "
      "server\n",
      "       [-LRCSdir Local_Rastercaches_dir_url]     : Raster directory for local raster "
      "server\n",
      "       [-tesseralog Raster_Log_file_url]    : Create raster server log in the specified "
      "file\n",
      "       [-processorAffinityMask bit_mask]    : Integer value, a bit mask, assigning process "
      "to particular processor cores \n",
      "\n",
  };
  for (const char* line : kLines) std::fputs(line, stream);
}

}  // namespace

namespace {

// Why UrlToLocalPath refused a URL, for the line after the refusal.
const char* WhyNoPath(int result) {
  switch (result) {
    case kPathEmpty:
      return "it is empty";
    case kPathUnsupportedUrl:
      return "only a local path or a file: URL of this host (file:///path, file://localhost/path) is taken";
    case kPathBadEscape:
      return "a %XX escape in it is malformed or stands for a NUL byte";
    default:
      return "the path it names is too long";
  }
}

// What a refused directory option was given, and what is taken.
std::string DirectoryRefusal(const char* option, const char* url) {
  if (url == nullptr) return std::string("Tessera: ") + option + " needs a directory after it\n";
  char path[kDirCapacity] = {};
  const int converted = std::strlen(url) >= kDirCapacity ? kPathTooLong : UrlToLocalPath(url, path, sizeof(path));
  const std::string why = converted != kPathOk ? WhyNoPath(converted) : "the path it names is too long";
  return std::string("Tessera: ") + option + " \"" + url + "\": " + why + "; a directory of at most " +
         std::to_string(kDirCapacity - 2) + " characters is taken, as a path or a file: URL\n";
}

}  // namespace

// Drop one trailing separator of either kind, append one platform separator.
bool ApplyDirectoryRule(const char* url, std::string* field) {
  if (url == nullptr || std::strlen(url) >= kDirCapacity) return false;
  char path[kDirCapacity] = {};
  if (UrlToLocalPath(url, path, sizeof(path)) != kPathOk) return false;
  std::size_t length = std::strlen(path);
  if (length > 0 && (path[length - 1] == '\\' || path[length - 1] == '/')) --length;
  if (length + 1 >= kDirCapacity) return false;
  field->assign(path, length);
  field->push_back(kPathSeparator);
  return true;
}

ServerSettings::~ServerSettings() {
  if (rasterLog != nullptr) std::fclose(rasterLog);
}

bool OpenRasterLog(const char* url, const char* mode, std::FILE** place) {
  char path[kLogPathCapacity] = {};
  const std::size_t length = std::strlen(url);
  const int converted = length <= 8 ? kPathEmpty : UrlToLocalPath(url, path, sizeof(path));
  if (converted != kPathOk) {
    Report("Name for file is not valid\n");
    std::fprintf(stderr,
                 "Tessera: the raster server log \"%s\" is not a name of a file: %s; give a path of "
                 "more than 8 characters, or file:///path\n",
                 url, converted == kPathEmpty ? "it has 8 characters or fewer" : WhyNoPath(converted));
    std::fflush(stderr);
    return false;
  }
  // The log's directory may be shared with other users: the log is opened
  // only as a file of our own, never through a link or on a FIFO.
  std::FILE* stream = OpenOwnFileForWriting(path, mode[0] == 'a');
  if (stream == nullptr) {
    const int error = LastPlatformError();
    Report("Could not open file\n");
    std::fprintf(stderr, "Tessera: the raster server log %s cannot be opened: %s\n", path,
                 error == kErrorNotOurs ? "it is not a regular file of this user's" : PlatformErrorText(error).c_str());
    std::fflush(stderr);
    return false;
  }
  if (*place != nullptr) std::fclose(*place);
  *place = stream;
  return true;
}

// A size in bytes: digits, then optionally K, M or G (powers of 1024), with
// or without "B" or "iB" after it, in any case. False for anything else, or
// a size past what a signed 64-bit count holds.
bool ParseSize(const char* text, std::int64_t* bytes) {
  const char* p = text;
  std::uint64_t value = 0;
  if (*p < '0' || *p > '9') return false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value > (static_cast<std::uint64_t>(INT64_MAX) - (*p - '0')) / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  int shift = 0;
  switch (std::toupper(static_cast<unsigned char>(*p))) {
    case 'K': shift = 10; ++p; break;
    case 'M': shift = 20; ++p; break;
    case 'G': shift = 30; ++p; break;
    default: break;
  }
  if (shift > 0 && std::toupper(static_cast<unsigned char>(*p)) == 'I') ++p;
  if (std::toupper(static_cast<unsigned char>(*p)) == 'B') ++p;
  if (*p != '\0' || value > (static_cast<std::uint64_t>(INT64_MAX) >> shift)) return false;
  *bytes = static_cast<std::int64_t>(value << shift);
  return true;
}

bool AnswerInformationOption(int argc, const char* const* argv) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs("Usage: Tessera -sharedRCmode n [options]\n"
               "The raster cache server of a print job: started by mpirun beside the job's\n"
               "controller it is the GRCS, which spawns the LRCSs of the worker configuration\n"
               "file's server lines. Options:\n",
               stdout);
    PrintUsage(stdout);
    // The lines above are kept as they are; these keep them from misleading.
    const long long budget = ServerSettings().maxSharedRasterCache;
    long long shown = budget;
    const char* unit = " bytes";
    if (budget > 0 && budget % (1LL << 30) == 0) {
      shown = budget >> 30;
      unit = "G";
    } else if (budget > 0 && budget % (1LL << 20) == 0) {
      shown = budget >> 20;
      unit = "M";
    }
    std::printf(
        "Besides what the lines above say:\n"
        "  -maxsharedrastercache is the total of the rasters an LRCS keeps in shared\n"
        "      memory (modes 1, 3, 5, 7), not the size of one raster: bytes, or a\n"
        "      number with K, M or G (powers of 1024), as in 512M; default %lld%s.\n"
        "  -noDel is read by every server, not the GRCS only, each from its own\n"
        "      command line (an LRCS from its server line): the GRCS keeps the\n"
        "      global directory's rasters (modes 4 to 7), an LRCS its own in modes\n"
        "      1 to 3 (with the global cache an LRCS always deletes its own).\n"
        "\n",
        shown, unit);
    std::fputs(
        "See Tessera(1), and the operator's guide for the modes and every message\n"
        "(docs/operator-guide.md; installed in share/doc/tessera/).\n",
        stdout);
    return true;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("Tessera %s\n", TESSERA_VERSION);
    return true;
  }
  return false;
}

namespace {

// A whole decimal number in [low, high], and nothing else.
bool ParseWhole(const char* text, long low, long high, long* value) {
  // Digits, after a minus at most: strtol would take blanks and a plus too.
  if (text == nullptr) return false;
  const char* digits = text[0] == '-' ? text + 1 : text;
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

}  // namespace

bool ParseCommandLine(int argc, const char* const* argv, ServerSettings* settings) {
  if (argc < 2) {
    Report(kModeRequired);
    return false;
  }

  bool modeSeen = false;
  bool pending = true;  // false while the last -tesseralog failed to open
  const char* failure = nullptr;  // the failing option's own message, if any
  std::string detail;             // and the line after it: what was given, what is taken
  bool failed = false;

  for (int i = 1; i < argc && !failed; ++i) {
    const char* arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;

    if (std::strcmp(arg, "-sharedRCmode") == 0) {
      const long mode = value != nullptr ? std::strtol(value, nullptr, 10) : 0;
      long whole = 0;
      ++i;
      // Only 1 to 7 are modes: "9" ran as mode 1 while every message said
      // mode 9, and "4x", "1.5" or a number past 32 bits were taken.
      if ((mode & 7) == 0 || !ParseWhole(value, 1, 7, &whole)) {
        failed = true;
        detail = value == nullptr ? std::string("Tessera: -sharedRCmode needs a mode after it, 1 to 7\n")
                                  : std::string("Tessera: -sharedRCmode \"") + value +
                                        "\" is no mode: the modes are the whole numbers 1 to 7\n";
      } else {
        settings->sharedRCMode = static_cast<std::int32_t>(mode);
        modeSeen = true;
      }
    } else if (std::strcmp(arg, "-noDel") == 0) {
      settings->deleteOnEnd = false;
    } else if (std::strcmp(arg, "-maxsharedrastercache") == 0) {
      if (value == nullptr) {
        failure = "maxsharedrastercache option expects an integer value\n";
        failed = true;
      } else if (!ParseSize(value, &settings->maxSharedRasterCache)) {
        // "2G" once read as 2 bytes, and turned caching off without a word.
        std::fprintf(stderr,
                     "Tessera: -maxsharedrastercache \"%s\" is no size: give bytes, or a number "
                     "with K, M or G (powers of 1024), as in 2G\n",
                     value);
        std::fflush(stderr);
        return false;
      } else {
        ++i;
      }
    } else if (std::strcmp(arg, "-GRCSdir") == 0) {
      ++i;
      if (!ApplyDirectoryRule(value, &settings->grcsDir)) {
        failure = "Please enter the URL for the Global raster cache directory.\n";
        detail = DirectoryRefusal("-GRCSdir", value);
        failed = true;
      }
    } else if (std::strcmp(arg, "-LRCSdir") == 0) {
      ++i;
      if (!ApplyDirectoryRule(value, &settings->lrcsDir)) {
        failure = "Please enter the URL for the Local raster cache directory.\n";
        detail = DirectoryRefusal("-LRCSdir", value);
        failed = true;
      }
    } else if (std::strcmp(arg, "-tesseralog") == 0) {
      ++i;
      if (value == nullptr || std::strlen(value) >= kDirCapacity) {
        failure = "Please enter the URL for the raster server log.\n";
        detail = value == nullptr ? std::string("Tessera: -tesseralog needs a file after it\n")
                                  : std::string("Tessera: -tesseralog \"") + value + "\" is " +
                                        std::to_string(std::strlen(value)) + " characters long; a name of at most " +
                                        std::to_string(kDirCapacity - 1) + " is taken, as a path or a file: URL\n";
        failed = true;
      } else {
        pending = OpenRasterLog(value, "w", &settings->rasterLog);
      }
    } else if (std::strcmp(arg, "-processorAffinityMask") == 0) {
      long mask = 0;
      if (value == nullptr) {
        failure = "Please enter the processor affinity mask.\n";
        failed = true;
      } else if (!ParseWhole(value, INT32_MIN, INT32_MAX, &mask)) {
        // "zz" was once taken as 0.
        failure = "Please enter the processor affinity mask.\n";
        detail = std::string("Tessera: -processorAffinityMask \"") + value +
                 "\" is no mask: give a whole decimal number whose bits are the processors to run "
                 "on (a negative one leaves the affinity as it is)\n";
        failed = true;
      } else {
        settings->processorAffinityMask = static_cast<std::int32_t>(mask);
        ++i;
      }
    } else {
      PrintUsage();
      std::fprintf(stderr, "Wrong argument is : %s \n", arg);
      std::fflush(stderr);
      return false;
    }
  }

  if (failed) {
    // The line that says what was given follows the message it explains.
    if (failure != nullptr) Report(failure);
    if (failure != nullptr && !detail.empty()) Report(detail.c_str());
    if (!modeSeen) Report(kModeRequired);
    if (failure == nullptr && !detail.empty()) Report(detail.c_str());
    return false;
  }
  if (!modeSeen) {
    Report(kModeRequired);
    return false;
  }
  return pending;
}

}  // namespace tessera
