/*
 * Checks that the linkproxy setting table drives parsing, applying, describing, JSON and help text
 * consistently. A command line goes through ParseCommand, and Apply folds its Changes onto a
 * starting Settings. The result is then compared with the output of Describe, SettingsJSON,
 * SettingsHelp and HelpLine. goodWord and badWords build value words from each SettingValue's
 * limits for the refusal test.
 */
#include "pkg/linkproxy/settings.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/linkproxy/control.h"

namespace {

using linkproxy::SettingRow;
using linkproxy::Settings;
using linkproxy::SettingValue;
using linkproxy::ValueKind;

// On a parse error it returns default Settings with that error. Otherwise it returns the settings
// from applying the command's Changes onto from, which defaults to Settings{}, so a later call can
// build on an earlier result.
errors::Result<Settings> applied(const std::string& line, const Settings& from = {}) {
  auto [cmd, err] = linkproxy::ParseCommand(line);
  if (err) return {{}, err};
  return {linkproxy::Apply(from, cmd.Changes), {}};
}

// The raw text of key's value in a flat JSON object ("5", "null", "{...}"); empty if missing.
std::string jsonField(const std::string& json, std::string_view key) {
  std::string k = fmt::format("\"{}\":", key);
  std::size_t at = json.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  // A value opening with a brace runs to its first closing brace, and any other value runs to the
  // next comma or brace. For {"loss":5,"x":{"a":1}}, key loss gives 5 and key x gives {"a":1}.
  std::size_t end = json[at] == '{' ? json.find('}', at) + 1 : json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

TEST(SettingTable, EveryRowsExampleParsesAppliesDescribesAndShows) {
  // JSON of the default settings, the baseline each row's change must differ from.
  const std::string none = linkproxy::SettingsJSON(Settings{});
  for (const SettingRow& row : linkproxy::SettingTable()) {
    SCOPED_TRACE(row.Name);
    ASSERT_FALSE(row.Values.empty());
    std::string line = fmt::format("set both {} {}", row.Name, row.Example);
    auto [s, err] = applied(line);
    ASSERT_FALSE(err) << line << ": " << err.Message();
    EXPECT_NE(s, Settings{}) << line << " changed nothing";

    // Describe names the row, and reads back as the same settings.
    std::string text = linkproxy::Describe(s);
    EXPECT_EQ(text.substr(0, row.Name.size()), row.Name) << text;
    // The description is read back through a>b although s was built with both, and it must still
    // equal s.
    auto [again, againErr] = applied("set a>b " + text);
    ASSERT_FALSE(againErr) << text << ": " << againErr.Message();
    EXPECT_EQ(again, s) << text;

    // The JSON holds the row's keys, and shows the change under them.
    std::string json = linkproxy::SettingsJSON(s);
    bool changed = false;
    for (const std::string& key : linkproxy::JSONKeys(row)) {
      EXPECT_NE(jsonField(json, key), "") << key << " missing: " << json;
      // Every key must be present, and at least one key's text must differ from the default JSON.
      changed = changed || jsonField(json, key) != jsonField(none, key);
    }
    EXPECT_TRUE(changed) << json;

    // The help lists every form and the name; the counterpart too.
    std::string help = linkproxy::SettingsHelp();
    // Walks Syntax one newline-separated form at a time. The <= lets a last form with no trailing
    // newline be checked, and min turns npos into the size. For two forms a and b joined by a
    // newline, a and then b are checked, and then at passes the end.
    for (std::size_t at = 0; at <= row.Syntax.size();) {
      std::size_t nl = std::min(row.Syntax.find('\n', at), row.Syntax.size());
      EXPECT_NE(help.find("  " + std::string(row.Syntax.substr(at, nl - at))), std::string::npos);
      at = nl + 1;
    }
    EXPECT_NE(linkproxy::HelpLine().find(std::string(row.Name)), std::string::npos);
    // The counterpart command, applied on top of s, must bring back the default settings.
    if (!row.Counterpart.empty()) {
      auto [off, offErr] = applied(fmt::format("set both {}", row.Counterpart), s);
      ASSERT_FALSE(offErr) << offErr.Message();
      EXPECT_EQ(off, Settings{});
    }
    // A range the help states in words is the range the table enforces.
    for (const SettingValue& v : row.Values) {
      // Only count values are checked: the row's help must spell their limits as Min..Max, such as
      // 1..1000 for the reorder depth.
      if (v.Kind != ValueKind::Count) continue;
      EXPECT_NE(row.Help.find(fmt::format("{}..{}", v.Min, v.Max)), std::string_view::npos) << v.Label;
    }
  }
}

// A good word for a value of each kind, and one just outside its range (empty: none there).
std::string goodWord(const SettingValue& v) {
  switch (v.Kind) {
    case ValueKind::Percent: return "5%";
    case ValueKind::Time: return "20ms";
    case ValueKind::Count: return fmt::format("{}", v.Min);
    case ValueKind::Rate: return "1mbit";
    // The word after the first space of Words; for Words "ordered unordered" this gives unordered.
    // With no space, npos + 1 wraps to 0 and all of Words is used.
    case ValueKind::Choice: return std::string(v.Words.substr(v.Words.find(' ') + 1));
    case ValueKind::Flag: return "";
  }
  return "";
}

std::vector<std::string> badWords(const SettingValue& v) {
  switch (v.Kind) {
    // Half a unit above Max, so a Max of 100 gives 100.5%.
    case ValueKind::Percent: return {fmt::format("{}%", v.Max + 0.5)};
    // One millisecond and one second past Max, with Max read as milliseconds: a Max of 60000 gives
    // 60001ms and 61s.
    case ValueKind::Time: return {fmt::format("{}ms", v.Max + 1), fmt::format("{}s", v.Max / 1000 + 1)};
    // One past each end; for the queue row's 1..100000 this gives 100001 and 0.
    case ValueKind::Count: return {fmt::format("{}", v.Max + 1), fmt::format("{}", v.Min - 1)};
    // For the rate row's 8..1000000000000 bit/s this gives 7bit and 1000000001kbit, plus 0.5pps.
    case ValueKind::Rate: return {fmt::format("{}bit", v.Min - 1), fmt::format("{}kbit", v.Max / 1000 + 1), "0.5pps"};
    case ValueKind::Choice:
    // Choices and flags have no out-of-range word, so the refusal test builds no line for them.
    case ValueKind::Flag: break;
  }
  return {};
}

// Each value in turn gets a bad word, with good words for the values before it. The error must
// start with that value's Label, quote the bad word, and, for a plain required value, end with the
// row's Hint.
TEST(SettingTable, OutOfRangeValuesAreRefusedWithTheRowsMessage) {
  for (const SettingRow& row : linkproxy::SettingTable()) {
    for (std::size_t i = 0; i < row.Values.size(); ++i) {
      const SettingValue& bad = row.Values[i];
      for (const std::string& word : badWords(bad)) {
        // The values before it good, then the bad one.
        std::string line = fmt::format("set a>b {}", row.Name);
        // Each value is preceded by its Keyword when it has one; for the reorder depth this builds
        // set a>b reorder 5% depth 1001.
        for (std::size_t j = 0; j <= i; ++j) {
          const SettingValue& v = row.Values[j];
          if (!v.Keyword.empty()) line += fmt::format(" {}", v.Keyword);
          line += " " + (j == i ? word : goodWord(v));
        }
        SCOPED_TRACE(line);
        auto [cmd, err] = linkproxy::ParseCommand(line);
        ASSERT_TRUE(err);
        std::string want = fmt::format("{}: want ", bad.Label);
        EXPECT_EQ(err.Message().substr(0, want.size()), want) << err.Message();
        EXPECT_NE(err.Message().find(fmt::format(", got \"{}\"", word)), std::string::npos) << err.Message();
        // Optional values and keyword-led values are left out, so only a plain required value must
        // end with Hint.
        bool required = !bad.Optional && bad.Keyword.empty();
        if (required && !row.Hint.empty()) {
          EXPECT_EQ(err.Message().substr(err.Message().size() - row.Hint.size()), row.Hint) << err.Message();
        }
      }
    }
  }
}

TEST(SettingTable, HelpAndNamesComeFromTheTable) {
  EXPECT_EQ(linkproxy::HelpLine(),
            "ok commands: set DIR SETTING..., clear [DIR], show, capture [DIR], seed N, reset [DIR], help; "
            "DIR a>b|b>a|both; settings loss, burst, delay, jitter, duplicate, reorder, rate, queue, down, up");
  // SettingNames puts its argument only before the last name and ", " everywhere else.
  EXPECT_EQ(linkproxy::SettingNames(" or "), "loss, burst, delay, jitter, duplicate, reorder, rate, queue, down or up");
  // The help column: two spaces after a form as long as the column, else aligned.
  std::string help = linkproxy::SettingsHelp();
  // The jitter form, 28 characters, fills the column and gets exactly two spaces; loss P is padded
  // out to the same description start.
  EXPECT_NE(help.find("  loss P                      independent loss"), std::string::npos) << help;
  EXPECT_NE(help.find("  jitter T [ordered|unordered]  delay varies"), std::string::npos) << help;
  // A form without a description, such as burst off, stands alone on its line.
  EXPECT_NE(help.find("\n  burst off\n"), std::string::npos) << help;
  EXPECT_NE(linkproxy::Grammar().find(help), std::string::npos);
}

TEST(SettingTable, JSONHasOneRowPerLineWithItsName) {
  std::string json = linkproxy::SettingTableJSON();
  std::vector<std::string> lines;
  // Splits on newlines; a final newline leaves at equal to the size, so no empty last line is
  // added.
  for (std::size_t at = 0; at < json.size();) {
    std::size_t nl = json.find('\n', at);
    lines.push_back(json.substr(at, nl - at));
    at = nl + 1;
  }
  auto table = linkproxy::SettingTable();
  ASSERT_EQ(lines.size(), table.size() + 2);
  EXPECT_EQ(lines.front(), "[");
  EXPECT_EQ(lines.back(), "]");
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].Name);
    const std::string& l = lines[i + 1];
    std::string head = fmt::format("{{\"name\":\"{}\",", table[i].Name);
    EXPECT_EQ(l.substr(0, head.size()), head);
    // Every row line but the last ends with a comma; the last one ends with its closing brace.
    EXPECT_EQ(l.back(), i + 1 < table.size() ? ',' : '}');
    EXPECT_NE(l.find(fmt::format("\"example\":\"{}\"", table[i].Example)), std::string::npos);
  }
  // Spot checks of exact field order and limits for a rate value, a count with a unit, and the
  // reorder depth with its default of 1.
  EXPECT_NE(json.find("{\"name\":\"rate\",\"kind\":\"rate\",\"min\":8,\"max\":1000000000000,\"unit\":\"bit/s\""),
            std::string::npos);
  EXPECT_NE(json.find("{\"name\":\"queue\",\"kind\":\"count\",\"min\":1,\"max\":100000,\"unit\":\"datagrams\""),
            std::string::npos);
  EXPECT_NE(
      json.find("\"label\":\"reorder depth\",\"kind\":\"count\",\"min\":1,\"max\":1000,\"unit\":\"\",\"default\":1"),
      std::string::npos);
}

