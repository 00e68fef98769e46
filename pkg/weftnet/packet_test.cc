/*
 * Tests receive-side parsing and send-side framing of IPv4 packets. Datagrams come from NewPacket
 * and Marshal, so their headers and checksums agree. withBytes then corrupts chosen bytes to drive
 * each check in ParsePacket. Every case that can log installs its own CapturedLog and compares the
 * warning bodies exactly, so the log text is part of the behavior under test.
 */
#include "pkg/weftnet/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logger/logger.h"
#include "pkg/weftnet/checksum.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Sets the level to Warn and captures every line for the object's lifetime. The destructor removes
// the capture and restores the earlier level, so one case's warnings never reach another.
struct CapturedLog {
  std::vector<std::string> lines;
  logger::Level saved = logger::GetLevel();
  CapturedLog() {
    logger::SetLevel(logger::Level::Warn);
    logger::SetCapture([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~CapturedLog() {
    logger::SetCapture(nullptr);
    logger::SetLevel(saved);
  }
  // Lines without their date and time.
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    // substr throws out_of_range for a line shorter than 20 characters.
    for (const auto& l : lines) out.push_back(l.substr(20));
    return out;
  }
};

// One expected body: the level word between spaces, the message, then a newline.
std::vector<std::string> warnLine(const std::string& msg) { return {" warn " + msg + "\n"}; }

const Bytes kHello = {'h', 'e', 'l', 'l', 'o'};

// A datagram as another router would send it: 10.1.0.1 -> 10.1.0.10, TTL 32, protocol 0.
Bytes datagram(const Bytes& payload, Bytes options = {}) {
  auto p = weftnet::NewPacket(netaddr::IPv4Addr(10, 1, 0, 10), 0, 32, payload);
  p.Header.Src = netaddr::IPv4Addr(10, 1, 0, 1);
  p.Header.Options = std::move(options);
  auto [b, err] = p.Marshal();
  EXPECT_FALSE(err) << err.Message();
  return b;
}

// Only the given bytes change; the checksum is left as it was, so any header byte changed here
// normally fails the checksum test.
Bytes withBytes(Bytes b, std::size_t at, std::initializer_list<std::uint8_t> v) {
  std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(at));
  return b;
}

// A correct header whose checksum is 0x0000 (the identification is chosen for it), 4 payload bytes.
constexpr std::array<std::uint8_t, 24> kZeroChecksum = {0x45, 0x00, 0x00, 0x54, 0x85, 0xD6, 0x00, 0x00,
                                                        0x20, 0xC8, 0x00, 0x00, 0x0A, 0x01, 0x00, 0x01,
                                                        0x0A, 0x01, 0x00, 0x0A, 1,    2,    3,    4};

TEST(ParsePacket, PayloadAndChecks) {
  struct Case {
    const char* name;
    Bytes in;
    const char* wantErr;  // null: a packet
    Bytes wantPayload;
    std::vector<std::string> wantLog;
  };
  const Bytes good = datagram(kHello);
  Bytes trailing = good;
  trailing.insert(trailing.end(), {9, 9, 9});
  const Bytes zeroChecksum(kZeroChecksum.begin(), kZeroChecksum.end());
  // "short datagram" has a total length of 25 but only 23 bytes, so 3 of the 5 payload bytes
  // survive. In "total length below header length" the four new bytes keep the header sum valid,
  // so the length rule, not the checksum, rejects it. "IHL 0" sums no bytes, so the computed value
  // is the stored one.
  const Case cases[] = {
      {"length equals total length", good, nullptr, kHello, {}},
      {"trailing bytes ignored silently", trailing, nullptr, kHello, {}},
      {"short datagram truncates", Bytes(good.begin(), good.end() - 2), nullptr, {'h', 'e', 'l'},
       warnLine("Packet total length 5 exceeded payload data received (3), truncating")},
      {"header only", Bytes(good.begin(), good.begin() + 20), nullptr, {},
       warnLine("Packet total length 5 exceeded payload data received (0), truncating")},
      {"zero checksum that is correct", zeroChecksum, nullptr, {1, 2, 3, 4},
       warnLine("Packet total length 64 exceeded payload data received (4), truncating")},
      {"checksum field cleared", withBytes(good, 10, {0, 0}), "Invalid checksum", {},
       warnLine("Packet has invalid checksum:  computed 0x7926 but header value was 0x0")},
      {"wrong checksum", withBytes(zeroChecksum, 10, {0x12, 0x34}), "Invalid checksum", {},
       warnLine("Packet has invalid checksum:  computed 0x2468 but header value was 0x1234")},
      {"TTL changed in flight", withBytes(good, 8, {31}), "Invalid checksum", {},
       warnLine("Packet has invalid checksum:  computed 0x85d9 but header value was 0x86d9")},
      {"IHL 0 sums nothing", withBytes(good, 0, {0x40}), "Invalid checksum", {},
       warnLine("Packet has invalid checksum:  computed 0x86d9 but header value was 0x86d9")},
      {"total length below header length", withBytes(zeroChecksum, 2, {0x00, 0x10, 0x86, 0x1A}),
       "Total length 16 is smaller than the header length 20", {}, {}},
      {"codec error passed on", Bytes(19, 0x45), "header too short", {}, {}},
      {"empty datagram", {}, "header too short", {}, {}},
  };
  // A fresh log per case keeps the expected warnings exact.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    auto [p, err] = weftnet::ParsePacket(nullptr, c.in);
    EXPECT_EQ(log.bodies(), c.wantLog);
    if (c.wantErr != nullptr) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.wantErr);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Bytes(p.Payload.begin(), p.Payload.end()), c.wantPayload);
    // With no options the payload starts at byte 20 of the caller's bytes.
    EXPECT_EQ(p.Payload.data(), c.in.data() + 20);  // a view, not a copy
    EXPECT_FALSE(p.FromHere);
    EXPECT_EQ(p.Buffer, nullptr);
  }
}

