// The capture format of the link proxy: a pcap file (the classic format, microsecond time stamps,
// little-endian) whose link type is 228, raw IPv4: each record is one datagram's payload, that is
// one whole IPv4 packet as the link carried it. Bytes only; the proxy decides what to write.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace linkproxy {

constexpr std::uint32_t kPcapLinkTypeIPv4 = 228;
constexpr std::uint32_t kPcapSnapLen = 65535;
constexpr std::size_t kPcapHeaderLen = 24, kPcapRecordHeaderLen = 16;

// The global header that opens every capture.
std::array<std::uint8_t, kPcapHeaderLen> PcapHeader();

// Appends one record: the time stamp (since the Unix epoch), the datagram's length and its bytes.
void AppendPcapRecord(std::string& out, std::chrono::nanoseconds sinceEpoch, std::span<const std::uint8_t> datagram);

}  // namespace linkproxy
