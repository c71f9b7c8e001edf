// The server's command line: the input is the arguments after the program
// name, separated by NUL bytes. The parser reports on standard error and
// returns; it must never end the process.
//
// A -tesseralog value is opened for writing: one that could name a place
// outside the scratch directory (it holds '/', '%' or '\') is replaced by a
// plain name there, and the scratch directory is the working directory.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/server_settings.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr std::size_t kMaxArguments = 64;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (chdir(tessera::fuzz::ScratchDirectory().c_str()) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"Tessera"};
  std::string current;
  for (std::size_t i = 0; i < size && args.size() < kMaxArguments; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty() && args.size() < kMaxArguments) args.push_back(current);
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "-tesseralog" && args[i + 1].find_first_of("/%\\") != std::string::npos) {
      args[i + 1] = "fuzz-raster.log";
    }
  }

  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  {
    tessera::ServerSettings settings;
    const bool ok = tessera::ParseCommandLine(static_cast<int>(args.size()), argv.data(), &settings);
    // What a complete command line leaves must be usable as documented.
    if (ok && (settings.sharedRCMode < 1 || settings.sharedRCMode > 7)) std::abort();
    for (const std::string* dir : {&settings.grcsDir, &settings.lrcsDir}) {
      if (!dir->empty() && (dir->size() >= tessera::kDirCapacity || dir->back() != '/')) std::abort();
    }
  }
  tessera::fuzz::EmptyScratchDirectory();
  return 0;
}
