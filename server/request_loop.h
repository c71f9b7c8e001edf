// The request loop of the main thread: requests that the listener thread
// queued are taken in batches and dispatched strictly one at a time, in
// arrival order (the listener dispatches the others, see
// messaging/request_queue.h).
#ifndef TESSERA_SERVER_REQUEST_LOOP_H_
#define TESSERA_SERVER_REQUEST_LOOP_H_

#include <functional>

#include "messaging/queued_request.h"
#include "messaging/request_queue.h"

namespace tessera {

// Runs until a dispatch returns false (what is left of that batch is
// discarded, never dispatched) or the queue reports that the listener has
// stopped and nothing is left.
void RunRequestLoop(RequestQueue& queue, const DispatchFunction& dispatch);

}  // namespace tessera

#endif  // TESSERA_SERVER_REQUEST_LOOP_H_