// Words that leave part of a setting out keep what they leave out.
TEST(ReadSettings, LeavesWhatItDoesNotNameAsItWas) {
  struct Case { const char* first; const char* then; const char* described; };
  // Jitter keeps unordered unless ordered is named, and Describe leaves ordered out. Reorder keeps
  // depth 7, but the third burst value comes back as 100%, not the earlier 3%. A bit rate replaces
  // a packet rate, and up drops down but keeps loss.
  for (const Case& c : {Case{"jitter 5ms unordered", "jitter 3ms", "jitter 3ms unordered"},
                        Case{"jitter 5ms unordered", "jitter 3ms ordered", "jitter 3ms"},
                        Case{"reorder 5% depth 7", "reorder 3%", "reorder 3% depth 7"},
                        Case{"burst 1% 2% 3%", "burst 5% 6%", "burst 5% 6% 100%"},
                        Case{"rate 1000pps", "rate 1mbit", "rate 1mbit"},
                        Case{"down loss 5%", "up", "loss 5%"}}) {
    SCOPED_TRACE(c.then);
    auto [s, err] = applied(fmt::format("set a>b {}", c.first));
    ASSERT_FALSE(err) << err.Message();
    auto [t, err2] = applied(fmt::format("set a>b {}", c.then), s);
    ASSERT_FALSE(err2) << err2.Message();
    EXPECT_EQ(linkproxy::Describe(t), c.described);
  }
}

