#include "pkg/weftnet/rip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

namespace {

using netaddr::IPv4Addr;
using weftnet::Clock;
using weftnet::RIPEntry;
using weftnet::RIPMessage;

IPv4Addr addr(const char* t) { return netaddr::ParseAddr(t).value; }
netaddr::IPv4Prefix pfx(const char* t) { return netaddr::ParsePrefix(t).value; }
const netaddr::UDPEndpoint kAnyPort{IPv4Addr(127, 0, 0, 1), 0};

// A fake RIP neighbor: receives what the engine sends it as decoded messages.
struct Neighbor {
  udp::Socket sock = udp::Socket::Bind(kAnyPort).value;
  // Next message within the timeout, or nullopt.
  std::optional<RIPMessage> Next(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    std::vector<std::uint8_t> buf(2000);
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto r = sock.Receive(buf, static_cast<int>(left.count()) + 1);
      if (r.status == udp::Socket::RecvStatus::Retry) continue;
      if (r.status != udp::Socket::RecvStatus::Datagram) return std::nullopt;
      auto [pkt, err] = weftnet::ParsePacket(nullptr, std::span<const std::uint8_t>(buf.data(), r.length));
      if (err) return std::nullopt;
      auto [msg, merr] = weftnet::ParseRIPMessage(pkt.Header.Src, pkt.Payload);
      if (merr) return std::nullopt;
      return msg;
    }
    return std::nullopt;
  }
  void Drain() {
    while (Next(std::chrono::milliseconds(50))) {
    }
  }
};

std::map<std::string, std::uint32_t> costs(const RIPMessage& m) {
  std::map<std::string, std::uint32_t> out;
  for (const auto& e : m.Entries) out[e.Prefix.String()] = e.Cost;
  return out;
}

// A router with if0 10.0.0.1/24 (RIP neighbor n1 = 10.0.0.2) and if1 10.1.0.1/24 (RIP neighbor
// n2 = 10.1.0.2). The engine is initialised but its tasks are not started: tests drive each step
// with the time they choose.
struct Engine {
  Neighbor n1, n2;
  std::unique_ptr<weftnet::Weftnet> stack;
  std::unique_ptr<weftnet::RIPManager> rip;
  Clock::time_point t0 = Clock::now();

  Engine() {
    weftnet::IPConfig cfg;
    cfg.Interfaces.push_back({"if0", addr("10.0.0.1"), pfx("10.0.0.0/24"), kAnyPort});
    cfg.Interfaces.push_back({"if1", addr("10.1.0.1"), pfx("10.1.0.0/24"), kAnyPort});
    cfg.Neighbors.push_back({addr("10.0.0.2"), n1.sock.LocalEndpoint(), "if0"});
    cfg.Neighbors.push_back({addr("10.1.0.2"), n2.sock.LocalEndpoint(), "if1"});
    cfg.RipNeighbors = {addr("10.0.0.2"), addr("10.1.0.2")};
    cfg.StaticRoutes[pfx("192.168.0.0/16")] = addr("10.0.0.2");
    cfg.RoutingMode = weftnet::RoutingRIP;
    stack = weftnet::Initialize(cfg).value;
    rip = std::make_unique<weftnet::RIPManager>(*stack, cfg);
    rip->Init();
  }
  void Response(const char* from, std::vector<std::pair<const char*, std::uint32_t>> entries, Clock::time_point at) {
    RIPMessage m{weftnet::kRIPResponse, {}};
    for (auto [p, c] : entries) m.Entries.push_back(RIPEntry{c, pfx(p), addr(from)});
    rip->handleMessage(m, addr(from), at);
  }
  std::map<std::string, std::pair<std::string, std::uint32_t>> Table() {
    std::map<std::string, std::pair<std::string, std::uint32_t>> out;
    for (const auto& e : rip->Snapshot()) out[e.Prefix.String()] = {e.NextHop.String(), e.Cost};
    return out;
  }
  const weftnet::FwdEntry* Fwd(const char* prefix) {
    tasks::ReadGuard g(stack->ForwardingLock());
    static weftnet::FwdEntry copy;
    const weftnet::FwdEntry* e = stack->ForwardingTable().Find(pfx(prefix));
    if (e == nullptr) return nullptr;
    copy = *e;
    return &copy;
  }
};

