/*
 * Builds IPv4 test packets whose payload begins with a big-endian stamp, reads the stamp back, and
 * performs the relays' forwarding step on a datagram in place. BuildTestPacket writes the header
 * and the magic and run tag once; StampPacket then fills in the sequence and sending time for each
 * send; ReadStamp on the receiving side parses the stamp after whatever header length the datagram
 * declares. The checksum helpers use the one's-complement sum, so a header holding its correct
 * checksum sums to 0xFFFF. The clock helpers give monotonic nanoseconds and the offset used to
 * turn real-time stamps into monotonic ones.
 */
#include "bench/testpacket.h"

#include <time.h>

#include <string>

namespace bench {
namespace {

// Offsets in the fixed header and in the stamp.
constexpr std::size_t kVerIHL = 0, kTotalLen = 2, kTTL = 8, kProtocol = 9, kChecksum = 10, kSrc = 12, kDst = 16;
// Stamp offsets count from the payload start: magic 0..3, run 4..7, sequence 8..15, sent time
// 16..23, which fills kStampLen's 24 bytes.
constexpr std::size_t kMagicAt = 0, kRunAt = 4, kSeqAt = 8, kSentAt = 16;

// Network byte order, most significant byte first; the caller keeps at + 2 within the span.
void putU16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

void putU32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  // Shifts 24, 16, 8, 0: 0x01020304 is written as 01 02 03 04.
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void putU64(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

std::uint32_t getU32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  // Inverse of putU32: each byte shifts the earlier ones up, so 01 02 03 04 reads back as
  // 0x01020304.
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | b[at + i];
  return v;
}

std::uint64_t getU64(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}

// Sums the bytes as big-endian 16-bit words; an odd last byte counts as the high half of a word
// padded with zero.
std::uint16_t foldedSum(std::span<const std::uint8_t> bytes) {
  std::uint32_t acc = 0;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) acc += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (i < bytes.size()) acc += static_cast<std::uint32_t>(bytes[i]) << 8;
  // Two folds are needed: 0x2FFFF folds to 0xFFFF + 2 = 0x10001, which folds again to 0x0002.
  // Within 1500 bytes the 32-bit sum stays below 2^26.
  acc = (acc & 0xFFFF) + (acc >> 16);
  acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

}  // namespace

std::uint64_t NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // 2 s and 5 ns give 2000000005.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::int64_t RealtimeOffsetNs() {
  auto ns = [](clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  };
  // Of a few tries, the one whose real-time reading sits in the narrowest monotonic bracket.
  std::int64_t best = 0, bestGap = -1;
  // The first try is always taken (bestGap starts at -1); a later one replaces it only with a
  // strictly narrower bracket.
  for (int i = 0; i < 5; ++i) {
    std::int64_t before = ns(CLOCK_MONOTONIC);
    std::int64_t real = ns(CLOCK_REALTIME);
    std::int64_t after = ns(CLOCK_MONOTONIC);
    if (bestGap < 0 || after - before < bestGap) {
      bestGap = after - before;
      // The real-time reading is matched to the bracket's midpoint: before 1000, after 1040, real
      // 5000 gives 5000 - 1020 = 3980.
      best = real - (before + (after - before) / 2);
    }
  }
  return best;
}

std::uint16_t HeaderChecksum(std::span<const std::uint8_t> header) {
  // If the header already holds its correct checksum, the folded sum is 0xFFFF and this returns 0,
  // which is how the tests verify a header.
  return static_cast<std::uint16_t>(~foldedSum(header));
}

