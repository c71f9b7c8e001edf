#include "platform/datagrams.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace tessera {

namespace {

std::uint32_t Mask(int prefix) {
  return prefix <= 0 ? 0 : prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1);
}

int PrefixOf(std::uint32_t mask) {
  int prefix = 0;
  while (prefix < 32 && (mask & (0x80000000u >> prefix)) != 0) ++prefix;
  return prefix;
}

}  // namespace

std::vector<NetworkAddress> OwnNetworkAddresses() {
  std::vector<NetworkAddress> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    NetworkAddress a;
    a.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    if (i->ifa_netmask != nullptr) {
      a.prefix = PrefixOf(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr));
    }
    addresses.push_back(a);
  }
  freeifaddrs(list);
  return addresses;
}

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

DatagramSocket::DatagramSocket(int fd) : fd_(fd) {}

DatagramSocket::~DatagramSocket() {
  if (fd_ >= 0) close(fd_);
}

std::unique_ptr<DatagramSocket> DatagramSocket::Bind() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto s = std::unique_ptr<DatagramSocket>(new DatagramSocket(fd));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof(address);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return nullptr;
  }
  s->port_ = ntohs(address.sin_port);
  return s;
}

std::unique_ptr<DatagramSocket> DatagramSocket::ConnectTo(std::uint32_t ipv4, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto s = std::unique_ptr<DatagramSocket>(new DatagramSocket(fd));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(ipv4);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return nullptr;
  s->port_ = port;
  return s;
}

ssize_t DatagramSocket::Receive(void* buffer, std::size_t size, std::uint32_t* fromIpv4) {
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const ssize_t n = recvfrom(fd_, buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && fromIpv4 != nullptr) *fromIpv4 = ntohl(from.sin_addr.s_addr);
    return n;
  }
}

bool DatagramSocket::Send(const void* data, std::size_t size) {
  return send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

void DatagramSocket::Interrupt() {
  // On an unbound peer this fails with ENOTCONN, yet marks the socket shut
  // and wakes its receivers, which then read 0.
  shutdown(fd_, SHUT_RDWR);
}

std::uint64_t RandomSecret() {
  std::uint64_t secret = 0;
  if (getrandom(&secret, sizeof(secret), 0) == sizeof(secret)) return secret;
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace tessera
