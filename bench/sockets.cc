#include "bench/sockets.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace bench {

sockaddr_in ToSockaddr(const netaddr::UDPEndpoint& ep) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ep.Port);
  sa.sin_addr.s_addr = htonl(ep.Addr.Uint32());
  return sa;
}

netaddr::UDPEndpoint FromSockaddr(const sockaddr_in& sa) {
  return {netaddr::IPv4Addr::FromUint32(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port)};
}

errors::Error SysError(const std::string& op, int errnum) { return errors::Plain(op + ": " + std::strerror(errnum)); }

UDPSocket::~UDPSocket() {
  if (fd >= 0) ::close(fd);
}

UDPSocket::UDPSocket(UDPSocket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

UDPSocket& UDPSocket::operator=(UDPSocket&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

errors::Result<UDPSocket> UDPSocket::Bind(const netaddr::UDPEndpoint& at) {
  UDPSocket s;
  s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return {{}, SysError("socket", errno)};
  sockaddr_in sa = ToSockaddr(at);
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) {
    return {{}, SysError("bind " + at.String(), errno)};
  }
  return {std::move(s), {}};
}

netaddr::UDPEndpoint UDPSocket::LocalEndpoint() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return {};
  return FromSockaddr(sa);
}

errors::Result<int> UDPSocket::SetReceiveBuffer(int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) < 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) < 0) {
    return {0, SysError("setsockopt SO_RCVBUF", errno)};
  }
  int granted = 0;
  socklen_t len = sizeof granted;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) < 0) return {0, SysError("getsockopt SO_RCVBUF", errno)};
  return {granted, {}};
}

errors::Error UDPSocket::SetReceiveTimeout(int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return SysError("setsockopt SO_RCVTIMEO", errno);
  return {};
}

errors::Error UDPSocket::EnableTimestamps() {
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) < 0) return SysError("setsockopt SO_TIMESTAMPNS", errno);
  return {};
}

}  // namespace bench