errors::Result<std::vector<std::uint8_t>> BuildTestPacket(const TestPacketSpec& spec) {
  // The payload must hold the whole stamp, and header plus payload must fit one 1500-byte datagram
  // (at most 1480 payload bytes).
  if (spec.PayloadLen < kStampLen || spec.PayloadLen > kMaxPayload) {
    return {{}, errors::New("payload length must be from " + std::to_string(kStampLen) + " to " +
                            std::to_string(kMaxPayload) + " bytes")};
  }
  if (!spec.Src.IsSet() || !spec.Dst.IsSet()) return {{}, errors::New("test packet needs source and destination")};
  // Zero-filled, so the checksum field is 0 when the checksum is computed below, and the stamp
  // starts with sequence 0 and time 0.
  std::vector<std::uint8_t> p(kIPHeaderLen + spec.PayloadLen, 0);
  std::span<std::uint8_t> b(p);
  // Version 4 in the high nibble, header length 5 words (20 bytes) in the low one.
  b[kVerIHL] = 0x45;
  putU16(b, kTotalLen, static_cast<std::uint16_t>(p.size()));
  b[kTTL] = spec.TTL;
  b[kProtocol] = kTestProtocol;
  putU32(b, kSrc, spec.Src.Uint32());
  putU32(b, kDst, spec.Dst.Uint32());
  // Computed only after every header field is set; the stamp written next lies outside the header
  // and leaves the checksum valid.
  putU16(b, kChecksum, HeaderChecksum(b.first(kIPHeaderLen)));
  std::span<std::uint8_t> stamp = b.subspan(kIPHeaderLen);
  putU32(stamp, kMagicAt, kStampMagic);
  putU32(stamp, kRunAt, spec.Run);
  return {std::move(p), {}};
}

// Expects a packet of at least kIPHeaderLen + kStampLen bytes, as BuildTestPacket makes; the stamp
// is read at the fixed 20-byte offset.
void StampPacket(std::span<std::uint8_t> packet, std::uint64_t seq, std::uint64_t sentNs) {
  std::span<std::uint8_t> stamp = packet.subspan(kIPHeaderLen);
  putU64(stamp, kSeqAt, seq);
  putU64(stamp, kSentAt, sentNs);
}

std::optional<Stamp> ReadStamp(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kIPHeaderLen || (datagram[kVerIHL] >> 4) != 4) return std::nullopt;
  // The header length comes from the datagram itself: IHL 15 puts the stamp at byte 60.
  std::size_t headerLen = static_cast<std::size_t>(datagram[kVerIHL] & 0x0F) * 4;
  // IHL below 5 cannot hold a header; the datagram must also reach past the full stamp.
  if (headerLen < kIPHeaderLen || datagram.size() < headerLen + kStampLen) return std::nullopt;
  std::span<const std::uint8_t> stamp = datagram.subspan(headerLen);
  if (getU32(stamp, kMagicAt) != kStampMagic) return std::nullopt;
  return Stamp{getU32(stamp, kRunAt), getU64(stamp, kSeqAt), getU64(stamp, kSentAt)};
}

Verdict ForwardInPlace(std::span<std::uint8_t> datagram) {
  if (datagram.size() < kIPHeaderLen || (datagram[kVerIHL] >> 4) != 4) return Verdict::BadHeader;
  std::size_t headerLen = static_cast<std::size_t>(datagram[kVerIHL] & 0x0F) * 4;
  // The whole declared header must be present before it is summed.
  if (headerLen < kIPHeaderLen || datagram.size() < headerLen) return Verdict::BadHeader;
  std::span<std::uint8_t> header = datagram.first(headerLen);
  // A correct checksum makes the folded sum over the whole header 0xFFFF.
  if (foldedSum(header) != 0xFFFF) return Verdict::BadChecksum;
  // Checked before anything is written, so a dropped datagram is left unchanged; TTL 0 and 1 both
  // expire.
  if (header[kTTL] <= 1) return Verdict::TTLExpired;
  header[kTTL] -= 1;
  // The field is cleared first because HeaderChecksum sums the checksum field too.
  putU16(header, kChecksum, 0);
  putU16(header, kChecksum, HeaderChecksum(header));
  return Verdict::Forward;
}

}  // namespace bench
