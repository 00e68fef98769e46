// Fuzz target for the routing engine's table and its mirroring into the forwarding table. The input
// is read as a sequence of steps on a fresh engine of three interfaces (10.0.0.1/24 and 10.1.0.1/24
// with a RIP neighbor behind each, 10.2.0.1/24 with none) and a static route: responses from the
// neighbors and from a router that is none of them, with costs from 0 to the largest and prefixes
// that include our own networks, the static route, keys that differ from them only in host bits,
// /0 and /32, and sometimes more entries than one message holds; requests; other commands;
// periodic updates; expiry sweeps; and time passing between them, down to the millisecond and
// across the 12-second age.
//
// The engine's messages go out through the forwarding table, whose lookups follow next hops; a
// learned route at least as long as a neighbor's network that covers the neighbor would take the
// way to it, and its messages would not leave. The model does not follow lookups, so the prefixes
// drawn here never cover a neighbor's address at /24 or longer.
//
// Beside the engine runs the plainest model of it: a list of routes in table order, the whole
// list pushed into a copy of the forwarding table after every change, expiry deleting learned
// entries by key, and every message built from a full list of routes split 123 to a message with
// split horizon and poisoned reverse. After every step the forwarding table, the routing table (in
// order, with costs, next hops and time stamps) and the messages each neighbor received must be
// what the model has.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "fuzz/check.h"
#include "pkg/logger/logger.h"
#include "pkg/udp/udp.h"
#include "pkg/weftnet/packet.h"
#include "pkg/weftnet/rip.h"
#include "pkg/weftnet/ripmodel_testing.h"

namespace {

using netaddr::IPv4Addr;
using netaddr::IPv4Prefix;
using weftnet::Clock;
using weftnet::RIPEntry;
using weftnet::RIPMessage;

constexpr std::size_t kMaxRoutes = 600;  // keeps every update well inside a socket's buffer
constexpr int kMaxSteps = 200;

// The engine as it would behave if it pushed its whole table after every change.
using Model = weftnet::RIPModel;
using Message = Model::Message;

std::string describe(const Message& m) {
  std::string out;
  for (const auto& [cost, a, len] : m.second) out += fmt::format(" {}/{}={}", IPv4Addr::FromUint32(a).String(), len, cost);
  return out;
}

IPv4Addr addr(const char* t) { return netaddr::ParseAddr(t).value; }
IPv4Prefix pfx(const char* t) { return netaddr::ParsePrefix(t).value; }

const netaddr::UDPEndpoint kAnyPort{IPv4Addr(127, 0, 0, 1), 0};

// The two neighbors' sockets, kept for the whole process: each input's engine sends to them.
struct Neighbor {
  IPv4Addr address;
  udp::Socket sock;
};
std::vector<std::unique_ptr<Neighbor>> neighbors;

// Every message waiting at a neighbor now: the engine sends before a step returns.
std::vector<Message> receivedNow(Neighbor& n) {
  std::vector<Message> out;
  std::vector<std::uint8_t> buf(2000);
  for (int i = 0; i < 10000; ++i) {
    auto r = n.sock.Receive(buf, 0);
    if (r.status == udp::Socket::RecvStatus::Retry) continue;
    if (r.status != udp::Socket::RecvStatus::Datagram) break;
    auto [pkt, err] = weftnet::ParsePacket(nullptr, std::span<const std::uint8_t>(buf.data(), r.length));
    FUZZ_CHECK(!err, "{} received a packet that does not parse: {}", n.address.String(), err.Message());
    auto [msg, merr] = weftnet::ParseRIPMessage(pkt.Header.Src, pkt.Payload);
    FUZZ_CHECK(!merr && msg.Command == weftnet::kRIPResponse, "{} received a bad message", n.address.String());
    out.push_back(Model::messageOf(msg));
  }
  return out;
}

const std::vector<IPv4Prefix>& specialPrefixes() {
  static const std::vector<IPv4Prefix> pool = {
      pfx("10.0.0.0/24"),    pfx("10.1.0.0/24"), pfx("10.2.0.0/24"),   pfx("10.2.0.9/24"),
      pfx("192.168.0.0/16"), pfx("192.168.0.1/16"), pfx("0.0.0.0/0"),   pfx("172.16.0.1/32"),
      pfx("172.16.0.0/24"),  pfx("10.0.0.1/32"),  pfx("10.0.0.0/23"),   pfx("10.2.0.2/32"),
      pfx("255.255.255.255/32")};
  return pool;
}

class Run {
 public:
  explicit Run(FuzzedDataProvider& in) : in(in) {
    weftnet::IPConfig cfg;
    cfg.Interfaces.push_back({"if0", addr("10.0.0.1"), pfx("10.0.0.0/24"), kAnyPort});
    cfg.Interfaces.push_back({"if1", addr("10.1.0.1"), pfx("10.1.0.0/24"), kAnyPort});
    cfg.Interfaces.push_back({"if2", addr("10.2.0.1"), pfx("10.2.0.0/24"), kAnyPort});
    for (std::size_t i = 0; i < neighbors.size(); ++i) {
      cfg.Neighbors.push_back({neighbors[i]->address, neighbors[i]->sock.LocalEndpoint(), i == 0 ? "if0" : "if1"});
      cfg.RipNeighbors.push_back(neighbors[i]->address);
      m.neighbors.push_back(neighbors[i]->address);
    }
    cfg.StaticRoutes[pfx("192.168.0.0/16")] = addr("10.0.0.2");
    cfg.RoutingMode = weftnet::RoutingRIP;
    auto [s, err] = weftnet::Initialize(cfg);
    FUZZ_CHECK(!err && s, "the stack did not start: {}", err.Message());
    stack = std::move(s);
    rip = std::make_unique<weftnet::RIPManager>(*stack, cfg);
    rip->Init();
    for (const auto& r : rip->Snapshot()) m.table.push_back({r.Prefix, r.NextHop, r.Cost, r.LastUpdate});
    m.fwd = Model::forwardingOf(*stack);
    FUZZ_CHECK(m.fwd.size() == 4 && m.table.size() == 3, "start: {} forwarding entries, {} routes", m.fwd.size(),
               m.table.size());
    now = Clock::now();
  }

