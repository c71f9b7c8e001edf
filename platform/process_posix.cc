#include "platform/process.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace tessera {

int CurrentProcessId() { return static_cast<int>(getpid()); }

bool KillProcess(int pid) { return pid > 0 && kill(pid, SIGKILL) == 0; }

bool ProcessRunning(int pid) {
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr) return false;
  char state = 0;
  // pid (comm) state ...: the command may hold blanks, so skip to its ')'.
  int c;
  while ((c = std::fgetc(stat)) != EOF && c != ')') {
  }
  const bool read = std::fscanf(stat, " %c", &state) == 1;
  std::fclose(stat);
  return read && state != 'Z' && state != 'X';
}

bool ProcessGone(int pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

std::string ThisHostName() {
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  return host;
}

void SurviveBrokenConnections() { signal(SIGPIPE, SIG_IGN); }

}  // namespace tessera