// ErrInvalidChecksum is one value made at its first use, so matching its source line and function
// shows that the error is that value.
TEST(ParsePacket, ErrorKinds) {
  CapturedLog log;
  auto [p, err] = weftnet::ParsePacket(nullptr, withBytes(datagram(kHello), 10, {0, 0}));
  ASSERT_TRUE(err);
  // Always the one value made at start, carrying where it was made.
  ASSERT_TRUE(err.Source().has_value());
  EXPECT_EQ(err.Source()->line, weftnet::ErrInvalidChecksum().Source()->line);
  EXPECT_EQ(err.Source()->func, weftnet::ErrInvalidChecksum().Source()->func);

  auto [p2, err2] = weftnet::ParsePacket(nullptr, Bytes(19, 0x45));
  // The codec's error is passed on as it is, with no source added.
  EXPECT_FALSE(err2.Source().has_value());  // the codec's error, unchanged
}

TEST(ParsePacket, OwnsTheReceiveBuffer) {
  const Bytes in = datagram(kHello);
  auto buf = std::make_unique<std::uint8_t[]>(1500);
  std::memcpy(buf.get(), in.data(), in.size());
  const std::uint8_t* raw = buf.get();
  int dummy = 0;
  // Only the pointer value is stored and compared; it is never dereferenced.
  auto* iface = reinterpret_cast<weftnet::Interface*>(&dummy);

  auto [p, err] = weftnet::ParsePacket(iface, std::move(buf), in.size());
  ASSERT_FALSE(err) << err.Message();
  // Moving the unique_ptr keeps the heap address, so Payload still points at byte 20 of the
  // buffer.
  weftnet::IPPacket moved = std::move(p);  // the view survives a move of the packet
  EXPECT_EQ(moved.Buffer.get(), raw);
  EXPECT_EQ(moved.Payload.data(), raw + 20);
  EXPECT_EQ(Bytes(moved.Payload.begin(), moved.Payload.end()), kHello);
  EXPECT_EQ(moved.FromInterface, iface);
  EXPECT_EQ(moved.Header.Src, netaddr::IPv4Addr(10, 1, 0, 1));

  // The codec refuses a null buffer and a zero length before any checksum work.
  auto [none, nerr] = weftnet::ParsePacket(iface, nullptr, 20);
  EXPECT_EQ(nerr.Message(), "nil header");
  auto [bad, berr] = weftnet::ParsePacket(iface, std::make_unique<std::uint8_t[]>(1500), 0);
  EXPECT_EQ(berr.Message(), "header too short");
}