  void Step(int step) {
    const std::uint8_t pause = in.ConsumeIntegral<std::uint8_t>();
    // Mostly short pauses; sometimes exactly the age limit, or a millisecond either side of it.
    if (pause >= 250) {
      now += std::chrono::milliseconds(12000 + (pause - 252));
    } else {
      now += std::chrono::milliseconds(pause % 5 == 0 ? 0 : std::uint32_t{pause} * 16);
    }
    const int kind = in.ConsumeIntegralInRange<int>(0, 19);
    if (kind < 13) {
      const IPv4Addr src = sources[in.ConsumeIntegralInRange<std::size_t>(0, std::size(sources) - 1)];
      RIPMessage msg{weftnet::kRIPResponse, {}};
      const std::size_t count = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? in.ConsumeIntegralInRange<std::size_t>(124, 250)
                                                                           : in.ConsumeIntegralInRange<std::size_t>(0, 12);
      for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
        msg.Entries.push_back(RIPEntry{cost(), prefix(), src});
      }
      apply(msg, src);
    } else if (kind < 16) {
      rip->checkRIPEntries(now);
      m.sweep(now);
    } else if (kind < 18) {
      rip->sendRIPUpdate({});
      m.update({});
    } else if (kind == 18) {
      // A request from a neighbor, or a message the engine ignores: a request that carries
      // entries, or an unknown command.
      const IPv4Addr src = m.neighbors[in.ConsumeIntegralInRange<std::size_t>(0, m.neighbors.size() - 1)];
      RIPMessage msg{weftnet::kRIPRequest, {}};
      const int variant = in.ConsumeIntegralInRange<int>(0, 3);
      if (variant == 2) msg.Entries.push_back(RIPEntry{1, prefix(), src});
      if (variant == 3) msg.Command = static_cast<std::uint16_t>(in.ConsumeIntegralInRange<int>(3, 0xFFFF));
      apply(msg, src);
    } else {
      const IPv4Addr src = sources[in.ConsumeIntegralInRange<std::size_t>(0, std::size(sources) - 1)];
      RIPMessage msg{0, {RIPEntry{cost(), prefix(), src}}};
      apply(msg, src);
    }
    compare(step);
  }

