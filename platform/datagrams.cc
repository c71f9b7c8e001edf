// What the datagrams of every platform do alike, on the platform's own calls.
#include "platform/datagrams.h"

#include <cctype>
#include <cstdio>

#include "platform/process.h"

namespace tessera {

namespace {

std::uint32_t Mask(int prefix) {
  return prefix <= 0 ? 0 : prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1);
}

}  // namespace

std::string FormatNetworkAddresses(const std::vector<NetworkAddress>& addresses) {
  std::string text;
  for (const NetworkAddress& a : addresses) {
    char one[32];
    std::snprintf(one, sizeof(one), "%s%u.%u.%u.%u/%d", text.empty() ? "" : ",", a.ipv4 >> 24,
                  (a.ipv4 >> 16) & 255, (a.ipv4 >> 8) & 255, a.ipv4 & 255, a.prefix);
    text += one;
  }
  return text;
}

bool ParseNetworkAddresses(const std::string& text, std::vector<NetworkAddress>* addresses) {
  addresses->clear();
  for (std::size_t start = 0; start < text.size();) {
    std::size_t stop = text.find(',', start);
    if (stop == std::string::npos) stop = text.size();
    if (stop + 1 == text.size()) return false;  // a trailing comma
    const std::string one = text.substr(start, stop - start);
    start = stop + 1;
    unsigned b[4];
    int prefix = 0;
    char end = 0;
    if (std::sscanf(one.c_str(), "%3u.%3u.%3u.%3u/%2d%c", &b[0], &b[1], &b[2], &b[3], &prefix, &end) != 5 ||
        b[0] > 255 || b[1] > 255 || b[2] > 255 || b[3] > 255 || prefix < 0 || prefix > 32) {
      addresses->clear();
      return false;
    }
    addresses->push_back({(b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3], prefix});
  }
  return true;
}

std::optional<std::uint32_t> ChooseReachableAddress(const std::vector<NetworkAddress>& theirs) {
  if (theirs.empty()) return std::nullopt;
  for (const NetworkAddress& own : OwnNetworkAddresses()) {
    for (const NetworkAddress& their : theirs) {
      const std::uint32_t mask = Mask(own.prefix);
      if (their.prefix == own.prefix && (their.ipv4 & mask) == (own.ipv4 & mask)) return their.ipv4;
    }
  }
  return theirs.front().ipv4;
}

NetworkAddress OwnNetworkAddress(std::uint32_t ipv4) {
  for (const NetworkAddress& own : OwnNetworkAddresses()) {
    if (own.ipv4 == ipv4) return own;
  }
  return NetworkAddress{ipv4, 32};
}

bool IsOwnAddress(std::uint32_t ipv4) {
  if ((ipv4 >> 24) == 127) return true;
  for (const NetworkAddress& own : OwnNetworkAddresses()) {
    if (own.ipv4 == ipv4) return true;
  }
  return false;
}

namespace {

bool SameNameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string WithoutDomain(const std::string& host) { return host.substr(0, host.find('.')); }

}  // namespace

bool NamesThisHost(const std::string& host) {
  const std::string self = ThisHostName();
  if (SameNameNoCase(host, "localhost") || SameNameNoCase(host, self)) return true;
  // node01 and node01.cluster.example are one host; an address is not.
  const bool name = host.find_first_not_of("0123456789.") != std::string::npos;
  if (name && (host.find('.') == std::string::npos || self.find('.') == std::string::npos) &&
      SameNameNoCase(WithoutDomain(host), WithoutDomain(self))) {
    return true;
  }
  const std::vector<std::uint32_t> addresses = ResolveHost(host);
  if (addresses.empty()) return false;
  for (std::uint32_t a : addresses) {
    if (!IsOwnAddress(a)) return false;
  }
  return true;
}

}  // namespace tessera
