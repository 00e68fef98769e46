/*
 * Tests the RIP wire format, which is a 4-byte header holding a big-endian 16-bit command and a
 * 16-bit entry count, followed by 12-byte entries of cost, address and subnet mask. Parsing is
 * checked on accepted inputs and on the exact error text of refused ones. Serializing is checked
 * byte for byte and round-tripped through the parser, and the streaming writer must reproduce
 * Serialize's output.
 */
#include "pkg/weftnet/ripmessage.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The parser stamps this sender address as the NextHop of every entry it reads.
const netaddr::IPv4Addr kSource(10, 9, 0, 1);

netaddr::IPv4Prefix prefix(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int len) {
  return {netaddr::IPv4Addr(a, b, c, d), len};
}

// Joins header, entries and trailing junk into one input buffer.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Cost 3, 10.1.0.0/24.
const Bytes kEntry = {0x00, 0x00, 0x00, 0x03, 0x0A, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00};

// The count field, not the buffer length, decides how many entries are read: count 0 ignores a
// full entry that follows, and bytes past the counted entries are ignored. The cost is big-endian,
// so 0,0,1,0 reads as 256.
TEST(ParseRIPMessage, Reads) {
  struct Case {
    const char* name;
    Bytes in;
    std::uint16_t command;
    std::vector<std::pair<std::uint32_t, netaddr::IPv4Prefix>> entries;
  };
  const Case cases[] = {
      {"request", {0x00, 0x01, 0x00, 0x00}, 1, {}},
      {"response without entries", {0x00, 0x02, 0x00, 0x00}, 2, {}},
      {"other command", {0xBE, 0xEF, 0x00, 0x00}, 0xBEEF, {}},
      {"count 0 then 12 bytes ignored", concat({{0x00, 0x02, 0x00, 0x00}, kEntry}), 2, {}},
      {"one entry", concat({{0x00, 0x02, 0x00, 0x01}, kEntry}), 2, {{3, prefix(10, 1, 0, 0, 24)}}},
      {"bytes after the entries ignored", concat({{0x00, 0x02, 0x00, 0x01}, kEntry, {1, 2, 3}}), 2,
       {{3, prefix(10, 1, 0, 0, 24)}}},
      {"two entries in order",
       concat({{0x00, 0x02, 0x00, 0x02}, kEntry, {0, 0, 1, 0, 0x0A, 0x01, 0x00, 0x05, 0xFF, 0xFF, 0xFF, 0x00}}), 2,
       {{3, prefix(10, 1, 0, 0, 24)}, {256, prefix(10, 1, 0, 5, 24)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [m, err] = weftnet::ParseRIPMessage(kSource, c.in);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(m.Command, c.command);
    ASSERT_EQ(m.Entries.size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(m.Entries[i].Cost, c.entries[i].first);
      EXPECT_EQ(m.Entries[i].Prefix, c.entries[i].second);
      EXPECT_EQ(m.Entries[i].NextHop, kSource);
    }
  }
}

// Entry errors report the bytes left for the failing entry. With count 2, the first entry takes 12
// of 17 bytes and the second sees 5. A huge count with no body fails on the first entry with 0
// bytes. A refused message carries no partial entries.
TEST(ParseRIPMessage, Refuses) {
  struct Case {
    const char* name;
    Bytes in;
    const char* want;
  };
  const Case cases[] = {
      {"empty", {}, "Message size 0 is too short, need at least 4 bytes"},
      {"3 bytes", {0x00, 0x01, 0x00}, "Message size 3 is too short, need at least 4 bytes"},
      {"second entry cut", concat({{0x00, 0x02, 0x00, 0x02}, kEntry, {1, 2, 3, 4, 5}}),
       "received 5 bytes, need at least 12 to form a RIP entry"},
      {"count 16384 in 4 bytes", {0x00, 0x02, 0x40, 0x00}, "received 0 bytes, need at least 12 to form a RIP entry"},
      {"count 65535 in 4 bytes", {0x00, 0x02, 0xFF, 0xFF}, "received 0 bytes, need at least 12 to form a RIP entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [m, err] = weftnet::ParseRIPMessage(kSource, c.in);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(m.Entries.empty());
  }
}

// Only the first 12 bytes are read. With no sender given, NextHop stays unset, and 11 bytes are
// refused.
TEST(ParseRIPEntry, ReadsFirstTwelveBytes) {
  auto [e, err] = weftnet::ParseRIPEntry(concat({kEntry, {0xFF}}));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(e.Cost, 3u);
  EXPECT_EQ(e.Prefix, prefix(10, 1, 0, 0, 24));
  EXPECT_FALSE(e.NextHop.IsSet());

  auto [e2, err2] = weftnet::ParseRIPEntry(Bytes(kEntry.begin(), kEntry.end() - 1));
  EXPECT_EQ(err2.Message(), "received 11 bytes, need at least 12 to form a RIP entry");
}

TEST(AddrSubnetMaskToPrefix, Masks) {
  struct Case {
    Bytes mask;
    int len;
  };
  const Case cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF}, 32}, {{0x00, 0x00, 0x00, 0x00}, 0}, {{0xFF, 0xFF, 0xFE, 0x00}, 23},
      {{0xFF, 0xFF, 0xF0, 0x00}, 20}, {{0xFF, 0x00, 0x00, 0x00}, 8}, {{0x80, 0x00, 0x00, 0x00}, 1},
      {{0xFF, 0x00, 0xFF, 0x00}, 0},  {{0xFF, 0xFF, 0xFF, 0x01}, 0}, {{0x7F, 0xFF, 0xFF, 0xFF}, 0},
      {{0xFF, 0xFF, 0xFD, 0x00}, 0},
  };
  const Bytes addr = {0x0A, 0x01, 0x00, 0x05};
  for (const Case& c : cases) {
    // The mask bytes are widened to int so the trace prints numbers, not characters.
    SCOPED_TRACE(testing::Message() << "mask " << int{c.mask[0]} << "." << int{c.mask[1]} << "." << int{c.mask[2]}
                                    << "." << int{c.mask[3]});
    auto [p, err] = weftnet::AddrSubnetMaskToPrefix(addr, c.mask);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(p.Len(), c.len);
    EXPECT_EQ(p.Addr(), netaddr::IPv4Addr(10, 1, 0, 5));  // host bits kept
  }
  // An address or mask of any size other than 4 is refused, whichever of the two is wrong.
  for (const auto& [a, m] : {std::pair{Bytes(3), Bytes(4)}, std::pair{Bytes(4), Bytes(5)}}) {
    auto [p, err] = weftnet::AddrSubnetMaskToPrefix(a, m);
    EXPECT_EQ(err.Message(), "Address and mask must be size 4 bytes");
  }
}

TEST(PrefixToAddrSubnetMask, Masks) {
  struct Case {
    int len;
    netaddr::IPv4Addr addr, mask;
  };
  const Case cases[] = {
      {32, {10, 1, 0, 5}, {255, 255, 255, 255}}, {24, {10, 1, 0, 0}, {255, 255, 255, 0}},
      {19, {10, 1, 0, 0}, {255, 255, 224, 0}},   {8, {10, 0, 0, 0}, {255, 0, 0, 0}},
      {1, {0, 0, 0, 0}, {128, 0, 0, 0}},         {0, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const auto [addr, mask] = weftnet::PrefixToAddrSubnetMask(prefix(10, 1, 0, 5, c.len));
    EXPECT_EQ(addr, c.addr);
    EXPECT_EQ(mask, c.mask);
  }
}

// Serialize appends to the buffer it is given, writes the network address rather than the stored
// one, and never writes the next hop.
TEST(RIPSerialize, Entries) {
  struct Case {
    const char* name;
    std::uint32_t cost;
    netaddr::IPv4Prefix prefix;
    Bytes want;
  };
  const Case cases[] = {
      {"host bits cleared", 1, prefix(10, 1, 0, 5, 24), {0, 0, 0, 1, 0x0A, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00}},
      {"host route", 16, prefix(10, 1, 0, 5, 32), {0, 0, 0, 16, 0x0A, 0x01, 0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"default route", 0x01020304, prefix(0, 0, 0, 0, 0), {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading 0xAA must survive, which shows the entry is appended rather than overwriting the
    // buffer.
    Bytes data = {0xAA};
    weftnet::RIPEntry{c.cost, c.prefix, netaddr::IPv4Addr(1, 2, 3, 4)}.Serialize(data);
    EXPECT_EQ(data, concat({{0xAA}, c.want}));
  }
}

TEST(RIPSerialize, Messages) {
  const weftnet::RIPMessage request{weftnet::kRIPRequest, {}};
  EXPECT_EQ(request.Serialize(), (Bytes{0x00, 0x01, 0x00, 0x00}));
  const weftnet::RIPMessage other{0x0102, {}};
  EXPECT_EQ(other.Serialize(), (Bytes{0x01, 0x02, 0x00, 0x00}));

  const weftnet::RIPMessage m{weftnet::kRIPResponse,
                              {{3, prefix(10, 1, 0, 7, 24), {}}, {16, prefix(192, 168, 5, 1, 20), {}}}};
  const Bytes b = m.Serialize();
  ASSERT_EQ(b.size(), 28u);
  // Serialize sizes its buffer from the entry count before writing.
  EXPECT_EQ(b.capacity(), 28u);  // one exact allocation
  auto [back, err] = weftnet::ParseRIPMessage(kSource, b);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(back.Command, weftnet::kRIPResponse);
  ASSERT_EQ(back.Entries.size(), 2u);
  EXPECT_EQ(back.Entries[0].Cost, 3u);
  EXPECT_EQ(back.Entries[0].Prefix, prefix(10, 1, 0, 0, 24));
  EXPECT_EQ(back.Entries[1].Cost, 16u);
  EXPECT_EQ(back.Entries[1].Prefix, prefix(192, 168, 0, 0, 20));
  EXPECT_EQ(back.Entries[1].NextHop, kSource);
}

// The count field is 16 bits, so 65536 entries are cut to 65535 and the count bytes read FF FF.
// The parser must accept the result.
TEST(RIPSerialize, CountLimit) {
  struct Case {
    std::size_t entries, written;
  };
  for (const Case& c : {Case{65535, 65535}, Case{65536, 65535}}) {
    SCOPED_TRACE(c.entries);
    weftnet::RIPMessage m{weftnet::kRIPResponse, {}};
    for (std::size_t i = 0; i < c.entries; ++i) {
      // Cost i and prefix i<<8 differ per entry, so the last entry read back shows which entries
      // were kept.
      m.Entries.push_back({static_cast<std::uint32_t>(i), {netaddr::IPv4Addr::FromUint32(std::uint32_t(i) << 8), 24}, {}});
    }
    const Bytes b = m.Serialize();
    ASSERT_EQ(b.size(), 4 + 12 * c.written);
    EXPECT_EQ(b[2], 0xFF);
    EXPECT_EQ(b[3], 0xFF);
    auto [back, err] = weftnet::ParseRIPMessage(kSource, b);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(back.Entries.size(), c.written);
    // The last entry kept is number 65534, so the entries dropped are the ones past the limit.
    EXPECT_EQ(back.Entries.back().Cost, c.written - 1);
    EXPECT_EQ(back.Entries.back().Prefix, m.Entries[c.written - 1].Prefix);
  }
}

// The streaming writer gives the bytes Serialize gives, message after message in one buffer.
TEST(RIPMessageWriter, WritesWhatSerializeWrites) {
  // This mixes an empty response, a request, an unknown command 7, entries with host bits set, a
  // default route and an over-full message.
  std::vector<weftnet::RIPMessage> messages = {{weftnet::kRIPResponse, {}}, {weftnet::kRIPRequest, {}}, {7, {}}};
  messages[0].Entries.push_back({1, {netaddr::IPv4Addr(10, 1, 0, 5), 24}, {}});  // host bits cleared
  messages[0].Entries.push_back({16, {netaddr::IPv4Addr(0, 0, 0, 0), 0}, {}});
  weftnet::RIPMessage full{weftnet::kRIPResponse, {}};
  for (std::uint32_t i = 0; i < 65536; ++i) full.Entries.push_back({i, {netaddr::IPv4Addr::FromUint32(i << 8), 24}, {}});
  messages.push_back(full);  // the writer stops at 65535 entries, as Serialize does
  // One writer is reused for every message: Start begins a new message, and Bytes is checked
  // against Serialize after each one.
  weftnet::RIPMessageWriter w;
  for (const auto& m : messages) {
    SCOPED_TRACE(m.Entries.size());
    w.Start(m.Command);
    for (const auto& e : m.Entries) w.Add(e.Cost, e.Prefix);
    // Count stops at 65535, just as the header's count does.
    EXPECT_EQ(w.Count(), std::min<std::size_t>(m.Entries.size(), 65535));
    // The view is copied into a vector so it can be compared with Serialize's result.
    auto bytes = w.Bytes();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), m.Serialize());
  }
}

}  // namespace
