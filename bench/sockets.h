// What the load generator and the baseline relays need of a UDP socket beyond pkg/udp: the socket
// options of a sink (a large receive buffer, kernel receive time stamps) and of a loop that looks
// at its deadline (a receive timeout), and the socket address form for the load generator's own
// batched system calls, which read the receive time stamps that pkg/udp does not hand out.
#pragma once

#include <netinet/in.h>

#include <string>

#include "pkg/errors/errors.h"
#include "pkg/netaddr/netaddr.h"
#include "pkg/udp/udp.h"

namespace bench {

sockaddr_in ToSockaddr(const netaddr::UDPEndpoint& ep);

// Asks for a receive buffer of this many bytes. The kernel caps the plain request at its
// configured maximum; the forced request, which only a privileged process may make, is tried
// first. Returns the size the kernel granted (it doubles the request for its bookkeeping).
errors::Result<int> SetReceiveBuffer(const udp::Socket& s, int bytes);

// A blocking receive gives up after this many milliseconds (EAGAIN; pkg/udp's receive without a
// timeout then reports Retry), so loops can look at their deadlines without an extra poll per
// packet.
errors::Error SetReceiveTimeout(const udp::Socket& s, int ms);

// Has the kernel stamp every received datagram with its arrival time (SO_TIMESTAMPNS, on the
// real-time clock).
errors::Error EnableTimestamps(const udp::Socket& s);

// "op: strerror(errnum)" as a platform error.
errors::Error SysError(const std::string& op, int errnum);

}  // namespace bench
