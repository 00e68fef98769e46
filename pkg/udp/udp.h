// A UDP socket over IPv4 that owns its descriptor. Several threads may send on one socket at once;
// one thread receives. A receive can be woken by Wake() so that its thread can be stopped. A
// receive without a timeout waits inside the read itself, so a datagram costs one system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/netaddr/netaddr.h"

namespace udp {

class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Opens a socket bound to the endpoint (port 0 picks a free port).
  static errors::Result<Socket> Bind(const netaddr::UDPEndpoint& at);

  // The endpoint the socket is bound to.
  netaddr::UDPEndpoint LocalEndpoint() const;

  // The descriptor, for a caller that waits on several sockets at once: it polls it for input,
  // then calls ReceiveMany with a timeout of 0. The socket keeps owning it.
  int FD() const { return fd; }

  // Outcome of one receive.
  enum class RecvStatus {
    Datagram,   // one datagram read: length and sender are set
    Retry,      // interrupted or a passing shortage (EINTR, EAGAIN, ENOMEM, ENOBUFS): try again
    Woken,      // Wake() was called
    TimedOut,   // nothing arrived within the timeout
    Failed,     // a lasting socket failure: err is set
  };
  struct Received {
    RecvStatus status = RecvStatus::Failed;
    std::size_t length = 0;           // bytes stored; a longer datagram is cut to the buffer
    netaddr::UDPEndpoint sender;
    errors::Error err;
  };
  // Waits for one datagram (or a wake-up, or at most timeoutMs when not negative) and reads it
  // into buf. A negative timeout waits in the read; a timeout polls first.
  Received Receive(std::span<std::uint8_t> buf, int timeoutMs = -1);

  // Waits like Receive, then reads as many datagrams as are waiting, up to bufs.size(), each into
  // its own buffer. Gives the number read; out[i] describes bufs[i]. A result of 0 comes with the
  // status in out[0] (Retry, Woken, TimedOut or Failed).
  std::size_t ReceiveMany(std::span<const std::span<std::uint8_t>> bufs, std::span<Received> out, int timeoutMs = -1);

  // Ends the socket's input: a waiting Receive returns Woken, and so does every later call once
  // the datagrams already queued have been read. Sending is not affected.
  void Wake();

  // Sends datagrams[i] to to[i] for every i, with as few system calls as it can. Gives how many
  // went out from the start of the list; the first one that did not is left for the caller to
  // send alone (and learn its error).
  std::size_t SendMany(std::span<const std::span<const std::uint8_t>> datagrams,
                       std::span<const netaddr::UDPEndpoint> to) const;

  // Sends one datagram; gives the bytes the socket accepted, and its error if it failed.
  errors::Result<std::size_t> SendTo(std::span<const std::uint8_t> data, const netaddr::UDPEndpoint& to) const;

 private:
  int fd = -1;
};

}  // namespace udp
