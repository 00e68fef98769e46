// Text as the console handles it: the router's output decoded from UTF-8 piece by piece, lengths
// in characters, and the quoting of strings for replies and error messages.
//
// Strings are kept as UTF-8. A request may carry a lone surrogate (written \ud800 in JSON, or its
// three-byte form on the wire); it is kept in the same three-byte form, so such a string compares
// unequal to any text the router printed and is counted as one character. Text decoded from the
// router never holds one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace termhost {

// Decodes a byte stream that arrives in pieces. Each ill-formed sequence (the longest start of a
// well-formed one, or a single byte that starts none) becomes one U+FFFD; a sequence cut by the end
// of a piece waits for the next one.
class UTF8Decoder {
 public:
  std::string Decode(std::string_view bytes);

 private:
  std::string held;  // the start of a sequence that the last piece cut off
};

// Checks that bytes are UTF-8 (three-byte encoded surrogates allowed). The error names the first
// bad bytes by their byte positions: "'utf-8' codec can't decode byte 0xff in position 0: invalid
// start byte".
errors::Error CheckUTF8(std::string_view bytes);

// Characters (code points) in well-formed text.
std::size_t CountChars(std::string_view text);

// Whether text holds a surrogate code point (which cannot be written to a terminal).
bool HasSurrogate(std::string_view text);

// The text without the white space at its end (white space as Unicode defines it, which takes in
// the separators U+001C to U+001F, U+0085, U+00A0 and the other space characters).
std::string_view TrimRight(std::string_view text);

// The text as a JSON string, quotes included: every character outside printable ASCII escaped,
// characters beyond U+FFFF as a surrogate pair.
void AppendJSONString(std::string& out, std::string_view text);

// The text quoted for an error message as the lab's scripts show strings: single quotes unless the
// text holds one and no double quote; backslash escapes for the quote, the backslash, \t \n \r and
// characters that do not print (\xNN, \uNNNN, \UNNNNNNNN).
void AppendQuoted(std::string& out, std::string_view text);

// A number in its shortest form that reads back the same: "0.5", "1712345678.25", "10.0", "1e+16",
// "1.5e-05", "inf", "nan".
std::string ShortestDouble(double v);

// A number as printf's %g writes it ("10", "1e+06", "2.5").
std::string GeneralDouble(double v);

}  // namespace termhost
