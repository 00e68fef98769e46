// One IPv4 packet inside the router: its header record, the payload behind it and where it came
// from. Received packets are checked here (header checksum, total length); outgoing packets get
// their total length and checksum here. One packet is always exactly one datagram: nothing here
// fragments or reassembles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/ipv4header/ipv4header.h"
#include "pkg/netaddr/netaddr.h"
#include "pkg/weftnet/bufferpool.h"

namespace weftnet {

class Interface;

// Bytes in an IPv4 header without options; every packet built here has exactly this header.
constexpr std::size_t kHeaderLen = 20;

// A packet is held by one task at a time (receive task, input queue, packet task, sender) and
// carries no lock. Move-only: a received packet owns the buffer its payload points into.
struct IPPacket {
  bool FromHere = false;                // built on this router by NewPacket
  Interface* FromInterface = nullptr;   // arrival interface; null for packets from here
  ipv4header::IPv4Header Header;        // forwarding changes it in place (TTL, total length, checksum)
  // The bytes after the header. A view: into Buffer for received packets, into the caller's bytes
  // for packets from here (those must stay unchanged until the send returns).
  std::span<const std::uint8_t> Payload;
  DatagramBuffer Buffer;  // the datagram buffer a received packet owns; null otherwise

  // Header length (20 plus options) plus payload length, in bytes.
  std::size_t TotalSize() const;

  // The bytes of one datagram, header then payload, in one allocation of the final size. Sets
  // Header.TotalLen to TotalSize() and Header.Checksum to the header checksum, so afterwards the
  // header describes exactly the bytes produced. Fails with "Error marshalling header" when the
  // header cannot be encoded (for instance an IHL below 5); logs nothing.
  errors::Result<std::vector<std::uint8_t>> Marshal();

  // The same bytes, written in place: for a received packet whose payload still follows its
  // header in Buffer, the new header is written over the old one (same length) and the datagram is
  // the front of Buffer, with no allocation and no copy of the payload. Returns an empty span
  // without error when the packet is not laid out so (then use Marshal).
  errors::Result<std::span<const std::uint8_t>> MarshalInPlace();
};

// Receive side, called by an interface's receive task with exactly the bytes the datagram carried.
// Fails with the header codec's error (nothing logged), with ErrInvalidChecksum() after logging a
// warning, or when the total length is below the header length. A datagram shorter than the total
// length is accepted with the bytes received and a warning; bytes beyond it are ignored.
// Warnings go to logger::Default() without fields.
// The payload view points into bytes, which the caller must keep alive as long as the packet.
errors::Result<IPPacket> ParsePacket(Interface* iface, std::span<const std::uint8_t> bytes);
// The same over a fresh receive buffer holding length datagram bytes; the packet takes the buffer
// and its payload points into it. A null buffer fails with "nil header".
errors::Result<IPPacket> ParsePacket(Interface* iface, DatagramBuffer buffer, std::size_t length);
// The same into a fresh packet of the caller's (the receive path fills its batch in place).
errors::Error ParsePacketInto(IPPacket& out, Interface* iface, DatagramBuffer buffer, std::size_t length);

// A packet originating here: version 4, 20-byte header, the given TTL and protocol, source
// 0.0.0.0 until the sender fills in the outgoing interface's address, checksum computed by
// Marshal. The payload is not copied.
IPPacket NewPacket(netaddr::IPv4Addr dst, int protocol, std::uint8_t ttl, std::span<const std::uint8_t> payload);

// The error "Invalid checksum", made once for the whole process.
const errors::Error& ErrInvalidChecksum();

}  // namespace weftnet