TEST(ParsePacket, OptionsAreHeader) {
  const Bytes in = datagram(kHello, {1, 2, 3, 4});
  // Four option bytes make a 24-byte header, IHL 6 (0x46), and a total of 24 plus 5 payload bytes.
  ASSERT_EQ(in.size(), 29u);
  EXPECT_EQ(in[0], 0x46);
  EXPECT_EQ(in[3], 29);  // total length counts the options
  EXPECT_EQ(weftnet::OnesComplementSum(std::span(in).first(24), 0), 0xFFFF);

  auto [p, err] = weftnet::ParsePacket(nullptr, in);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(p.Header.Options, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Bytes(p.Payload.begin(), p.Payload.end()), kHello);
  EXPECT_EQ(p.TotalSize(), 29u);

  CapturedLog log;
  // Byte 23 is the last option byte; the log object keeps the checksum warning out of the output.
  auto [q, qerr] = weftnet::ParsePacket(nullptr, withBytes(in, 23, {5}));  // the checksum covers options
  EXPECT_EQ(qerr.Message(), "Invalid checksum");
}

TEST(NewPacket, Fields) {
  const Bytes payload = kHello;
  const auto p = weftnet::NewPacket(netaddr::IPv4Addr(10, 2, 0, 1), 200, 32, payload);
  EXPECT_TRUE(p.FromHere);
  EXPECT_EQ(p.FromInterface, nullptr);
  EXPECT_EQ(p.Payload.data(), payload.data());
  EXPECT_EQ(p.Header.Version, 4);
  EXPECT_EQ(p.Header.Len, 20);
  EXPECT_EQ(p.Header.TotalLen, 25);
  EXPECT_EQ(p.Header.TTL, 32);
  EXPECT_EQ(p.Header.Protocol, 200);
  // The checksum stays 0 until Marshal fills it in.
  EXPECT_EQ(p.Header.Checksum, 0);
  EXPECT_EQ(p.Header.Src, netaddr::IPv4Addr(0, 0, 0, 0));
  EXPECT_EQ(p.Header.Dst, netaddr::IPv4Addr(10, 2, 0, 1));
  EXPECT_TRUE(p.Header.Options.empty());
  EXPECT_EQ(p.TotalSize(), 25u);
}

TEST(PacketMarshal, EmptyPayloadAndRepeat) {
  auto p = weftnet::NewPacket(netaddr::IPv4Addr(10, 2, 0, 1), 0, 32, {});
  // Marshal recomputes the total length from TotalSize: 20 plus 0 here.
  p.Header.TotalLen = 999;  // overwritten
  auto [b, err] = p.Marshal();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(b.size(), 20u);
  EXPECT_EQ(p.Header.TotalLen, 20);
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[3], 20);
  EXPECT_EQ(weftnet::OnesComplementSum(b, 0), 0xFFFF);
  // The stored checksum equals bytes 10 and 11 read big-endian.
  EXPECT_EQ(p.Header.Checksum, b[10] << 8 | b[11]);

  // Marshal clears the checksum before summing, so a second call gives the same bytes.
  auto [again, err2] = p.Marshal();
  ASSERT_FALSE(err2);
  EXPECT_EQ(again, b);
}

TEST(PacketMarshal, ForwardedTTL) {
  CapturedLog log;
  const Bytes in = datagram(kHello);  // the packet's payload is a view of it
  auto [p, err] = weftnet::ParsePacket(nullptr, in);
  ASSERT_FALSE(err);
  // After the TTL changes, Marshal's fresh checksum makes the re-parse succeed. The payload still
  // views in, which outlives p.
  p.Header.TTL -= 1;
  auto [b, merr] = p.Marshal();
  ASSERT_FALSE(merr);
  EXPECT_EQ(b[8], 31);
  EXPECT_EQ(weftnet::OnesComplementSum(std::span(b).first(20), 0), 0xFFFF);
  auto [q, qerr] = weftnet::ParsePacket(nullptr, b);
  ASSERT_FALSE(qerr) << qerr.Message();
  EXPECT_EQ(q.Header.TTL, 31);
  EXPECT_EQ(Bytes(q.Payload.begin(), q.Payload.end()), kHello);
  EXPECT_TRUE(log.lines.empty());
}

// Each case must fail in the header codec. The error comes from errors::New in Marshal, so it
// carries a source, no bytes are returned and nothing is logged.
TEST(PacketMarshal, Refuses) {
  struct Case {
    const char* name;
    void (*set)(weftnet::IPPacket&);
  };
  const Case cases[] = {
      {"IHL below 5", [](weftnet::IPPacket& p) { p.Header.Len = 16; }},
      {"no destination", [](weftnet::IPPacket& p) { p.Header.Dst = {}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    auto p = weftnet::NewPacket(netaddr::IPv4Addr(10, 2, 0, 1), 0, 32, kHello);
    c.set(p);
    auto [b, err] = p.Marshal();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "Error marshalling header");
    EXPECT_TRUE(err.Source().has_value());
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(log.lines.empty());
  }
}

}  // namespace
