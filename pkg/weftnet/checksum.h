// The Internet checksum (RFC 1071) over a byte sequence: the folded one's-complement sum used to
// verify a received header, and its complement, stored in an outgoing header.
#pragma once

#include <cstdint>
#include <span>

namespace weftnet {

// The 16-bit one's-complement sum of bytes taken as big-endian words (an odd last byte is the
// high byte of a final word), starting from initial, carries folded back in; not complemented.
// A header whose checksum verifies gives 0xFFFF from an initial value of 0.
std::uint16_t OnesComplementSum(std::span<const std::uint8_t> bytes, std::uint16_t initial);

// The checksum to store: the complement of OnesComplementSum(bytes, 0). Over a header whose
// checksum field is zero this is the IPv4 header checksum.
std::uint16_t ComputeChecksum(std::span<const std::uint8_t> bytes);

}  // namespace weftnet
