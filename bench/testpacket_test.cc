/*
 * Exercises the test-packet helpers on packets built from one spec: building at the payload
 * bounds, verifying the header, stamping and reading back, refusing bad specs and foreign
 * datagrams, and forwarding. Header checks read the bytes directly at fixed offsets: version and
 * length at 0, total length at 2, TTL at 8, protocol at 9, checksum at 10.
 */
#include "bench/testpacket.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using netaddr::IPv4Addr;

// Both addresses set, TTL 64, and a nonzero run tag so its read-back shows.
bench::TestPacketSpec spec(std::size_t payload) {
  return {IPv4Addr(10, 0, 1, 2), IPv4Addr(10, 0, 2, 2), 64, payload, 0xC0FFEE};
}

TEST(BuildTestPacket, ValidHeaderAndStampRoundTrip) {
  // The smallest payload (just the stamp), a typical one, and the largest, 1480 bytes.
  for (std::size_t payload : {bench::kStampLen, std::size_t{64}, bench::kMaxPayload}) {
    SCOPED_TRACE(payload);
    auto [p, err] = bench::BuildTestPacket(spec(payload));
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(p.size(), 20 + payload);
    EXPECT_EQ(p[0], 0x45);
    // The total length is stored big-endian in bytes 2 and 3.
    EXPECT_EQ(p[2] << 8 | p[3], static_cast<int>(p.size()));
    EXPECT_EQ(p[8], 64);
    EXPECT_EQ(p[9], bench::kTestProtocol);
    // A stored checksum makes the sum over the header verify.
    EXPECT_EQ(bench::HeaderChecksum(std::span(p).first(20)), 0);

    // 123456789012 exceeds 2^32, so the upper bytes of the 64-bit sequence field are exercised.
    bench::StampPacket(p, 123456789012ull, 987654321ull);
    EXPECT_EQ(bench::HeaderChecksum(std::span(p).first(20)), 0);  // only the payload changed
    auto stamp = bench::ReadStamp(p);
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(stamp->Run, 0xC0FFEEu);
    EXPECT_EQ(stamp->Seq, 123456789012ull);
    EXPECT_EQ(stamp->SentNs, 987654321ull);
  }
}

TEST(BuildTestPacket, RefusesBadSpecs) {
  struct Case { const char* name; bench::TestPacketSpec spec; };
  bench::TestPacketSpec noDst = spec(64);
  // The test expects a default-constructed address to fail IsSet.
  noDst.Dst = IPv4Addr();
  for (const Case& c : {Case{"payload too short for the stamp", spec(bench::kStampLen - 1)},
                        Case{"payload beyond one datagram", spec(bench::kMaxPayload + 1)},
                        Case{"unset destination", noDst}}) {
    SCOPED_TRACE(c.name);
    auto [p, err] = bench::BuildTestPacket(c.spec);
    EXPECT_TRUE(err);
    EXPECT_TRUE(p.empty());
  }
}

TEST(ReadStamp, IgnoresWhatIsNotOurs) {
  auto [p, err] = bench::BuildTestPacket(spec(64));
  ASSERT_FALSE(err);
  struct Case { const char* name; std::vector<std::uint8_t> bytes; };
  std::vector<std::uint8_t> v6 = p, badMagic = p, ihl15 = p;
  // 0x65 keeps IHL 5 but claims version 6.
  v6[0] = 0x65;
  // Byte 20 is the first byte of the magic number.
  badMagic[20] ^= 0xFF;
  // The 84-byte packet passes the length check, since 60 + 24 = 84, but bytes 60..63 are zero
  // filler and fail the magic check.
  ihl15[0] = 0x4F;  // claims 60 header bytes, so the stamp would start past the real one
  for (const Case& c : {Case{"empty", {}}, Case{"header only", std::vector<std::uint8_t>(p.begin(), p.begin() + 20)},
                        Case{"version 6", v6}, Case{"other magic", badMagic}, Case{"header length 60", ihl15}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(bench::ReadStamp(c.bytes).has_value());
  }
}

TEST(ForwardInPlace, LowersTTLAndKeepsChecksumValid) {
  auto [p, err] = bench::BuildTestPacket(spec(64));
  ASSERT_FALSE(err);
  std::vector<std::uint8_t> before = p;
  // TTL 64 becomes 63.
  ASSERT_EQ(bench::ForwardInPlace(p), bench::Verdict::Forward);
  EXPECT_EQ(p[8], 63);
  EXPECT_EQ(bench::HeaderChecksum(std::span(p).first(20)), 0);
  // Every other byte, payload included, must be untouched.
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (i == 8 || i == 10 || i == 11) continue;  // TTL and checksum
    ASSERT_EQ(p[i], before[i]) << "byte " << i;
  }
}

TEST(ForwardInPlace, DropsWhatARouterWouldDrop) {
  auto [p, err] = bench::BuildTestPacket(spec(64));
  ASSERT_FALSE(err);
  bench::TestPacketSpec lastHop = spec(64);
  lastHop.TTL = 1;
  auto [ttl1, err1] = bench::BuildTestPacket(lastHop);
  ASSERT_FALSE(err1);
  std::vector<std::uint8_t> badSum = p, v6 = p, ihl4 = p;
  // Flipping the low bit of checksum byte 11 makes the header sum miss 0xFFFF.
  badSum[11] ^= 0x01;
  v6[0] = 0x65;
  // IHL 4 declares a 16-byte header, below the 20-byte minimum.
  ihl4[0] = 0x44;
  struct Case { const char* name; std::vector<std::uint8_t> bytes; bench::Verdict want; };
  for (const Case& c : {Case{"19 bytes", std::vector<std::uint8_t>(p.begin(), p.begin() + 19), bench::Verdict::BadHeader},
                        Case{"version 6", v6, bench::Verdict::BadHeader},
                        Case{"header length 16", ihl4, bench::Verdict::BadHeader},
                        Case{"bad checksum", badSum, bench::Verdict::BadChecksum},
                        Case{"TTL 1", ttl1, bench::Verdict::TTLExpired}}) {
    SCOPED_TRACE(c.name);
    // Works on a copy so the original stays available for the comparison below.
    std::vector<std::uint8_t> bytes = c.bytes;
    EXPECT_EQ(bench::ForwardInPlace(bytes), c.want);
    EXPECT_EQ(bytes, c.bytes);  // a dropped datagram is left as it was
  }
}

}  // namespace
