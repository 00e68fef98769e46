/*
 * Tests the IPv4 header codec against a fixed 20-byte header. It covers the round trip, how each
 * field is cut to its wire width, refusals that write nothing, length checks in Parse that leave
 * the record alone, every IHL from 0 to 15, and that Parse followed by Marshal gives back the
 * input bytes.
 */
#include "pkg/ipv4header/ipv4header.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// TTL 32, protocol 200, 10.1.0.1 -> 10.1.0.10, total length 84, checksum left zero.
constexpr std::array<std::uint8_t, 20> kHeader = {0x45, 0x00, 0x00, 0x54, 0x00, 0x00, 0x00, 0x00, 0x20, 0xC8,
                                                  0x00, 0x00, 0x0A, 0x01, 0x00, 0x01, 0x0A, 0x01, 0x00, 0x0A};

// Matches kHeader field for field, so marshalling it must give exactly those bytes.
ipv4header::IPv4Header baseHeader() {
  ipv4header::IPv4Header h;
  h.Len = 20;
  h.TotalLen = 84;
  h.TTL = 32;
  h.Protocol = 200;
  h.Src = netaddr::IPv4Addr(10, 1, 0, 1);
  h.Dst = netaddr::IPv4Addr(10, 1, 0, 10);
  return h;
}

TEST(Marshal, FixtureRoundTrip) {
  auto [b, err] = baseHeader().Marshal();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(b, Bytes(kHeader.begin(), kHeader.end()));

  auto [h, perr] = ipv4header::ParseHeader(kHeader);
  ASSERT_FALSE(perr) << perr.Message();
  EXPECT_EQ(h.Version, 4);
  EXPECT_EQ(h.Len, 20);
  EXPECT_EQ(h.TotalLen, 84);
  EXPECT_EQ(h.TTL, 32);
  EXPECT_EQ(h.Protocol, 200);
  EXPECT_EQ(h.Src, netaddr::IPv4Addr(10, 1, 0, 1));
  EXPECT_EQ(h.Dst, netaddr::IPv4Addr(10, 1, 0, 10));
  EXPECT_TRUE(h.Options.empty());
}

