#include "platform/datagrams.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace tessera {

namespace {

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

std::vector<std::uint32_t> ResolveHost(const std::string& host) {
  std::vector<std::uint32_t> addresses;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return addresses;
  for (const addrinfo* i = list; i != nullptr; i = i->ai_next) {
    if (i->ai_family != AF_INET) continue;
    const std::uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(i->ai_addr)->sin_addr.s_addr);
    bool seen = false;
    for (std::uint32_t b : addresses) seen = seen || a == b;
    if (!seen) addresses.push_back(a);
  }
  freeaddrinfo(list);
  return addresses;
}

std::optional<std::uint32_t> SourceAddressToward(std::uint32_t ipv4) {
  // Connecting a datagram socket sends nothing: it only picks the route,
  // and with it the address the socket sends from.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);  // any port: nothing goes
  to.sin_addr.s_addr = htonl(ipv4);
  sockaddr_in from{};
  socklen_t length = sizeof(from);
  const bool routed = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 &&
                      getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length) == 0 &&
                      from.sin_addr.s_addr != htonl(INADDR_ANY);
  close(fd);
  if (!routed) return std::nullopt;
  return ntohl(from.sin_addr.s_addr);
}

DatagramSocket::DatagramSocket(std::intptr_t fd) : fd_(fd) {}

DatagramSocket::~DatagramSocket() {
  if (fd_ >= 0) close(static_cast<int>(fd_));
}

std::unique_ptr<DatagramSocket> DatagramSocket::Bind(std::uint32_t ipv4) {
  if (ipv4 == INADDR_ANY) return nullptr;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto s = std::unique_ptr<DatagramSocket>(new DatagramSocket(fd));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ipv4);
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

bool DatagramSocket::AcceptOnly(std::size_t size, const void* head, std::size_t headSize) {
  if (headSize % 4 != 0 || headSize > size || headSize > 4 * 100) return false;
  // A classic BPF program, run by the system on each datagram as it
  // arrives. On a UDP socket the packet it sees begins with the 8 bytes of
  // the UDP header, and its length counts them.
  constexpr std::uint32_t kHeader = 8;
  const std::size_t words = headSize / 4;
  const auto drop = static_cast<unsigned char>(2 * words + 1);  // from the first jump
  std::vector<sock_filter> code;
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0));
  code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(kHeader + size), 0, drop));
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    std::memcpy(&word, static_cast<const unsigned char*>(head) + 4 * i, 4);
    // Loads take the packet's bytes in network order.
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(kHeader + 4 * i)));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(word), 0,
                            static_cast<unsigned char>(drop - 2 * (i + 1))));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xffffffffu));  // the whole datagram
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));            // nothing: dropped
  const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  return setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) == 0;
}

std::uint64_t RandomSecret() {
  std::uint64_t secret = 0;
  if (getrandom(&secret, sizeof(secret), 0) == sizeof(secret)) return secret;
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace tessera
