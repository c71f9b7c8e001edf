// Whether a person is watching: the reference controller draws its progress
// line only on a terminal.
#ifndef TESSERA_PLATFORM_TERMINAL_H_
#define TESSERA_PLATFORM_TERMINAL_H_

namespace tessera {

// True when what the process writes on standard output reaches a terminal.
// An MPI launcher runs the processes it starts on a pseudo-terminal of its
// own and passes on what they write to its own output, so the output of the
// parent process (the launcher) must be a terminal as well. On Windows a
// terminal is a console; MS-MPI's launcher hands its processes pipes, not
// its console, so their own output decides.
bool StandardOutputIsTerminal();

// The size of the terminal standard output writes to, as it is now, in
// columns and rows; false when standard output is no terminal or its size
// is not known (0 by 0).
bool StandardOutputTerminalSize(int* columns, int* rows);

}  // namespace tessera

#endif  // TESSERA_PLATFORM_TERMINAL_H_
