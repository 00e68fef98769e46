/*
 * Checks the JSON reader against the values and messages the lab's scripts produce, and the writer
 * against exact reply text. read() turns each input into one string, the value's Repr or the error
 * message after an "error: " prefix, so each case is a single expected string. The reading cases
 * cover space, escapes and surrogates, duplicate keys, NaN and the infinities, the byte order mark
 * and long integers; the error cases pin both the reason and the character position.
 */
#include "pkg/termhost/json.h"

#include <gtest/gtest.h>

#include <string>

namespace termhost {
namespace {

std::string read(const std::string& in) {
  auto [v, err] = ParseJSON(in);
  return err ? "error: " + err.Message() : v.Repr();
}

TEST(ParseJSON, ReadsValuesAsTheLabScriptsDo) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {
           Case{R"({"op": "exec", "commands": ["lr", "li"], "timeout": 10})",
                "{'op': 'exec', 'commands': ['lr', 'li'], 'timeout': 10}"},
           Case{"\t{\"a\":[true,false,null,-0,1.5e3,1E-7]}\r ", "{'a': [True, False, None, 0, 1500.0, 1e-07]}"},
           Case{R"(["\u00e9\ud83d\ude00", "\ud800", "\ud800\u0041", "\/\b"])",
                "['\xC3\xA9\xF0\x9F\x98\x80', '\\ud800', '\\ud800A', '/\\x08']"},
           Case{R"({"a": 1, "b": 2, "a": 3})", "{'a': 3, 'b': 2}"},
           Case{"[NaN, Infinity, -Infinity, 1e400]", "[nan, inf, -inf, inf]"},
           Case{"\xEF\xBB\xBF[]", "[]"},
           Case{"123456789012345678901234567890", "123456789012345678901234567890"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(read(c.in), c.want);
  }
}

TEST(ParseJSON, ErrorsSayWhatAndWhere) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {
           // Each char is the character index where reading stopped, with the column one more; the
           // é case shows that characters are counted, not bytes, and the last two cases are the
           // errors that carry no position.
           Case{"", "Expecting value: line 1 column 1 (char 0)"},
           Case{" ", "Expecting value: line 1 column 2 (char 1)"},
           Case{"{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
           Case{R"({"a")", "Expecting ':' delimiter: line 1 column 5 (char 4)"},
           Case{R"({"a":)", "Expecting value: line 1 column 6 (char 5)"},
           Case{R"({"a":1)", "Expecting ',' delimiter: line 1 column 7 (char 6)"},
           Case{R"({"a":1,})", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
           Case{"[1,]", "Expecting value: line 1 column 4 (char 3)"},
           Case{"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
           Case{R"("abc)", "Unterminated string starting at: line 1 column 1 (char 0)"},
           Case{R"("a\)", "Unterminated string starting at: line 1 column 1 (char 0)"},
           Case{R"("a\x")", "Invalid \\escape: line 1 column 3 (char 2)"},
           Case{R"("a\u12")", "Invalid \\uXXXX escape: line 1 column 4 (char 3)"},
           Case{R"("a\u1234)", "Invalid \\uXXXX escape: line 1 column 4 (char 3)"},
           Case{R"("\ud800\uZZZZ")", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
           Case{"\"a\x01\"", "Invalid control character at: line 1 column 3 (char 2)"},
           Case{"01", "Extra data: line 1 column 2 (char 1)"},
           Case{"1.e5", "Extra data: line 1 column 2 (char 1)"},
           Case{"1e+", "Extra data: line 1 column 2 (char 1)"},
           Case{"-a", "Expecting value: line 1 column 1 (char 0)"},
           Case{"tru", "Expecting value: line 1 column 1 (char 0)"},
           Case{"\"\xC3\xA9\" x", "Extra data: line 1 column 5 (char 4)"},
           Case{"\xFF", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
           Case{"-" + std::string(4400, '1'),
                "Exceeds the limit (4300 digits) for integer string conversion: value has 4400 digits; use "
                "sys.set_int_max_str_digits() to increase the limit"},
           Case{std::string(600, '[') + std::string(600, ']'), "nested too deeply"},
       }) {
    // Only the first 40 characters go into the trace, as some inputs are thousands of characters
    // long.
    SCOPED_TRACE(c.in.substr(0, 40));
    EXPECT_EQ(read(c.in), "error: " + c.want);
  }
}

TEST(JSONObject, WritesWithTheUsualSeparators) {
  EXPECT_EQ(JSONObject().Bool("ok", true).Str("e", "\xC3\xA9").Int("n", -3).Null("x").Raw("l", "[]").Line(),
            "{\"ok\": true, \"e\": \"\\u00e9\", \"n\": -3, \"x\": null, \"l\": []}\n");
  // With no member, Text gives {} rather than a lone brace.
  EXPECT_EQ(JSONObject().Text(), "{}");
  // A line end is escaped as \n, and an empty string still gets its quotes.
  EXPECT_EQ(JSONStrings({"a\n", ""}), "[\"a\\n\", \"\"]");
}

}  // namespace
}  // namespace termhost