TEST(Marshal, FieldsWrapToTheirWidth) {
  struct Case {
    const char* name;
    void (*set)(ipv4header::IPv4Header&);
    std::size_t at;   // first byte checked
    Bytes want;       // bytes expected from there
    std::size_t size; // total length of the result
  };
  // Flags sit in the top three bits of byte 6: 2 gives 0x40; 9 (binary 1001) keeps 001 and gives
  // 0x20; -1 keeps 111 and gives 0xE0. FragOff 0x2001 keeps its low 13 bits, which is 1. TotalLen
  // 70000 (0x11170) keeps 0x1170, and checksum 0x1BEEF keeps 0xBEEF.
  const Case cases[] = {
      {"flags 2", [](auto& h) { h.Flags = 2; }, 6, {0x40, 0x00}, 20},
      {"flags 9 keeps 3 bits", [](auto& h) { h.Flags = 9; }, 6, {0x20, 0x00}, 20},
      {"fragoff 0x2001 keeps 13 bits", [](auto& h) { h.FragOff = 0x2001; }, 6, {0x00, 0x01}, 20},
      {"negative flags", [](auto& h) { h.Flags = -1; }, 6, {0xE0, 0x00}, 20},
      {"total length 70000", [](auto& h) { h.TotalLen = 70000; }, 2, {0x11, 0x70}, 20},
      {"TTL -1", [](auto& h) { h.TTL = -1; }, 8, {0xFF}, 20},
      {"version ignored", [](auto& h) { h.Version = 6; }, 0, {0x45}, 20},
      {"Len 60 without options", [](auto& h) { h.Len = 60; }, 0, {0x45}, 20},
      {"unset source", [](auto& h) { h.Src = {}; }, 12, {0, 0, 0, 0}, 20},
      {"8 option bytes", [](auto& h) { h.Options = {1, 2, 3, 4, 5, 6, 7, 8}; }, 0, {0x47}, 28},
      {"40 option bytes", [](auto& h) { h.Options.assign(40, 1); }, 0, {0x4F}, 60},
      {"checksum", [](auto& h) { h.Checksum = 0x1BEEF; }, 10, {0xBE, 0xEF}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = baseHeader();
    c.set(h);
    auto [b, err] = h.Marshal();
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(b.size(), c.size);
    // at and want pick out only the bytes of the field under test, and the size check above
    // confirms the option bytes were appended.
    EXPECT_EQ(Bytes(b.begin() + static_cast<long>(c.at), b.begin() + static_cast<long>(c.at + c.want.size())),
              c.want);
  }
}

TEST(Marshal, Refuses) {
  struct Case {
    const char* name;
    void (*set)(ipv4header::IPv4Header&);
    const char* want;
  };
  // "Len 19 and no destination" reports the length error, which shows Len is checked before the
  // address.
  const Case cases[] = {
      {"Len 19", [](auto& h) { h.Len = 19; }, "header too short"},
      {"Len 19 and no destination", [](auto& h) { h.Len = 19; h.Dst = {}; }, "header too short"},
      {"no destination", [](auto& h) { h.Dst = {}; }, "missing address"},
      {"44 option bytes", [](auto& h) { h.Options.assign(44, 1); }, "header options longer than 40 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = baseHeader();
    c.set(h);
    auto [b, err] = h.Marshal();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(err.Source().has_value());
    // On failure Marshal returns no bytes as well as the error.
    EXPECT_TRUE(b.empty());
  }
  // The pointer form rejects a null record before any field is looked at.
  auto [b, err] = ipv4header::Marshal(nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "nil header");
}

TEST(MarshalInto, WritesInPlaceOrNothing) {
  auto h = baseHeader();
  h.Options = {1, 2, 3, 4};
  std::array<std::uint8_t, 60> buf;
  // The 0xAA fill marks the bytes the call must not touch.
  buf.fill(0xAA);
  auto [n, err] = h.MarshalInto(buf);
  ASSERT_FALSE(err) << err.Message();
  // Four option bytes make 24 bytes, or IHL 6, which is why the first byte is 0x46.
  ASSERT_EQ(n, 24u);
  EXPECT_EQ(buf[0], 0x46);
  EXPECT_EQ(buf[23], 4);
  EXPECT_EQ(buf[24], 0xAA);  // nothing past the header

  // A failure leaves the caller's buffer as it was.
  std::array<std::uint8_t, 23> small;
  small.fill(0xAA);
  // 23 bytes is one short of the 24 this header needs, and the whole buffer must stay 0xAA.
  auto [n2, err2] = h.MarshalInto(small);
  EXPECT_EQ(err2.Message(), "buffer too small for header");
  EXPECT_EQ(n2, 0u);
  for (auto v : small) ASSERT_EQ(v, 0xAA);

  // With Dst unset, the address check fails before any byte is written, so even a buffer large
  // enough stays untouched.
  h.Dst = {};
  buf.fill(0xAA);
  auto [n3, err3] = h.MarshalInto(buf);
  EXPECT_EQ(err3.Message(), "missing address");
  for (auto v : buf) ASSERT_EQ(v, 0xAA);
}

TEST(Parse, RefusesShortBuffersAndLeavesRecord) {
  struct Case {
    const char* name;
    Bytes b;
    const char* want;
  };
  // ihl6 announces 24 bytes but holds 20, and ihl15 announces 60 but holds 59, each one byte or
  // more short.
  Bytes ihl6(20, 0);
  ihl6[0] = 0x46;
  Bytes ihl15(59, 0);
  ihl15[0] = 0x4F;
  const Case cases[] = {
      {"empty", {}, "header too short"},
      {"19 bytes", Bytes(19, 0x45), "header too short"},
      {"IHL 6 in 20 bytes", ihl6, "extension header too short"},
      {"IHL 15 in 59 bytes", ihl15, "extension header too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = baseHeader();
    // Options are set so the test can see that a failed Parse leaves them as they were.
    h.Options = {9, 9, 9, 9};
    // The marshalled bytes capture every field at once; they must be the same after the failed
    // parse.
    const auto before = h.Marshal().value;
    auto err = h.Parse(c.b);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(h.Marshal().value, before);
    EXPECT_EQ(h.Len, 20);

    auto [fresh, ferr] = ipv4header::ParseHeader(c.b);
    EXPECT_EQ(ferr.Message(), c.want);
  }
}

TEST(Parse, NilHeader) {
  ipv4header::IPv4Header h;
  const std::uint8_t one = 0x45;
  EXPECT_EQ(ipv4header::Parse(nullptr, kHeader.data(), kHeader.size()).Message(), "nil header");
  EXPECT_EQ(ipv4header::Parse(&h, nullptr, 0).Message(), "nil header");
  // A null data pointer fails as nil header even when n claims 20 bytes.
  EXPECT_EQ(ipv4header::Parse(&h, nullptr, 20).Message(), "nil header");
  // A buffer that exists but is empty is too short, not missing.
  EXPECT_EQ(ipv4header::Parse(&h, &one, 0).Message(), "header too short");
  EXPECT_FALSE(ipv4header::Parse(&h, kHeader.data(), kHeader.size()));
  EXPECT_EQ(h.TTL, 32);
}

TEST(Parse, HeaderLengths) {
  struct Case {
    const char* name;
    std::uint8_t first;
    std::size_t size;
    std::int64_t version, len;
    std::size_t options;
  };
  // IHL 0 and 4 announce 0 and 16 bytes, under the 20 already required, so they parse with Len 0
  // and 16 and no options. In the 1500-byte case only the first 20 bytes are read.
  const Case cases[] = {
      {"IHL 6 in 24 bytes", 0x46, 24, 4, 24, 4},
      {"IHL 15", 0x4F, 60, 4, 60, 40},
      {"IHL 0", 0x40, 20, 4, 0, 0},
      {"IHL 4", 0x44, 20, 4, 16, 0},
      {"version 6", 0x65, 20, 6, 20, 0},
      {"1500 bytes, header only read", 0x45, 1500, 4, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes past kHeader are 0x77, so Options must be exactly IHL x 4 - 20 bytes of 0x77, and
    // TotalLen stays 84 from kHeader.
    Bytes b(c.size, 0x77);
    std::copy(kHeader.begin(), kHeader.end(), b.begin());
    b[0] = c.first;
    auto [h, err] = ipv4header::ParseHeader(b);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(h.Version, c.version);
    EXPECT_EQ(h.Len, c.len);
    EXPECT_EQ(h.Options, Bytes(c.options, 0x77));
    EXPECT_EQ(h.TotalLen, 84);
  }
}

TEST(Parse, ShortHeaderKeepsEarlierOptions) {
  auto h = baseHeader();
  h.Options = {1, 2, 3, 4};
  // kHeader has IHL 5, so this parse overwrites every field except Options.
  ASSERT_FALSE(h.Parse(kHeader));
  EXPECT_EQ(h.Options, (Bytes{1, 2, 3, 4}));
}

TEST(Parse, FlagsAndFragmentOffset) {
  Bytes b(kHeader.begin(), kHeader.end());
  b[6] = 0xBF;  // flags 101, offset 0x1FFF
  b[7] = 0xFF;
  auto [h, err] = ipv4header::ParseHeader(b);
  ASSERT_FALSE(err);
  // The word 0xBFFF splits into top bits 101, which give 5, and low 13 bits 0x1FFF.
  EXPECT_EQ(h.Flags, 5);
  EXPECT_EQ(h.FragOff, 0x1FFF);
}

TEST(ParseMarshal, ReproducesHeaderBytes) {
  for (std::uint8_t version : {4, 6}) {
    for (std::uint8_t ihl = 0; ihl <= 15; ++ihl) {
      SCOPED_TRACE(testing::Message() << "version " << int{version} << " IHL " << int{ihl});
      Bytes in(60);
      // i * 37 + 11 gives varied bytes, so a field written at the wrong offset would change the
      // output.
      for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 37 + 11);
      in[0] = static_cast<std::uint8_t>(version << 4 | ihl);
      // Cut to exactly the announced length, but never below the 20 bytes Parse requires.
      in.resize(std::max<std::size_t>(20, ihl * 4u));
      auto [h, err] = ipv4header::ParseHeader(in);
      ASSERT_FALSE(err) << err.Message();
      auto [out, merr] = h.Marshal();
      // An IHL below 5 parses, but it leaves Len under 20, which Marshal refuses.
      if (ihl < 5) {
        EXPECT_EQ(merr.Message(), "header too short");
        continue;
      }
      ASSERT_FALSE(merr) << merr.Message();
      in[0] = static_cast<std::uint8_t>(0x40 | ihl);  // the wire always gets version 4
      EXPECT_EQ(out, in);
    }
  }
}

}  // namespace
