// Encoding and decoding of the IPv4 header record. Every check comes before the first byte or
// field is written, so a failure leaves both the record and the caller's buffer as they were.
#include "pkg/ipv4header/ipv4header.h"

#include <algorithm>
#include <array>
#include <utility>

namespace ipv4header {
namespace {

namespace field {  // offsets in the fixed header
// Byte offsets in the 20-byte fixed header. The three flag bits and the 13-bit fragment offset
// share the 16-bit word at 6.
constexpr std::size_t kVerIHL = 0, kTOS = 1, kTotalLen = 2, kID = 4, kFlagsFrag = 6, kTTL = 8, kProtocol = 9,
                      kChecksum = 10, kSrc = 12, kDst = 16;
}  // namespace field

// Big-endian read. Callers have already required 20 bytes, so every fixed offset passed here lies
// inside b.
std::uint16_t getU16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// Keeps the low 16 bits: wire fields wrap instead of failing.
void putU16(std::span<std::uint8_t> b, std::size_t at, std::int64_t v) {
  // The unsigned conversion keeps two's-complement bits: -1 writes 0xFF 0xFF, and 70000 (0x11170)
  // writes 0x11 0x70.
  const auto u = static_cast<std::uint64_t>(v);
  b[at] = static_cast<std::uint8_t>(u >> 8);
  b[at + 1] = static_cast<std::uint8_t>(u);
}

void putAddr(std::span<std::uint8_t> b, std::size_t at, netaddr::IPv4Addr a) {
  const auto bytes = a.Bytes();
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

netaddr::IPv4Addr getAddr(std::span<const std::uint8_t> b, std::size_t at) {
  return netaddr::IPv4Addr(b[at], b[at + 1], b[at + 2], b[at + 3]);
}

}  // namespace

errors::Result<std::size_t> IPv4Header::MarshalInto(std::span<std::uint8_t> out) const {
  // Len is only checked, never written. The wire IHL comes from the options size, so Len 60 with
  // no options still gives 20 bytes.
  if (Len < static_cast<std::int64_t>(kMinHeaderLen)) {
    return {0, errors::Plain("header too short")};
  }
  const std::size_t n = Options.size();
  // The IHL nibble cannot describe more; writing them anyway would announce a wrong length.
  if (n > kMaxOptionsLen) {
    return {0, errors::Plain("header options longer than 40 bytes")};
  }
  if (!Dst.IsSet()) {
    return {0, errors::Plain("missing address")};
  }
  const std::size_t size = kMinHeaderLen + n;
  if (out.size() < size) {
    return {0, errors::Plain("buffer too small for header")};
  }

  // Only the fixed part is zeroed. The options fill the rest, and bytes past size stay as they
  // were.
  std::fill_n(out.begin(), kMinHeaderLen, std::uint8_t{0});
  // The version nibble is always 4, and IHL is size / 4: 28 bytes give 0x47, 60 give 0x4F.
  out[field::kVerIHL] = static_cast<std::uint8_t>(0x40 | ((size >> 2) & 0x0F));
  out[field::kTOS] = static_cast<std::uint8_t>(TOS);
  putU16(out, field::kTotalLen, TotalLen);
  putU16(out, field::kID, ID);
  // Shifted as unsigned so that negative or oversized flags simply lose their high bits.
  putU16(out, field::kFlagsFrag,
         static_cast<std::int64_t>((static_cast<std::uint64_t>(Flags) << 13) |
                                   (static_cast<std::uint64_t>(FragOff) & 0x1FFF)));
  // TOS, TTL and Protocol keep their low 8 bits, so a TTL of -1 becomes 0xFF.
  out[field::kTTL] = static_cast<std::uint8_t>(TTL);
  out[field::kProtocol] = static_cast<std::uint8_t>(Protocol);
  putU16(out, field::kChecksum, Checksum);
  // An unset source leaves the zeroed bytes from the fill above, which read as 0.0.0.0.
  if (Src.IsSet()) {
    putAddr(out, field::kSrc, Src);
  }
  putAddr(out, field::kDst, Dst);
  std::copy(Options.begin(), Options.end(), out.begin() + kMinHeaderLen);
  return {size, {}};
}

errors::Result<std::vector<std::uint8_t>> IPv4Header::Marshal() const {
  // 60 bytes hold any header that passes the options check, so only the record checks can fail
  // here.
  std::array<std::uint8_t, kMaxHeaderLen> buf{};
  auto [n, err] = MarshalInto(buf);
  if (err) {
    return {{}, err};
  }
  return {std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), {}};
}

errors::Error IPv4Header::Parse(std::span<const std::uint8_t> b) {
  if (b.size() < kMinHeaderLen) {
    return errors::Plain("header too short");
  }
  // IHL counts 32-bit words, so 0x46 means 24 bytes. An IHL below 5 means fewer than 20 bytes,
  // which the check above already covers, so only longer headers can fail here.
  const std::size_t h = static_cast<std::size_t>(b[field::kVerIHL] & 0x0F) * 4;
  if (b.size() < h) {
    return errors::Plain("extension header too short");
  }

  // Both checks have passed, so the record is written only now. Version and Len are stored as
  // read, even values such as IHL 0 that Marshal later refuses.
  Version = b[field::kVerIHL] >> 4;
  Len = static_cast<std::int64_t>(h);
  TOS = b[field::kTOS];
  ID = getU16(b, field::kID);
  TTL = b[field::kTTL];
  Protocol = b[field::kProtocol];
  Checksum = getU16(b, field::kChecksum);
  Src = getAddr(b, field::kSrc);
  Dst = getAddr(b, field::kDst);
  TotalLen = getU16(b, field::kTotalLen);
  const std::uint16_t flagsFrag = getU16(b, field::kFlagsFrag);
  Flags = (flagsFrag & 0xE000) >> 13;
  FragOff = flagsFrag & 0x1FFF;
  // With IHL 5 or less, Options is not cleared, so a reused record keeps options from an earlier
  // parse or assignment.
  if (h > kMinHeaderLen) {
    Options.assign(b.begin() + kMinHeaderLen, b.begin() + static_cast<std::ptrdiff_t>(h));
  }
  return {};
}

errors::Result<IPv4Header> ParseHeader(std::span<const std::uint8_t> b) {
  IPv4Header h;
  // Parsing into a fresh record means that on failure the caller gets a default-built one.
  if (auto err = h.Parse(b)) {
    return {{}, err};
  }
  return {std::move(h), {}};
}

errors::Result<std::vector<std::uint8_t>> Marshal(const IPv4Header* h) {
  if (h == nullptr) {
    return {{}, errors::Plain("nil header")};
  }
  return h->Marshal();
}

errors::Error Parse(IPv4Header* h, const std::uint8_t* data, std::size_t n) {
  if (h == nullptr || data == nullptr) {
    return errors::Plain("nil header");
  }
  // With a non-null pointer and n of 0, this is an empty buffer that fails as too short, not as
  // missing.
  return h->Parse({data, n});
}

}  // namespace ipv4header
