#include "pkg/udp/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace udp {
namespace {

constexpr int kReceiveBufferBytes = 1 << 20;
constexpr std::size_t kMaxBatch = 64;  // datagrams per batched system call

// Message headers for batched calls, each pointing at its own address and buffer slot once and
// for all; a call fills in only the buffers and addresses it uses.
struct MsgSlots {
  mmsghdr msgs[kMaxBatch];
  iovec iovs[kMaxBatch];
  sockaddr_in addrs[kMaxBatch];
  MsgSlots() {
    for (std::size_t i = 0; i < kMaxBatch; ++i) {
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
};

// The calling thread's message headers for receiving or for sending, made on first use. Kept out
// of thread-local storage itself, which every thread of the process gets a zeroed copy of whether
// it ever receives or sends or not.
MsgSlots& threadSlots(bool forSend) {
  thread_local std::unique_ptr<MsgSlots> receive;
  thread_local std::unique_ptr<MsgSlots> send;
  std::unique_ptr<MsgSlots>& slots = forSend ? send : receive;
  if (!slots) slots = std::make_unique<MsgSlots>();
  return *slots;
}

sockaddr_in toSockaddr(const netaddr::UDPEndpoint& ep) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ep.Port);
  sa.sin_addr.s_addr = htonl(ep.Addr.Uint32());
  return sa;
}

netaddr::UDPEndpoint fromSockaddr(const sockaddr_in& sa) {
  return {netaddr::IPv4Addr::FromUint32(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port)};
}

errors::Error sysError(const char* op, int errnum) {
  return errors::Plain(std::string(op) + ": " + std::strerror(errnum));
}

}  // namespace

Socket::~Socket() {
  if (fd >= 0) ::close(fd);
}

Socket::Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

errors::Result<Socket> Socket::Bind(const netaddr::UDPEndpoint& at) {
  Socket s;
  s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return {{}, sysError("socket", errno)};
  sockaddr_in sa = toSockaddr(at);
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) {
    int e = errno;
    return {{}, errors::Plain("bind " + at.String() + ": " + std::strerror(e))};
  }
  // A receive buffer that rides out a few milliseconds without the CPU at full packet rates; the
  // system's limit applies unless we may lift it. Failing to enlarge it is no error.
  int want = kReceiveBufferBytes;
  if (::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) < 0) {
    (void)::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  }
  return {std::move(s), {}};
}

netaddr::UDPEndpoint Socket::LocalEndpoint() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return {};
  return fromSockaddr(sa);
}

Socket::Received Socket::Receive(std::span<std::uint8_t> buf, int timeoutMs) {
  Received r;
  // Without a timeout the read itself waits: one system call per datagram.
  int flags = 0;
  bool ended = false;  // Wake() was called: a read that finds nothing reports Woken
  if (timeoutMs >= 0) {
    pollfd pfd{fd, POLLIN | POLLRDHUP, 0};
    int n = ::poll(&pfd, 1, timeoutMs);
    if (n == 0) {
      r.status = RecvStatus::TimedOut;
      return r;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOMEM) {
        r.status = RecvStatus::Retry;
        return r;
      }
      r.err = sysError("poll", errno);
      return r;
    }
    flags = MSG_DONTWAIT;
    ended = (pfd.revents & POLLRDHUP) != 0;
  }
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  ssize_t got = ::recvfrom(fd, buf.data(), buf.size(), flags, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (got < 0) {
    int e = errno;
    if (ended && (e == EAGAIN || e == EWOULDBLOCK)) {
      r.status = RecvStatus::Woken;
      return r;
    }
    if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ENOMEM || e == ENOBUFS) {
      r.status = RecvStatus::Retry;
      return r;
    }
    r.err = sysError("receive", e);
    return r;
  }
  if (fromLen == 0) {  // no sender: the end of input that Wake() set, not a datagram
    r.status = RecvStatus::Woken;
    return r;
  }
  r.status = RecvStatus::Datagram;
  r.length = static_cast<std::size_t>(got);
  r.sender = fromSockaddr(from);
  return r;
}