TEST(RIPEngine, StartsWithOwnNetworksOnly) {
  Engine e;
  using Row = std::pair<std::string, std::uint32_t>;
  EXPECT_EQ(e.Table(), (std::map<std::string, Row>{{"10.0.0.0/24", {"10.0.0.1", 0}}, {"10.1.0.0/24", {"10.1.0.1", 0}}}));
}

TEST(RIPEngine, ResponseRows) {
  Engine e;
  auto t = e.t0;
  using Row = std::pair<std::string, std::uint32_t>;
  // Row 1: new prefixes; costs of 15 and more are skipped; our own network never changes (row 2).
  e.Response("10.0.0.2", {{"172.16.0.0/16", 14}, {"172.17.0.0/16", 15}, {"172.18.0.0/16", 16},
                          {"172.19.0.0/16", 0xFFFFFFFF}, {"10.1.0.0/24", 0}, {"172.20.0.0/16", 2}}, t);
  EXPECT_EQ(e.Table().at("172.16.0.0/16"), (Row{"10.0.0.2", 15}));
  EXPECT_EQ(e.Table().at("172.20.0.0/16"), (Row{"10.0.0.2", 3}));
  EXPECT_EQ(e.Table().count("172.17.0.0/16") + e.Table().count("172.18.0.0/16") + e.Table().count("172.19.0.0/16"), 0u);
  EXPECT_EQ(e.Table().at("10.1.0.0/24"), (Row{"10.1.0.1", 0}));
  const weftnet::FwdEntry* f = e.Fwd("172.16.0.0/16");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Type, weftnet::RouteRIP);
  EXPECT_EQ(f->Interface, nullptr);
  EXPECT_EQ(f->Cost, 15u);
  EXPECT_EQ(f->NextHopAddr.String(), "10.0.0.2");
  // The triggered update: the source gets everything poisoned, the other neighbor the new costs.
  auto toN1 = e.n1.Next();
  auto toN2 = e.n2.Next();
  ASSERT_TRUE(toN1 && toN2);
  EXPECT_EQ(costs(*toN1), (std::map<std::string, std::uint32_t>{{"172.16.0.0/16", 16}, {"172.20.0.0/16", 16}}));
  EXPECT_EQ(costs(*toN2), (std::map<std::string, std::uint32_t>{{"172.16.0.0/16", 15}, {"172.20.0.0/16", 3}}));

  // Row 3: better through another router. Row 4: equal through another: nothing, no refresh.
  e.Response("10.1.0.2", {{"172.20.0.0/16", 0}, {"172.16.0.0/16", 14}}, t + std::chrono::seconds(1));
  EXPECT_EQ(e.Table().at("172.20.0.0/16"), (Row{"10.1.0.2", 1}));
  EXPECT_EQ(e.Table().at("172.16.0.0/16"), (Row{"10.0.0.2", 15}));
  EXPECT_EQ(e.Fwd("172.20.0.0/16")->NextHopAddr.String(), "10.1.0.2");
  // Row 5: worse through its own next hop. Row 6: same cost, same hop: a refresh only.
  e.n1.Drain();
  e.n2.Drain();
  e.Response("10.1.0.2", {{"172.20.0.0/16", 4}}, t + std::chrono::seconds(2));
  EXPECT_EQ(e.Table().at("172.20.0.0/16"), (Row{"10.1.0.2", 5}));
  ASSERT_TRUE(e.n2.Next());
  e.n1.Drain();
  e.Response("10.0.0.2", {{"172.16.0.0/16", 14}}, t + std::chrono::seconds(10));
  EXPECT_FALSE(e.n1.Next(std::chrono::milliseconds(200)));  // no triggered update for a refresh

  // Expiry: more than 12 s after the last confirmation. 172.16 was refreshed at t+10.
  e.n1.Drain();
  e.n2.Drain();
  e.rip->checkRIPEntries(t + std::chrono::seconds(15));
  auto table = e.Table();
  EXPECT_EQ(table.count("172.20.0.0/16"), 0u);  // last set at t+2
  EXPECT_EQ(table.count("172.16.0.0/16"), 1u);
  EXPECT_EQ(e.Fwd("172.20.0.0/16"), nullptr);
  auto expiry = e.n1.Next();
  ASSERT_TRUE(expiry);
  EXPECT_EQ(expiry->Entries.back().Prefix.String(), "172.20.0.0/16");  // the expired ones come last
  EXPECT_EQ(expiry->Entries.back().Cost, 16u);
  EXPECT_EQ(costs(*expiry).at("10.0.0.0/24"), 0u);
  EXPECT_EQ(costs(*expiry).at("172.16.0.0/16"), 16u);  // poisoned towards its next hop
  // Exactly 12 s is not enough.
  e.rip->checkRIPEntries(t + std::chrono::seconds(22));
  EXPECT_EQ(e.Table().count("172.16.0.0/16"), 1u);
  e.rip->checkRIPEntries(t + std::chrono::seconds(22) + std::chrono::milliseconds(1));
  EXPECT_EQ(e.Table().count("172.16.0.0/16"), 0u);
}

