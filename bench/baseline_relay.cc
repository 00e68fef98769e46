// The baseline relays: the least a forwarder can do per packet, to put the router's figures in
// proportion. Each reads datagrams on one endpoint, checks the IPv4 header and its checksum, lowers
// the TTL, stores the new checksum and sends the datagram from a second socket to one fixed
// target, as a router forwards from one interface to another. No routing table, no queue, no
// thread hand-off.
//
//   baseline_relay -mode bare     one recvfrom and one sendto per packet
//   baseline_relay -mode batched  recvmmsg and sendmmsg, up to 64 packets per system call
//
// The sockets are pkg/udp's, as the router's are (the same receive buffer, the same system calls).
//
// Prints "ready" on standard output once both sockets are bound, then runs until -max-seconds
// have passed or it is ended by a signal. Exit status 0 at the deadline, 2 on a usage or socket
// error.
#include <array>
#include <cstdio>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "bench/options.h"
#include "bench/sockets.h"
#include "bench/testpacket.h"
#include "pkg/flags/flags.h"
#include "pkg/udp/udp.h"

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
  flags::FlagSet fs(argc > 0 ? argv[0] : "baseline_relay");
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
  for (auto [flag, text, out] : {std::tuple{"listen", listen, &o.listen}, std::tuple{"bind", bind, &o.bind},
                                 std::tuple{"to", to, &o.to}}) {
    auto [ep, perr] = bench::ParseEndpoint(flag, *text);
    if (perr) return {{}, perr};
    *out = ep;
  }
  auto [s, serr] = bench::ParseNumber("max-seconds", *maxSeconds, 0.01, 86400);
  if (serr) return {{}, serr};
  o.maxSeconds = s;
  return {o, {}};
}

using Status = udp::Socket::RecvStatus;

// A send that fails drops the packet, as a router's full socket buffer would.
errors::Error runBare(udp::Socket& in, const udp::Socket& out, const netaddr::UDPEndpoint& to, std::uint64_t deadline) {
  std::array<std::uint8_t, bench::kMaxDatagram> buf{};
  while (bench::NowNs() < deadline) {
    udp::Socket::Received r = in.Receive(buf);
    if (r.status == Status::Failed) return r.err;
    if (r.status != Status::Datagram) continue;  // the receive timeout: look at the deadline
    std::span<std::uint8_t> datagram(buf.data(), r.length);
    if (bench::ForwardInPlace(datagram) != bench::Verdict::Forward) continue;
    (void)out.SendTo(datagram, to);
  }
  return {};
}

errors::Error runBatched(udp::Socket& in, const udp::Socket& out, const netaddr::UDPEndpoint& to,
                         std::uint64_t deadline) {
  std::vector<std::array<std::uint8_t, bench::kMaxDatagram>> bufs(kBatch);
  std::array<std::span<std::uint8_t>, kBatch> slots;
  for (std::size_t i = 0; i < kBatch; ++i) slots[i] = bufs[i];
  std::array<udp::Socket::Received, kBatch> got;
  std::array<std::span<const std::uint8_t>, kBatch> keep;
  const std::array<netaddr::UDPEndpoint, kBatch> targets = [&] {
    std::array<netaddr::UDPEndpoint, kBatch> t;
    t.fill(to);
    return t;
  }();
  while (bench::NowNs() < deadline) {
    std::size_t n = in.ReceiveMany(slots, got);
    if (n == 0) {
      if (got[0].status == Status::Failed) return got[0].err;
      continue;  // the receive timeout: look at the deadline
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::span<std::uint8_t> datagram(bufs[i].data(), got[i].length);
      if (bench::ForwardInPlace(datagram) == bench::Verdict::Forward) keep[kept++] = datagram;
    }
    // A batch may go out in parts; one that does not go out at all is dropped.
    for (std::size_t done = 0; done < kept;) {
      std::size_t m = out.SendMany(std::span(keep).subspan(done, kept - done), std::span(targets).first(kept - done));
      if (m == 0) break;
      done += m;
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
  auto [in, ierr] = udp::Socket::Bind(o.listen);
  if (ierr) {
    std::fprintf(stderr, "listen: %s\n", ierr.Message().c_str());
    return 2;
  }
  auto [out, oerr] = udp::Socket::Bind(o.bind);
  if (oerr) {
    std::fprintf(stderr, "bind: %s\n", oerr.Message().c_str());
    return 2;
  }
  if (auto terr = bench::SetReceiveTimeout(in, kWaitMs); terr) {
    std::fprintf(stderr, "%s\n", terr.Message().c_str());
    return 2;
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  const std::uint64_t deadline = bench::NowNs() + static_cast<std::uint64_t>(o.maxSeconds * 1e9);
  errors::Error runErr = o.mode == "bare" ? runBare(in, out, o.to, deadline) : runBatched(in, out, o.to, deadline);
  if (runErr) {
    std::fprintf(stderr, "%s\n", runErr.Message().c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
