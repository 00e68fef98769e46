/*
 * Table test of EscapeControlBytes: each input's escaped form is compared with the expected
 * string.
 */
#include "pkg/commands/ip_commands.h"

#include <gtest/gtest.h>

namespace {

TEST(EscapeControlBytes, OnlyControlBytesAreEscaped) {
  struct Case { std::string in; const char* want; };
  // NUL needs an explicit length, since a literal would stop there; tab and UTF-8 must survive
  // unchanged.
  for (const Case& c : {Case{"hello  world", "hello  world"}, Case{"tab\there", "tab\there"},
                        Case{"\x1b[2J", "\\x1b[2J"}, Case{std::string("a\0b", 3), "a\\x00b"},
                        Case{"bell\a\x7f", "bell\\x07\\x7f"}, Case{"line\r\n", "line\\x0d\\x0a"},
                        Case{"r\xC3\xA9seau \xE7\xBD\x91", "r\xC3\xA9seau \xE7\xBD\x91"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(commands::EscapeControlBytes(c.in), c.want);
  }
}

}  // namespace
