/*
 * UTF-8 helpers built on DecodeAt, which the other counting and trimming functions call to step
 * through text one code point at a time. An invalid byte always advances by one, so these loops
 * end and count bad bytes one each. Padding counts code points, trimming uses IsSpace, while Split
 * and Join work on single bytes and whole strings.
 */
#include "pkg/strutil/strutil.h"

namespace strutil {

// Precondition: i < s.size(), as s[i] is read without a check.
char32_t DecodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte fixes the length and its payload bits: for é, 0xC3 & 0x1F = 0x03, and with
  // 0xA9's low six bits 0x29 this gives (0x03 << 6) | 0x29 = 0xE9.
  if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (i + n > s.size()) return 0xFFFD;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms (below min for their length), values past U+10FFFF and UTF-16 surrogates are
  // rejected, and every failure keeps len at 1.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = n;
  return cp;
}

std::size_t CodePoints(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    DecodeAt(s, i, len);
    ++count;
  }
  return count;
}

std::string PadLeft(std::string_view s, std::size_t width) {
  std::size_t n = CodePoints(s);
  std::string out;
  // width - n is unsigned, so it is taken only when n < width; a longer s gets no padding.
  if (n < width) out.assign(width - n, ' ');
  out.append(s);
  return out;
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::size_t n = CodePoints(s);
  std::string out(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 0;
    if (!IsSpace(DecodeAt(s, start, len))) break;
    start += len;
  }
  // Scan forward to find where the trailing white space begins: UTF-8 is decoded left to right.
  std::size_t end = start;
  // end follows the end of the last non-space code point seen: for " a b " start is 1 and end
  // stops just after "b".
  for (std::size_t i = start, len = 0; i < s.size(); i += len) {
    if (!IsSpace(DecodeAt(s, i, len))) end = i + len;
  }
  return s.substr(start, end - start);
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    // A separator at the very end still yields a final empty field.
    start = at + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace strutil
