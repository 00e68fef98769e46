// Property checks for the fuzz targets. A failed check prints what was expected and aborts, so
// that the fuzzer stops, keeps the input as a crash file and reports it like any other crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace fuzz {

[[noreturn]] inline void Fail(const char* cond, const char* file, int line, const std::string& detail) {
  std::string msg = fmt::format("property failed at {}:{}: {}\n  {}\n", file, line, cond, detail);
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

// Lowercase hex of bytes, space-separated, for failure details.
inline std::string Hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) out += fmt::format("{}{:02x}", i == 0 ? "" : " ", b[i]);
  return out;
}

inline std::string Hex(std::string_view s) {
  return Hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace fuzz

// Checks cond and, when it does not hold, reports the formatted detail and aborts. The detail is
// only formatted on failure.
#define FUZZ_CHECK(cond, ...)                                                          \
  do {                                                                                 \
    if (!(cond)) ::fuzz::Fail(#cond, __FILE__, __LINE__, fmt::format(__VA_ARGS__));    \
  } while (0)
