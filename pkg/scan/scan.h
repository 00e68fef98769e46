// Pattern scan: matches one text line against a fixed pattern such as "route %s via %s" and
// returns the words that stand in for the placeholders. It knows nothing of what the words mean;
// the caller parses them. Only "%s" placeholders are supported (and "%%" for a literal percent sign).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace scan {

// Walks pattern and line together from their starts:
//   - a literal character must equal the next character of the line: "unexpected EOF" when the
//     line is exhausted there, "input does not match format" when they differ;
//   - a space (a run of spaces counts as one) matches one or more white-space characters of the
//     line, or the end of the line; anything else fails with "expected space in input to match format";
//   - "%s" skips white space, then takes the longest run of non-white-space characters as one
//     word; "EOF" when the line is exhausted before the word starts.
// Whatever of the line follows the end of the pattern is ignored. White space is strutil::IsSpace
// over the line decoded as UTF-8 (an invalid byte is one non-space character). On success the
// result holds one word per placeholder, in order; failures are errors::Plain with the texts above.
errors::Result<std::vector<std::string>> Scan(std::string_view line, std::string_view pattern);

}  // namespace scan
