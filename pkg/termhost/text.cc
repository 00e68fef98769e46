// UTF-8 decoding with replacement, character counts and the quoting of strings.
#include "pkg/termhost/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace termhost {
namespace {

// What a byte that begins a sequence announces: its length (0: it begins none) and the range its
// second byte must fall in (the rest fall in 80..BF).
struct Lead {
  int len;
  unsigned char lo, hi;
};

Lead leadOf(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

enum class Scan { Ok, BadStart, BadContinuation, Cut };
struct Step {
  Scan kind;
  std::size_t len;  // bytes of the sequence (Ok), or of the ill-formed part
};

// Checks each byte after the lead against the lead's range. For example, at the end of the input,
// "E2 82" is Cut with len 2, while "E2 41" is BadContinuation with len 1, so the 41 is scanned
// again as a character of its own.
Step scanAt(std::string_view s, std::size_t i) {
  Lead l = leadOf(static_cast<unsigned char>(s[i]));
  if (l.len == 0) return {Scan::BadStart, 1};
  for (int k = 1; k < l.len; k++) {
    if (i + k >= s.size()) return {Scan::Cut, static_cast<std::size_t>(k)};
    auto c = static_cast<unsigned char>(s[i + k]);
    unsigned char lo = k == 1 ? l.lo : 0x80, hi = k == 1 ? l.hi : 0xBF;
    if (c < lo || c > hi) return {Scan::BadContinuation, static_cast<std::size_t>(k)};
  }
  return {Scan::Ok, static_cast<std::size_t>(l.len)};
}

// An encoded surrogate (ED A0..BF 80..BF) at i.
bool surrogateAt(std::string_view s, std::size_t i) {
  // Needs all three bytes. An ED A0 at the very end scans as a bad continuation and is reported by
  // CheckUTF8.
  if (i + 3 > s.size()) return false;
  auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
  return static_cast<unsigned char>(s[i]) == 0xED && b1 >= 0xA0 && b1 <= 0xBF && b2 >= 0x80 && b2 <= 0xBF;
}

// The code point at i of well-formed text, and its length in bytes.
std::uint32_t charAt(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80 || i + 1 >= s.size()) {
    len = 1;
    return b;
  }
  if (b < 0xE0) {
    len = 2;
    return (b & 0x1Fu) << 6 | cont(1);
  }
  if (b < 0xF0 && i + 2 < s.size()) {
    len = 3;
    return (b & 0x0Fu) << 12 | cont(1) << 6 | cont(2);
  }
  if (i + 3 < s.size()) {
    len = 4;
    return (b & 0x07u) << 18 | cont(1) << 12 | cont(2) << 6 | cont(3);
  }
  len = 1;
  return b;
}

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly the requested number of digits, most significant first: 0xE9 with 4 digits gives
// "00e9".
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

bool isSpace(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Characters that do not print: controls, separators other than the space, format characters,
// surrogates, private use and the noncharacters. (Unassigned code points count as printing.)
bool isPrintable(std::uint32_t c) {
  // Everything below 0x600 prints except the C0 controls, DEL through the no-break space, and the
  // soft hyphen.
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c < 0x600) return true;
  struct Range {
    std::uint32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},
      {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // Catches the last two code points of every plane, for example 0xFFFF and 0x1FFFE.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  for (const Range& r : kHidden) {
    if (c >= r.lo && c <= r.hi) return false;
  }
  return true;
}

}  // namespace

// Each well-formed sequence is copied as it is, and each ill-formed part becomes U+FFFD. A
// sequence cut off at the end of a piece waits in held: "a E2 82" returns "a", and a following
// "AC" completes the character.
std::string UTF8Decoder::Decode(std::string_view bytes) {
  std::string in;
  if (!held.empty()) {
    in = held;
    in.append(bytes);
    held.clear();
    // From here, bytes views in, which lives until the return; held was cleared first so that a
    // new cut sequence can refill it.
    bytes = in;
  }
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Step st = scanAt(bytes, i);
    switch (st.kind) {
      case Scan::Ok:
        out.append(bytes.substr(i, st.len));
        break;
      case Scan::Cut:
        held.assign(bytes.substr(i));
        return out;
      case Scan::BadContinuation:
        // The start of an encoded surrogate at the end of a piece waits too, like any cut
        // sequence; it is refused once its third byte has come.
        if (i + 2 == bytes.size() && static_cast<unsigned char>(bytes[i]) == 0xED &&
            static_cast<unsigned char>(bytes[i + 1]) >= 0xA0) {
          held.assign(bytes.substr(i));
          return out;
        }
        out += "\xEF\xBF\xBD";
        break;
      case Scan::BadStart:
        out += "\xEF\xBF\xBD";
        break;
    }
    i += st.len;
  }
  return out;
}

