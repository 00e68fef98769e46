// RFC 1071 sums. Pure functions; safe from any task.
#include "pkg/weftnet/checksum.h"

#include <cstddef>

namespace weftnet {

std::uint16_t OnesComplementSum(std::span<const std::uint8_t> bytes, std::uint16_t initial) {
  // 64 bits so that no input length can overflow before the fold (headers need far less).
  std::uint64_t acc = initial;
  const std::size_t even = bytes.size() & ~std::size_t{1};
  if (even != bytes.size()) {
    acc += std::uint64_t{bytes[even]} << 8;
  }
  for (std::size_t i = 0; i < even; i += 2) {
    acc += std::uint64_t{bytes[i]} << 8 | bytes[i + 1];
  }
  while (acc >> 16 != 0) {
    acc = (acc & 0xFFFF) + (acc >> 16);
  }
  return static_cast<std::uint16_t>(acc);
}

std::uint16_t ComputeChecksum(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint16_t>(~OnesComplementSum(bytes, 0));
}

}  // namespace weftnet
