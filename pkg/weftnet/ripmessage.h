// The routing message format: a 4-byte header (command, entry count) followed by 12-byte entries
// (cost, network address, subnet mask), all big-endian. Only reading and writing bytes happens
// here; what a message means, and what to do with unknown commands, is the RIP engine's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/netaddr/netaddr.h"

namespace weftnet {

constexpr std::uint16_t kRIPRequest = 1, kRIPResponse = 2;
constexpr std::size_t kRIPHeaderLen = 4;       // bytes: command, entry count
constexpr std::size_t kRIPEntryLen = 12;       // bytes: cost, address, mask
constexpr std::size_t kRIPMaxEntries = 65535;  // the count field is 16 bits

struct RIPEntry {
  std::uint32_t Cost = 0;       // hops; 0 = the sender's own network, 16 = unreachable
  netaddr::IPv4Prefix Prefix;   // as read: host bits are kept; cleared when written
  netaddr::IPv4Addr NextHop;    // not on the wire: the source of the carrying packet, set by the reader

  // Appends the 12 wire bytes (cost, address with host bits cleared, mask) to data and returns it.
  std::vector<std::uint8_t>& Serialize(std::vector<std::uint8_t>& data) const;
};

struct RIPMessage {
  std::uint16_t Command = 0;  // kRIPRequest or kRIPResponse; any value is carried unchanged
  std::vector<RIPEntry> Entries;

  // The wire form, allocated once at its exact size: the first 65535 entries at most, with the
  // count field holding the number written. Cannot fail.
  std::vector<std::uint8_t> Serialize() const;
};

// Writes messages entry by entry into a buffer it keeps from one message to the next, for a
// sender that streams a large table out in messages of bounded size without building a RIPMessage
// of copies first. The bytes are those that RIPMessage::Serialize gives for the same command and
// entries.
class RIPMessageWriter {
 public:
  // Starts a new message: the header with the command and a count of 0.
  void Start(std::uint16_t command);
  // Appends one entry: cost, address with host bits cleared, mask. Entries past the 65535th of a
  // message are not written.
  void Add(std::uint32_t cost, netaddr::IPv4Prefix prefix);
  std::size_t Count() const { return count; }
  // The message written so far, its count field set; valid until the next Start or Add.
  std::span<const std::uint8_t> Bytes();

 private:
  std::vector<std::uint8_t> data;
  std::size_t count = 0;
};

// Reads one message from a packet payload; every entry's NextHop is source. Bytes after the
// declared entries are ignored. Fails with "Message size %d is too short, need at least %d bytes"
// below 4 bytes, or with the entry error of the first entry that lacks bytes; no partial message.
errors::Result<RIPMessage> ParseRIPMessage(netaddr::IPv4Addr source, std::span<const std::uint8_t> payload);

// Reads one entry from the first 12 bytes of data (later bytes are not looked at); NextHop stays
// unset. Fails with "received %d bytes, need at least %d to form a RIP entry".
errors::Result<RIPEntry> ParseRIPEntry(std::span<const std::uint8_t> data);

// The address (host bits cleared) and subnet mask that carry a prefix on the wire.
std::pair<netaddr::IPv4Addr, netaddr::IPv4Addr> PrefixToAddrSubnetMask(netaddr::IPv4Prefix prefix);

// The prefix of a received address and mask, 4 bytes each ("Address and mask must be size 4
// bytes" otherwise). The address keeps its host bits; a mask whose one bits are not contiguous
// from the top gives length 0, which is not an error.
errors::Result<netaddr::IPv4Prefix> AddrSubnetMaskToPrefix(std::span<const std::uint8_t> address,
                                                          std::span<const std::uint8_t> mask);

}  // namespace weftnet
