#include "common/worker_configuration.h"

#include <mpi.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/server_settings.h"
#include "platform/files.h"
#include "wire/spawn_tables.h"

namespace tessera {

namespace {

enum class TokenKind { kOther, kBrindle, kServer, kWorker };

bool EqualsNoCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool Contains(const std::string& token, const char* part) {
  return token.find(part) != std::string::npos;
}

// Executable tokens keep their Windows forms, so existing files still parse;
// without the ".exe" suffix of this platform the bare names count as well.
TokenKind KindOf(const std::string& token) {
  if (EqualsNoCase(token, "brindle.exe") || EqualsNoCase(token, "brindle")) return TokenKind::kBrindle;
  if (EqualsNoCase(token, "tessera.exe") || EqualsNoCase(token, "tessera")) return TokenKind::kServer;
  if (Contains(token, "Marblehearth") && (Contains(token, "Worker") || Contains(token, "TIDE"))) {
    return TokenKind::kWorker;
  }
  return TokenKind::kOther;
}

std::vector<std::string> SplitAtSpaces(const char* line) {
  std::vector<std::string> tokens;
  std::string token;
  for (const char* p = line; *p != '\0'; ++p) {
    if (*p == ' ') {
      if (!token.empty()) tokens.push_back(token);
      token.clear();
    } else {
      token.push_back(*p);
    }
  }
  if (!token.empty()) tokens.push_back(token);
  return tokens;
}

// The reader's state and its messages.
class Reader {
 public:
  Reader(int workerLimit, bool quiet, std::int32_t serversMode, const std::string& globalDirectory)
      : workerLimit_(workerLimit), quiet_(quiet), serversMode_(serversMode), globalDirectory_(globalDirectory) {}

  bool ReadFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
      Fail("Error in opening worker conf file %s \n", path.c_str());
      return false;
    }
    char buffer[kMaxConfigurationLine + 3];
    int lineNumber = 0;
    bool ok = true;
    while (ok && std::fgets(buffer, sizeof(buffer), file) != nullptr) {
      ++lineNumber;
      std::size_t length = std::strlen(buffer);
      const bool complete = length > 0 && buffer[length - 1] == '\n';
      if (complete) buffer[--length] = '\0';
      if (length > 0 && buffer[length - 1] == '\r') buffer[--length] = '\0';
      if (length > static_cast<std::size_t>(kMaxConfigurationLine) ||
          (!complete && !std::feof(file))) {
        Fail("Error in worker conf file %s: line %d is longer than %d characters \n",
             path.c_str(), lineNumber, kMaxConfigurationLine);
        ok = false;
        break;
      }
      path_ = &path;
      lineNumber_ = lineNumber;
      ok = ReadLine(buffer);
    }
    std::fclose(file);
    ok = ok && (serversMode_ <= 0 || WorkerProgramRunnable(path));
    if (ok && refused_ > 0) {
      Log("The Maximum number of workers was limited to %d from the %d requested\n",
          static_cast<int>(workerEntries.size()), static_cast<int>(workerEntries.size()) + refused_);
      Log("the worker line(s) on line(s) %s of %s were dropped: a job runs at most as many workers as "
          "the GRCS's host has processors (%d); the job goes on with the first %d\n",
          refusedLines_.c_str(), path.c_str(), workerLimit_, static_cast<int>(workerEntries.size()));
    }
    return ok;
  }

 private:
  enum class LineKind { kOpen, kBrindle, kServer, kWorker, kRefused };

