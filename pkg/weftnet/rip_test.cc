#include "pkg/weftnet/rip.h"
#include "pkg/weftnet/ripmodel_testing.h"

#include <gtest/gtest.h>
#include <stdlib.h>  // mkstemp
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <tuple>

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

// The configuration in text, read by the real parser.
weftnet::IPConfig parseConfig(const std::string& text) {
  std::string path = testing::TempDir() + "rip-test-XXXXXX";
  int fd = ::mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  auto [cfg, err] = weftnet::ParseConfig(path);
  ::unlink(path.c_str());
  EXPECT_FALSE(err) << err.Message();
  return cfg;
}

// A router with if0 10.0.0.1/24 (RIP neighbor n1 = 10.0.0.2) and if1 10.1.0.1/24 (RIP neighbor
// n2 = 10.1.0.2) and a static route 192.168.0.0/16, configured from a description file with the
// given rip lines added. The engine is initialised but its tasks are not started: tests drive
// each step with the time they choose.
struct Engine {
  Neighbor n1, n2;
  std::unique_ptr<weftnet::Weftnet> stack;
  std::unique_ptr<weftnet::RIPManager> rip;
  Clock::time_point t0 = Clock::now();

  explicit Engine(const std::string& ripLines = "") {
    weftnet::IPConfig cfg = parseConfig(fmt::format(
        "interface if0 10.0.0.1/24 127.0.0.1:0\n"
        "interface if1 10.1.0.1/24 127.0.0.1:0\n"
        "neighbor 10.0.0.2 at {} via if0\n"
        "neighbor 10.1.0.2 at {} via if1\n"
        "routing rip\n"
        "rip advertise-to 10.0.0.2\n"
        "rip advertise-to 10.1.0.2\n"
        "route 192.168.0.0/16 via 10.0.0.2\n{}",
        n1.sock.LocalEndpoint().String(), n2.sock.LocalEndpoint().String(), ripLines));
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

TEST(RIPEngine, ListsOwnNetworksFirstThenRoutesInTheOrderLearned) {
  Engine e;
  e.Response("10.1.0.2", {{"172.30.0.0/16", 1}, {"172.10.0.0/16", 1}}, e.t0);
  e.Response("10.0.0.2", {{"172.20.0.0/16", 1}, {"172.10.0.0/16", 0}}, e.t0 + std::chrono::seconds(5));
  // 172.30 expires; the others keep their places.
  e.rip->checkRIPEntries(e.t0 + std::chrono::seconds(13));
  e.Response("10.1.0.2", {{"172.30.0.0/16", 1}}, e.t0 + std::chrono::seconds(14));
  std::vector<std::string> order;
  for (const auto& r : e.rip->Snapshot()) order.push_back(r.Prefix.String());
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.0/24", "10.1.0.0/24", "172.10.0.0/16", "172.20.0.0/16",
                                             "172.30.0.0/16"}));
}

// ---- opt-in variants

using Listed = std::vector<std::pair<std::string, std::uint32_t>>;  // prefix and cost, in message order

Listed listed(const RIPMessage& m) {
  Listed out;
  for (const auto& e : m.Entries) out.emplace_back(e.Prefix.String(), e.Cost);
  return out;
}

// The routing table as "prefix next-hop cost" lines, in table order.
std::vector<std::string> tableLines(Engine& e) {
  std::vector<std::string> out;
  for (const auto& r : e.rip->Snapshot()) out.push_back(fmt::format("{} {} {}", r.Prefix.String(), r.NextHop.String(), r.Cost));
  return out;
}

// A forwarding entry as "type cost next-hop", or "-" when there is none.
std::string fwdLine(Engine& e, const char* prefix) {
  const weftnet::FwdEntry* f = e.Fwd(prefix);
  if (f == nullptr) return "-";
  return fmt::format("{} {} {}", weftnet::RouteTypeString(f->Type), f->Cost, f->NextHopAddr.String());
}

const std::string kOwn0 = "10.0.0.0/24 10.0.0.1 0", kOwn1 = "10.1.0.0/24 10.1.0.1 0";
const std::string kR16 = "172.16.0.0/16 10.0.0.2 2", kR17 = "172.17.0.0/16 10.0.0.2 2",
                  kR18 = "172.18.0.0/16 10.1.0.2 2", kR192 = "192.168.0.0/16 10.0.0.2 2";

