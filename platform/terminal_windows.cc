#include "platform/terminal.h"

#include <windows.h>

namespace tessera {

bool StandardOutputIsTerminal() {
  // A console window; MS-MPI's launcher passes its processes' output on
  // through pipes, so a process it starts sees none, as its launcher's
  // own output decides on POSIX.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool StandardOutputTerminalSize(int* columns, int* rows) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return false;
  const int width = info.srWindow.Right - info.srWindow.Left + 1;
  const int height = info.srWindow.Bottom - info.srWindow.Top + 1;
  if (width <= 0 || height <= 0) return false;
  *columns = width;
  *rows = height;
  return true;
}

}  // namespace tessera