  template <typename... Args>
  void Log(const char* format, Args... args) {
    if (!quiet_) LogControllerLine(format, args...);
  }
  template <typename... Args>
  void Fail(const char* format, Args... args) {
    Log(format, args...);
  }
  // The design's line names a key and value, which seldom are what is
  // wrong: the line after it names the file, the line and why.
  bool ParsingError(const std::string& key, const std::string& value, const std::string& why) {
    Fail("Error in parsing worker conf file, Key = %s Value = %s \n", key.c_str(), value.c_str());
    Fail("Error in worker conf file %s, line %d: %s \n", path_->c_str(), lineNumber_, why.c_str());
    return false;
  }
  // Why a line names no program: `suspect`, a second value in a row, is
  // most likely the program's name misspelt.
  static std::string NoProgram(const std::string& suspect) {
    const std::string kinds =
        "a server line names tessera.exe, a worker line a program whose name holds Marblehearth and "
        "Worker (or TIDE)";
    if (suspect.empty()) return "it names no program: " + kinds;
    std::string why = "it names no program: \"" + suspect + "\" is no program's name this file knows; " +
                      kinds + ", after the line's -key value pairs";
    std::string lower;
    for (char c : suspect) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower.find("tessera") != std::string::npos) why += " (the server is named tessera.exe alone, with no folder)";
    return why;
  }

  bool ReadLine(const char* line) {
    const std::vector<std::string> tokens = SplitAtSpaces(line);
    if (tokens.empty() || tokens[0][0] == '#' || tokens[0][0] == '%') return true;

    MPI_Info info;
    MPI_Info_create(&info);
    LineKind kind = LineKind::kOpen;
    std::string key;
    std::vector<std::string> args;
    std::string command;
    std::string suspect;      // a value that follows a value: no key's
    bool lastWasValue = false;
    auto failLine = [&](bool reported) {
      if (info != MPI_INFO_NULL) MPI_Info_free(&info);
      return reported;
    };

    for (const std::string& token : tokens) {
      if (kind == LineKind::kBrindle || kind == LineKind::kRefused) continue;
      const TokenKind tokenKind = KindOf(token);
      if (tokenKind != TokenKind::kOther) {
        // One executable per line: a second one cannot be told from a typo.
        if (kind != LineKind::kOpen) {
          return failLine(ParsingError(key, token, "\"" + token + "\" is a second program on the line; a line runs one"));
        }
        if (tokenKind == TokenKind::kBrindle) {
          kind = LineKind::kBrindle;
        } else if (tokenKind == TokenKind::kServer) {
          kind = LineKind::kServer;
        } else if (static_cast<int>(workerEntries.size()) >= workerLimit_) {
          ++refused_;
          refusedLines_ += (refusedLines_.empty() ? "" : ", ") + std::to_string(lineNumber_);
          kind = LineKind::kRefused;
        } else {
          if (token.size() >= kCommandCapacity) {
            return failLine(ParsingError(key, token,
                                         "the program's name is " + std::to_string(token.size()) +
                                             " characters long; at most " + std::to_string(kCommandCapacity - 1) +
                                             " are taken"));
          }
          kind = LineKind::kWorker;
          command = token;
        }
        continue;
      }
      if (kind == LineKind::kServer || kind == LineKind::kWorker) {
        if (token == "-tideon") continue;
        args.push_back(token);
        const std::size_t room = kind == LineKind::kServer ? kSpawnArgSlots - 1 : kSpawnArgSlots - 2;
        if (args.size() > room) {
          return failLine(ParsingError(key, token,
                                       "\"" + token + "\" is one argument too many: a server line takes at most " +
                                           std::to_string(kSpawnArgSlots - 1) + ", a worker line " +
                                           std::to_string(kSpawnArgSlots - 2)));
        }
      } else if (token[0] == '-') {
        key = token;
        lastWasValue = false;
      } else if (key.empty() || MPI_Info_set(info, key.c_str() + 1, token.c_str()) != MPI_SUCCESS) {
        Fail("Error in setting value of a key in MPI_Info_set, Key = %s Value = %s \n", key.c_str(),
             token.c_str());
        Fail("Error in worker conf file %s, line %d: %s \n", path_->c_str(), lineNumber_,
             key.empty() ? ("\"" + token + "\" comes before any -key, and names no program: " +
                            NoProgram("").substr(std::strlen("it names no program: ")))
                               .c_str()
                         : ("MPI refuses the key " + key + " with the value \"" + token + "\"").c_str());
        return failLine(false);
      } else {
        if (lastWasValue && suspect.empty()) suspect = token;
        lastWasValue = true;
      }
    }

    switch (kind) {
      case LineKind::kOpen:
        return failLine(ParsingError(key, tokens.back(), NoProgram(suspect)));
      case LineKind::kBrindle:
      case LineKind::kRefused:
        return failLine(true);
      case LineKind::kServer: {
        if (static_cast<int>(lrcsEntries.size()) >= kMaxLrcsEntries) {
          Fail("Error in worker conf file: more than %d server lines \n", kMaxLrcsEntries);
          return failLine(false);
        }
        if (!ServerLineRunnable(args)) return failLine(false);
        SpawnEntry entry;
        entry.argv = args;
        entry.info = info;
        entry.line = lineNumber_;
        lrcsEntries.push_back(entry);
        return true;
      }
      case LineKind::kWorker: {
        if (static_cast<int>(workerEntries.size()) >= kMaxWorkerEntries) {
          Fail("Error in worker conf file: more than %d worker lines \n", kMaxWorkerEntries);
          return failLine(false);
        }
        SpawnEntry entry;
        entry.argv.push_back("-tideon");
        entry.argv.insert(entry.argv.end(), args.begin(), args.end());
        entry.info = info;
        entry.precedingServer = static_cast<int>(lrcsEntries.size()) - 1;
        entry.line = lineNumber_;
        workerEntries.push_back(entry);
        workerCommand = command;
        lastWorkerLine_ = lineNumber_;
        return true;
      }
    }
    return failLine(false);
  }

  // Every worker runs the last worker line's program. Open MPI ends the
  // whole job, with a text of its own, when it cannot run a spawned
  // program: one that a worker of this host (a line with no host hint)
  // would run and that is not here is refused first, naming the line.
  bool WorkerProgramRunnable(const std::string& path) {
    if (workerEntries.empty() || workerCommand.find('/') == std::string::npos || FileRunnable(workerCommand)) {
      return true;
    }
    for (const SpawnEntry& entry : workerEntries) {
      char value[8];
      int found = 0;
      for (const char* key : {"host", "add-host", "hostfile", "add-hostfile"}) {
        int flag = 0;
        MPI_Info_get(entry.info, key, sizeof(value) - 1, value, &flag);
        found |= flag;
      }
      if (found) continue;
      Fail("Error in worker conf file %s: the worker line on line %d runs %s, which is not there or "
           "cannot be run on this host (every worker runs the last worker line's program) \n",
           path.c_str(), lastWorkerLine_, workerCommand.c_str());
      return false;
    }
    return true;
  }

  // A server line's options, as the GRCS checks them before it spawns: each
  // one the server knows (a typo would otherwise end that LRCS alone, far
  // from the line that caused it), and its -sharedRCmode the GRCS's.
  bool ServerLineRunnable(const std::vector<std::string>& args) {
    // A budget that is no size would end that LRCS alone, far from here.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      std::int64_t bytes = 0;
      if (args[i] == "-maxsharedrastercache" && !ParseSize(args[i + 1].c_str(), &bytes)) {
        Fail("Error in worker conf file %s: the server line on line %d has -maxsharedrastercache "
             "\"%s\", which is no size: give bytes, or a number with K, M or G (powers of 1024), as "
             "in 2G \n",
             path_->c_str(), lineNumber_, args[i + 1].c_str());
        return false;
      }
    }
    // The job's servers share the GRCS's global directory: one that names
    // another copies its rasters where nobody fetches or deletes them. The
    // same directory may have other names (a link, another mount path), and
    // one that does not exist here may be another host's path to it.
    for (std::size_t i = 0; !globalDirectory_.empty() && i + 1 < args.size(); ++i) {
      if (args[i] != "-GRCSdir") continue;
      if (SameFileHere(args[i + 1], globalDirectory_) == Sameness::kDifferent) {
        Fail("Error in worker conf file %s: the server line on line %d has -GRCSdir %s, another "
             "directory than the GRCS's %s; every server of a job shares the GRCS's global "
             "directory \n",
             path_->c_str(), lineNumber_, args[i + 1].c_str(), globalDirectory_.c_str());
        return false;
      }
    }
    if (serversMode_ <= 0) return true;
    static const char* const kWithValue[] = {"-sharedRCmode", "-maxsharedrastercache", "-GRCSdir",
                                             "-LRCSdir", "-tesseralog", "-processorAffinityMask"};
    std::string mode = "none";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "-noDel") continue;
      bool known = false;
      for (const char* option : kWithValue) known = known || args[i] == option;
      if (!known) {
        Fail("Error in worker conf file %s: the server line on line %d has the unknown option "
             "%s \n",
             path_->c_str(), lineNumber_, args[i].c_str());
        return false;
      }
      if (args[i] == "-sharedRCmode") mode = i + 1 < args.size() ? args[i + 1] : "none";
      ++i;  // its value
    }
    char* end = nullptr;
    const long value = std::strtol(mode.c_str(), &end, 10);
    if (end != mode.c_str() && *end == '\0' && value == serversMode_) return true;
    Fail("Error in worker conf file %s: the server line on line %d runs in sharing mode %s, the "
         "GRCS in mode %d; every server of a job must run the GRCS's mode \n",
         path_->c_str(), lineNumber_, mode.c_str(), serversMode_);
    return false;
  }

  const int workerLimit_;
  const bool quiet_;
  const std::int32_t serversMode_;
  const std::string globalDirectory_;
  const std::string* path_ = nullptr;
  int lineNumber_ = 0;
  int refused_ = 0;
  std::string refusedLines_;  // "7, 8": the line numbers of the worker lines refused
  int lastWorkerLine_ = 0;    // the line workerCommand came from
};

}  // namespace

