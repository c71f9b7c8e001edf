// Datagrams between the hosts of a job: what rings a server's bell from
// another host (see wire/bell_board.h). IPv4 only; a server that finds no
// IPv4 address its peers on other hosts reach it by has no such bell, and
// those peers poll as without one.
#ifndef TESSERA_PLATFORM_DATAGRAMS_H_
#define TESSERA_PLATFORM_DATAGRAMS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessera {

// An address of an interface and the length of its network's prefix.
struct NetworkAddress {
  std::uint32_t ipv4 = 0;  // host byte order
  int prefix = 32;
};

// The IPv4 addresses of this host's interfaces that are up, loopback aside.
std::vector<NetworkAddress> OwnNetworkAddresses();
// "10.1.2.3/24,192.168.0.7/16"; Parse is its inverse, false on anything else.
std::string FormatNetworkAddresses(const std::vector<NetworkAddress>& addresses);
bool ParseNetworkAddresses(const std::string& text, std::vector<NetworkAddress>* addresses);
// Of another host's addresses, the first on a network this host is on too
// (the one that reaches it most directly), else the first; none when empty.
std::optional<std::uint32_t> ChooseReachableAddress(const std::vector<NetworkAddress>& theirs);
// `ipv4` with the prefix of this host's interface that has it; /32 for an
// address no interface of this host has (loopback's, say).
NetworkAddress OwnNetworkAddress(std::uint32_t ipv4);

// The IPv4 addresses `host` resolves to (the system's resolver: /etc/hosts,
// DNS); none when it does not resolve.
std::vector<std::uint32_t> ResolveHost(const std::string& host);
// True for an address of this host: loopback's, or one of its interfaces'.
bool IsOwnAddress(std::uint32_t ipv4);
// True when `host` names this host: its own name (with or without its
// domain), localhost, or a name that resolves to this host's addresses
// only. A name that does not resolve is another host's.
bool NamesThisHost(const std::string& host);
// The address of this host that a datagram to `ipv4` would leave from (the
// address of the route to it), which is the one that host reaches this one
// by; none when there is no route.
std::optional<std::uint32_t> SourceAddressToward(std::uint32_t ipv4);

// A UDP socket. Send never blocks; Receive blocks until a datagram comes or
// the socket is interrupted.
class DatagramSocket {
 public:
  // Bound to `ipv4`, an address of this host (never to every address), on
  // a port the system picks. Null when it cannot be made.
  static std::unique_ptr<DatagramSocket> Bind(std::uint32_t ipv4);
  // Sends to `ipv4`:`port` only.
  static std::unique_ptr<DatagramSocket> ConnectTo(std::uint32_t ipv4, std::uint16_t port);
  ~DatagramSocket();
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  std::uint16_t port() const { return port_; }
  // The size of the datagram received into `buffer` (cut to `size`) and
  // its sender's address; 0 for an empty one and once Interrupt was called,
  // -1 on an error. A datagram longer than `size` gives more than `size`:
  // its whole length on POSIX, size + 1 on Windows (which tells no more).
  ssize_t Receive(void* buffer, std::size_t size, std::uint32_t* fromIpv4);
  // False when the datagram could not be sent now (it is then dropped).
  bool Send(const void* data, std::size_t size);
  // Makes a blocked Receive, and every later one, return 0. Any thread.
  void Interrupt();
  // From now on the system drops, as it receives them, the datagrams that
  // are not exactly `size` bytes long or do not begin with the `headSize`
  // bytes at `head` (a multiple of 4): they wake no receiver and are never
  // read. False when the system takes no such filter (Windows has none);
  // everything is received then.
  bool AcceptOnly(std::size_t size, const void* head, std::size_t headSize);

 private:
  explicit DatagramSocket(std::intptr_t fd);
  std::intptr_t fd_ = -1;  // a descriptor on POSIX, a SOCKET on Windows
  std::uint16_t port_ = 0;
};

// 64 random bits from the system, for a secret only the job's processes
// learn.
std::uint64_t RandomSecret();

}  // namespace tessera

#endif  // TESSERA_PLATFORM_DATAGRAMS_H_
