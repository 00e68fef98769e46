// Test packets of the benchmark suite and the one forwarding step that the baseline relays perform.
//
// A test packet is a valid IPv4 packet (20-byte header, correct checksum) whose payload starts with
// a stamp: a magic number, the run's tag, a sequence number and the sending time. The sink reads
// the stamp back to count loss, duplicates and reordering and to compute one-way latency. Sender
// and sink run on one machine and read the same monotonic clock, so the difference of the two
// readings is the one-way delay. Nothing here touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/netaddr/netaddr.h"

namespace bench {

constexpr std::size_t kIPHeaderLen = 20;      // bytes; test packets carry no options
constexpr std::size_t kStampLen = 24;         // bytes: magic 4, run tag 4, sequence 8, sent time 8
constexpr std::size_t kMaxDatagram = 1500;    // bytes; what a router reads of one datagram
constexpr std::size_t kMaxPayload = kMaxDatagram - kIPHeaderLen;
constexpr std::uint32_t kStampMagic = 0x57465442;  // marks our own test payloads
// An experimental protocol number (RFC 3692): routers forward it and no handler claims it.
constexpr std::uint8_t kTestProtocol = 253;

// Nanoseconds of CLOCK_MONOTONIC.
std::uint64_t NowNs();

// CLOCK_REALTIME minus CLOCK_MONOTONIC in nanoseconds, read as closely together as the machine
// allows: turns the kernel's real-time receive stamps into monotonic times.
std::int64_t RealtimeOffsetNs();

struct TestPacketSpec {
  netaddr::IPv4Addr Src;
  netaddr::IPv4Addr Dst;
  std::uint8_t TTL = 64;
  std::size_t PayloadLen = 64;  // bytes after the header, kStampLen to kMaxPayload
  std::uint32_t Run = 0;        // tag that tells this run's packets from stale ones
};

// A packet template: header with a valid checksum, stamp with sequence 0 and time 0, zero filler.
// Fails when the payload length is outside kStampLen..kMaxPayload or an address is unset.
errors::Result<std::vector<std::uint8_t>> BuildTestPacket(const TestPacketSpec& spec);

// Writes the sequence number and sending time into a packet made by BuildTestPacket. Only the
// payload changes, so the header checksum stays valid.
void StampPacket(std::span<std::uint8_t> packet, std::uint64_t seq, std::uint64_t sentNs);

struct Stamp {
  std::uint32_t Run = 0;
  std::uint64_t Seq = 0;
  std::uint64_t SentNs = 0;
};

// The stamp of a received datagram, or nothing when it is not one of our test packets (too short,
// not IPv4, header length out of range, or no magic number).
std::optional<Stamp> ReadStamp(std::span<const std::uint8_t> datagram);

// The IPv4 header checksum to store: the complement of the folded one's-complement sum of the
// header bytes (whose checksum field must hold zero, or the sum verifies to 0 when it is correct).
std::uint16_t HeaderChecksum(std::span<const std::uint8_t> header);

enum class Verdict { Forward, BadHeader, BadChecksum, TTLExpired };

// The relays' per-packet work, done in place: refuse a datagram shorter than its header or not
// IPv4, check the header checksum, drop it when the lowered TTL would be 0, else lower the TTL and
// store the new checksum. The same checks a router makes before it may forward.
Verdict ForwardInPlace(std::span<std::uint8_t> datagram);

}  // namespace bench
