#include "database/raster_key.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tessera {

RasterKeyText::RasterKeyText(const std::string& text)
    : length_(static_cast<std::uint8_t>(std::min(text.size(), kKeyHashSize - 1))) {
  std::memcpy(text_, text.data(), length_);
  text_[length_] = '\0';
}

bool RasterKeyText::Equals(const char* text, std::size_t length) const {
  return length == length_ && std::memcmp(text, text_, length) == 0;
}

std::size_t RasterKeyText::copy(char* to, std::size_t count) const {
  const std::size_t n = std::min(count, static_cast<std::size_t>(length_));
  std::memcpy(to, text_, n);
  return n;
}

bool IsValidRasterKey(const std::string& key) {
  if (key.empty() || key.size() > kKeyHashSize - 1) return false;
  for (char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == ' ' || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

bool KeyOfRequest(const RasterRequest& request, std::string* key) {
  *key = KeyText(request);
  // A key without its NUL within the field fills all of it.
  return key->size() < kKeyHashSize && IsValidRasterKey(*key);
}

std::string PrintableKey(const char* text, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      out.push_back(static_cast<char>(byte));
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

void ReportInvalidKey(const RasterRequest& request) {
  const auto type = static_cast<std::uint32_t>(request.requestType);
  std::fprintf(stderr, "Tessera: %s refused: \"%s\" is not a valid raster key\n",
               type < kRequestTypeCount ? kRequestTypeNames[type] : "request",
               PrintableKey(request.keyHash, strnlen(request.keyHash, kKeyHashSize)).c_str());
  std::fflush(stderr);
}

}  // namespace tessera