TEST(RIPVariants, PoisonFromTheNextHop) {
  const std::string on = "rip poison-from-next-hop\n";
  const std::uint32_t kMax = 0xFFFFFFFF;
  struct Case {
    const char* name;
    std::string lines;
    const char* from;
    std::vector<std::pair<const char*, std::uint32_t>> entries;
    std::vector<std::string> table;
    std::string fwd16, fwd192;  // the forwarding entries of 172.16.0.0/16 and 192.168.0.0/16
    std::optional<Listed> toN2;  // the triggered update to the other neighbor, if any
  };
  const std::vector<std::string> all = {kOwn0, kOwn1, kR16, kR192, kR17, kR18};
  const std::vector<std::string> no16 = {kOwn0, kOwn1, kR192, kR17, kR18};
  const std::string rip16 = "R 2 10.0.0.2", staticRoute = "S 0 10.0.0.2";
  for (const Case& c : {
           Case{"cost 15 from the next hop", on, "10.0.0.2", {{"172.16.0.0/16", 15}}, no16, "-", staticRoute,
                Listed{{"172.16.0.0/16", 16}}},
           Case{"cost 16 from the next hop", on, "10.0.0.2", {{"172.16.0.0/16", 16}}, no16, "-", staticRoute,
                Listed{{"172.16.0.0/16", 16}}},
           Case{"the largest cost from the next hop", on, "10.0.0.2", {{"172.16.0.0/16", kMax}}, no16, "-",
                staticRoute, Listed{{"172.16.0.0/16", 16}}},
           Case{"cost 16 from another router", on, "10.1.0.2", {{"172.16.0.0/16", 16}}, all, rip16, staticRoute,
                std::nullopt},
           Case{"cost 14 from the next hop: a worse route", on, "10.0.0.2", {{"172.16.0.0/16", 14}},
                {kOwn0, kOwn1, "172.16.0.0/16 10.0.0.2 15", kR192, kR17, kR18}, "R 15 10.0.0.2", staticRoute,
                Listed{{"172.16.0.0/16", 15}}},
           Case{"an unknown prefix", on, "10.0.0.2", {{"172.30.0.0/16", 16}}, all, rip16, staticRoute, std::nullopt},
           Case{"own networks never", on, "10.0.0.2", {{"10.0.0.0/24", 16}, {"10.1.0.0/24", kMax}}, all, rip16,
                staticRoute, std::nullopt},
           Case{"a prefix with a static route: the static entry stays", on, "10.0.0.2", {{"192.168.0.0/16", 16}},
                {kOwn0, kOwn1, kR16, kR17, kR18}, rip16, staticRoute, Listed{{"192.168.0.0/16", 16}}},
           Case{"several in one message, one of them from another router's route", on, "10.0.0.2",
                {{"172.16.0.0/16", 16}, {"172.18.0.0/16", 16}, {"172.17.0.0/16", 15}}, {kOwn0, kOwn1, kR192, kR18},
                "-", staticRoute, Listed{{"172.16.0.0/16", 16}, {"172.17.0.0/16", 16}}},
           Case{"withdrawn, then learned again at the end of the table", on, "10.0.0.2",
                {{"172.16.0.0/16", 16}, {"172.16.0.0/16", 3}}, {kOwn0, kOwn1, kR192, kR17, kR18, "172.16.0.0/16 10.0.0.2 4"},
                "R 4 10.0.0.2", staticRoute, Listed{{"172.16.0.0/16", 16}, {"172.16.0.0/16", 4}}},
           Case{"changed, then withdrawn", on, "10.0.0.2", {{"172.16.0.0/16", 3}, {"172.16.0.0/16", 16}}, no16, "-",
                staticRoute, Listed{{"172.16.0.0/16", 4}, {"172.16.0.0/16", 16}}},
           Case{"rule off: skipped", "", "10.0.0.2", {{"172.16.0.0/16", 16}, {"192.168.0.0/16", kMax}}, all, rip16,
                staticRoute, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    Engine e(c.lines);
    e.Response("10.0.0.2", {{"172.16.0.0/16", 1}, {"192.168.0.0/16", 1}, {"172.17.0.0/16", 1}}, e.t0);
    e.Response("10.1.0.2", {{"172.18.0.0/16", 1}}, e.t0);
    e.n1.Drain();
    e.n2.Drain();
    e.Response(c.from, c.entries, e.t0 + std::chrono::seconds(1));
    EXPECT_EQ(tableLines(e), c.table);
    EXPECT_EQ(fwdLine(e, "172.16.0.0/16"), c.fwd16);
    EXPECT_EQ(fwdLine(e, "192.168.0.0/16"), c.fwd192);
    auto toN2 = e.n2.Next(std::chrono::milliseconds(c.toN2 ? 2000 : 200));
    ASSERT_EQ(toN2.has_value(), c.toN2.has_value());
    if (toN2) {
      EXPECT_EQ(listed(*toN2), *c.toN2);
      // The neighbor that sent it gets the same entries, every one at 16 (poisoned reverse).
      auto toN1 = e.n1.Next();
      ASSERT_TRUE(toN1);
      Listed want = *c.toN2;
      for (auto& [prefix, cost] : want) cost = 16;
      EXPECT_EQ(listed(*toN1), want);
    }
  }
  // With the rule off, the route only goes when it ages out.
  Engine e;
  e.Response("10.0.0.2", {{"172.16.0.0/16", 1}}, e.t0);
  e.Response("10.0.0.2", {{"172.16.0.0/16", 16}}, e.t0 + std::chrono::seconds(1));
  e.rip->checkRIPEntries(e.t0 + std::chrono::seconds(12));
  EXPECT_EQ(tableLines(e), (std::vector<std::string>{kOwn0, kOwn1, kR16}));
  e.rip->checkRIPEntries(e.t0 + std::chrono::seconds(12) + std::chrono::nanoseconds(1));
  EXPECT_EQ(tableLines(e), (std::vector<std::string>{kOwn0, kOwn1}));
}

TEST(RIPVariants, WithdrawOnDown) {
  struct Case { const char* name; std::string lines; bool on; };
  for (const Case& c : {Case{"rule on", "rip withdraw-on-down\n", true}, Case{"rule off", "", false}}) {
    SCOPED_TRACE(c.name);
    Engine e(c.lines);
    e.Response("10.0.0.2", {{"172.16.0.0/16", 1}, {"192.168.0.0/16", 1}}, e.t0);
    e.Response("10.1.0.2", {{"172.18.0.0/16", 1}}, e.t0);
    e.n1.Drain();
    e.n2.Drain();
    const std::vector<std::string> all = {kOwn0, kOwn1, kR16, kR192, kR18};

    ASSERT_FALSE(e.stack->DisableInterface("if0"));
    // Routes learned through if0 go from both tables; our network on if0 and the static route stay.
    EXPECT_EQ(tableLines(e), c.on ? (std::vector<std::string>{kOwn0, kOwn1, kR18}) : all);
    EXPECT_EQ(fwdLine(e, "172.16.0.0/16"), c.on ? "-" : "R 2 10.0.0.2");
    EXPECT_EQ(fwdLine(e, "192.168.0.0/16"), "S 0 10.0.0.2");
    EXPECT_EQ(fwdLine(e, "10.0.0.0/24"), "L 0 0.0.0.0");
    auto toN2 = e.n2.Next(std::chrono::milliseconds(c.on ? 2000 : 200));
    ASSERT_EQ(toN2.has_value(), c.on);
    if (toN2) {
      EXPECT_EQ(toN2->Command, weftnet::kRIPResponse);
      EXPECT_EQ(listed(*toN2), (Listed{{"172.16.0.0/16", 16}, {"192.168.0.0/16", 16}}));
    }
    EXPECT_FALSE(e.n1.Next(std::chrono::milliseconds(200)));  // if0 is down

    ASSERT_FALSE(e.stack->EnableInterface("if0"));
    auto toN1 = e.n1.Next(std::chrono::milliseconds(c.on ? 2000 : 200));
    ASSERT_EQ(toN1.has_value(), c.on);
    if (toN1) {
      EXPECT_EQ(toN1->Command, weftnet::kRIPRequest);
      EXPECT_TRUE(toN1->Entries.empty());
    }
    EXPECT_FALSE(e.n2.Next(std::chrono::milliseconds(200)));  // the request goes only on if0
  }
}

TEST(RIPVariants, MaxAgeDecidesExpiry) {
  struct Case { const char* name; std::string lines; std::chrono::nanoseconds sweepAt; bool kept; };
  const auto ms = [](int n) { return std::chrono::nanoseconds(std::chrono::milliseconds(n)); };
  for (const Case& c : {
           Case{"max-age 1.5: kept at 1.5 s", "rip update-period 0.5\nrip max-age 1.5\n", ms(1500), true},
           Case{"max-age 1.5: gone just after", "rip update-period 0.5\nrip max-age 1.5\n",
                ms(1500) + std::chrono::nanoseconds(1), false},
           Case{"default: kept just after 1.5 s", "", ms(1500) + std::chrono::nanoseconds(1), true},
           Case{"max-age 30: kept at 29 s", "rip max-age 30\n", ms(29000), true},
       }) {
    SCOPED_TRACE(c.name);
    Engine e(c.lines);
    e.Response("10.0.0.2", {{"172.16.0.0/16", 1}}, e.t0);
    e.n2.Drain();
    e.rip->checkRIPEntries(e.t0 + c.sweepAt);
    EXPECT_EQ(e.Table().count("172.16.0.0/16"), c.kept ? 1u : 0u);
    EXPECT_EQ(fwdLine(e, "172.16.0.0/16"), c.kept ? "R 2 10.0.0.2" : "-");
    if (!c.kept) {
      auto expiry = e.n2.Next();
      ASSERT_TRUE(expiry);
      EXPECT_EQ(listed(*expiry), (Listed{{"10.0.0.0/24", 0}, {"10.1.0.0/24", 0}, {"172.16.0.0/16", 16}}));
    }
  }
}

// The tasks themselves, on the real clock: here the timer is what is tested.
TEST(RIPVariants, ShortPeriodsDriveTheTasks) {
  Engine e("rip update-period 0.2\nrip sweep-period 0.1\nrip max-age 0.3\n");
  const auto taught = Clock::now();
  e.Response("10.0.0.2", {{"172.16.0.0/16", 1}}, taught);
  e.n2.Drain();
  e.rip->Start();
  // Updates to n2 every 0.2 s (the first at once, after the request), and the route gone once it
  // is 0.3 s old and a 0.1 s sweep has seen it.
  int updates = 0;
  std::optional<Clock::duration> gone;
  for (int i = 0; i < 200 && Clock::now() - taught < std::chrono::milliseconds(1500); ++i) {
    auto m = e.n2.Next(std::chrono::milliseconds(100));
    if (m && m->Command == weftnet::kRIPResponse) ++updates;
    if (!gone && e.Table().count("172.16.0.0/16") == 0) gone = Clock::now() - taught;
  }
  ASSERT_TRUE(gone);
  EXPECT_GE(*gone, std::chrono::milliseconds(300));
  EXPECT_LE(*gone, std::chrono::milliseconds(1200));  // 0.4 s at most, and room for a loaded machine
  EXPECT_GE(updates, 4);                               // about 8 in 1.5 s
}

TEST(RoutingTable, FindsEveryKeyThroughGrowthAndRemoval) {
  static_assert(sizeof(weftnet::RoutingTable::Route) == 20);
  weftnet::RoutingTable t;
  // Neighboring networks, several lengths on one address, and keys that differ only in host bits.
  std::vector<netaddr::IPv4Prefix> keys;
  for (std::uint32_t i = 0; i < 20000; ++i) keys.emplace_back(IPv4Addr::FromUint32(0x0B000000 + (i << 8)), 24);
  for (int len = 0; len <= 32; ++len) keys.emplace_back(addr("10.1.0.5"), len);
  keys.emplace_back(addr("10.1.0.0"), 24);
  keys.emplace_back(IPv4Addr(), 0);  // an unset address is a key of its own
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(t.Find(keys[i]), weftnet::RoutingTable::kNone);
    ASSERT_EQ(t.Add(weftnet::RoutingTable::Route(keys[i], addr("10.0.0.2"), 1 + i % 15, std::nullopt)), i);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(t.Find(keys[i]), i);
  EXPECT_EQ(t.Find(netaddr::IPv4Prefix(addr("10.1.0.6"), 24)), weftnet::RoutingTable::kNone);

  // Every third goes; the rest keep their order and are still found.
  std::size_t n = 0;
  t.RemoveIf([&](const weftnet::RoutingTable::Route&) { return n++ % 3 == 0; });
  std::vector<netaddr::IPv4Prefix> kept;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i % 3 != 0) kept.push_back(keys[i]);
  }
  ASSERT_EQ(t.Size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(t.At(static_cast<std::uint32_t>(i)).Prefix(), kept[i]);
    ASSERT_EQ(t.Find(kept[i]), i);
  }
  for (std::size_t i = 0; i < keys.size(); i += 3) ASSERT_EQ(t.Find(keys[i]), weftnet::RoutingTable::kNone);
  t.RemoveIf([](const weftnet::RoutingTable::Route&) { return true; });
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_EQ(t.Find(kept[0]), weftnet::RoutingTable::kNone);
  EXPECT_EQ(t.Add(weftnet::RoutingTable::Route(kept[0], addr("10.0.0.2"), 1, std::nullopt)), 0u);
}

