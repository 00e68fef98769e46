/*
 * Builds the bytes of a classic pcap capture: a fixed 24-byte global header, then for each
 * datagram a 16-byte record header followed by the datagram's own bytes. putLE32 writes every
 * multi-byte field with the lowest byte first. PcapHeader is meant to be written once before any
 * record, and AppendPcapRecord only appends to the caller's string, so records follow one another
 * in the order of the calls.
 */
#include "pkg/linkproxy/pcap.h"

namespace linkproxy {
namespace {

// Writes v with the lowest byte first, so 65535 becomes FF FF 00 00.
void putLE32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::array<std::uint8_t, kPcapHeaderLen> PcapHeader() {
  std::array<std::uint8_t, kPcapHeaderLen> h{};
  putLE32(&h[0], 0xA1B2C3D4);  // magic: microsecond time stamps
  h[4] = 2;                    // version 2.4
  h[6] = 4;
  // bytes 8-15: time zone offset and accuracy, both 0
  putLE32(&h[16], kPcapSnapLen);
  putLE32(&h[20], kPcapLinkTypeIPv4);
  return h;
}

void AppendPcapRecord(std::string& out, std::chrono::nanoseconds sinceEpoch, std::span<const std::uint8_t> datagram) {
  std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
  // Clamping negative times to zero keeps the unsigned seconds and microseconds fields from
  // wrapping; 2,500,000 ns gives 0 s and 2500 us.
  if (us < 0) us = 0;
  std::uint8_t h[kPcapRecordHeaderLen];
  putLE32(&h[0], static_cast<std::uint32_t>(us / 1'000'000));
  putLE32(&h[4], static_cast<std::uint32_t>(us % 1'000'000));
  auto len = static_cast<std::uint32_t>(datagram.size());
  // An oversized datagram is cut: 70000 bytes records 65535 captured and 70000 on the wire, and
  // only its first 65535 bytes follow.
  putLE32(&h[8], len < kPcapSnapLen ? len : kPcapSnapLen);  // captured
  putLE32(&h[12], len);                                     // on the wire
  out.append(reinterpret_cast<const char*>(h), sizeof h);
  out.append(reinterpret_cast<const char*>(datagram.data()), len < kPcapSnapLen ? len : kPcapSnapLen);
}

}  // namespace linkproxy
