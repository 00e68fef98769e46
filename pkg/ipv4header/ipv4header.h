// The IPv4 header record and its wire codec (RFC 791 layout, big-endian).
//
// The codec is thin on purpose: Marshal writes the fields as the record holds them, each cut to
// its wire width, and computes only the header-length nibble; Parse checks only that the buffer
// holds the fixed header and the header length it announces. Version, total length and checksum
// are neither verified nor computed here: the packet layer (pkg/weftnet) does that. Errors made
// here carry only their message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/netaddr/netaddr.h"

namespace ipv4header {

// The three flag bits as a number 0-7, most significant wire bit first (4 reserved, 2 don't
// fragment, 1 more fragments).
using HeaderFlags = std::int64_t;

constexpr std::size_t kMinHeaderLen = 20;  // bytes, a header without options
constexpr std::size_t kMaxHeaderLen = 60;  // bytes, IHL 15
constexpr std::size_t kMaxOptionsLen = kMaxHeaderLen - kMinHeaderLen;

// One IPv4 header. Numeric fields are wide signed integers in memory; on the wire each keeps only
// the low bits of its field, so out-of-range values wrap rather than fail.
struct IPv4Header {
  std::int64_t Version = 0;   // as read; the wire always gets 4
  std::int64_t Len = 0;       // header length in bytes (IHL x 4) as read; Marshal needs at least 20
  std::int64_t TOS = 0;       // type of service, 8 bits
  std::int64_t TotalLen = 0;  // bytes of header and payload, 16 bits
  std::int64_t ID = 0;        // identification, 16 bits
  HeaderFlags Flags = 0;      // 3 bits
  std::int64_t FragOff = 0;   // fragment offset in 8-byte units, 13 bits
  std::int64_t TTL = 0;       // time to live, 8 bits
  std::int64_t Protocol = 0;  // payload protocol number, 8 bits
  std::int64_t Checksum = 0;  // as read, or as to be written; 16 bits
  netaddr::IPv4Addr Src;      // unset marshals as 0.0.0.0
  netaddr::IPv4Addr Dst;      // must be set to be marshalled
  std::vector<std::uint8_t> Options;  // bytes after the fixed header, 0 to 40

  // The wire form, 20 + Options.size() bytes. Fails with "header too short" when Len is below 20
  // and "missing address" when Dst is unset; returns no bytes then.
  errors::Result<std::vector<std::uint8_t>> Marshal() const;

  // As Marshal, but writes into out without allocating and returns the number of bytes written.
  // out needs room for 20 + Options.size() bytes (60 always suffices). On failure nothing is written.
  errors::Result<std::size_t> MarshalInto(std::span<std::uint8_t> out) const;

  // Fills the record from the start of b, which may be longer than the header: only the first 20
  // bytes, or the first IHL x 4 where that is more, are read. Fails with "header too short" below
  // 20 bytes and "extension header too short" below IHL x 4; the record is untouched on failure.
  // With an IHL of 5 or less, Options is left as it was.
  errors::Error Parse(std::span<const std::uint8_t> b);
};

// A fresh record filled by Parse, or Parse's error.
errors::Result<IPv4Header> ParseHeader(std::span<const std::uint8_t> b);

// Pointer forms for callers that may hold no record or no buffer: a null h, or a null data
// pointer, fails with "nil header". An empty buffer that is not null is a buffer and fails as
// too short.
errors::Result<std::vector<std::uint8_t>> Marshal(const IPv4Header* h);
errors::Error Parse(IPv4Header* h, const std::uint8_t* data, std::size_t n);

}  // namespace ipv4header
