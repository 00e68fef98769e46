// Fuzz target for the IPv4 header codec. The input is read as wire bytes and checked against a
// field-by-field reading done here; a parsed header must marshal back to the bytes it came from
// (the version nibble aside) and parse again to the same fields. The same bytes also drive a
// header built field by field, which must reach the wire cut to each field's width.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/check.h"
#include "pkg/ipv4header/ipv4header.h"
#include "pkg/netaddr/netaddr.h"

namespace {

using ipv4header::IPv4Header;

std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

bool sameFields(const IPv4Header& a, const IPv4Header& b) {
  return a.Version == b.Version && a.Len == b.Len && a.TOS == b.TOS && a.TotalLen == b.TotalLen && a.ID == b.ID &&
         a.Flags == b.Flags && a.FragOff == b.FragOff && a.TTL == b.TTL && a.Protocol == b.Protocol &&
         a.Checksum == b.Checksum && a.Src == b.Src && a.Dst == b.Dst && a.Options == b.Options;
}

// A record with every field set to something a parse would overwrite, and four option bytes that a
// header without options must leave alone.
IPv4Header filledRecord() {
  IPv4Header h;
  h.Version = 9;
  h.Len = 99;
  h.TOS = h.TotalLen = h.ID = h.Flags = h.FragOff = h.TTL = h.Protocol = h.Checksum = -7;
  h.Src = netaddr::IPv4Addr(1, 2, 3, 4);
  h.Options = {0xAA, 0xBB, 0xCC, 0xDD};
  return h;
}

void checkParse(std::span<const std::uint8_t> b) {
  const std::size_t ihl = b.empty() ? 0 : static_cast<std::size_t>(b[0] & 0x0F) * 4;
  auto [h, err] = ipv4header::ParseHeader(b);

  // The record form and the pointer form agree with ParseHeader; a failure leaves the record as it was.
  IPv4Header before = filledRecord();
  IPv4Header into = before;
  errors::Error intoErr = into.Parse(b);
  FUZZ_CHECK(bool(intoErr) == bool(err) && intoErr.Message() == err.Message(), "Parse \"{}\" vs ParseHeader \"{}\"",
             intoErr.Message(), err.Message());
  IPv4Header viaPointer = before;
  errors::Error ptrErr = ipv4header::Parse(&viaPointer, b.data(), b.size());
  if (b.data() != nullptr) {
    FUZZ_CHECK(ptrErr.Message() == err.Message(), "pointer Parse \"{}\" vs \"{}\"", ptrErr.Message(), err.Message());
  }

  if (b.size() < ipv4header::kMinHeaderLen) {
    FUZZ_CHECK(err && err.Message() == "header too short", "{} bytes gave \"{}\"", b.size(), err.Message());
    FUZZ_CHECK(sameFields(into, before), "a failed Parse changed the record");
    return;
  }
  if (b.size() < ihl) {
    FUZZ_CHECK(err && err.Message() == "extension header too short", "{} bytes, IHL {} gave \"{}\"", b.size(), ihl,
               err.Message());
    FUZZ_CHECK(sameFields(into, before), "a failed Parse changed the record");
    return;
  }
  FUZZ_CHECK(!err, "{} bytes with IHL {} refused: {}", b.size(), ihl, err.Message());

  // Every field as the wire layout places it.
  IPv4Header want;
  want.Version = b[0] >> 4;
  want.Len = static_cast<std::int64_t>(ihl);
  want.TOS = b[1];
  want.TotalLen = u16(b, 2);
  want.ID = u16(b, 4);
  want.Flags = u16(b, 6) >> 13;
  want.FragOff = u16(b, 6) & 0x1FFF;
  want.TTL = b[8];
  want.Protocol = b[9];
  want.Checksum = u16(b, 10);
  want.Src = netaddr::IPv4Addr::FromUint32(u32(b, 12));
  want.Dst = netaddr::IPv4Addr::FromUint32(u32(b, 16));
  if (ihl > ipv4header::kMinHeaderLen) {
    want.Options.assign(b.begin() + 20, b.begin() + static_cast<std::ptrdiff_t>(ihl));
  }
  FUZZ_CHECK(sameFields(h, want), "fields differ from the wire layout for {}",
             fuzz::Hex(b.first(std::max<std::size_t>(ihl, 20))));
  FUZZ_CHECK(h.Len == (b[0] & 15) * 4, "Len {} for first byte {:#x}", h.Len, b[0]);

  // Parsing into a used record: a header without options keeps the old options, all else is new.
  if (ihl <= ipv4header::kMinHeaderLen) want.Options = before.Options;
  FUZZ_CHECK(sameFields(into, want), "Parse into a used record gave other fields");

  auto [wire, mErr] = h.Marshal();
  if (ihl < ipv4header::kMinHeaderLen) {
    FUZZ_CHECK(mErr && mErr.Message() == "header too short", "Marshal with Len {} gave \"{}\"", h.Len, mErr.Message());
    FUZZ_CHECK(wire.empty(), "a failed Marshal returned {} bytes", wire.size());
    return;
  }
  FUZZ_CHECK(!mErr, "Marshal of a parsed header failed: {}", mErr.Message());
  // The same bytes, except that the version nibble is always 4 on output.
  std::vector<std::uint8_t> expect(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(ihl));
  expect[0] = static_cast<std::uint8_t>(0x40 | (b[0] & 0x0F));
  FUZZ_CHECK(wire == expect, "Marshal gave {}\n  want {}", fuzz::Hex(wire), fuzz::Hex(expect));

  auto [again, aErr] = ipv4header::ParseHeader(wire);
  FUZZ_CHECK(!aErr, "re-parse failed: {}", aErr.Message());
  IPv4Header same = h;
  same.Version = 4;
  FUZZ_CHECK(sameFields(again, same), "re-parsed header differs");

  // MarshalInto writes the same bytes into an exact buffer and refuses a short one untouched.
  std::array<std::uint8_t, ipv4header::kMaxHeaderLen> buf;
  buf.fill(0x5A);
  auto [n, iErr] = h.MarshalInto(std::span(buf).first(ihl));
  FUZZ_CHECK(!iErr && n == ihl && std::equal(wire.begin(), wire.end(), buf.begin()), "MarshalInto differs: {}",
             iErr.Message());
  buf.fill(0x5A);
  auto [n2, sErr] = h.MarshalInto(std::span(buf).first(ihl - 1));
  FUZZ_CHECK(sErr && n2 == 0, "MarshalInto into {} bytes did not fail", ihl - 1);
  FUZZ_CHECK(std::all_of(buf.begin(), buf.end(), [](std::uint8_t x) { return x == 0x5A; }),
             "a refused MarshalInto wrote into the buffer");
}

// A header built from arbitrary field values: each reaches the wire cut to its width.
void checkBuilt(std::span<const std::uint8_t> data) {
  FuzzedDataProvider in(data.data(), data.size());
  IPv4Header h;
  h.Version = in.ConsumeIntegral<std::int64_t>();
  h.Len = in.ConsumeIntegral<std::int64_t>();
  h.TOS = in.ConsumeIntegral<std::int64_t>();
  h.TotalLen = in.ConsumeIntegral<std::int64_t>();
  h.ID = in.ConsumeIntegral<std::int64_t>();
  h.Flags = in.ConsumeIntegral<std::int64_t>();
  h.FragOff = in.ConsumeIntegral<std::int64_t>();
  h.TTL = in.ConsumeIntegral<std::int64_t>();
  h.Protocol = in.ConsumeIntegral<std::int64_t>();
  h.Checksum = in.ConsumeIntegral<std::int64_t>();
  if (in.ConsumeBool()) h.Src = netaddr::IPv4Addr::FromUint32(in.ConsumeIntegral<std::uint32_t>());
  if (in.ConsumeBool()) h.Dst = netaddr::IPv4Addr::FromUint32(in.ConsumeIntegral<std::uint32_t>());
  // Options come only from Parse, so they are always whole 4-byte words, 40 bytes at most.
  h.Options = in.ConsumeBytes<std::uint8_t>(4 * in.ConsumeIntegralInRange<std::size_t>(0, 10));
  h.Options.resize(h.Options.size() / 4 * 4);

  auto [wire, err] = ipv4header::Marshal(&h);
  if (h.Len < 20) {
    FUZZ_CHECK(err && err.Message() == "header too short", "Len {} gave \"{}\"", h.Len, err.Message());
    return;
  }
  if (!h.Dst.IsSet()) {
    FUZZ_CHECK(err && err.Message() == "missing address", "unset Dst gave \"{}\"", err.Message());
    return;
  }
  FUZZ_CHECK(!err, "Marshal failed: {}", err.Message());
  const std::size_t size = 20 + h.Options.size();
  FUZZ_CHECK(wire.size() == size, "{} bytes for {} option bytes", wire.size(), h.Options.size());
  auto low = [](std::int64_t v, std::uint64_t mask) { return static_cast<std::uint64_t>(v) & mask; };
  FUZZ_CHECK(wire[0] == (0x40 | size / 4), "first byte {:#x}", wire[0]);
  FUZZ_CHECK(wire[1] == low(h.TOS, 0xFF), "TOS byte {:#x} for {}", wire[1], h.TOS);
  FUZZ_CHECK(u16(wire, 2) == low(h.TotalLen, 0xFFFF), "total length {} for {}", u16(wire, 2), h.TotalLen);
  FUZZ_CHECK(u16(wire, 4) == low(h.ID, 0xFFFF), "ID {} for {}", u16(wire, 4), h.ID);
  FUZZ_CHECK(u16(wire, 6) == ((low(h.Flags, 7) << 13) | low(h.FragOff, 0x1FFF)), "flags word {:#x} for {} {}",
             u16(wire, 6), h.Flags, h.FragOff);
  FUZZ_CHECK(wire[8] == low(h.TTL, 0xFF), "TTL byte {} for {}", wire[8], h.TTL);
  FUZZ_CHECK(wire[9] == low(h.Protocol, 0xFF), "protocol byte {} for {}", wire[9], h.Protocol);
  FUZZ_CHECK(u16(wire, 10) == low(h.Checksum, 0xFFFF), "checksum {} for {}", u16(wire, 10), h.Checksum);
  FUZZ_CHECK(u32(wire, 12) == h.Src.Uint32(), "source {:#x} for {}", u32(wire, 12), h.Src.String());
  FUZZ_CHECK(u32(wire, 16) == h.Dst.Uint32(), "destination {:#x} for {}", u32(wire, 16), h.Dst.String());
  FUZZ_CHECK(std::equal(h.Options.begin(), h.Options.end(), wire.begin() + 20), "options not copied");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so that any read past the end is caught.
  const std::vector<std::uint8_t> bytes(data, data + size);
  checkParse(bytes);
  checkBuilt(bytes);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Absent record or buffer.
  IPv4Header h;
  FUZZ_CHECK(ipv4header::Parse(nullptr, nullptr, 0).Message() == "nil header", "null record");
  FUZZ_CHECK(ipv4header::Parse(&h, nullptr, 0).Message() == "nil header", "null buffer");
  FUZZ_CHECK(ipv4header::Marshal(nullptr).err.Message() == "nil header", "null record marshalled");
  return 0;
}
