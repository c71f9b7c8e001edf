// What the error reports of every platform do alike, on the platform's own
// error texts.
#include "platform/error.h"

namespace tessera {

void ReportFileError(const std::string& path, int code) {
  ReportError("Tessera: %s: %s (error %d)\n", path.c_str(), PlatformErrorText(code).c_str(), code);
}

void ReportCopyError(const std::string& from, const std::string& to, int code) {
  ReportError("Tessera: copying %s to %s: %s (error %d)\n", from.c_str(), to.c_str(),
              PlatformErrorText(code).c_str(), code);
}

}  // namespace tessera
