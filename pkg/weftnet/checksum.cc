// RFC 1071 sums. Pure functions; safe from any task.
#include "pkg/weftnet/checksum.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace weftnet {

std::uint16_t OnesComplementSum(std::span<const std::uint8_t> bytes, std::uint16_t initial) {
  // The one's-complement sum does not depend on byte order as long as it is undone at the end, so
  // the words are added as the machine loads them, four bytes at a time, and the folded result is
  // turned back into network order. 64 bits: no input length overflows before the fold.
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    std::uint32_t w;
    std::memcpy(&w, p + i, 4);
    acc += w;
  }
  if (i + 2 <= n) {
    std::uint16_t w;
    std::memcpy(&w, p + i, 2);
    acc += w;
    i += 2;
  }
  if (i < n) {
    // An odd last byte is the high byte of a final word whose low byte is zero.
    std::uint8_t last[2] = {p[i], 0};
    std::uint16_t w;
    std::memcpy(&w, last, 2);
    acc += w;
  }
  while (acc >> 16 != 0) acc = (acc & 0xFFFF) + (acc >> 16);
  auto sum = static_cast<std::uint16_t>(acc);
  if constexpr (std::endian::native == std::endian::little) sum = static_cast<std::uint16_t>(sum >> 8 | sum << 8);
  std::uint32_t total = std::uint32_t{sum} + initial;
  total = (total & 0xFFFF) + (total >> 16);
  return static_cast<std::uint16_t>(total);
}

std::uint16_t ComputeChecksum(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint16_t>(~OnesComplementSum(bytes, 0));
}

}  // namespace weftnet
