// The baseline relays: the least a forwarder can do per packet, to put the router's figures in
// proportion. Each reads datagrams on one endpoint, checks the IPv4 header and its checksum, lowers
// the TTL, stores the new checksum and sends the datagram from a second socket to one fixed
// target, as a router forwards from one interface to another. No routing table, no queue, no
// thread hand-off.
//
//   relay -mode bare     one recvfrom and one sendto per packet
//   relay -mode batched  recvmmsg and sendmmsg, up to 64 packets per system call
//
// Prints "ready" on standard output once both sockets are bound, then runs until -max-seconds
// have passed or it is ended by a signal. Exit status 0 at the deadline, 2 on a usage or socket
// error.
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/options.h"
#include "bench/sockets.h"
#include "bench/testpacket.h"
#include "pkg/flags/flags.h"

namespace {

constexpr std::size_t kBatch = 64;
// The receive timeout lets the loops look at the deadline without a poll per packet.
constexpr int kWaitMs = 200;

struct Options {
  std::string mode;
  netaddr::UDPEndpoint listen, bind, to;
  double maxSeconds = 0;
};

errors::Result<Options> parseOptions(int argc, char** argv) {
  flags::FlagSet fs(argc > 0 ? argv[0] : "relay");
  const std::string* mode = fs.String("mode", "bare", "bare or batched");
  const std::string* listen = fs.String("listen", "", "endpoint the packets arrive at");
  const std::string* bind = fs.String("bind", "127.0.0.1:0", "endpoint the packets leave from");
  const std::string* to = fs.String("to", "", "endpoint the packets are sent to");
  const std::string* maxSeconds = fs.String("max-seconds", "600", "run time bound");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto [outcome, err] = fs.Parse(args);
  if (err) return {{}, errors::Plain(err.Message() + "\n" + fs.Usage())};
  if (outcome == flags::Outcome::Help) return {{}, errors::Plain(fs.Usage())};

  Options o;
  o.mode = *mode;
  if (o.mode != "bare" && o.mode != "batched") return {{}, errors::New("-mode: want bare or batched, got \"" + o.mode + "\"")};
  struct EndpointFlag { const char* name; const std::string* text; netaddr::UDPEndpoint* out; };
  for (const EndpointFlag& f : {EndpointFlag{"listen", listen, &o.listen}, EndpointFlag{"bind", bind, &o.bind},
                                EndpointFlag{"to", to, &o.to}}) {
    auto [ep, perr] = netaddr::ParseEndpoint(*f.text);
    if (perr) return {{}, errors::New(std::string("-") + f.name + ": " + perr.Message())};
    *f.out = ep;
  }
  auto [s, serr] = bench::ParseNumber("max-seconds", *maxSeconds, 0.01, 86400);
  if (serr) return {{}, serr};
  o.maxSeconds = s;
  return {o, {}};
}

// Worth another try: a full buffer, a signal, or an ICMP error left over from a sink that had
// not bound its port yet.
bool transient(int e) { return e == EAGAIN || e == EINTR || e == ENOBUFS || e == ECONNREFUSED; }

errors::Error runBare(const bench::UDPSocket& in, const bench::UDPSocket& out, const sockaddr_in& to,
                      std::uint64_t deadline) {
  std::array<std::uint8_t, bench::kMaxDatagram> buf{};
  while (bench::NowNs() < deadline) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(in.FD(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (transient(errno)) continue;
      return bench::SysError("recvfrom", errno);
    }
    std::span<std::uint8_t> datagram(buf.data(), static_cast<std::size_t>(n));
    if (bench::ForwardInPlace(datagram) != bench::Verdict::Forward) continue;
    // A full socket buffer drops the packet, as a router's would.
    if (::sendto(out.FD(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 &&
        !transient(errno)) {
      return bench::SysError("sendto", errno);
    }
  }
  return {};
}

errors::Error runBatched(const bench::UDPSocket& in, const bench::UDPSocket& out, const sockaddr_in& to,
                         std::uint64_t deadline) {
  std::vector<std::array<std::uint8_t, bench::kMaxDatagram>> bufs(kBatch);
  std::array<iovec, kBatch> inIOV{}, outIOV{};
  std::array<mmsghdr, kBatch> inMsgs{}, outMsgs{};
  for (std::size_t i = 0; i < kBatch; ++i) inIOV[i] = {bufs[i].data(), bufs[i].size()};
  while (bench::NowNs() < deadline) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      inMsgs[i] = {};
      inMsgs[i].msg_hdr.msg_iov = &inIOV[i];
      inMsgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(in.FD(), inMsgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (transient(errno)) continue;
      return bench::SysError("recvmmsg", errno);
    }
    unsigned keep = 0;
    for (int i = 0; i < n; ++i) {
      std::span<std::uint8_t> datagram(bufs[static_cast<std::size_t>(i)].data(), inMsgs[static_cast<std::size_t>(i)].msg_len);
      if (bench::ForwardInPlace(datagram) != bench::Verdict::Forward) continue;
      outIOV[keep] = {datagram.data(), datagram.size()};
      outMsgs[keep] = {};
      outMsgs[keep].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
      outMsgs[keep].msg_hdr.msg_namelen = sizeof to;
      outMsgs[keep].msg_hdr.msg_iov = &outIOV[keep];
      outMsgs[keep].msg_hdr.msg_iovlen = 1;
      ++keep;
    }
    // sendmmsg may stop early; a transient failure drops the rest of the batch.
    unsigned done = 0;
    while (done < keep) {
      int m = ::sendmmsg(out.FD(), outMsgs.data() + done, keep - done, 0);
      if (m < 0) {
        if (transient(errno)) break;
        return bench::SysError("sendmmsg", errno);
      }
      done += static_cast<unsigned>(m);
    }
  }
  return {};
}

int run(int argc, char** argv) {
  auto [o, err] = parseOptions(argc, argv);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 2;
  }
  auto [in, ierr] = bench::UDPSocket::Bind(o.listen);
  if (ierr) {
    std::fprintf(stderr, "listen: %s\n", ierr.Message().c_str());
    return 2;
  }
  auto [out, oerr] = bench::UDPSocket::Bind(o.bind);
  if (oerr) {
    std::fprintf(stderr, "bind: %s\n", oerr.Message().c_str());
    return 2;
  }
  if (auto terr = in.SetReceiveTimeout(kWaitMs); terr) {
    std::fprintf(stderr, "%s\n", terr.Message().c_str());
    return 2;
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  sockaddr_in to = bench::ToSockaddr(o.to);
  const std::uint64_t deadline = bench::NowNs() + static_cast<std::uint64_t>(o.maxSeconds * 1e9);
  errors::Error runErr = o.mode == "bare" ? runBare(in, out, to, deadline) : runBatched(in, out, to, deadline);
  if (runErr) {
    std::fprintf(stderr, "%s\n", runErr.Message().c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
