#include "platform/datagrams.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <bcrypt.h>

#include <random>

namespace tessera {

namespace {

// Winsock wants starting once per process before its first call; it stays
// started until the process ends.
bool WinsockStarted() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SOCKET Socket(std::intptr_t fd) { return static_cast<SOCKET>(fd); }

SOCKET NewDatagramSocket() {
  if (!WinsockStarted()) return INVALID_SOCKET;
  // Not inherited by processes this one starts (SOCK_CLOEXEC's meaning).
  return WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

std::vector<NetworkAddress> OwnNetworkAddresses() {
  std::vector<NetworkAddress> addresses;
  ULONG size = 16 << 10;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return addresses;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      NetworkAddress a;
      a.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
      if ((a.ipv4 >> 24) == 127) continue;
      a.prefix = unicast->OnLinkPrefixLength;
      addresses.push_back(a);
    }
  }
  return addresses;
}

std::vector<std::uint32_t> ResolveHost(const std::string& host) {
  std::vector<std::uint32_t> addresses;
  if (host.empty() || !WinsockStarted()) return addresses;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return addresses;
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
  const SOCKET s = NewDatagramSocket();
  if (s == INVALID_SOCKET) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);  // any port: nothing goes
  to.sin_addr.s_addr = htonl(ipv4);
  sockaddr_in from{};
  int length = sizeof(from);
  const bool routed = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 &&
                      getsockname(s, reinterpret_cast<sockaddr*>(&from), &length) == 0 &&
                      from.sin_addr.s_addr != htonl(INADDR_ANY);
  closesocket(s);
  if (!routed) return std::nullopt;
  return ntohl(from.sin_addr.s_addr);
}

DatagramSocket::DatagramSocket(std::intptr_t fd) : fd_(fd) {}

DatagramSocket::~DatagramSocket() {
  if (Socket(fd_) != INVALID_SOCKET) closesocket(Socket(fd_));
}

std::unique_ptr<DatagramSocket> DatagramSocket::Bind(std::uint32_t ipv4) {
  if (ipv4 == INADDR_ANY) return nullptr;
  const SOCKET s = NewDatagramSocket();
  if (s == INVALID_SOCKET) return nullptr;
  auto socket = std::unique_ptr<DatagramSocket>(new DatagramSocket(static_cast<std::intptr_t>(s)));
  // Nobody else may bind the same port beside it (Windows would let a
  // SO_REUSEADDR socket of another process take its datagrams).
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ipv4);
  int length = sizeof(address);
  if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return nullptr;
  }
  socket->port_ = ntohs(address.sin_port);
  return socket;
}

std::unique_ptr<DatagramSocket> DatagramSocket::ConnectTo(std::uint32_t ipv4, std::uint16_t port) {
  const SOCKET s = NewDatagramSocket();
  if (s == INVALID_SOCKET) return nullptr;
  auto socket = std::unique_ptr<DatagramSocket>(new DatagramSocket(static_cast<std::intptr_t>(s)));
  // Send never blocks: a datagram that finds no room is dropped.
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(ipv4);
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return nullptr;
  socket->port_ = port;
  return socket;
}

ssize_t DatagramSocket::Receive(void* buffer, std::size_t size, std::uint32_t* fromIpv4) {
  for (;;) {
    sockaddr_in from{};
    int length = sizeof(from);
    const int n = recvfrom(Socket(fd_), static_cast<char*>(buffer), static_cast<int>(size), 0,
                           reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) {
      const int error = WSAGetLastError();
      // Longer than the buffer: Windows keeps what fitted and says no more
      // than that it was longer.
      if (error == WSAEMSGSIZE) return static_cast<ssize_t>(size) + 1;
      // Shut by Interrupt.
      if (error == WSAESHUTDOWN) return 0;
      // A datagram sent earlier from this socket's port met a closed port
      // (ICMP): no error of this socket's.
      if (error == WSAECONNRESET) continue;
      return -1;
    }
    if (n > 0 && fromIpv4 != nullptr) *fromIpv4 = ntohl(from.sin_addr.s_addr);
    return n;
  }
}

bool DatagramSocket::Send(const void* data, std::size_t size) {
  return send(Socket(fd_), static_cast<const char*>(data), static_cast<int>(size), 0) == static_cast<int>(size);
}

void DatagramSocket::Interrupt() {
  // Shutting a datagram socket's receiving side ends every later Receive;
  // one already waiting is woken by an empty datagram to itself.
  const SOCKET s = Socket(fd_);
  sockaddr_in own{};
  int length = sizeof(own);
  const bool bound = getsockname(s, reinterpret_cast<sockaddr*>(&own), &length) == 0 && own.sin_port != 0;
  shutdown(s, SD_RECEIVE);
  if (!bound) return;
  const SOCKET waker = NewDatagramSocket();
  if (waker == INVALID_SOCKET) return;
  sendto(waker, "", 0, 0, reinterpret_cast<const sockaddr*>(&own), sizeof(own));
  closesocket(waker);
}

bool DatagramSocket::AcceptOnly(std::size_t, const void*, std::size_t) {
  // Windows has no filter a socket runs on what it receives.
  return false;
}

std::uint64_t RandomSecret() {
  std::uint64_t secret = 0;
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&secret), sizeof(secret), BCRYPT_USE_SYSTEM_PREFERRED_RNG) ==
      0) {
    return secret;
  }
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace tessera
