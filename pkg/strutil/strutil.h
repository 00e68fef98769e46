// Small text helpers shared by the printed formats and the line scanners: field padding that counts
// Unicode code points (not bytes, not terminal columns), UTF-8 decoding and the white-space set.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace strutil {

// Number of code points in UTF-8 text; a byte that does not start a valid sequence counts as one.
std::size_t CodePoints(std::string_view s);

// "%*s": s right-aligned in a field of width code points; a longer s is returned whole.
std::string PadLeft(std::string_view s, std::size_t width);
// "%-*s": s left-aligned, filled with spaces on the right to width code points.
std::string PadRight(std::string_view s, std::size_t width);

// Decodes the code point starting at s[i]; sets len to its byte length (at least 1). An invalid
// sequence decodes as U+FFFD of length 1.
char32_t DecodeAt(std::string_view s, std::size_t i, std::size_t& len);

// White space: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool IsSpace(char32_t c);

// s without white space (IsSpace) at either end.
std::string_view TrimSpace(std::string_view s);

// Splits at every single occurrence of sep; empty fields count, so "" gives one empty field.
std::vector<std::string> Split(std::string_view s, char sep);

// Joins with sep between the parts.
std::string Join(const std::vector<std::string>& parts, std::string_view sep, std::size_t from = 0);

}  // namespace strutil
