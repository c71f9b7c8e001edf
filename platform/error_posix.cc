#include "platform/error.h"

#include <errno.h>

namespace tessera {

int LastPlatformError() { return errno; }

}  // namespace tessera
