#include "platform/local_path.h"

#include <cctype>
#include <cstring>
#include <string>

namespace tessera {

namespace {

bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (std::tolower(static_cast<unsigned char>(*text)) !=
        std::tolower(static_cast<unsigned char>(*prefix))) {
      return false;
    }
  }
  return true;
}

// A URL scheme is a letter followed by letters, digits, '+', '-' or '.', then
// ':'. A single letter is not taken for one, so that drive-letter paths of
// other platforms stay plain paths.
bool HasScheme(const char* text) {
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  std::size_t i = 1;
  while (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
         text[i] == '-' || text[i] == '.') {
    ++i;
  }
  return text[i] == ':' && i >= 2;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int Decode(const char* encoded, std::string* decoded) {
  for (const char* p = encoded; *p != '\0'; ++p) {
    if (*p != '%') {
      decoded->push_back(*p);
      continue;
    }
    const int high = HexValue(p[1]);
    const int low = high < 0 ? -1 : HexValue(p[2]);
    if (low < 0) return kPathBadEscape;
    const char c = static_cast<char>(high * 16 + low);
    if (c == '\0') return kPathBadEscape;
    decoded->push_back(c);
    p += 2;
  }
  return kPathOk;
}

}  // namespace

int UrlToLocalPath(const char* url, char* out, std::size_t capacity) {
  if (url == nullptr || url[0] == '\0') return kPathEmpty;

  std::string path;
  if (HasScheme(url)) {
    if (!StartsWithNoCase(url, "file://")) return kPathUnsupportedUrl;
    const char* rest = url + std::strlen("file://");
    if (StartsWithNoCase(rest, "localhost/")) rest += std::strlen("localhost");
    if (rest[0] != '/') return kPathUnsupportedUrl;
    const int decoded = Decode(rest, &path);
    if (decoded != kPathOk) return decoded;
    if (!FileUrlPathHere(&path)) return kPathUnsupportedUrl;
  } else {
    path = url;
  }

  if (path.size() + 1 > capacity) return kPathTooLong;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return kPathOk;
}

}  // namespace tessera