// The plain model of the engine (ripmodel_testing.h), run beside it by the randomized test below.
using Model = weftnet::RIPModel;
const auto forwardingOf = weftnet::RIPModel::forwardingOf;

// Every message waiting at a neighbor socket now: the engine sends synchronously, so what it sent
// is queued before the step returns.
std::vector<Model::Message> receivedNow(Neighbor& n) {
  std::vector<Model::Message> out;
  std::vector<std::uint8_t> buf(2000);
  for (int i = 0; i < 1000; ++i) {
    auto r = n.sock.Receive(buf, 0);
    if (r.status == udp::Socket::RecvStatus::Retry) continue;
    if (r.status != udp::Socket::RecvStatus::Datagram) break;
    auto [pkt, err] = weftnet::ParsePacket(nullptr, std::span<const std::uint8_t>(buf.data(), r.length));
    EXPECT_FALSE(err);
    auto [msg, merr] = weftnet::ParseRIPMessage(pkt.Header.Src, pkt.Payload);
    EXPECT_FALSE(merr);
    out.push_back(Model::messageOf(msg));
  }
  return out;
}

// Both tables of an engine as text that another engine's can equal: time stamps from the
// engine's start, interfaces by name.
std::string stateText(Engine& e) {
  std::string out;
  for (const auto& r : e.rip->Snapshot()) {
    out += fmt::format("{} {} {} {}\n", r.Prefix.String(), r.NextHop.String(), r.Cost,
                       r.LastUpdate ? (*r.LastUpdate - e.t0).count() : -1);
  }
  std::vector<std::string> fwd;
  tasks::ReadGuard g(e.stack->ForwardingLock());
  e.stack->ForwardingTable().ForEach([&](const weftnet::FwdEntry& f) {
    fwd.push_back(fmt::format("{} {} {} {} {}\n", weftnet::RouteTypeString(f.Type), f.Prefix.String(),
                              f.Interface != nullptr ? f.Interface->Name : "-", f.Cost, f.NextHopAddr.String()));
  });
  std::sort(fwd.begin(), fwd.end());
  for (const auto& line : fwd) out += line;
  return out;
}

