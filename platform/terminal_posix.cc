#include "platform/terminal.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace tessera {

bool StandardOutputIsTerminal() {
  if (isatty(STDOUT_FILENO) != 1) return false;
  const std::string parentOutput = "/proc/" + std::to_string(getppid()) + "/fd/1";
  char target[PATH_MAX];
  const ssize_t length = readlink(parentOutput.c_str(), target, sizeof(target) - 1);
  if (length < 0) return true;  // the parent's output cannot be seen: ours decides
  target[length] = '\0';
  // Pipes and sockets read "pipe:[...]", "socket:[...]"; files have paths
  // outside /dev.
  if (std::strncmp(target, "/dev/", 5) != 0) return false;
  const int fd = open(target, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;
  const bool terminal = isatty(fd) == 1;
  close(fd);
  return terminal;
}

bool StandardOutputTerminalSize(int* columns, int* rows) {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return false;
  *columns = size.ws_col;
  *rows = size.ws_row;
  return true;
}

}  // namespace tessera
