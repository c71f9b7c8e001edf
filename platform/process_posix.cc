#include "platform/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tessera {

int CurrentProcessId() { return static_cast<int>(getpid()); }

bool KillProcess(int pid) { return pid > 0 && kill(pid, SIGKILL) == 0; }

namespace {

// What a stat file of /proc says after the command: "state ppid ...", or
// "" when it cannot be read. Read with read(2): a process that ends while
// its file is read makes the read fail (ESRCH), which a stream would throw.
std::string StatAfterCommand(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[1024];
  const ssize_t n = read(fd, buffer, sizeof(buffer));
  close(fd);
  if (n <= 0) return "";
  const std::string text(buffer, static_cast<std::size_t>(n));
  // pid (comm) state ...: the command may hold blanks and parentheses.
  const std::size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() ? text.substr(end + 2) : "";
}

// The state letter a stat file of /proc gives (R, S, Z...), or 0 when it
// cannot be read.
char StateIn(const std::string& path) {
  const std::string rest = StatAfterCommand(path);
  return rest.empty() ? 0 : rest[0];
}

bool Ended(char state) { return state == 'Z' || state == 'X'; }

// The state of the process as a whole, or 0 when it cannot be read. /proc
// gives the main thread's under the process's id; a main thread that has
// ended (pthread_exit) shows Z there while the other threads run on, so
// the process is then as its first thread that has not ended.
char ProcessState(int pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  const char leader = StateIn(folder + "/stat");
  if (!Ended(leader)) return leader;
  DIR* tasks = opendir((folder + "/task").c_str());
  if (tasks == nullptr) return leader;
  char state = leader;
  while (const dirent* entry = readdir(tasks)) {
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || tid == pid) continue;
    const char thread = StateIn(folder + "/task/" + entry->d_name + "/stat");
    if (thread != 0 && !Ended(thread)) {
      state = thread;
      break;
    }
  }
  closedir(tasks);
  return state;
}

}  // namespace

bool ProcessRunning(int pid) {
  const char state = ProcessState(pid);
  return state != 0 && !Ended(state);
}

bool ProcessGone(int pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie has ended, and let go of everything it had, but keeps its pid
  // until its parent reaps it; where no parent does (a launcher that died,
  // a container without init), that can be for ever. A process whose main
  // thread alone has ended is no zombie: its other threads still hold all
  // it has.
  return Ended(ProcessState(pid));
}

std::string UserName(long uid) {
  char buffer[1024];
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

long OwnUserId() { return static_cast<long>(geteuid()); }

int ParentProcessOf(int pid) {
  const std::string rest = StatAfterCommand("/proc/" + std::to_string(pid) + "/stat");
  return rest.size() > 2 ? std::atoi(rest.c_str() + 2) : 0;
}

bool ProcessStopped(int pid) {
  const char state = ProcessState(pid);
  return state == 'T' || state == 't';
}

std::string ThisHostName() {
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  return host;
}

void SurviveBrokenConnections() { signal(SIGPIPE, SIG_IGN); }

}  // namespace tessera
