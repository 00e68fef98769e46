// IPv4 addresses, prefixes and UDP endpoints with their strict text forms.
//
// Text read: an address is exactly four decimal fields 0-255 separated by ".", without leading
// zeros, signs or white space; a prefix is an address, "/" and a length 0-32 (a leading "+" and
// leading zeros accepted); an endpoint is an address, ":" and a port 0-65535 (leading zeros
// accepted, no sign). Host names and IPv6 text are refused. A prefix keeps the host bits it was
// read with; Network() clears them.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace netaddr {

class IPv4Addr {
 public:
  IPv4Addr() = default;  // unset
  constexpr IPv4Addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
      : bits((std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d), set(true) {}
  static constexpr IPv4Addr FromUint32(std::uint32_t v) {
    IPv4Addr a;
    a.bits = v;
    a.set = true;
    return a;
  }

  bool IsSet() const { return set; }
  std::uint32_t Uint32() const { return bits; }  // 0 when unset
  std::array<std::uint8_t, 4> Bytes() const {
    return {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
  }
  std::string String() const;  // dotted decimal; "invalid IP" when unset

  // Two addresses are equal when both are set with the same bytes, or both unset.
  friend bool operator==(const IPv4Addr&, const IPv4Addr&) = default;
  friend std::strong_ordering operator<=>(const IPv4Addr&, const IPv4Addr&) = default;

 private:
  std::uint32_t bits = 0;
  bool set = false;
};

// The mask of a prefix length 0-32 as a 32-bit host-order value.
constexpr std::uint32_t MaskOf(int len) { return len <= 0 ? 0 : (len >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> len)); }

class IPv4Prefix {
 public:
  IPv4Prefix() = default;
  IPv4Prefix(IPv4Addr addr, int length) : address(addr), len(length) {}

  IPv4Addr Addr() const { return address; }
  int Len() const { return len; }
  // True when the first Len() bits of a and of the prefix's address agree; never for an unset a.
  bool Contains(IPv4Addr a) const {
    return a.IsSet() && address.IsSet() && ((a.Uint32() ^ address.Uint32()) & MaskOf(len)) == 0;
  }
  IPv4Prefix Network() const { return {IPv4Addr::FromUint32(address.Uint32() & MaskOf(len)), len}; }
  std::string String() const;  // "a.b.c.d/len"

  friend bool operator==(const IPv4Prefix&, const IPv4Prefix&) = default;

 private:
  IPv4Addr address;
  int len = 0;
};

struct UDPEndpoint {
  IPv4Addr Addr;
  std::uint16_t Port = 0;
  std::string String() const;  // "a.b.c.d:port"
  friend bool operator==(const UDPEndpoint&, const UDPEndpoint&) = default;
};

errors::Result<IPv4Addr> ParseAddr(std::string_view text);
errors::Result<IPv4Prefix> ParsePrefix(std::string_view text);
errors::Result<UDPEndpoint> ParseEndpoint(std::string_view text);

}  // namespace netaddr

template <>
struct std::hash<netaddr::IPv4Addr> {
  std::size_t operator()(const netaddr::IPv4Addr& a) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{a.IsSet()} << 32) | a.Uint32());
  }
};
template <>
struct std::hash<netaddr::IPv4Prefix> {
  std::size_t operator()(const netaddr::IPv4Prefix& p) const noexcept {
    std::uint64_t k = (std::uint64_t{p.Addr().Uint32()} << 8) | static_cast<std::uint8_t>(p.Len());
    return std::hash<std::uint64_t>{}(k * 0x9E3779B97F4A7C15ull);
  }
};
