#include "wire/records.h"

#include <cstring>

namespace tessera {

const char* const kRequestTypeNames[kRequestTypeCount] = {
    "CREATE", "ACQUIRE",        "ACQUIREFROMDISK", "FIRSTOCCUR",
    "COMMIT", "RASTERAVAIL",    "CREATINGATGRCS",  "ABORT",
    "JOBEND", "WORKERCRASHED",  "SHUTDOWN",
};

std::string KeyText(const RasterRequest& record) {
  return std::string(record.keyHash, strnlen(record.keyHash, kKeyHashSize));
}

}  // namespace tessera
