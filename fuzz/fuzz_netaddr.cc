// Fuzz target for the text forms of addresses, prefixes and UDP endpoints. The input text goes to
// all three parsers, and each verdict is compared with a reading of the text forms written out
// here: an address is four decimal fields 0-255 without leading zeros, a prefix adds "/" and a
// length 0-32 (optional "+", leading zeros allowed), an endpoint adds ":" and a port 0-65535
// (leading zeros allowed, no sign). An accepted text prints back to itself (addresses) or to a
// text that parses to the same value; a refused text is named in the error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/netaddr/netaddr.h"

namespace {

// A run of decimal digits (leading zeros allowed) with a value no larger than max.
std::optional<std::uint32_t> decimal(std::string_view s, std::uint32_t max) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  if (s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  if (v > max) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> refAddr(std::string_view s) {
  std::uint32_t bits = 0;
  for (int field = 0; field < 4; ++field) {
    std::size_t dot = s.find('.');
    if ((field < 3) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view f = s.substr(0, dot);
    if (f.empty() || f.size() > 3 || (f.size() > 1 && f[0] == '0')) return std::nullopt;
    auto v = decimal(f, 255);
    if (!v) return std::nullopt;
    bits = bits << 8 | *v;
    s.remove_prefix(field < 3 ? dot + 1 : s.size());
  }
  return bits;
}

// Splits at the last sep; nothing when sep is absent.
std::optional<std::pair<std::string_view, std::string_view>> splitLast(std::string_view s, char sep) {
  std::size_t at = s.rfind(sep);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{s.substr(0, at), s.substr(at + 1)};
}

void checkAddr(std::string_view text) {
  auto [a, err] = netaddr::ParseAddr(text);
  const auto want = refAddr(text);
  FUZZ_CHECK(bool(want) == !err, "address {} accepted={} but \"{}\"", fuzz::Hex(text), bool(want), err.Message());
  if (err) {
    FUZZ_CHECK(err.Message().find(text) != std::string::npos, "error \"{}\" does not name the text", err.Message());
    return;
  }
  FUZZ_CHECK(a.IsSet() && a.Uint32() == *want && a.String() == text, "address {} read as {}", text, a.String());
}

void checkPrefix(std::string_view text) {
  auto [p, err] = netaddr::ParsePrefix(text);
  std::optional<netaddr::IPv4Prefix> want;
  if (auto parts = splitLast(text, '/')) {
    std::string_view len = parts->second;
    if (!len.empty() && len[0] == '+') len.remove_prefix(1);
    auto addr = refAddr(parts->first);
    auto n = decimal(len, 32);
    if (addr && n) want = netaddr::IPv4Prefix(netaddr::IPv4Addr::FromUint32(*addr), static_cast<int>(*n));
  }
  FUZZ_CHECK(bool(want) == !err, "prefix {} accepted={} but \"{}\"", fuzz::Hex(text), bool(want), err.Message());
  if (err) {
    FUZZ_CHECK(err.Message().find(text) != std::string::npos, "error \"{}\" does not name the text", err.Message());
    return;
  }
  FUZZ_CHECK(p == *want, "prefix {} read as {}", text, p.String());
  auto [again, againErr] = netaddr::ParsePrefix(p.String());
  FUZZ_CHECK(!againErr && again == p, "printed prefix {} does not read back", p.String());
  FUZZ_CHECK(p.String().starts_with(splitLast(text, '/')->first), "printed prefix {} changed the address", p.String());
}

void checkEndpoint(std::string_view text) {
  auto [e, err] = netaddr::ParseEndpoint(text);
  std::optional<netaddr::UDPEndpoint> want;
  if (auto parts = splitLast(text, ':')) {
    auto addr = refAddr(parts->first);
    auto port = decimal(parts->second, 65535);
    if (addr && port) {
      want = netaddr::UDPEndpoint{netaddr::IPv4Addr::FromUint32(*addr), static_cast<std::uint16_t>(*port)};
    }
  }
  FUZZ_CHECK(bool(want) == !err, "endpoint {} accepted={} but \"{}\"", fuzz::Hex(text), bool(want), err.Message());
  if (err) {
    FUZZ_CHECK(err.Message().find(text) != std::string::npos, "error \"{}\" does not name the text", err.Message());
    return;
  }
  FUZZ_CHECK(e == *want, "endpoint {} read as {}", text, e.String());
  auto [again, againErr] = netaddr::ParseEndpoint(e.String());
  FUZZ_CHECK(!againErr && again == e, "printed endpoint {} does not read back", e.String());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The fuzzer's buffer is exactly the input's size, so a read past the text is caught.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkAddr(text);
  checkPrefix(text);
  checkEndpoint(text);

  // Every address prints to a text that reads back as itself.
  if (size >= 4) {
    const auto a = netaddr::IPv4Addr(data[0], data[1], data[2], data[3]);
    auto [back, err] = netaddr::ParseAddr(a.String());
    FUZZ_CHECK(!err && back == a, "{} does not read back: {}", a.String(), err.Message());
  }
  return 0;
}
