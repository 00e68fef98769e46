/*
 * Table tests for scan::Scan: successful matches check the words taken for each "%s", and failures
 * check the exact error text, that it carries no source and that no partial words come back.
 * Together they fix which characters count as white space, that text after the end of the pattern
 * is ignored, and which of the four errors each kind of mismatch produces.
 */
#include "pkg/scan/scan.h"

#include <gtest/gtest.h>

namespace {

using Words = std::vector<std::string>;

TEST(Scan, YieldsOneWordPerPlaceholder) {
  struct Case { const char* name; std::string line; const char* pattern; Words want; };
  for (const Case& c : {
           Case{"single spaces", "interface if0 10.1.0.1/24 127.0.0.1:5000", "interface %s %s %s",
                {"if0", "10.1.0.1/24", "127.0.0.1:5000"}},
           Case{"runs of spaces and tabs", "interface  if0\t\t10.1.0.1/24 \t 127.0.0.1:5000", "interface %s %s %s",
                {"if0", "10.1.0.1/24", "127.0.0.1:5000"}},
           Case{"rest of the line ignored", "route 10.0.0.0/8 via 10.1.0.10 # note", "route %s via %s",
                {"10.0.0.0/8", "10.1.0.10"}},
           Case{"literals between words", "neighbor 10.1.0.10 at 127.0.0.1:6001 via if0", "neighbor %s at %s via %s",
                {"10.1.0.10", "127.0.0.1:6001", "if0"}},
           Case{"invalid UTF-8 is part of a word", "route a\xff\xc2z via b", "route %s via %s",
                {"a\xff\xc2z", "b"}},
           Case{"zero-width space is no white space", "route a\u200Bb via c", "route %s via %s",
                {"a\u200Bb", "c"}},
           Case{"percent literal", "50% x", "50%% %s", {"x"}},
       }) {
    SCOPED_TRACE(c.name);
    auto [words, err] = scan::Scan(c.line, c.pattern);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(words, c.want);
  }
}

TEST(Scan, UnicodeWhiteSpaceSeparatesWords) {
  // Each separator appears doubled once and trailing once; the trailing one follows the end of the
  // pattern and is ignored.
  for (const char* sep : {"\t", "\v", "\f", "\r", "\n", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2005", "\u200A",
                          "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(sep)));
    std::string line = std::string("route") + sep + "10.0.0.0/8" + sep + sep + "via" + sep + "1.2.3.4" + sep;
    auto [words, err] = scan::Scan(line, "route %s via %s");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(words, (Words{"10.0.0.0/8", "1.2.3.4"}));
  }
}

TEST(Scan, ReportsWhereTheLineFailsThePattern) {
  struct Case { const char* name; const char* line; const char* pattern; const char* want; };
  for (const Case& c : {
           Case{"line ends before a word", "interface if1 10.10.1.1/24", "interface %s %s %s", "EOF"},
           Case{"only white space left for a word", "interface if1 \t ", "interface %s %s", "EOF"},
           Case{"keyword alone", "interface", "interface %s", "EOF"},
           Case{"line ends inside a literal", "neighbor 10.1.0.10 at 127.0.0.1:6001", "neighbor %s at %s via %s",
                "unexpected EOF"},
           Case{"empty line", "", "route %s via %s", "unexpected EOF"},
           Case{"literal differs", "neighbor 10.1.0.10 to 127.0.0.1:6001 via if0", "neighbor %s at %s via %s",
                "input does not match format"},
           Case{"leading space before a literal", " route a via b", "route %s via %s", "input does not match format"},
           Case{"no space after a literal", "route a via1.2.3.4", "route %s via %s",
                "expected space in input to match format"},
           Case{"keyword runs on", "interfaces if0 a b", "interface %s %s %s", "expected space in input to match format"},
       }) {
    SCOPED_TRACE(c.name);
    auto [words, err] = scan::Scan(c.line, c.pattern);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(err.Source().has_value());
    EXPECT_TRUE(words.empty());
  }
}

}  // namespace
