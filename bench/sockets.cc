/*
 * Converts endpoints to the kernel's IPv4 socket address form and wraps the socket option calls of
 * the benchmark tools. Each failure comes back as "op: strerror(errno)" text.
 */
#include "bench/sockets.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace bench {

sockaddr_in ToSockaddr(const netaddr::UDPEndpoint& ep) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port and the host-order 32-bit address are both converted to network byte order.
  sa.sin_port = htons(ep.Port);
  sa.sin_addr.s_addr = htonl(ep.Addr.Uint32());
  return sa;
}

errors::Error SysError(const std::string& op, int errnum) { return errors::Plain(op + ": " + std::strerror(errnum)); }

errors::Result<int> SetReceiveBuffer(const udp::Socket& s, int bytes) {
  // The plain request runs only when the forced one fails, and an error is returned only when both
  // fail.
  if (::setsockopt(s.FD(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) < 0 &&
      ::setsockopt(s.FD(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) < 0) {
    return {0, SysError("setsockopt SO_RCVBUF", errno)};
  }
  int granted = 0;
  socklen_t len = sizeof granted;
  // Reads back the size the kernel actually granted, which can differ from the request.
  if (::getsockopt(s.FD(), SOL_SOCKET, SO_RCVBUF, &granted, &len) < 0) {
    return {0, SysError("getsockopt SO_RCVBUF", errno)};
  }
  return {granted, {}};
}

errors::Error SetReceiveTimeout(const udp::Socket& s, int ms) {
  timeval tv{};
  // For example, 1500 ms becomes 1 s and 500000 µs, so tv_usec stays below one second.
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  if (::setsockopt(s.FD(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return SysError("setsockopt SO_RCVTIMEO", errno);
  return {};
}

errors::Error EnableTimestamps(const udp::Socket& s) {
  int on = 1;
  if (::setsockopt(s.FD(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) < 0) return SysError("setsockopt SO_TIMESTAMPNS", errno);
  return {};
}

}  // namespace bench