// Random responses (new routes, better, worse, equal, from the next hop or another router, costs
// up to the largest), expiry sweeps, periodic updates, requests and interfaces going down and up,
// applied to engines and to their models; after every step the forwarding tables, the routing
// tables (in order, with time stamps) and everything sent to each neighbor must be the same. The
// prefixes include our own networks, the static route, keys that differ from them only in host
// bits, /0 and /32, and enough networks for messages to be split. Three engines take the same
// steps: one configured without rip variant lines and one with the defaults written out, which
// must also match each other exactly, and one with every rule on and another max-age.
TEST(RIPEngine, IncrementalMirroringMatchesPushingTheWholeTable) {
  struct Variant { const char* name; std::string lines; bool rules; std::chrono::nanoseconds maxAge; };
  const std::vector<Variant> variants = {
      {"no rip variant lines", "", false, std::chrono::seconds(12)},
      {"the defaults written out", "rip update-period 5\nrip sweep-period 12\nrip max-age 12\n", false,
       std::chrono::seconds(12)},
      {"every rule on", "rip max-age 7.5\nrip poison-from-next-hop\nrip withdraw-on-down\n", true,
       std::chrono::milliseconds(7500)},
  };
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::vector<std::unique_ptr<Engine>> engines;
    std::vector<Model> models(variants.size());
    for (std::size_t v = 0; v < variants.size(); ++v) {
      engines.push_back(std::make_unique<Engine>(variants[v].lines));
      Engine& e = *engines.back();
      Model& m = models[v];
      m.neighbors = {addr("10.0.0.2"), addr("10.1.0.2")};
      m.poison = m.withdrawOnDown = variants[v].rules;
      m.maxAge = variants[v].maxAge;
      for (const auto& r : e.rip->Snapshot()) m.table.push_back({r.Prefix, r.NextHop, r.Cost, r.LastUpdate});
      m.fwd = forwardingOf(*e.stack);
      ASSERT_EQ(m.fwd.size(), 3u);  // two local entries and the static route
    }

    std::vector<netaddr::IPv4Prefix> pool = {pfx("10.0.0.0/24"),    pfx("10.1.0.0/24"), pfx("10.1.0.5/24"),
                                             pfx("192.168.0.0/16"), pfx("192.168.0.1/16"), pfx("0.0.0.0/0"),
                                             pfx("172.16.0.1/32"),  pfx("172.16.0.0/24")};
    for (std::uint32_t i = 0; i < 160; ++i) pool.emplace_back(IPv4Addr::FromUint32(0xAC140000 + (i << 8)), 24);
    const std::vector<IPv4Addr> sources = {addr("10.0.0.2"), addr("10.1.0.2"), addr("10.0.0.3")};
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    Clock::time_point t0 = engines[0]->t0;
    Clock::time_point now = t0;
    for (int step = 0; step < 300; ++step) {
      SCOPED_TRACE(fmt::format("step {}", step));
      now += std::chrono::milliseconds(pick(4000));
      // Each engine gets the same offsets from its own start.
      const std::size_t kind = pick(22);
      std::function<void(Engine&, Model&, Clock::duration)> apply;
      if (kind < 14) {
        IPv4Addr src = sources[pick(sources.size())];
        RIPMessage msg{weftnet::kRIPResponse, {}};
        std::size_t count = pick(10) == 0 ? 124 + pick(80) : 1 + pick(12);
        for (std::size_t i = 0; i < count; ++i) {
          const std::uint32_t costs[] = {0, 1, 2, 3, 5, 13, 14, 15, 16, 0xFFFFFFFF};
          std::uint32_t cost = pick(3) == 0 ? costs[pick(std::size(costs))] : static_cast<std::uint32_t>(pick(4));
          msg.Entries.push_back(RIPEntry{cost, pool[pick(pool.size())], src});
        }
        apply = [msg, src](Engine& e, Model& m, Clock::duration at) {
          e.rip->handleMessage(msg, src, e.t0 + at);
          m.response(msg, src, e.t0 + at);
        };
      } else if (kind < 17) {
        apply = [](Engine& e, Model& m, Clock::duration at) {
          e.rip->checkRIPEntries(e.t0 + at);
          m.sweep(e.t0 + at);
        };
      } else if (kind < 19) {
        apply = [](Engine& e, Model& m, Clock::duration) {
          e.rip->sendRIPUpdate({});
          m.update({});
        };
      } else if (kind < 20) {
        IPv4Addr src = sources[pick(2)];
        apply = [src](Engine& e, Model& m, Clock::duration at) {
          e.rip->handleMessage(RIPMessage{weftnet::kRIPRequest, {}}, src, e.t0 + at);
          m.request(src);
        };
      } else {
        const int iface = static_cast<int>(pick(2));
        const bool on = pick(3) == 0;  // mostly down, so routes learned later go too
        apply = [iface, on](Engine& e, Model& m, Clock::duration) {
          const char* name = iface == 0 ? "if0" : "if1";
          ASSERT_FALSE(on ? e.stack->EnableInterface(name) : e.stack->DisableInterface(name));
          m.setInterface(iface, on);
        };
      }
      std::vector<std::vector<Model::Message>> seen[2];
      for (std::size_t v = 0; v < variants.size(); ++v) {
        SCOPED_TRACE(variants[v].name);
        Engine& e = *engines[v];
        Model& m = models[v];
        apply(e, m, now - t0);
        ASSERT_EQ(forwardingOf(*e.stack), m.fwd);
        auto snap = e.rip->Snapshot();
        ASSERT_EQ(snap.size(), m.table.size());
        for (std::size_t i = 0; i < snap.size(); ++i) {
          ASSERT_EQ(snap[i].Prefix, m.table[i].prefix) << i;
          ASSERT_EQ(snap[i].NextHop, m.table[i].nextHop) << i;
          ASSERT_EQ(snap[i].Cost, m.table[i].cost) << i;
          ASSERT_EQ(snap[i].LastUpdate.has_value(), m.table[i].last.has_value()) << i;
          if (snap[i].LastUpdate) {
            ASSERT_EQ(*snap[i].LastUpdate - e.t0, *m.table[i].last - e.t0) << i;
          }
        }
        auto toN1 = receivedNow(e.n1), toN2 = receivedNow(e.n2);
        ASSERT_EQ(toN1, m.sent[addr("10.0.0.2").Uint32()]);
        ASSERT_EQ(toN2, m.sent[addr("10.1.0.2").Uint32()]);
        m.sent.clear();
        if (v < 2) {
          seen[v] = {toN1, toN2};
        }
      }
      // Without lines and with the defaults written out: the same messages, the same tables.
      ASSERT_EQ(seen[0], seen[1]);
      ASSERT_EQ(stateText(*engines[0]), stateText(*engines[1]));
    }
  }
}

}  // namespace
