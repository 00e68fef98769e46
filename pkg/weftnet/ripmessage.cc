// Encoding and decoding of routing messages. Knows nothing of the routing table.
#include "pkg/weftnet/ripmessage.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

namespace weftnet {
namespace {

std::uint16_t getU16(std::span<const std::uint8_t> b, std::size_t at) {
  // Big-endian: the byte at `at` is the high half, so bytes 01 02 give 0x0102, 258; the caller
  // must ensure at+1 is in range.
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t getU32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened to uint32_t before shifting, so a top byte of 0x80 or more never shifts
  // through a signed int.
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void appendU16(std::vector<std::uint8_t>& data, std::uint16_t v) {
  data.push_back(static_cast<std::uint8_t>(v >> 8));
  data.push_back(static_cast<std::uint8_t>(v));
}

void appendU32(std::vector<std::uint8_t>& data, std::uint32_t v) {
  appendU16(data, static_cast<std::uint16_t>(v >> 16));
  appendU16(data, static_cast<std::uint16_t>(v));
}

// Overwrites four existing bytes instead of appending, so data must already reach at+4; Add
// resizes first to make this hold.
void putU32(std::vector<std::uint8_t>& data, std::size_t at, std::uint32_t v) {
  data[at] = static_cast<std::uint8_t>(v >> 24);
  data[at + 1] = static_cast<std::uint8_t>(v >> 16);
  data[at + 2] = static_cast<std::uint8_t>(v >> 8);
  data[at + 3] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::vector<std::uint8_t>& RIPEntry::Serialize(std::vector<std::uint8_t>& data) const {
  // The cost goes first and the mask last, matching the offsets 0, 4 and 8 that ParseRIPEntry
  // reads back.
  const auto [address, mask] = PrefixToAddrSubnetMask(Prefix);
  appendU32(data, Cost);
  appendU32(data, address.Uint32());
  appendU32(data, mask.Uint32());
  return data;
}

std::vector<std::uint8_t> RIPMessage::Serialize() const {
  // The clamp keeps the count within the 16-bit field; entries past the limit are dropped without
  // error.
  const std::size_t count = std::min(Entries.size(), kRIPMaxEntries);
  std::vector<std::uint8_t> data;
  data.reserve(kRIPHeaderLen + kRIPEntryLen * count);
  appendU16(data, Command);
  appendU16(data, static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    Entries[i].Serialize(data);
  }
  return data;
}

void RIPMessageWriter::Start(std::uint16_t command) {
  data.clear();
  // clear keeps capacity, so the reserve happens only on the first Start and later messages reuse
  // the buffer; 4 + 12 × 123 gives 1480 bytes.
  if (data.capacity() == 0) data.reserve(kRIPHeaderLen + kRIPEntryLen * 123);  // what one datagram carries
  count = 0;
  appendU16(data, command);
  // Placeholder count, patched by Bytes from the running count.
  appendU16(data, 0);
}

void RIPMessageWriter::Add(std::uint32_t cost, netaddr::IPv4Prefix prefix) {
  // A full message ignores further entries; callers can compare Count before and after to notice
  // this.
  if (count == kRIPMaxEntries) return;
  const auto [address, mask] = PrefixToAddrSubnetMask(prefix);
  const std::size_t at = data.size();
  data.resize(at + kRIPEntryLen);
  putU32(data, at, cost);
  putU32(data, at + 4, address.Uint32());
  putU32(data, at + 8, mask.Uint32());
  ++count;
}

std::span<const std::uint8_t> RIPMessageWriter::Bytes() {
  // Needs a prior Start, because it writes header bytes 2 and 3 in place. Calling it again after
  // more Adds rewrites the count.
  data[2] = static_cast<std::uint8_t>(count >> 8);
  data[3] = static_cast<std::uint8_t>(count);
  return data;
}

errors::Result<RIPMessage> ParseRIPMessage(netaddr::IPv4Addr source, std::span<const std::uint8_t> payload) {
  if (payload.size() < kRIPHeaderLen) {
    return {{}, errors::New(fmt::format("Message size {} is too short, need at least {} bytes", payload.size(),
                                        kRIPHeaderLen))};
  }
  RIPMessage msg;
  msg.Command = getU16(payload, 0);
  // The declared count can be as large as 65535 regardless of the payload size, so the loop relies
  // on ParseRIPEntry's length check to stop.
  const std::size_t count = getU16(payload, 2);
  // Room for the declared entries, but no more than the payload can hold: a count is only a claim.
  msg.Entries.reserve(std::min(count, (payload.size() - kRIPHeaderLen) / kRIPEntryLen));
  std::size_t offset = kRIPHeaderLen;
  for (std::size_t i = 0; i < count; ++i) {
    // Past the end the entry gets an empty view and fails on its length.
    auto [entry, err] = ParseRIPEntry(payload.subspan(std::min(offset, payload.size())));
    if (err) {
      return {{}, err};
    }
    entry.NextHop = source;
    msg.Entries.push_back(entry);
    // Entry i starts at byte 4 + 12 × i, so the third entry begins at 28.
    offset += kRIPEntryLen;
  }
  return {std::move(msg), {}};
}

errors::Result<RIPEntry> ParseRIPEntry(std::span<const std::uint8_t> data) {
  if (data.size() < kRIPEntryLen) {
    return {{}, errors::New(fmt::format("received {} bytes, need at least {} to form a RIP entry", data.size(),
                                        kRIPEntryLen))};
  }
  RIPEntry entry;
  entry.Cost = getU32(data, 0);
  // Address bytes 4 to 7 and mask bytes 8 to 11; both subspans hold exactly four bytes, so this
  // call's size check always passes.
  auto [prefix, err] = AddrSubnetMaskToPrefix(data.subspan(4, 4), data.subspan(8, 4));
  if (err) {
    return {{}, err};
  }
  entry.Prefix = prefix;
  return {entry, {}};
}

std::pair<netaddr::IPv4Addr, netaddr::IPv4Addr> PrefixToAddrSubnetMask(netaddr::IPv4Prefix prefix) {
  // MaskOf clamps lengths outside 0-32, so a prefix built by hand cannot shift out of range.
  const std::uint32_t mask = netaddr::MaskOf(prefix.Len());
  return {netaddr::IPv4Addr::FromUint32(prefix.Addr().Uint32() & mask), netaddr::IPv4Addr::FromUint32(mask)};
}

errors::Result<netaddr::IPv4Prefix> AddrSubnetMaskToPrefix(std::span<const std::uint8_t> address,
                                                          std::span<const std::uint8_t> mask) {
  if (address.size() != 4 || mask.size() != 4) {
    return {{}, errors::New("Address and mask must be size 4 bytes")};
  }
  const auto addr = netaddr::IPv4Addr::FromUint32(getU32(address, 0));
  const std::uint32_t m = getU32(mask, 0);
  // Contiguous means the ones run from the top and the zeros fill the rest; anything else, such
  // as FF 00 FF 00, counts as length 0.
  const int ones = std::countl_one(m);
  // FF FF FF 00 has 24 leading ones, the rebuilt mask matches, and the length is 24; all ones
  // gives 32.
  const int length = netaddr::MaskOf(ones) == m ? ones : 0;
  return {netaddr::IPv4Prefix(addr, length), {}};
}

}  // namespace weftnet
