// Fuzz target for the shell's line splitting: white space trimmed from both ends, then a split at
// every single space. The trimmed text must be exactly the input without its leading and trailing
// white-space code points (decoded left to right; the set is listed here again), the fields must
// join back to it with single spaces and hold no space, and the padding used by the usage list
// must count code points.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "pkg/strutil/strutil.h"

namespace {

// The white-space set, listed here on its own so that the one under test is checked against it.
bool isWhite(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Byte offsets of the trimmed text, found by decoding every code point of the line.
void expectedTrim(std::string_view line, std::size_t& begin, std::size_t& end) {
  begin = line.size();
  end = 0;
  std::size_t count = 0;
  for (std::size_t i = 0, len = 0; i < line.size(); i += len) {
    const char32_t c = strutil::DecodeAt(line, i, len);
    FUZZ_CHECK(len >= 1 && len <= 4 && i + len <= line.size(), "code point at {} of length {}", i, len);
    // A decoded code point is exactly its bytes; anything else is one byte read as U+FFFD.
    FUZZ_CHECK((c == 0xFFFD && len == 1) || (c <= 0x10FFFF && encode(c) == line.substr(i, len)),
               "bytes {} decoded as U+{:04X}", fuzz::Hex(line.substr(i, len)), static_cast<std::uint32_t>(c));
    FUZZ_CHECK(strutil::IsSpace(c) == isWhite(c), "U+{:04X} white space: {}", static_cast<std::uint32_t>(c),
               strutil::IsSpace(c));
    ++count;
    if (!isWhite(c)) {
      if (begin == line.size()) begin = i;
      end = i + len;
    }
  }
  if (begin == line.size()) begin = end = 0;
  FUZZ_CHECK(strutil::CodePoints(line) == count, "CodePoints {} but {} decoded", strutil::CodePoints(line), count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string_view trimmed = strutil::TrimSpace(line);

  std::size_t begin = 0, end = 0;
  expectedTrim(line, begin, end);
  if (begin == end) {
    FUZZ_CHECK(trimmed.empty(), "white space only, trimmed to {}", fuzz::Hex(trimmed));
  } else {
    FUZZ_CHECK(trimmed.data() == line.data() + begin && trimmed.size() == end - begin,
               "trimmed to bytes {}..{}, want {}..{} of {}", trimmed.data() - line.data(),
               trimmed.data() - line.data() + static_cast<std::ptrdiff_t>(trimmed.size()), begin, end, fuzz::Hex(line));
  }

  const std::vector<std::string> fields = strutil::Split(trimmed, ' ');
  FUZZ_CHECK(!fields.empty(), "no fields: the shell needs a command name");
  std::size_t spaces = 0;
  for (char c : trimmed) spaces += c == ' ';
  FUZZ_CHECK(fields.size() == spaces + 1, "{} fields for {} spaces", fields.size(), spaces);
  for (const std::string& f : fields) {
    FUZZ_CHECK(f.find(' ') == std::string::npos, "field {} holds a space", fuzz::Hex(f));
  }
  FUZZ_CHECK(strutil::Join(fields, " ") == trimmed, "fields join to something else than {}", fuzz::Hex(trimmed));
  // The arguments a command gets, rejoined the way echo does, are the line after the name.
  const std::string args = strutil::Join(fields, " ", 1);
  FUZZ_CHECK(args == (fields.size() == 1 ? std::string_view() : trimmed.substr(fields[0].size() + 1)),
             "arguments rejoin to {}", fuzz::Hex(args));

  // The usage list pads names by code points: "%10s" never cuts, and fills to the width.
  const std::size_t n = strutil::CodePoints(trimmed);
  for (std::size_t width : {std::size_t{0}, std::size_t{10}, n + 3}) {
    const std::string left = strutil::PadLeft(trimmed, width);
    const std::string right = strutil::PadRight(trimmed, width);
    const std::size_t pad = width > n ? width - n : 0;
    FUZZ_CHECK(left == std::string(pad, ' ') + std::string(trimmed), "PadLeft to {}", width);
    FUZZ_CHECK(right == std::string(trimmed) + std::string(pad, ' '), "PadRight to {}", width);
  }
  return 0;
}
