/*
 * Tests a weftnet stack that runs over real loopback UDP sockets. TwoLinks builds a stack with two
 * interfaces, each with one neighbor played by a Peer socket. Tests either call the stack's API
 * directly (lookupRoute, Send, Enable/DisableInterface, the text listings) or send raw datagrams
 * built by datagram() to an interface port and read what comes out at the other peer. Drops are
 * only visible as log lines that appear after the send returns, so LogCapture collects them and
 * tests poll for the text. LogCapture sets and later restores the logger level and capture hook,
 * which are shared state.
 */
#include "pkg/weftnet/weftnet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "pkg/strutil/strutil.h"
#include "pkg/weftnet/checksum.h"

namespace {

using netaddr::IPv4Addr;

// Both helpers return only the parsed value, so they are meant for fixed literal text like that
// used below.
IPv4Addr addr(const char* t) { return netaddr::ParseAddr(t).value; }
netaddr::IPv4Prefix pfx(const char* t) { return netaddr::ParsePrefix(t).value; }
// Port 0 lets the OS choose a free port, so every Peer and interface gets a distinct loopback
// endpoint, which At() and Port() read back.
const netaddr::UDPEndpoint kAnyPort{IPv4Addr(127, 0, 0, 1), 0};

// A fake neighbor: a real socket on 127.0.0.1 that sends and receives raw datagrams.
struct Peer {
  udp::Socket sock = udp::Socket::Bind(kAnyPort).value;
  netaddr::UDPEndpoint At() const { return sock.LocalEndpoint(); }
  // Each Retry starts a fresh 5000 wait. Any other non-datagram status returns an empty vector, so
  // size assertions fail instead of the test hanging.
  std::vector<std::uint8_t> Receive() {
    std::vector<std::uint8_t> buf(2000);
    while (true) {
      auto r = sock.Receive(buf, 5000);
      if (r.status == udp::Socket::RecvStatus::Retry) continue;
      if (r.status != udp::Socket::RecvStatus::Datagram) return {};
      buf.resize(r.length);
      return buf;
    }
  }
};

// Captures log lines for the test's lifetime.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    logger::SetLevel(logger::Level::Debug);
    // WaitFor reads lines while log output keeps arriving, so both sides take mu.
    logger::SetCapture([this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(l);
    });
  }
  // The hook is cleared before this object dies, so the lambda never runs with a dangling this.
  ~LogCapture() {
    logger::SetCapture(nullptr);
    logger::SetLevel(logger::Level::Info);
  }
  // Polls up to 500 times with a 10 ms sleep, about 5 s in all. It matches a substring against
  // every line captured so far, including lines that an earlier wait already matched.
  bool WaitFor(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> g(mu);
        for (const auto& l : lines) {
          if (l.find(text) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// Two interfaces: if0 on 10.0.0.0/24 (neighbor 10.0.0.2 = peer a), if1 on 10.1.0.0/24
// (neighbor 10.1.0.2 = peer b).
struct TwoLinks {
  Peer a, b;
  std::unique_ptr<weftnet::Weftnet> stack;
  // Initialize errors are only EXPECTed, so on failure stack may hold nothing and later calls
  // through it are not guarded.
  explicit TwoLinks(std::unordered_map<netaddr::IPv4Prefix, IPv4Addr> routes = {}) {
    weftnet::IPConfig cfg;
    cfg.Interfaces.push_back({"if0", addr("10.0.0.1"), pfx("10.0.0.0/24"), kAnyPort});
    cfg.Interfaces.push_back({"if1", addr("10.1.0.1"), pfx("10.1.0.0/24"), kAnyPort});
    cfg.Neighbors.push_back({addr("10.0.0.2"), a.At(), "if0"});
    cfg.Neighbors.push_back({addr("10.1.0.2"), b.At(), "if1"});
    cfg.StaticRoutes = std::move(routes);
    auto [s, err] = weftnet::Initialize(cfg);
    EXPECT_FALSE(err);
    stack = std::move(s);
  }
  // Indexes follow the order of cfg.Interfaces, so 0 is if0 and 1 is if1. Peers send raw datagrams
  // to this endpoint.
  netaddr::UDPEndpoint Port(int i) const { return stack->Interfaces()[static_cast<std::size_t>(i)]->Conn.LocalEndpoint(); }
};

// Overrides the source that NewPacket set, so tests can pose as a neighbor. Marshal yields a
// 20-byte header followed by the payload, e.g. "ok" gives 22 bytes.
std::vector<std::uint8_t> datagram(const char* src, const char* dst, int ttl, int protocol, std::string_view payload) {
  auto p = weftnet::NewPacket(addr(dst), protocol, static_cast<std::uint8_t>(ttl),
                              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  p.Header.Src = addr(src);
  return p.Marshal().value;
}

TEST(LookupRoute, ResolvesNextHopsAndStopsAfterThreeLookups) {
  TwoLinks net({{pfx("0.0.0.0/0"), addr("10.1.0.2")},
                {pfx("192.168.0.0/16"), addr("10.0.0.2")},
                {pfx("172.16.0.0/16"), addr("192.168.1.1")},   // 3 lookups: fine
                {pfx("172.17.0.0/16"), addr("172.16.0.1")},    // 4 lookups: too deep
                {pfx("10.8.0.0/16"), addr("10.9.0.1")},
                {pfx("10.9.0.0/16"), addr("10.8.0.1")}});       // a loop
  struct Case { const char* dst; const char* iface; const char* hop; const char* err; };
  for (const Case& c : {Case{"10.0.0.7", "if0", "10.0.0.7", nullptr}, Case{"192.168.4.4", "if0", "10.0.0.2", nullptr},
                        Case{"8.8.8.8", "if1", "10.1.0.2", nullptr}, Case{"172.16.3.3", "if0", "10.0.0.2", nullptr},
                        Case{"172.17.3.3", nullptr, nullptr, "Maximum recursion depth exceeded in lookup"},
                        Case{"10.8.1.1", nullptr, nullptr, "Maximum recursion depth exceeded in lookup"}}) {
    SCOPED_TRACE(c.dst);
    auto [hop, err] = net.stack->lookupRoute(addr(c.dst));
    if (c.err != nullptr) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.err);
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(hop.iface->Name, c.iface);
      EXPECT_EQ(hop.addr.String(), c.hop);
    }
  }
  TwoLinks bare;
  EXPECT_EQ(bare.stack->lookupRoute(addr("8.8.8.8")).err.Message(), "No match found in forwarding table");
  EXPECT_EQ(bare.stack->lookupRoute(IPv4Addr()).err.Message(), "No match found in forwarding table");
}

TEST(Send, ToOwnAddressIsDeliveredOnTheCallingThread) {
  TwoLinks net;
  std::thread::id seenOn;
  std::int64_t ttl = 0;
  // A packet for one of the stack's own addresses reaches the handler with no interface. The
  // handler sees TTL 31.
  net.stack->RegisterHandler(0, [&](weftnet::Interface* iface, weftnet::IPPacket& p) {
    EXPECT_EQ(iface, nullptr);
    seenOn = std::this_thread::get_id();
    ttl = p.Header.TTL;
    return errors::Error{};
  });
  std::string msg = "hello";
  auto [n, err] = net.stack->Send(addr("10.1.0.1"), 0, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
  EXPECT_FALSE(err);
  // 20-byte header plus the 5 bytes of "hello".
  EXPECT_EQ(n, 25u);
  EXPECT_EQ(seenOn, std::this_thread::get_id());
  EXPECT_EQ(ttl, 31);

  // Local delivery checks the state of the interface that owns the address, and fails with n = 0
  // when it is down. The next lines show that names must match exactly: no case folding and no
  // prefix match.
  ASSERT_FALSE(net.stack->DisableInterface("if1"));
  auto [n2, err2] = net.stack->Send(addr("10.1.0.1"), 0, {});
  EXPECT_EQ(n2, 0u);
  EXPECT_EQ(err2.Message(), "Could not send packet to local IP 10.1.0.1:  interface if1 is down");
  EXPECT_EQ(net.stack->EnableInterface("IF1").Message(), "Interface IF1 not found");
  EXPECT_EQ(net.stack->EnableInterface("if").Message(), "Interface if not found");
}

TEST(Forwarding, LowersTTLRecomputesChecksumKeepsSource) {
  TwoLinks net;
  auto in = datagram("10.0.0.2", "10.1.0.2", 5, 0, "payload");
  ASSERT_FALSE(net.a.sock.SendTo(in, net.Port(0)).err);
  auto out = net.b.Receive();
  ASSERT_EQ(out.size(), in.size());
  // Byte 8 is the IPv4 TTL: 5 came in, 4 went out.
  EXPECT_EQ(out[8], 4);                                    // TTL lowered
  // Summing a header that includes a valid checksum gives 0xFFFF.
  EXPECT_EQ(weftnet::OnesComplementSum(std::span(out).first(20), 0), 0xFFFF);  // checksum valid
  // Bytes 12 onward are the source, destination and payload, all unchanged.
  EXPECT_TRUE(std::equal(out.begin() + 12, out.end(), in.begin() + 12));       // addresses, payload kept
}

TEST(Receive, DropsWhatItMustAndGoesOn) {
  LogCapture logs;
  TwoLinks net;
  Peer stranger;
  ASSERT_FALSE(stranger.sock.SendTo(datagram("10.0.0.2", "10.1.0.9", 5, 0, "x"), net.Port(0)).err);
  EXPECT_TRUE(logs.WaitFor("Dropping packet from unknown sender interface=if0 sender=" + stranger.At().String()));
  // TTL 1 is lowered to 0 and then dropped.
  ASSERT_FALSE(net.a.sock.SendTo(datagram("10.0.0.2", "10.0.0.1", 1, 0, "x"), net.Port(0)).err);
  EXPECT_TRUE(logs.WaitFor("Dropping packet with 0 TTL"));
  ASSERT_FALSE(net.a.sock.SendTo(datagram("10.0.0.2", "10.0.0.1", 9, 77, "x"), net.Port(0)).err);
  EXPECT_TRUE(logs.WaitFor("No handler found for protocol 77"));
  ASSERT_FALSE(net.a.sock.SendTo(std::vector<std::uint8_t>{}, net.Port(0)).err);
  EXPECT_TRUE(logs.WaitFor("Dropping packet with malformed header error=header too short interface=if0"));
  ASSERT_FALSE(net.stack->DisableInterface("if0"));
  // Even a full 20-byte header is dropped while the link is disabled, before it is parsed.
  ASSERT_FALSE(net.a.sock.SendTo(std::vector<std::uint8_t>(20, 0x45), net.Port(0)).err);
  EXPECT_TRUE(logs.WaitFor("Dropping packet on disabled link interface=if0"));
  ASSERT_FALSE(net.stack->EnableInterface("if0"));
  // Still forwarding after all of that.
  ASSERT_FALSE(net.a.sock.SendTo(datagram("10.0.0.2", "10.1.0.2", 5, 0, "ok"), net.Port(0)).err);
  // 20-byte header plus "ok".
  EXPECT_EQ(net.b.Receive().size(), 22u);
}

TEST(SendGroup, WritesWhenItEndsInOrderAndCopiesThePayload) {
  LogCapture logs;
  TwoLinks net;
  std::vector<std::uint8_t> payload{'m', '0'};
  std::vector<std::uint8_t> probe(16);
  {
    // Sends made while the outermost group is alive are held and written only when it is
    // destroyed. Send still reports the full length at once.
    weftnet::SendGroup group;
    for (char c = '0'; c < '3'; ++c) {
      payload[1] = static_cast<std::uint8_t>(c);
      auto [n, err] = net.stack->Send(addr("10.1.0.2"), 0, payload);
      EXPECT_FALSE(err);
      EXPECT_EQ(n, 22u);
    }
    // m0..m2 still arrive as sent, which shows Send copied the bytes.
    payload[1] = 'x';  // the caller's bytes are free again once Send returned
    {
      weftnet::SendGroup inner;  // leaves the writing to the outer group
      EXPECT_EQ(net.stack->Send(addr("10.1.0.2"), 0, payload).value, 22u);
    }
    // Reported at once, as without a group: a down interface and an unknown next hop.
    ASSERT_FALSE(net.stack->DisableInterface("if0"));
    auto [down, downErr] = net.stack->Send(addr("10.0.0.2"), 0, payload);
    EXPECT_EQ(down, 0u);
    // A down outgoing interface is not an error here: 0 bytes, no error, only a log line.
    EXPECT_FALSE(downErr);
    EXPECT_TRUE(logs.WaitFor("Interface is down, dropping packet interface=if0"));
    EXPECT_EQ(net.b.sock.Receive(probe, 50).status, udp::Socket::RecvStatus::TimedOut);  // nothing out yet
  }
  // Held packets come out in send order, each with a valid header checksum.
  for (const char* want : {"m0", "m1", "m2", "mx"}) {
    auto got = net.b.Receive();
    ASSERT_EQ(got.size(), 22u) << want;
    EXPECT_EQ(std::string(got.begin() + 20, got.end()), want);
    EXPECT_EQ(weftnet::OnesComplementSum(std::span(got).first(20), 0), 0xFFFF);
  }
}

TEST(SendGroup, WritesEarlyOnceSixtyFourAreWaiting) {
  TwoLinks net;
  std::vector<std::uint8_t> payload{'p'};
  std::vector<std::uint8_t> probe(64);
  weftnet::SendGroup group;
  // Once 64 packets are waiting, all of them are written while the group is still open.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(net.stack->Send(addr("10.1.0.2"), 0, payload).value, 21u);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(net.b.sock.Receive(probe, 5000).length, 21u) << i;
  ASSERT_EQ(net.stack->Send(addr("10.1.0.2"), 0, payload).value, 21u);
  // The 65th starts a new batch, which waits for the group to end at the close of the test.
  EXPECT_EQ(net.b.sock.Receive(probe, 50).status, udp::Socket::RecvStatus::TimedOut);
}

TEST(Listings, FixedWidthFieldsThatWiden) {
  TwoLinks net({{pfx("192.168.100.0/24"), addr("10.0.0.2")}});
  ASSERT_FALSE(net.stack->DisableInterface("if1"));
  // Columns are right-aligned, and each padded to its widest entry, as in the expected strings.
  EXPECT_EQ(net.stack->InterfacesText(), "Name  Addr/Prefix State\n if0  10.0.0.1/24   up\n if1  10.1.0.1/24 down\n");
  std::string routes = net.stack->RoutesText();
  EXPECT_EQ(routes.substr(0, 31), "T       Prefix   Next hop Cost\n");
  EXPECT_NE(routes.find("\nL  10.0.0.0/24  LOCAL:if0    0\n"), std::string::npos) << routes;
  EXPECT_NE(routes.find("\nS 192.168.100.0/24   10.0.0.2    0\n"), std::string::npos) << routes;
  EXPECT_EQ(net.stack->NeighborsText(), "Iface          VIP          UDPAddr\n if0     10.0.0.2 " +
                                            strutil::PadLeft(net.a.At().String(), 16) + "\n");
}

}  // namespace
