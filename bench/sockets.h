// The few socket operations the load generator and the baseline relays need, over plain POSIX
// calls so that the batched system calls (recvmmsg, sendmmsg) and socket options stay in reach.
// Every endpoint is IPv4; the suite only ever uses 127.0.0.1.
#pragma once

#include <netinet/in.h>

#include <string>

#include "pkg/errors/errors.h"
#include "pkg/netaddr/netaddr.h"

namespace bench {

sockaddr_in ToSockaddr(const netaddr::UDPEndpoint& ep);
netaddr::UDPEndpoint FromSockaddr(const sockaddr_in& sa);

// A bound UDP socket that owns its descriptor. Move-only.
class UDPSocket {
 public:
  UDPSocket() = default;
  ~UDPSocket();
  UDPSocket(UDPSocket&& other) noexcept;
  UDPSocket& operator=(UDPSocket&& other) noexcept;
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  // Opens a blocking socket bound to the endpoint (port 0 picks a free one).
  static errors::Result<UDPSocket> Bind(const netaddr::UDPEndpoint& at);

  int FD() const { return fd; }
  netaddr::UDPEndpoint LocalEndpoint() const;

  // Asks for a receive buffer of this many bytes. The kernel caps the plain request at its
  // configured maximum; the forced request, which only a privileged process may make, is tried
  // first. Returns the size the kernel granted (it doubles the request for its bookkeeping).
  errors::Result<int> SetReceiveBuffer(int bytes);
  // A blocking receive gives up after this many milliseconds (EAGAIN), so loops can look at
  // their deadlines without an extra poll per packet.
  errors::Error SetReceiveTimeout(int ms);
  // Has the kernel stamp every received datagram with its arrival time (SO_TIMESTAMPNS, on the
  // real-time clock).
  errors::Error EnableTimestamps();

 private:
  int fd = -1;
};

// "op: strerror(errnum)" as a platform error.
errors::Error SysError(const std::string& op, int errnum);

}  // namespace bench
