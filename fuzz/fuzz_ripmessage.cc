// Fuzz target for the routing message format. The input is read as a message payload: whether it
// parses, and with which error, is predicted from its length and entry count; a parsed message
// must carry the wire values (masks read independently here) and survive a write and a second
// read. The same bytes also build a message, which must read back as it was written.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/check.h"
#include "pkg/weftnet/ripmessage.h"

namespace {

using weftnet::RIPEntry;
using weftnet::RIPMessage;

const netaddr::IPv4Addr kSource(10, 0, 0, 9);

std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The mask of a prefix length, spelt differently from the code under test.
std::uint32_t maskOf(int len) { return len == 0 ? 0 : 0xFFFFFFFFu << (32 - len); }

// A contiguous mask is ones from the top then zeros: its complement plus one is a power of two (or 0).
int lengthOfMask(std::uint32_t m) {
  const std::uint32_t inv = ~m;
  return (inv & (inv + 1)) == 0 ? std::popcount(m) : 0;
}

// Writes msg, reads it back and compares entry by entry: same command and count, same costs and
// lengths, addresses with their host bits cleared, NextHop the reader's source.
void checkWriteRead(const RIPMessage& msg) {
  const std::vector<std::uint8_t> wire = msg.Serialize();
  const std::size_t n = msg.Entries.size();
  FUZZ_CHECK(wire.size() == 4 + 12 * n, "{} entries wrote {} bytes", n, wire.size());
  FUZZ_CHECK(wire.capacity() == wire.size(), "written with capacity {} for {} bytes", wire.capacity(), wire.size());
  auto [back, err] = weftnet::ParseRIPMessage(kSource, wire);
  FUZZ_CHECK(!err, "written message refused: {}", err.Message());
  FUZZ_CHECK(back.Command == msg.Command && back.Entries.size() == n, "command {} count {}, want {} and {}",
             back.Command, back.Entries.size(), msg.Command, n);
  for (std::size_t i = 0; i < n; ++i) {
    const RIPEntry& a = msg.Entries[i];
    const RIPEntry& b = back.Entries[i];
    FUZZ_CHECK(b.Cost == a.Cost && b.Prefix.Len() == a.Prefix.Len() &&
                   b.Prefix.Addr().Uint32() == (a.Prefix.Addr().Uint32() & maskOf(a.Prefix.Len())) &&
                   b.NextHop == kSource,
               "entry {}: {} cost {} read back as {} cost {}", i, a.Prefix.String(), a.Cost, b.Prefix.String(),
               b.Cost);
    FUZZ_CHECK(u32(wire, 4 + 12 * i + 8) == maskOf(a.Prefix.Len()), "entry {}: mask {:#x} for /{}", i,
               u32(wire, 4 + 12 * i + 8), a.Prefix.Len());
  }
}

void checkParse(std::span<const std::uint8_t> b) {
  auto [msg, err] = weftnet::ParseRIPMessage(kSource, b);
  if (b.size() < 4) {
    FUZZ_CHECK(err && err.Message() == fmt::format("Message size {} is too short, need at least 4 bytes", b.size()),
               "{} bytes gave \"{}\"", b.size(), err.Message());
    return;
  }
  const std::size_t count = static_cast<std::size_t>(b[2] << 8 | b[3]);
  const std::size_t whole = (b.size() - 4) / 12;  // entries the payload holds completely
  if (count > whole) {
    // The first entry that lacks bytes fails with what is left of the payload at its offset.
    const std::size_t left = b.size() - 4 - 12 * whole;
    FUZZ_CHECK(err && err.Message() == fmt::format("received {} bytes, need at least 12 to form a RIP entry", left),
               "count {} over {} bytes gave \"{}\"", count, b.size(), err.Message());
    FUZZ_CHECK(msg.Entries.empty(), "a refused message kept {} entries", msg.Entries.size());
    return;
  }
  FUZZ_CHECK(!err, "count {} over {} bytes refused: {}", count, b.size(), err.Message());
  FUZZ_CHECK(msg.Command == (b[0] << 8 | b[1]) && msg.Entries.size() == count, "command {} with {} entries",
             msg.Command, msg.Entries.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 4 + 12 * i;
    const RIPEntry& e = msg.Entries[i];
    FUZZ_CHECK(e.Cost == u32(b, at) && e.Prefix.Addr() == netaddr::IPv4Addr::FromUint32(u32(b, at + 4)) &&
                   e.Prefix.Len() == lengthOfMask(u32(b, at + 8)) && e.NextHop == kSource,
               "entry {} read as {} cost {} from {}", i, e.Prefix.String(), e.Cost, fuzz::Hex(b.subspan(at, 12)));
    auto [single, sErr] = weftnet::ParseRIPEntry(b.subspan(at));
    FUZZ_CHECK(!sErr && single.Cost == e.Cost && single.Prefix == e.Prefix && !single.NextHop.IsSet(),
               "ParseRIPEntry disagrees on entry {}", i);
  }
  checkWriteRead(msg);
}

// A message built from the bytes: command, then entries of cost, address and length 0-32.
void checkBuilt(std::span<const std::uint8_t> b) {
  FuzzedDataProvider in(b.data(), b.size());
  RIPMessage msg;
  msg.Command = in.ConsumeIntegral<std::uint16_t>();
  while (in.remaining_bytes() > 0 && msg.Entries.size() < 1000) {
    RIPEntry e;
    e.Cost = in.ConsumeIntegral<std::uint32_t>();
    const auto addr = netaddr::IPv4Addr::FromUint32(in.ConsumeIntegral<std::uint32_t>());
    e.Prefix = netaddr::IPv4Prefix(addr, in.ConsumeIntegralInRange<int>(0, 32));
    if (in.ConsumeBool()) e.NextHop = netaddr::IPv4Addr::FromUint32(in.ConsumeIntegral<std::uint32_t>());
    msg.Entries.push_back(e);
  }
  checkWriteRead(msg);

  // One entry appended to bytes already there: exactly 12 more, the earlier ones untouched.
  if (!msg.Entries.empty()) {
    const std::size_t keep = std::min<std::size_t>(b.size(), 7);
    std::vector<std::uint8_t> data(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(keep));
    const std::vector<std::uint8_t> head = data;
    msg.Entries[0].Serialize(data);
    FUZZ_CHECK(data.size() == head.size() + 12 && std::equal(head.begin(), head.end(), data.begin()),
               "RIPEntry::Serialize appended {} bytes", data.size() - head.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);  // exactly sized: reads past the end are caught
  checkParse(bytes);
  checkBuilt(bytes);
  return 0;
}