std::size_t Socket::ReceiveMany(std::span<const std::span<std::uint8_t>> bufs, std::span<Received> out,
                                int timeoutMs) {
  std::size_t want = std::min({bufs.size(), out.size(), kMaxBatch});
  if (want == 0) return 0;
  // Without a timeout the read itself waits for the first datagram and then takes what else is
  // waiting (MSG_WAITFORONE): one system call per wake-up. With one, poll waits first.
  int flags = MSG_WAITFORONE;
  bool ended = false;  // Wake() was called: a read that finds nothing reports Woken
  if (timeoutMs >= 0) {
    pollfd pfd{fd, POLLIN | POLLRDHUP, 0};
    int n = ::poll(&pfd, 1, timeoutMs);
    if (n == 0) {
      out[0] = Received{RecvStatus::TimedOut, 0, {}, {}};
      return 0;
    }
    if (n < 0) {
      out[0] = (errno == EINTR || errno == EAGAIN || errno == ENOMEM)
                   ? Received{RecvStatus::Retry, 0, {}, {}}
                   : Received{RecvStatus::Failed, 0, {}, sysError("poll", errno)};
      return 0;
    }
    flags = MSG_DONTWAIT;
    ended = (pfd.revents & POLLRDHUP) != 0;
  }
  // The message headers live per thread and point at their own slots once and for all; a call only
  // sets the buffers and the address lengths it uses.
  MsgSlots& slots = threadSlots(false);
  mmsghdr* msgs = slots.msgs;
  sockaddr_in* from = slots.addrs;
  for (std::size_t i = 0; i < want; ++i) {
    slots.iovs[i].iov_base = bufs[i].data();
    slots.iovs[i].iov_len = bufs[i].size();
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
  }
  int got = ::recvmmsg(fd, msgs, static_cast<unsigned>(want), flags, nullptr);
  if (got <= 0) {
    int e = got < 0 ? errno : EAGAIN;
    if (ended && (e == EAGAIN || e == EWOULDBLOCK)) {
      out[0] = Received{RecvStatus::Woken, 0, {}, {}};
    } else if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ENOMEM || e == ENOBUFS) {
      out[0] = Received{RecvStatus::Retry, 0, {}, {}};
    } else {
      out[0] = Received{RecvStatus::Failed, 0, {}, sysError("receive", e)};
    }
    return 0;
  }
  for (int i = 0; i < got; ++i) {
    if (msgs[i].msg_hdr.msg_namelen == 0) {
      // No sender: the end of input that Wake() set. What came before it is given first.
      if (i == 0) out[0] = Received{RecvStatus::Woken, 0, {}, {}};
      return static_cast<std::size_t>(i);
    }
    Received& r = out[static_cast<std::size_t>(i)];
    r.status = RecvStatus::Datagram;
    r.length = msgs[i].msg_len;
    r.sender = fromSockaddr(from[i]);
  }
  return static_cast<std::size_t>(got);
}

std::size_t Socket::SendMany(std::span<const std::span<const std::uint8_t>> datagrams,
                             std::span<const netaddr::UDPEndpoint> to) const {
  std::size_t total = std::min(datagrams.size(), to.size());
  std::size_t done = 0;
  while (done < total) {
    std::size_t want = std::min(kMaxBatch, total - done);
    MsgSlots& slots = threadSlots(true);
    mmsghdr* msgs = slots.msgs;
    for (std::size_t i = 0; i < want; ++i) {
      const auto& d = datagrams[done + i];
      slots.iovs[i].iov_base = const_cast<std::uint8_t*>(d.data());
      slots.iovs[i].iov_len = d.size();
      slots.addrs[i] = toSockaddr(to[done + i]);
    }
    int n = ::sendmmsg(fd, msgs, static_cast<unsigned>(want), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done;
    done += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < want) return done;
  }
  return done;
}

void Socket::Wake() {
  if (fd < 0) return;
  // Ends the socket's input: a waiting read returns at once, and every later one too, without a
  // sender address (how the receive calls above tell it from an empty datagram). Sending still
  // works. On an unconnected socket the call reports ENOTCONN but does its work all the same.
  (void)::shutdown(fd, SHUT_RD);
}

errors::Result<std::size_t> Socket::SendTo(std::span<const std::uint8_t> data, const netaddr::UDPEndpoint& to) const {
  sockaddr_in sa = toSockaddr(to);
  while (true) {
    ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return {static_cast<std::size_t>(n), {}};
    if (errno == EINTR) continue;
    return {0, errors::Plain("send " + LocalEndpoint().String() + " -> " + to.String() + ": " + std::strerror(errno))};
  }
}

}  // namespace udp