// Describe writes six significant digits, never an exponent, so what it writes reads back, and
// reads back the same the second time.
TEST(Describe, TinyAndOddValuesReadBack) {
  struct Case { const char* set; const char* described; };
  // 0.000123456789% rounds to 0.000123457%. 59.9999999s is 59999999.9us, which rounds to
  // 60000000us. .8669996s is 866999.6us, giving 867000us, and 1.2345us is written 1.235us.
  for (const Case& c : {Case{"loss 0.00001%", "loss 0.00001%"},
                        Case{"duplicate 0.000123456789%", "duplicate 0.000123457%"},
                        Case{"delay 59.9999999s", "delay 60000000us"}, Case{"jitter 1.2345us", "jitter 1.235us"},
                        Case{"delay .8669996s", "delay 867000us"}}) {
    SCOPED_TRACE(c.set);
    auto [s, err] = applied(fmt::format("set a>b {}", c.set));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(linkproxy::Describe(s), c.described);
    auto [back, backErr] = applied(fmt::format("set a>b {}", linkproxy::Describe(s)));
    ASSERT_FALSE(backErr) << backErr.Message();
    // The first read-back may round; describing and reading it again must give the same settings.
    auto [again, againErr] = applied(fmt::format("set a>b {}", linkproxy::Describe(back)));
    ASSERT_FALSE(againErr) << againErr.Message();
    EXPECT_EQ(again, back);
  }
}

}  // namespace