 private:
  std::uint32_t cost() {
    static constexpr std::uint32_t kCosts[] = {0, 1, 2, 3, 5, 13, 14, 15, 16, 17, 255, 0x7FFFFFFF, 0xFFFFFFFF};
    if (in.ConsumeBool()) return in.ConsumeIntegralInRange<std::uint32_t>(0, 3);
    return kCosts[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kCosts) - 1)];
  }

  IPv4Prefix prefix() {
    const int kind = in.ConsumeIntegralInRange<int>(0, 9);
    // A route already there (the table always holds our own networks); only these once it is large.
    if (kind == 0 || m.table.size() >= kMaxRoutes) {
      return m.table[in.ConsumeIntegralInRange<std::size_t>(0, m.table.size() - 1)].prefix;
    }
    if (kind < 3) {
      const auto& pool = specialPrefixes();
      return pool[in.ConsumeIntegralInRange<std::size_t>(0, pool.size() - 1)];
    }
    if (kind < 8) {  // one of 256 networks, enough for an update to need several messages
      return IPv4Prefix(IPv4Addr::FromUint32(0xAC140000u | std::uint32_t{in.ConsumeIntegral<std::uint8_t>()} << 8), 24);
    }
    // Anywhere, any length, host bits and all: what a wire message can carry; shortened to /23
    // when it would cover a neighbor at /24 or longer.
    const IPv4Addr a = IPv4Addr::FromUint32(in.ConsumeIntegral<std::uint32_t>());
    int len = in.ConsumeIntegralInRange<int>(0, 32);
    for (const auto& n : neighbors) {
      if (len >= 24 && IPv4Prefix(a, len).Contains(n->address)) len = 23;
    }
    return IPv4Prefix(a, len);
  }

  void apply(const RIPMessage& msg, IPv4Addr src) {
    rip->handleMessage(msg, src, now);
    m.message(msg, src, now);
  }

  void compare(int step) {
    const auto fwd = Model::forwardingOf(*stack);
    FUZZ_CHECK(fwd == m.fwd, "step {}: forwarding table of {} entries, want {}", step, fwd.size(), m.fwd.size());
    const auto snap = rip->Snapshot();
    FUZZ_CHECK(snap.size() == m.table.size(), "step {}: {} routes, want {}", step, snap.size(), m.table.size());
    for (std::size_t i = 0; i < snap.size(); ++i) {
      const auto& want = m.table[i];
      FUZZ_CHECK(snap[i].Prefix == want.prefix && snap[i].NextHop == want.nextHop && snap[i].Cost == want.cost &&
                     snap[i].LastUpdate == want.last,
                 "step {}: route {} is {} via {} cost {}, want {} via {} cost {}", step, i, snap[i].Prefix.String(),
                 snap[i].NextHop.String(), snap[i].Cost, want.prefix.String(), want.nextHop.String(), want.cost);
    }
    for (auto& n : neighbors) {
      const auto got = receivedNow(*n);
      const auto& want = m.sent[n->address.Uint32()];
      for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        FUZZ_CHECK(i < got.size() && i < want.size() && got[i] == want[i],
                   "step {}: message {} to {}:{}\n  want:{}", step, i, n->address.String(),
                   i < got.size() ? describe(got[i]) : " (none)", i < want.size() ? describe(want[i]) : " (none)");
      }
    }
    m.sent.clear();
  }

  static constexpr IPv4Addr sources[] = {IPv4Addr(10, 0, 0, 2), IPv4Addr(10, 1, 0, 2), IPv4Addr(10, 0, 0, 3)};

  FuzzedDataProvider& in;
  std::unique_ptr<weftnet::Weftnet> stack;
  std::unique_ptr<weftnet::RIPManager> rip;
  Model m;
  Clock::time_point now;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (auto& n : neighbors) (void)receivedNow(*n);  // nothing should wait, but start clean
  FuzzedDataProvider in(data, size);
  Run run(in);
  for (int step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) run.Step(step);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::SetCapture([](std::string_view) {});  // the engine's log lines would only slow the search
  for (const char* a : {"10.0.0.2", "10.1.0.2"}) {
    auto [sock, err] = udp::Socket::Bind(kAnyPort);
    FUZZ_CHECK(!err, "cannot bind a neighbor socket: {}", err.Message());
    neighbors.push_back(std::make_unique<Neighbor>(Neighbor{addr(a), std::move(sock)}));
  }
  return 0;
}
