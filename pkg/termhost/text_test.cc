/*
 * Checks the text helpers against fixed byte strings: the decoder's replacements and its holding
 * of cut sequences, CheckUTF8's messages, counting, trimming, surrogate tests, both quoting forms
 * and both number formats.
 */
#include "pkg/termhost/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace termhost {
namespace {

TEST(UTF8Decoder, ReplacesEachIllFormedPartOnceAndWaitsForCutSequences) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string want;
  };
  // r is the UTF-8 form of U+FFFD, which each ill-formed part becomes.
  const std::string r = "\xEF\xBF\xBD";
  // ED admits only 80 to 9F next, E0 only A0 to BF and F4 only 80 to 8F, so ED A0 80, E0 80 and F4
  // 90 80 80 fall apart into a lone start byte plus stray continuation bytes, each replaced on its
  // own.
  for (const Case& c : {
           Case{"ascii and two-byte", {"a\xC3\xA9"}, "a\xC3\xA9"},
           Case{"cut between reads", {"a\xE2\x82", "\xAC!"}, "a\xE2\x82\xAC!"},
           Case{"cut, then broken", {"a\xE2\x82", "x"}, "a" + r + "x"},
           Case{"surrogate: three parts", {"\xED\xA0\x80"}, r + r + r},
           Case{"surrogate cut after two bytes", {"\xED\xA0", "\x80"}, r + r + r},
           Case{"surrogate start, then text", {"\xED\xA0", "x"}, r + r + "x"},
           Case{"E0 80 is never a start", {"\xE0\x80", "x"}, r + r + "x"},
           Case{"beyond U+10FFFF", {"\xF4\x90\x80\x80"}, r + r + r + r},
           Case{"bad start bytes", {"\xFF\xC0\xAF"}, r + r + r},
           Case{"four bytes cut twice", {"\xF0\x9F", "\x98", "\x80"}, "\xF0\x9F\x98\x80"},
       }) {
    SCOPED_TRACE(c.name);
    UTF8Decoder d;
    std::string got;
    // One decoder takes every piece, so bytes held from a cut sequence join the next piece; F0 9F
    // waits across two calls before it completes.
    for (const std::string& p : c.pieces) got += d.Decode(p);
    EXPECT_EQ(got, c.want);
  }
}

TEST(CheckUTF8, NamesTheBadBytes) {
  struct Case {
    std::string in;
    const char* want;  // "" = fine
  };
  // Positions count bytes from 0, so the opening quote puts each fault at 1; data cut at the end
  // names the range 1-2, and F0 90 80 broken by x names 1-3.
  for (const Case& c : {
           Case{"\"\xED\xA0\x80\"", ""},
           Case{"\xEF\xBB\xBF{}", ""},
           Case{"\xFF", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
           Case{"\"\xED\xA0x\"", "'utf-8' codec can't decode byte 0xed in position 1: invalid continuation byte"},
           Case{"\"\xE2\x82", "'utf-8' codec can't decode bytes in position 1-2: unexpected end of data"},
           Case{"\"\xF0\x90\x80x\"", "'utf-8' codec can't decode bytes in position 1-3: invalid continuation byte"},
           Case{"\"\xC0\xAF\"", "'utf-8' codec can't decode byte 0xc0 in position 1: invalid start byte"},
       }) {
    SCOPED_TRACE(c.in);
    errors::Error err = CheckUTF8(c.in);
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
}

TEST(Text, CountsTrimsAndQuotes) {
  // a, the two-byte é and the four-byte U+1F600 count as one character each.
  EXPECT_EQ(CountChars("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(TrimRight("ab \t\xC2\xA0\xE3\x80\x80"), "ab");
  EXPECT_EQ(TrimRight("ab\xC3\xA9"), "ab\xC3\xA9");
  EXPECT_EQ(TrimRight(" \x1f"), "");
  // ED A0 80 is U+D800; ED 9F BF is U+D7FF, just below the surrogates.
  EXPECT_TRUE(HasSurrogate("a\xED\xA0\x80"));
  EXPECT_FALSE(HasSurrogate("a\xED\x9F\xBF"));

  std::string j;
  AppendJSONString(j, "\x7f\x01\xC3\xA9\xF0\x9F\x98\x80\"\\\n\t/");
  EXPECT_EQ(j, R"("\u007f\u0001\u00e9\ud83d\ude00\"\\\n\t/")");

  struct Case {
    std::string in, want;
  };
  for (const Case& c : {Case{"a'b", "\"a'b\""}, Case{"a\"b", "'a\"b'"}, Case{"a'\"b", "'a\\'\"b'"},
                        Case{"\x7f\xC2\x80\xC2\xA0\xC2\xAD\xE2\x80\xA8\xED\xA0\x80\xF4\x8F\xBF\xBF\t\\\xC3\xA9",
                             "'\\x7f\\x80\\xa0\\xad\\u2028\\ud800\\U0010ffff\\t\\\\\xC3\xA9'"}}) {
    std::string q;
    AppendQuoted(q, c.in);
    EXPECT_EQ(q, c.want);
  }
}

TEST(Text, NumbersReadBackTheSame) {
  struct Case {
    double v;
    const char* shortest;
    const char* general;
  };
  // ShortestDouble keeps plain digits and a trailing .0 through 1e15 and switches to an exponent
  // at 1e16; GeneralDouble keeps six significant digits, so 1712345678 gives 1.71235e+09.
  for (const Case& c : {Case{1e16, "1e+16", "1e+16"}, Case{1e15, "1000000000000000.0", "1e+15"},
                        Case{0.0001, "0.0001", "0.0001"}, Case{1.5e-5, "1.5e-05", "1.5e-05"},
                        Case{1712345678.0, "1712345678.0", "1.71235e+09"},
                        Case{1712345678.1234567, "1712345678.1234567", "1.71235e+09"}, Case{-0.0, "-0.0", "-0"},
                        Case{5e-324, "5e-324", "4.94066e-324"}, Case{10, "10.0", "10"}, Case{2.5, "2.5", "2.5"},
                        Case{std::numeric_limits<double>::infinity(), "inf", "inf"}}) {
    SCOPED_TRACE(c.shortest);
    EXPECT_EQ(ShortestDouble(c.v), c.shortest);
    EXPECT_EQ(GeneralDouble(c.v), c.general);
  }
  EXPECT_EQ(ShortestDouble(std::nan("")), "nan");
}

}  // namespace
}  // namespace termhost
