// Raster keys as they arrive from other processes.
#ifndef TESSERA_DATABASE_RASTER_KEY_H_
#define TESSERA_DATABASE_RASTER_KEY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wire/records.h"

namespace tessera {

// A raster key held in place, without an allocation: at most
// kKeyHashSize - 1 characters (every valid key fits), NUL-terminated.
// Converts to std::string where one is wanted.
class RasterKeyText {
 public:
  // A longer text is cut to what fits.
  explicit RasterKeyText(const std::string& text);

  const char* c_str() const { return text_; }
  const char* data() const { return text_; }
  std::size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  bool Equals(const char* text, std::size_t length) const;
  // Copies up to `count` characters to `to`, without a NUL; returns how many.
  std::size_t copy(char* to, std::size_t count) const;
  operator std::string() const { return std::string(text_, length_); }
  operator std::string_view() const { return std::string_view(text_, length_); }

  friend bool operator==(const RasterKeyText& a, const std::string& b) {
    return a.Equals(b.data(), b.size());
  }

 private:
  char text_[kKeyHashSize];
  std::uint8_t length_;
};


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