TEST(RIPEngine, LearnedRoutesNeverTouchLocalOrStaticEntries) {
  Engine e;
  e.Response("10.0.0.2", {{"192.168.0.0/16", 1}, {"10.1.0.5/24", 1}}, e.t0);
  EXPECT_EQ(e.Fwd("192.168.0.0/16")->Type, weftnet::RouteStatic);
  // A prefix with host bits is a key of its own.
  EXPECT_EQ(e.Table().at("10.1.0.5/24").second, 2u);
  EXPECT_EQ(e.Fwd("10.1.0.0/24")->Type, weftnet::RouteLocal);
  // When the learned copy expires, the static route stays.
  e.rip->checkRIPEntries(e.t0 + std::chrono::seconds(13));
  ASSERT_NE(e.Fwd("192.168.0.0/16"), nullptr);
  EXPECT_EQ(e.Fwd("192.168.0.0/16")->Type, weftnet::RouteStatic);
  EXPECT_EQ(e.Fwd("10.1.0.5/24"), nullptr);
}

TEST(RIPEngine, RequestsAreAnsweredToTheirSource) {
  Engine e;
  e.Response("10.0.0.2", {{"172.16.0.0/16", 3}}, e.t0);
  e.n1.Drain();
  e.n2.Drain();
  e.rip->handleMessage(RIPMessage{weftnet::kRIPRequest, {RIPEntry{1, pfx("1.0.0.0/8"), addr("10.0.0.2")}}},
                       addr("10.0.0.2"), e.t0);
  EXPECT_FALSE(e.n1.Next(std::chrono::milliseconds(200)));  // a request with entries is ignored
  e.rip->handleMessage(RIPMessage{weftnet::kRIPRequest, {}}, addr("10.0.0.2"), e.t0);
  auto reply = e.n1.Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Command, weftnet::kRIPResponse);
  EXPECT_EQ(costs(*reply), (std::map<std::string, std::uint32_t>{
                               {"10.0.0.0/24", 0}, {"10.1.0.0/24", 0}, {"172.16.0.0/16", 16}}));
  EXPECT_FALSE(e.n2.Next(std::chrono::milliseconds(100)));
  e.rip->handleMessage(RIPMessage{7, {}}, addr("10.0.0.2"), e.t0);  // unknown command: ignored
  EXPECT_FALSE(e.n1.Next(std::chrono::milliseconds(100)));
}

TEST(RIPEngine, LargeTablesAreSplitIntoMessagesThatFitADatagram) {
  Engine e;
  std::vector<std::string> prefixes;
  for (int i = 0; i < 200; ++i) prefixes.push_back(fmt::format("172.{}.{}.0/24", 16 + i / 100, i % 100));
  std::vector<std::pair<const char*, std::uint32_t>> entries;
  for (const auto& p : prefixes) entries.emplace_back(p.c_str(), 1);
  e.Response("10.0.0.2", entries, e.t0);
  e.n1.Drain();
  e.n2.Drain();
  e.rip->sendRIPUpdate({});
  std::size_t total = 0, messages = 0;
  while (auto m = e.n2.Next(std::chrono::milliseconds(300))) {
    EXPECT_LE(m->Entries.size(), 123u);
    total += m->Entries.size();
    ++messages;
  }
  EXPECT_EQ(messages, 2u);
  EXPECT_EQ(total, 202u);
}

}  // namespace
