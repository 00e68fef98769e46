/*
 * Checks the helpers' counting rules: padding by code points with longer text kept whole, trimming
 * over the Unicode white-space set while U+200B survives, and Split keeping empty fields, with
 * Join's from skipping the first part.
 */
#include "pkg/strutil/strutil.h"

#include <gtest/gtest.h>

namespace {

TEST(Strutil, PaddingCountsCodePoints) {
  EXPECT_EQ(strutil::PadLeft("if0", 4), " if0");
  EXPECT_EQ(strutil::PadLeft("toolong", 4), "toolong");
  EXPECT_EQ(strutil::PadLeft("\xC3\xA9th", 4), " \xC3\xA9th");      // é is one character
  EXPECT_EQ(strutil::PadLeft("\xE7\xBD\x91", 3), "  \xE7\xBD\x91");  // a wide character is one too
  EXPECT_EQ(strutil::PadRight("ab", 5), "ab   ");
  // Neither 0xFF nor 0xFE can start a sequence, so each counts as one.
  EXPECT_EQ(strutil::CodePoints("\xFF\xFE"), 2u);  // invalid bytes count one each
}

TEST(Strutil, TrimsUnicodeWhiteSpace) {
  struct Case { const char* in; const char* want; };
  for (const Case& c : {Case{"  echo hi \t\r\n", "echo hi"}, Case{"\xC2\x85x\xC2\xA0", "x"},
                        Case{"\xE3\x80\x80x\xE2\x80\x8A", "x"}, Case{" \xE2\x80\x8B ", "\xE2\x80\x8B"},
                        Case{"", ""}, Case{" \t ", ""}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strutil::TrimSpace(c.in), c.want);
  }
}

TEST(Strutil, SplitKeepsEmptyFields) {
  EXPECT_EQ(strutil::Split("", ' '), std::vector<std::string>{""});
  EXPECT_EQ(strutil::Split("a  b", ' '), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(strutil::Split("a\tb c", ' '), (std::vector<std::string>{"a\tb", "c"}));
  EXPECT_EQ(strutil::Join({"send", "a", "", "b"}, " ", 1), "a  b");
}

}  // namespace
