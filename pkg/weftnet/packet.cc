// Receive-side checks and send-side framing of packets. The header codec stays in
// pkg/ipv4header; this file adds the checksum test, the total-length rule and the two-pass
// encoding that fills in the checksum.
#include "pkg/weftnet/packet.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "pkg/logger/logger.h"
#include "pkg/weftnet/checksum.h"

namespace weftnet {
namespace {

// Checks the decoded header in p against the datagram it came from and cuts the payload view.
errors::Error checkReceived(IPPacket& p, Interface* iface, std::span<const std::uint8_t> bytes) {
  const ipv4header::IPv4Header& header = p.Header;
  // Parse guaranteed bytes.size() >= max(20, Len), and Len is IHL x 4, at most 60.
  const auto headerLen = static_cast<std::size_t>(header.Len);
  const auto stored = static_cast<std::uint16_t>(header.Checksum);
  const auto headerBytes = bytes.first(headerLen);
  // RFC 1071 verification: the whole header as received sums to all ones. This accepts a stored
  // 0x0000 where that is the correct checksum, as it is for some headers.
  if (OnesComplementSum(headerBytes, 0) != 0xFFFF) {
    const std::uint16_t computed = OnesComplementSum(headerBytes, stored);
    logger::Default().Warn(
        fmt::format("Packet has invalid checksum:  computed 0x{:x} but header value was 0x{:x}", computed, stored));
    return ErrInvalidChecksum();
  }
  if (header.TotalLen < header.Len) {
    return errors::New(
        fmt::format("Total length {} is smaller than the header length {}", header.TotalLen, header.Len));
  }
  std::size_t payloadLen = static_cast<std::size_t>(header.TotalLen) - headerLen;
  const std::size_t received = bytes.size() - headerLen;
  if (received < payloadLen) {
    logger::Default().Warn(fmt::format("Packet total length {} exceeded payload data received ({}), truncating",
                                       payloadLen, received));
    payloadLen = received;
  }
  p.FromHere = false;
  p.FromInterface = iface;
  p.Payload = bytes.subspan(headerLen, payloadLen);
  return {};
}

}  // namespace

const errors::Error& ErrInvalidChecksum() {
  static const errors::Error err = errors::New("Invalid checksum");
  return err;
}

std::size_t IPPacket::TotalSize() const { return kHeaderLen + Header.Options.size() + Payload.size(); }

errors::Result<std::vector<std::uint8_t>> IPPacket::Marshal() {
  Header.TotalLen = static_cast<std::int64_t>(TotalSize());
  Header.Checksum = 0;
  // The header goes to the stack twice, with checksum 0 and then with the real one, so that the
  // datagram itself is allocated once at its final size.
  std::array<std::uint8_t, ipv4header::kMaxHeaderLen> header{};
  const auto first = Header.MarshalInto(header);
  if (first.err) {
    return {{}, errors::New("Error marshalling header")};
  }
  Header.Checksum = ComputeChecksum(std::span(header).first(first.value));
  const auto [n, err] = Header.MarshalInto(header);
  if (err) {
    return {{}, errors::New("Error marshalling header")};
  }
  std::vector<std::uint8_t> out;
  out.reserve(n + Payload.size());
  out.insert(out.end(), header.begin(), header.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), Payload.begin(), Payload.end());
  return {std::move(out), {}};
}

errors::Result<IPPacket> ParsePacket(Interface* iface, std::span<const std::uint8_t> bytes) {
  errors::Result<IPPacket> out;
  if ((out.err = out.value.Header.Parse(bytes))) return out;
  out.err = checkReceived(out.value, iface, bytes);
  return out;
}

errors::Result<IPPacket> ParsePacket(Interface* iface, DatagramBuffer buffer, std::size_t length) {
  errors::Result<IPPacket> out;
  out.err = ParsePacketInto(out.value, iface, std::move(buffer), length);
  return out;
}

errors::Error ParsePacketInto(IPPacket& out, Interface* iface, DatagramBuffer buffer, std::size_t length) {
  if (auto err = ipv4header::Parse(&out.Header, buffer.get(), length)) return err;
  if (auto err = checkReceived(out, iface, {buffer.get(), length})) return err;
  // Moving the pointer keeps the address, so the payload view stays valid.
  out.Buffer = std::move(buffer);
  return {};
}

errors::Result<std::span<const std::uint8_t>> IPPacket::MarshalInPlace() {
  const std::size_t headerLen = kHeaderLen + Header.Options.size();
  if (!Buffer || Payload.data() != Buffer.get() + headerLen || headerLen + Payload.size() > kDatagramBufferSize) {
    return {{}, {}};
  }
  Header.TotalLen = static_cast<std::int64_t>(TotalSize());
  Header.Checksum = 0;
  std::span<std::uint8_t> header(Buffer.get(), headerLen);
  const auto first = Header.MarshalInto(header);
  if (first.err || first.value != headerLen) return {{}, errors::New("Error marshalling header")};
  // Encoding again with the checksum set would change only its two bytes: write just those.
  const std::uint16_t checksum = ComputeChecksum(header);
  Header.Checksum = checksum;
  header[10] = static_cast<std::uint8_t>(checksum >> 8);
  header[11] = static_cast<std::uint8_t>(checksum);
  return {std::span<const std::uint8_t>(Buffer.get(), headerLen + Payload.size()), {}};
}

IPPacket NewPacket(netaddr::IPv4Addr dst, int protocol, std::uint8_t ttl, std::span<const std::uint8_t> payload) {
  IPPacket p;
  p.FromHere = true;
  p.Header.Version = 4;
  p.Header.Len = static_cast<std::int64_t>(kHeaderLen);
  p.Header.TotalLen = static_cast<std::int64_t>(kHeaderLen + payload.size());
  p.Header.TTL = ttl;
  p.Header.Protocol = protocol;
  p.Header.Src = netaddr::IPv4Addr(0, 0, 0, 0);
  p.Header.Dst = dst;
  p.Payload = payload;
  return p;
}

}  // namespace weftnet
