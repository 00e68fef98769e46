/*
 * Turns the text of number and endpoint flags into checked values. Each failure message starts
 * with the flag's name, and numeric failures also give the accepted range and the text that was
 * given.
 */
#include "bench/options.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace bench {

errors::Result<std::uint64_t> ParseUint(std::string_view flag, std::string_view text, std::uint64_t min,
                                        std::uint64_t max) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // For an unsigned type, from_chars takes no sign, so "-1" fails. Comparing end with the text's
  // end rejects trailing text such as "12x", and a value too large for 64 bits sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    return {0, errors::New(fmt::format("-{}: want an integer from {} to {}, got \"{}\"", flag, min, max, text))};
  }
  return {v, {}};
}

errors::Result<double> ParseNumber(std::string_view flag, std::string_view text, double min, double max) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars accepts "inf" and "nan". isfinite rejects both, and it is needed for NaN because
  // both range comparisons are false for NaN, so NaN would otherwise pass.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < min ||
      v > max) {
    return {0, errors::New(fmt::format("-{}: want a number from {} to {}, got \"{}\"", flag, min, max, text))};
  }
  return {v, {}};
}

errors::Result<netaddr::UDPEndpoint> ParseEndpoint(std::string_view flag, const std::string& text) {
  auto [ep, err] = netaddr::ParseEndpoint(text);
  // The endpoint parser's own message is kept and prefixed with the flag's name.
  if (err) return {{}, errors::New(fmt::format("-{}: {}", flag, err.Message()))};
  return {ep, {}};
}

}  // namespace bench
