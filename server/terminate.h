// The end of every server process, after a normal run or a failed start-up.
#ifndef TESSERA_SERVER_TERMINATE_H_
#define TESSERA_SERVER_TERMINATE_H_

namespace tessera {

// Closes the worker ports, settles the initialisation handshake if it never
// happened, frees what start-up made, withdraws the port names and ends MPI:
// by MPI_Finalize, or, in a GRCS that saw a worker crash, by a barrier and
// an abort of the job. Main thread, once, with MPI initialised.
void Terminate();

// The SIGINT handler main installs after Terminate.
void InterruptHandler(int signal);

}  // namespace tessera

#endif  // TESSERA_SERVER_TERMINATE_H_
