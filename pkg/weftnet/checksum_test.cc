/*
 * Checks both sums on small inputs whose results can be traced by hand and on a 20-byte IPv4
 * header, and that a stored checksum makes the header verify.
 */
#include "pkg/weftnet/checksum.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// 10.1.0.1 -> 10.1.0.10, TTL 32, protocol 200, total length 84, checksum field zero;
// its checksum is 0x85D6.
constexpr std::array<std::uint8_t, 20> kHeader = {0x45, 0x00, 0x00, 0x54, 0x00, 0x00, 0x00, 0x00, 0x20, 0xC8,
                                                  0x00, 0x00, 0x0A, 0x01, 0x00, 0x01, 0x0A, 0x01, 0x00, 0x0A};

TEST(Checksum, Values) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint16_t initial, sum, checksum;
  };
  // abc gives the words 0x6162 and 0x6300, which sum to 0xC462; FFFF FFFF gives 0x1FFFE, folded to
  // 0xFFFF; 0x0001 from 0xFFFF gives 0x10000, folded to 0x0001, while ComputeChecksum starts from
  // 0 and gives ~0x0001 = 0xFFFE.
  const Case cases[] = {
      {"empty", {}, 0x1234, 0x1234, 0xFFFF},
      {"20 zero bytes", Bytes(20, 0), 0, 0x0000, 0xFFFF},
      {"abc: odd byte is a high byte", {'a', 'b', 'c'}, 0, 0xC462, 0x3B9D},
      {"carry folded back", {0xFF, 0xFF, 0xFF, 0xFF}, 0, 0xFFFF, 0x0000},
      {"initial value carries too", {0x00, 0x01}, 0xFFFF, 0x0001, 0xFFFE},
      {"header", Bytes(kHeader.begin(), kHeader.end()), 0, 0x7A29, 0x85D6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(weftnet::OnesComplementSum(c.bytes, c.initial), c.sum);
    EXPECT_EQ(weftnet::ComputeChecksum(c.bytes), c.checksum);
  }
}

TEST(Checksum, StoredChecksumVerifies) {
  struct Case {
    const char* name;
    std::uint8_t id[2];  // chosen so that the checksum comes out as wanted
    std::uint16_t checksum;
    std::uint16_t sumFromStored;  // OnesComplementSum(header, checksum)
  };
  // Setting the ID to 85 D6 adds 0x85D6 to the header's sum of 0x7A29, giving 0xFFFF and so a
  // checksum of 0x0000.
  const Case cases[] = {
      {"checksum 0x85D6", {0x00, 0x00}, 0x85D6, 0x85D6},
      {"checksum 0x0000", {0x85, 0xD6}, 0x0000, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes h(kHeader.begin(), kHeader.end());
    h[4] = c.id[0];
    h[5] = c.id[1];
    ASSERT_EQ(weftnet::ComputeChecksum(h), c.checksum);
    h[10] = static_cast<std::uint8_t>(c.checksum >> 8);
    h[11] = static_cast<std::uint8_t>(c.checksum);
    EXPECT_EQ(weftnet::OnesComplementSum(h, 0), 0xFFFF);
    // Starting from the stored checksum adds it once more: 0xFFFF + 0x85D6 = 0x185D5, folded to
    // 0x85D6.
    EXPECT_EQ(weftnet::OnesComplementSum(h, c.checksum), c.sumFromStored);
  }
}

}  // namespace
