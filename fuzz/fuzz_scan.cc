// Fuzz target for the pattern scan that reads interface, neighbor and route lines. The first byte
// picks one of the three patterns, the rest is the line. A scan either fails with one of its four
// messages or gives one non-empty word per placeholder, free of white space, found in the line in
// order after the pattern's literal keyword, that read back the same from a plainly written line.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/scan/scan.h"
#include "pkg/strutil/strutil.h"

namespace {

struct Pattern {
  std::string_view text;
  std::size_t words;
};
constexpr std::array<Pattern, 3> kPatterns{{
    {"interface %s %s %s", 3},
    {"neighbor %s at %s via %s", 3},
    {"route %s via %s", 2},
}};

bool holdsSpace(std::string_view w) {
  for (std::size_t i = 0, len = 0; i < w.size(); i += len) {
    if (strutil::IsSpace(strutil::DecodeAt(w, i, len))) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Pattern& p = kPatterns[data[0] % kPatterns.size()];
  const std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);

  auto [words, err] = scan::Scan(line, p.text);
  if (err) {
    const std::string& m = err.Message();
    FUZZ_CHECK(m == "unexpected EOF" || m == "input does not match format" ||
                   m == "expected space in input to match format" || m == "EOF",
               "unexpected message \"{}\"", m);
    FUZZ_CHECK(words.empty(), "a failed scan gave {} words", words.size());
    return 0;
  }
  FUZZ_CHECK(words.size() == p.words, "{} words for \"{}\"", words.size(), p.text);
  const std::string_view keyword = p.text.substr(0, p.text.find(' '));
  FUZZ_CHECK(line.starts_with(keyword), "line {} accepted for \"{}\"", fuzz::Hex(line), p.text);
  std::size_t at = keyword.size();
  for (const std::string& w : words) {
    FUZZ_CHECK(!w.empty() && !holdsSpace(w), "word {} from line {}", fuzz::Hex(w), fuzz::Hex(line));
    const std::size_t found = line.find(w, at);
    FUZZ_CHECK(found != std::string_view::npos, "word {} not in line {} after byte {}", fuzz::Hex(w), fuzz::Hex(line),
               at);
    at = found + w.size();
  }

  // The line written plainly, one space between words, reads back to the same words.
  std::string plain;
  std::size_t next = 0;
  for (std::size_t i = 0; i < p.text.size(); ++i) {
    if (p.text.substr(i, 2) == "%s") {
      plain += words[next++];
      ++i;
    } else {
      plain += p.text[i];
    }
  }
  auto [again, againErr] = scan::Scan(plain, p.text);
  FUZZ_CHECK(!againErr && again == words, "plain line {} reads as \"{}\"", fuzz::Hex(plain), againErr.Message());
  return 0;
}
