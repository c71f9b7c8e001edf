// What the files of every platform do alike, on the platform's own calls.
#include "platform/files.h"

#include <cstdlib>
#include <cstring>

#include "platform/local_path.h"
#include "platform/process.h"

namespace tessera {

namespace {

// '/' separates directories everywhere; the platform's own separator too.
const char kSeparators[] = {'/', kPathSeparator, '\0'};

}  // namespace

std::string PrivateFileName(const std::string& path) {
  // Host name and process id tell the processes apart, except where hosts
  // share a name (containers do); the random part settles those.
  const std::size_t slash = path.find_last_of(kSeparators);
  const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return directory + ".tessera-new-" + ThisHostName() + "-" + std::to_string(CurrentProcessId()) +
         UniqueNameSuffix();
}

int ProcessBeforeUniqueSuffix(const std::string& rest) {
  const std::size_t first = rest.find('-');
  const std::size_t second = first == std::string::npos ? first : rest.find('-', first + 1);
  if (first == 0 || first > 9 || second == std::string::npos || second == first + 1) return 0;
  const std::string pid = rest.substr(0, first);
  const std::string count = rest.substr(first + 1, second - first - 1);
  const std::string random = rest.substr(second + 1);
  if (pid.find_first_not_of("0123456789") != std::string::npos ||
      count.find_first_not_of("0123456789") != std::string::npos || random.size() != 16 ||
      random.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return 0;
  }
  return std::atoi(pid.c_str());
}

int RemovePrivateFilesOfDeadProcesses(const std::string& directory) {
  std::string prefix = ".tessera-new-" + ThisHostName() + "-";
  std::string folder = directory;
  if (!folder.empty() && std::strchr(kSeparators, folder.back()) == nullptr) folder += kPathSeparator;
  int removed = 0;
  for (const std::string& name : FileNamesStartingWith(directory, prefix)) {
    const int pid = ProcessBeforeUniqueSuffix(name.substr(prefix.size()));
    if (pid > 0 && ProcessGone(pid) && DeleteFileAt(folder + name)) ++removed;
  }
  return removed;
}

}  // namespace tessera