bool ReadWorkerConfiguration(const std::string& path, int workerLimit, bool quiet,
                             std::int32_t serversMode, const std::string& globalDirectory) {
  Reader reader(workerLimit, quiet, serversMode, globalDirectory);
  return reader.ReadFile(path);
}

void ClearSpawnTables() {
  for (std::vector<SpawnEntry>* table : {&workerEntries, &lrcsEntries}) {
    for (SpawnEntry& entry : *table) {
      if (entry.intercomm != MPI_COMM_NULL) MPI_Comm_free(&entry.intercomm);
      if (entry.info != MPI_INFO_NULL) MPI_Info_free(&entry.info);
    }
    table->clear();
  }
  workerCommand.clear();
}

std::string SpawnFailure(const SpawnEntry& entry, const std::string& command, bool server) {
  char host[256] = {};
  int found = 0;
  if (entry.info != MPI_INFO_NULL) MPI_Info_get(entry.info, "host", sizeof(host) - 1, host, &found);
  std::string text = std::string(server ? "the server line" : "the worker line") + " on line " +
                     std::to_string(entry.line) + " could not be started";
  if (found) text += std::string(" on host ") + host;
  // Open MPI's reason is its own text, printed before; what it most often
  // means is said here.
  if (command.find('/') != std::string::npos && !FileRunnable(command)) {
    text += ": the program " + command + " is not there or cannot be run";
  } else if (found) {
    text += std::string(": ") + host + " is not one of the job's hosts, or has no free slot (mpirun's -H, " +
            "--hostfile, --oversubscribe)";
  } else {
    text += ": Open MPI's reason is above";
  }
  return text;
}

void LogControllerLine(const char* format, ...) {
  char stamp[16];
  const std::time_t now = std::time(nullptr);
  std::tm local;
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof(stamp), "%H:%M:%S", &local);
  std::printf("[%s] Controller: ", stamp);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

}  // namespace tessera
