/*
 * Parses and prints IPv4 addresses, prefixes and UDP endpoints. ParsePrefix and ParseEndpoint
 * split the text at its last slash or colon and pass the address part to ParseAddr. They then wrap
 * ParseAddr's message in their own. parseDecimal bounds address fields, prefix lengths and ports
 * alike.
 */
#include "pkg/netaddr/netaddr.h"

#include <fmt/format.h>

namespace netaddr {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of decimal digits as a number no larger than max; false on anything else.
bool parseDecimal(std::string_view s, std::uint32_t max, std::uint32_t& out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v small, so a long run such as 99999999999 fails at once
    // instead of overflowing. Leading zeros pass, so 0065535 reads as 65535.
    if (v > max) return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

errors::Error addrError(std::string_view text, std::string_view why) {
  return errors::Plain(fmt::format("invalid IPv4 address \"{}\": {}", text, why));
}

}  // namespace

std::string IPv4Addr::String() const {
  if (!set) return "invalid IP";
  auto b = Bytes();
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string IPv4Prefix::String() const { return fmt::format("{}/{}", address.String(), len); }

std::string UDPEndpoint::String() const { return fmt::format("{}:{}", Addr.String(), Port); }

errors::Result<IPv4Addr> ParseAddr(std::string_view text) {
  if (text.empty()) return {{}, addrError(text, "empty text")};
  // A colon is tested before any field is read, so IPv6 text gets its own message.
  if (text.find(':') != std::string_view::npos) {
    return {{}, addrError(text, "IPv6 addresses are not supported, an IPv4 address is needed")};
  }
  std::uint32_t bits = 0;
  int fields = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = text.find('.', pos);
    std::string_view field = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // A fifth field is refused before it is read, so 1.2.3.4. reports more than four fields.
    if (fields == 4) return {{}, addrError(text, "more than four fields")};
    if (field.empty()) return {{}, addrError(text, "empty field")};
    std::uint32_t v = 0;
    for (char c : field) {
      // Characters are checked before the leading-zero rule, so +1 and a leading space both report
      // an unexpected character.
      if (!isDigit(c)) return {{}, addrError(text, fmt::format("unexpected character '{}'", c))};
    }
    if (field.size() > 1 && field[0] == '0') return {{}, addrError(text, "field with a leading zero")};
    if (!parseDecimal(field, 255, v)) return {{}, addrError(text, "field value above 255")};
    bits = (bits << 8) | v;
    ++fields;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (fields != 4) return {{}, addrError(text, "fewer than four fields")};
  return {IPv4Addr::FromUint32(bits), {}};
}

errors::Result<IPv4Prefix> ParsePrefix(std::string_view text) {
  std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return {{}, errors::Plain(fmt::format("invalid prefix \"{}\": missing \"/length\"", text))};
  }
  auto [addr, err] = ParseAddr(text.substr(0, slash));
  if (err) {
    return {{}, errors::Plain(fmt::format("invalid prefix \"{}\": {}", text, err.Message()))};
  }
  std::string_view lenText = text.substr(slash + 1);
  // One plus sign is dropped, but the error still quotes the length as written.
  if (!lenText.empty() && lenText[0] == '+') lenText.remove_prefix(1);
  std::uint32_t len = 0;
  if (!parseDecimal(lenText, 32, len)) {
    return {{}, errors::Plain(fmt::format("invalid prefix \"{}\": invalid prefix length \"{}\"", text,
                                          text.substr(slash + 1)))};
  }
  return {IPv4Prefix(addr, static_cast<int>(len)), {}};
}

errors::Result<UDPEndpoint> ParseEndpoint(std::string_view text) {
  // Splitting at the last colon makes fe80::1:5000 leave fe80::1 as the host, which ParseAddr
  // refuses with its IPv6 message.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return {{}, errors::Plain(fmt::format("invalid UDP endpoint \"{}\": missing \":port\"", text))};
  }
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    return {{}, errors::Plain(fmt::format("invalid UDP endpoint \"{}\": IPv6 addresses are not supported", text))};
  }
  auto [addr, err] = ParseAddr(host);
  if (err) return {{}, errors::Plain(fmt::format("invalid UDP endpoint \"{}\": {}", text, err.Message()))};
  std::uint32_t port = 0;
  // An empty port or a sign fails parseDecimal; the 65535 bound lets the value fit in 16 bits.
  if (!parseDecimal(text.substr(colon + 1), 65535, port)) {
    return {{}, errors::Plain(fmt::format("invalid UDP endpoint \"{}\": invalid port \"{}\"", text,
                                          text.substr(colon + 1)))};
  }
  return {UDPEndpoint{addr, static_cast<std::uint16_t>(port)}, {}};
}

}  // namespace netaddr
