/*
 * Checks, byte for byte, the global header that PcapHeader gives and the record that
 * AppendPcapRecord appends for a seven-byte packet. It also checks that the sub-microsecond part
 * of the time stamp is dropped rather than rounded.
 */
#include "pkg/linkproxy/pcap.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Pcap, HeaderAndRecordBytes) {
  constexpr std::array<std::uint8_t, 24> kHeader = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                    0xFF, 0xFF, 0, 0, 228, 0, 0, 0};
  EXPECT_EQ(linkproxy::PcapHeader(), kHeader);

  std::string out;
  std::vector<std::uint8_t> packet = {0x45, 0, 0, 20, 1, 2, 3};
  // This time lies 789 ns past a whole microsecond, and duration_cast truncates, so the record
  // must say 123,456 us and not 123,457.
  linkproxy::AppendPcapRecord(out, 1'700'000'000s + 123'456'789ns, packet);
  ASSERT_EQ(out.size(), 16u + packet.size());
  const std::vector<std::uint8_t> want = {
      0x00, 0xF1, 0x53, 0x65,  // 1,700,000,000 s
      0x40, 0xE2, 0x01, 0x00,  // 123,456 us (the nanoseconds cut)
      7, 0, 0, 0, 7, 0, 0, 0,  // captured and original length
      0x45, 0, 0, 20, 1, 2, 3};
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), want);
}

}  // namespace
