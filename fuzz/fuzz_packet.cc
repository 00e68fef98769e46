// Fuzz target for the receive and send sides of packets. The input is one datagram: the outcome
// of ParsePacket (refusal, checksum warning, truncation warning, payload bounds) is predicted here
// from the bytes with a checksum computed independently, and an accepted packet must marshal to a
// datagram that parses back to the same header and payload. The same bytes also build a packet
// from here, which must survive the same round trip.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "pkg/logger/logger.h"
#include "pkg/weftnet/packet.h"

namespace {

using weftnet::IPPacket;

// Log lines written during one input; the logger is process-wide, so they are gathered here.
std::vector<std::string>& logged() {
  static std::vector<std::string> lines;
  return lines;
}

std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// RFC 1071 sum, folded and not complemented, written out here as a reference.
std::uint16_t sum16(std::span<const std::uint8_t> b, std::uint32_t acc) {
  for (std::size_t i = 0; i < b.size(); i += 2) {
    acc += std::uint32_t{b[i]} << 8 | (i + 1 < b.size() ? b[i + 1] : 0u);
    while (acc > 0xFFFF) acc = (acc & 0xFFFF) + (acc >> 16);
  }
  return static_cast<std::uint16_t>(acc);
}

bool sameHeaderBut(const ipv4header::IPv4Header& a, const ipv4header::IPv4Header& b) {
  // Version, TotalLen and Checksum are what Marshal rewrites; the rest must travel unchanged.
  return a.Len == b.Len && a.TOS == b.TOS && a.ID == b.ID && a.Flags == b.Flags && a.FragOff == b.FragOff &&
         a.TTL == b.TTL && a.Protocol == b.Protocol && a.Src == b.Src && a.Dst == b.Dst && a.Options == b.Options;
}

bool samePayload(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Marshals p and parses the datagram again: it must be accepted without any warning, with the
// header fields of p and a total length and checksum that describe the bytes produced.
void checkRoundTrip(IPPacket& p) {
  const auto before = p.Header;
  auto [wire, err] = p.Marshal();
  if (p.Header.Len < 20) {
    FUZZ_CHECK(err && err.Message() == "Error marshalling header", "Len {} marshalled: \"{}\"", p.Header.Len,
               err.Message());
    return;
  }
  FUZZ_CHECK(!err, "Marshal failed: {}", err.Message());
  const std::size_t headerLen = 20 + p.Header.Options.size();
  FUZZ_CHECK(wire.size() == headerLen + p.Payload.size(), "{} bytes for a {}-byte header and {}-byte payload",
             wire.size(), headerLen, p.Payload.size());
  FUZZ_CHECK(p.Header.TotalLen == static_cast<std::int64_t>(wire.size()) && u16(wire, 2) == wire.size(),
             "total length {} for {} bytes", p.Header.TotalLen, wire.size());
  FUZZ_CHECK(sum16(std::span(wire).first(headerLen), 0) == 0xFFFF, "checksum does not verify: {}",
             fuzz::Hex(std::span(wire).first(headerLen)));
  FUZZ_CHECK(p.Header.Checksum == u16(wire, 10), "header keeps checksum {} but wrote {}", p.Header.Checksum,
             u16(wire, 10));
  FUZZ_CHECK(samePayload(std::span(wire).subspan(headerLen), p.Payload), "payload not copied");

  auto [again, again2Err] = p.Marshal();
  FUZZ_CHECK(!again2Err && again == wire, "a second Marshal gave other bytes");

  logged().clear();
  auto [q, qErr] = weftnet::ParsePacket(nullptr, wire);
  FUZZ_CHECK(!qErr, "marshalled packet refused: {}", qErr.Message());
  FUZZ_CHECK(logged().empty(), "marshalled packet logged: {}", logged().front());
  FUZZ_CHECK(sameHeaderBut(q.Header, before), "header changed in the round trip");
  FUZZ_CHECK(q.Header.Version == 4 && q.Header.TotalLen == p.Header.TotalLen && q.Header.Checksum == p.Header.Checksum,
             "version {}, total length {}, checksum {}", q.Header.Version, q.Header.TotalLen, q.Header.Checksum);
  FUZZ_CHECK(samePayload(q.Payload, p.Payload), "payload changed in the round trip");
}

void checkReceived(std::span<const std::uint8_t> in) {
  // Exactly sized heap copies, so that any read past the datagram is caught.
  std::vector<std::uint8_t> bytes(in.begin(), in.end());
  logged().clear();
  auto [p, err] = weftnet::ParsePacket(nullptr, bytes);
  const std::vector<std::string> lines = logged();

  // The buffer-owning form gives the same outcome, with the payload inside its own buffer.
  auto buffer = std::make_unique<std::uint8_t[]>(in.size());
  if (!in.empty()) std::memcpy(buffer.get(), in.data(), in.size());
  const std::uint8_t* const base = buffer.get();
  auto [owned, ownedErr] = weftnet::ParsePacket(nullptr, std::move(buffer), in.size());
  FUZZ_CHECK(ownedErr.Message() == err.Message(), "buffer form \"{}\" vs span form \"{}\"", ownedErr.Message(),
             err.Message());

  const std::size_t size = in.size();
  if (size < 20) {
    FUZZ_CHECK(err && err.Message() == "header too short", "{} bytes gave \"{}\"", size, err.Message());
    FUZZ_CHECK(lines.empty(), "a short datagram logged: {}", lines.front());
    return;
  }
  const std::size_t len = static_cast<std::size_t>(in[0] & 0x0F) * 4;
  if (size < len) {
    FUZZ_CHECK(err && err.Message() == "extension header too short", "{} bytes, IHL {}: \"{}\"", size, len,
               err.Message());
    FUZZ_CHECK(lines.empty(), "a short datagram logged: {}", lines.front());
    return;
  }
  // A header passes when the one's-complement sum of all of it, checksum included, is all ones.
  const auto header = in.first(len);
  const std::uint16_t stored = u16(in, 10);
  if (sum16(header, 0) != 0xFFFF) {
    FUZZ_CHECK(err && err.Message() == "Invalid checksum", "bad checksum {:#x} gave \"{}\" on {}", stored,
               err.Message(), fuzz::Hex(header));
    const std::string warning = fmt::format("Packet has invalid checksum:  computed 0x{:x} but header value was 0x{:x}",
                                            sum16(header, stored), stored);
    FUZZ_CHECK(lines.size() == 1 && lines[0].find(warning) != std::string::npos, "want one warning \"{}\", got {}",
               warning, lines.empty() ? "none" : lines[0]);
    return;
  }
  const std::size_t totalLen = u16(in, 2);
  if (totalLen < len) {
    FUZZ_CHECK(err, "total length {} below header length {} accepted", totalLen, len);
    FUZZ_CHECK(lines.empty(), "a refused header logged: {}", lines.front());
    return;
  }
  FUZZ_CHECK(!err, "valid datagram refused: {} on {}", err.Message(), fuzz::Hex(header));

  const std::size_t claimed = totalLen - len;
  const std::size_t received = size - len;
  const std::size_t want = std::min(claimed, received);
  FUZZ_CHECK(p.Payload.data() == bytes.data() + len && p.Payload.size() == want,
             "payload at offset {} with {} bytes, want offset {} with {}", p.Payload.data() - bytes.data(),
             p.Payload.size(), len, want);
  FUZZ_CHECK(owned.Payload.data() == base + len && owned.Payload.size() == want && owned.Buffer.get() == base,
             "buffer form: payload not inside its own buffer");
  FUZZ_CHECK(!p.FromHere && p.FromInterface == nullptr, "received packet marked as from here");
  if (received < claimed) {
    const std::string warning = fmt::format(
        "Packet total length {} exceeded payload data received ({}), truncating", claimed, received);
    FUZZ_CHECK(lines.size() == 1 && lines[0].find(warning) != std::string::npos, "want one warning \"{}\", got {}",
               warning, lines.empty() ? "none" : lines[0]);
  } else {
    FUZZ_CHECK(lines.empty(), "a whole datagram logged: {}", lines.front());
  }
  checkRoundTrip(p);
}

// A packet from here: the bytes pick destination, protocol and TTL, the rest is the payload.
void checkBuilt(std::span<const std::uint8_t> in) {
  FuzzedDataProvider src(in.data(), in.size());
  const auto dst = netaddr::IPv4Addr::FromUint32(src.ConsumeIntegral<std::uint32_t>());
  const int protocol = src.ConsumeIntegral<std::uint8_t>();
  const auto ttl = src.ConsumeIntegral<std::uint8_t>();
  const std::vector<std::uint8_t> payload = src.ConsumeRemainingBytes<std::uint8_t>();
  IPPacket p = weftnet::NewPacket(dst, protocol, ttl, payload);
  FUZZ_CHECK(p.FromHere && p.TotalSize() == 20 + payload.size(), "new packet: size {}", p.TotalSize());
  FUZZ_CHECK(p.Payload.data() == payload.data(), "new packet copied its payload");
  checkRoundTrip(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  checkReceived(in);
  checkBuilt(in);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::SetCapture([](std::string_view line) { logged().emplace_back(line); });
  auto [p, err] = weftnet::ParsePacket(nullptr, std::unique_ptr<std::uint8_t[]>(), 20);
  FUZZ_CHECK(err && err.Message() == "nil header", "null buffer gave \"{}\"", err.Message());
  return 0;
}
