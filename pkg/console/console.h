// The operator's console output. Every piece of text the operator sees goes to standard output in
// one write, at once, so that lines from several threads never interleave and a pipe reader sees
// each line as soon as it is complete.
#pragma once

#include <string_view>

namespace console {

// Writes text to standard output in one write (retrying a partial or interrupted one). Anything
// buffered in stdio's stdout is flushed first so that the order is kept.
void Write(std::string_view text);

}  // namespace console
