#include "pkg/scan/scan.h"

#include "pkg/strutil/strutil.h"

namespace scan {
namespace {

// The line being scanned with its read position; white space is decided on whole code points.
class cursor {
 public:
  explicit cursor(std::string_view text) : line(text) {}

  bool AtEnd() const { return pos >= line.size(); }

  // The next code point's bytes (one byte for an invalid sequence); empty at the end.
  std::string_view Peek() const {
    if (AtEnd()) return {};
    std::size_t len = 0;
    strutil::DecodeAt(line, pos, len);
    return line.substr(pos, len);
  }

  bool AtSpace() const {
    if (AtEnd()) return false;
    std::size_t len = 0;
    return strutil::IsSpace(strutil::DecodeAt(line, pos, len));
  }

  void Advance(std::size_t n) { pos += n; }

  // Skips white space; returns how many code points were skipped.
  std::size_t SkipSpace() {
    std::size_t skipped = 0;
    while (AtSpace()) {
      Advance(Peek().size());
      ++skipped;
    }
    return skipped;
  }

  // The longest run of non-white-space characters from here (possibly empty).
  std::string_view TakeWord() {
    std::size_t start = pos;
    while (!AtEnd() && !AtSpace()) Advance(Peek().size());
    return line.substr(start, pos - start);
  }

 private:
  std::string_view line;
  std::size_t pos = 0;
};

}  // namespace

errors::Result<std::vector<std::string>> Scan(std::string_view line, std::string_view pattern) {
  cursor in(line);
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == ' ') {
      while (i < pattern.size() && pattern[i] == ' ') ++i;
      // The end of the line also ends the field, so a short line fails later, at the part of the
      // pattern that is missing, with a message that says what is missing.
      if (in.SkipSpace() == 0 && !in.AtEnd()) {
        return {{}, errors::Plain("expected space in input to match format")};
      }
      continue;
    }
    if (pattern.substr(i, 2) == "%s") {
      i += 2;
      in.SkipSpace();
      if (in.AtEnd()) return {{}, errors::Plain("EOF")};
      words.emplace_back(in.TakeWord());
      continue;
    }
    // A literal: one whole code point of the pattern ("%%" stands for a single "%").
    std::size_t len = 0;
    strutil::DecodeAt(pattern, i, len);
    std::string_view want = pattern.substr(i, len);
    i += (pattern.substr(i, 2) == "%%") ? 2 : len;
    if (in.AtEnd()) return {{}, errors::Plain("unexpected EOF")};
    std::string_view got = in.Peek();
    if (got != want) return {{}, errors::Plain("input does not match format")};
    in.Advance(got.size());
  }
  return {std::move(words), {}};
}

}  // namespace scan
