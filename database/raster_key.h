// Raster keys as they arrive from other processes.
#ifndef TESSERA_DATABASE_RASTER_KEY_H_
#define TESSERA_DATABASE_RASTER_KEY_H_

#include <cstddef>
#include <string>

#include "wire/wire_records.h"

namespace tessera {

// A key names files (directory + key + suffix) and shared-memory segments,
// so only a text of 1 to 35 characters with no path separator ('/', '\\'),
// no ':', no blank and no control character is a key.
bool IsValidRasterKey(const std::string& key);

// The key of a received request: its keyHash up to the NUL, which must lie
// within the field's 36 bytes. False for a request whose key is not valid.
bool KeyOfRequest(const RasterRequest& request, std::string* key);

// The first bytes of `text` made printable (\xHH for anything else), for
// messages about bad keys.
std::string PrintableKey(const char* text, std::size_t length);

// "Tessera: <REQUEST> refused: "<key>" is not a valid raster key\n" on
// standard error.
void ReportInvalidKey(const RasterRequest& request);

}  // namespace tessera

#endif  // TESSERA_DATABASE_RASTER_KEY_H_