// Returns an error for the first ill-formed part only; encoded surrogates are skipped as three
// valid bytes. For example, "ab FF" gives "byte 0xff in position 2: invalid start byte", and "a E2
// 82" gives "bytes in position 1-2: unexpected end of data".
errors::Error CheckUTF8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    Step st = scanAt(bytes, i);
    if (st.kind == Scan::Ok) {
      i += st.len;
      continue;
    }
    if (surrogateAt(bytes, i)) {
      i += 3;
      continue;
    }
    const char* reason = st.kind == Scan::BadStart ? "invalid start byte"
                         : st.kind == Scan::Cut    ? "unexpected end of data"
                                                   : "invalid continuation byte";
    std::size_t end = st.kind == Scan::Cut ? bytes.size() : i + st.len;
    std::string msg = "'utf-8' codec can't decode ";
    if (end - i == 1) {
      msg += "byte 0x";
      appendHex(msg, static_cast<unsigned char>(bytes[i]), 2);
      msg += " in position " + std::to_string(i);
    } else {
      msg += "bytes in position " + std::to_string(i) + "-" + std::to_string(end - 1);
    }
    return errors::Plain(msg + ": " + reason);
  }
  return {};
}

// Counts the bytes that are not continuation bytes. StreamParser::Clean uses this to measure a cut
// sequence against its hold limit.
std::size_t CountChars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Looks only at the first two bytes, so any ED followed by A0 or above counts as a surrogate.
bool HasSurrogate(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); i++) {
    if (static_cast<unsigned char>(text[i]) == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0) return true;
  }
  return false;
}

// Steps back over continuation bytes to the last character's lead byte, and drops the character
// while isSpace holds. For example, "ab" followed by a space and then C2 A0 trims to "ab".
std::string_view TrimRight(std::string_view text) {
  // Bounded: each pass takes one character off the end.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) start--;
    std::size_t len = 0;
    if (!isSpace(charAt(text, start, len))) break;
    text = text.substr(0, start);
  }
  return text;
}

void AppendJSONString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    std::uint32_t c = charAt(text, i, len);
    i += len;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c > 0xFFFF) {
      c -= 0x10000;
      out += "\\u";
      appendHex(out, 0xD800 | (c >> 10), 4);
      out += "\\u";
      appendHex(out, 0xDC00 | (c & 0x3FF), 4);
    } else {
      out += "\\u";
      appendHex(out, c, 4);
    }
  }
  out += '"';
}

void AppendQuoted(std::string& out, std::string_view text) {
  // Double quotes are used only when the text has a single quote and no double quote, so "it's" is
  // written with double quotes and needs no escape.
  char quote = text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos ? '"' : '\'';
  out += quote;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    std::uint32_t c = charAt(text, i, len);
    if (c == static_cast<std::uint32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (isPrintable(c)) {
      // Copies the character's own bytes rather than re-encoding c.
      out.append(text.substr(i, len));
    } else if (c < 0x100) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      out += "\\U";
      appendHex(out, c, 8);
    }
    i += len;
  }
  out += quote;
}

// to_chars without a precision gives the shortest digits that read back as v. The exponent then
// chooses the form: 0.5 becomes "0.5", 100.0 becomes "100.0" (digits "1", exponent 2, padded with
// zeros), and 1e16 or 1e-5 keep the exponent, as "1e+16" and "1e-05".
std::string ShortestDouble(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci is [-]D[.DDD]e(+|-)XX: split it into the sign, the digits and the exponent.
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits(sci.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the point
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  // from_chars takes a leading minus but not a plus, so the plus is stripped first.
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    return out;
  }
  auto intDigits = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= intDigits) {
    out += digits + std::string(intDigits - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, intDigits) + "." + digits.substr(intDigits);
  }
  return out;
}

// %g gives six significant digits and drops trailing zeros: 1234567 prints as "1.23457e+06". A
// failed snprintf gives an empty string.
std::string GeneralDouble(double v) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%g", v);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace termhost
