/*
 * Checks ParseCommand by parsing command lines and comparing the command kind and direction bits
 * it yields. For `set`, the parsed changes are applied to default Settings and rendered with
 * Describe, so each case also shows how units are normalised. Bad lines are checked only by a
 * substring of the error message. A last test pins the exact SettingsJSON text.
 */
#include "pkg/linkproxy/control.h"

#include <gtest/gtest.h>

namespace {

using linkproxy::Command;
using linkproxy::Settings;
using namespace std::chrono_literals;

// EXPECT_FALSE records a parse failure but does not return, so the changes are applied either way
// and the caller's comparison fails as well.
Settings applied(const std::string& line) {
  auto [cmd, err] = linkproxy::ParseCommand(line);
  EXPECT_FALSE(err) << line << ": " << err.Message();
  return linkproxy::Apply(Settings{}, cmd.Changes);
}

TEST(ParseCommand, SetReadsEverySettingWithItsUnits) {
  struct Case { const char* line; unsigned dirs; const char* described; };
  // The expected descriptions show normalisation: 2s becomes 2000ms, 1.5ms becomes 1500us, 1.5mbit
  // becomes 1500kbit, a two-value burst gains a third value of 100%, and a reorder without depth
  // gets depth 1. "rate off", "up" and "delay 0" all describe as "none". Extra spaces, tabs and
  // upper-case words are accepted.
  for (const Case& c : {
           Case{"set a>b loss 5%", linkproxy::kAtoB, "loss 5%"},
           Case{"SET B>A Loss 0.25%", linkproxy::kBtoA, "loss 0.25%"},
           Case{"set both delay 20ms jitter 5ms", linkproxy::kBoth, "delay 20ms jitter 5ms"},
           Case{"set a>b delay 1.5ms jitter 500us unordered", linkproxy::kAtoB, "delay 1500us jitter 500us unordered"},
           Case{"set a>b delay 2s", linkproxy::kAtoB, "delay 2000ms"},
           Case{"set a>b burst 1% 30%", linkproxy::kAtoB, "burst 1% 30% 100%"},
           Case{"set a>b burst 1% 30% 80% loss 0.1%", linkproxy::kAtoB, "loss 0.1% burst 1% 30% 80%"},
           Case{"set a>b duplicate 1% reorder 2% depth 5", linkproxy::kAtoB, "duplicate 1% reorder 2% depth 5"},
           Case{"set a>b reorder 2%", linkproxy::kAtoB, "reorder 2% depth 1"},
           Case{"set a>b rate 1mbit queue 50", linkproxy::kAtoB, "rate 1mbit queue 50"},
           Case{"set a>b rate 512kbit", linkproxy::kAtoB, "rate 512kbit"},
           Case{"set a>b rate 1.5mbit", linkproxy::kAtoB, "rate 1500kbit"},
           Case{"set a>b rate 2gbit", linkproxy::kAtoB, "rate 2gbit"},
           Case{"set a>b rate 1000pps", linkproxy::kAtoB, "rate 1000pps"},
           Case{"set a>b rate off", linkproxy::kAtoB, "none"},
           Case{"set a>b down", linkproxy::kAtoB, "down"},
           Case{"set a>b up", linkproxy::kAtoB, "none"},
           Case{"  set\ta>b   delay 0  ", linkproxy::kAtoB, "none"},
       }) {
    SCOPED_TRACE(c.line);
    auto [cmd, err] = linkproxy::ParseCommand(c.line);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(cmd.What, Command::Kind::Set);
    EXPECT_EQ(cmd.Dirs, c.dirs);
    Settings s = linkproxy::Apply(Settings{}, cmd.Changes);
    EXPECT_EQ(linkproxy::Describe(s), c.described);
    // The description is itself a valid set that makes the same settings.
    if (linkproxy::Describe(s) != "none") {
      // The round trip always uses a>b, because the direction only sets Command.Dirs and does not
      // affect the Settings being compared.
      EXPECT_EQ(applied("set a>b " + linkproxy::Describe(s)), s);
    }
  }
}

// Apply starts from s, so loss and delay, which the second line does not name, keep their values.
TEST(ParseCommand, SetChangesOnlyWhatItNames) {
  Settings s = applied("set a>b loss 5% delay 10ms rate 1mbit");
  auto [cmd, err] = linkproxy::ParseCommand("set a>b jitter 2ms rate 100pps");
  ASSERT_FALSE(err);
  Settings t = linkproxy::Apply(s, cmd.Changes);
  // Percentages are stored as fractions: 5% gives 0.05.
  EXPECT_EQ(t.Loss, 0.05);
  EXPECT_EQ(t.Delay, 10ms);
  EXPECT_EQ(t.Jitter, 2ms);
  EXPECT_EQ(t.RatePPS, 100u);
  // Before this line RateBPS was set by 1mbit; giving 100pps leaves it at 0.
  EXPECT_EQ(t.RateBPS, 0u);  // one kind of rate replaces the other
}

TEST(ParseCommand, OtherCommands) {
  struct Case { const char* line; Command::Kind kind; unsigned dirs; };
  for (const Case& c : {Case{"show", Command::Kind::Show, linkproxy::kBoth},
                        Case{"clear", Command::Kind::Clear, linkproxy::kBoth},
                        Case{"clear b>a", Command::Kind::Clear, linkproxy::kBtoA},
                        Case{"capture", Command::Kind::Capture, linkproxy::kBoth},
                        Case{"capture a>b", Command::Kind::Capture, linkproxy::kAtoB},
                        Case{"reset both", Command::Kind::Reset, linkproxy::kBoth},
                        Case{"help", Command::Kind::Help, linkproxy::kBoth}}) {
    SCOPED_TRACE(c.line);
    auto [cmd, err] = linkproxy::ParseCommand(c.line);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(cmd.What, c.kind);
    EXPECT_EQ(cmd.Dirs, c.dirs);
  }
  // The largest 64-bit value, 2^64-1, must parse without overflow.
  auto [cmd, err] = linkproxy::ParseCommand("seed 18446744073709551615");
  ASSERT_FALSE(err);
  EXPECT_EQ(cmd.Seed, 18446744073709551615ull);
}

TEST(ParseCommand, RefusesBadInputWithAClearMessage) {
  struct Case { const char* line; const char* want; };
  for (const Case& c : {
           // Each want is matched as a substring, so a case may give only its distinguishing part.
           // The loss cases show that the range is 0% to 100% and that the exponent form (1e1%)
           // and the inf form are refused. Depth 0 and queue 0 fall below their minimums of 1.
           Case{"", "empty command"},
           Case{"frobnicate", "unknown command \"frobnicate\""},
           Case{"set", "want a direction"},
           Case{"set c>d loss 5%", "want a direction (a>b, b>a or both), got \"c>d\""},
           Case{"set a>b", "want at least one setting"},
           Case{"set a>b loss", "loss: want a percentage such as 5%, got nothing"},
           Case{"set a>b loss 5", "loss: want a percentage from 0% to 100% such as 5%, got \"5\""},
           Case{"set a>b loss 101%", "got \"101%\""},
           Case{"set a>b loss -1%", "got \"-1%\""},
           Case{"set a>b loss 1e1%", "got \"1e1%\""},
           Case{"set a>b loss inf%", "got \"inf%\""},
           Case{"set a>b loss 5% loss 6%", "loss: given twice"},
           Case{"set a>b down up", "down or up: give one, once"},
           Case{"set a>b delay 20", "delay: want a duration with its unit"},
           Case{"set a>b delay 61s", "up to 60s"},
           Case{"set a>b delay 20ns", "delay: want a duration"},
           Case{"set a>b jitter", "jitter: want a duration such as 20ms, got nothing"},
           Case{"set a>b burst 1%", "burst (exit): want a percentage"},
           Case{"set a>b reorder 5% depth 0", "reorder depth: want a whole number from 1 to 1000, got \"0\""},
           Case{"set a>b reorder 5% depth", "got nothing"},
           Case{"set a>b rate 10", "rate: want off or a rate"},
           Case{"set a>b rate 0.5pps", "rate: want off or a rate"},
           Case{"set a>b rate 1tbit", "rate: want off or a rate"},
           Case{"set a>b queue 0", "queue: want a number of datagrams from 1 to 100000, got \"0\""},
           Case{"set a>b speed 5", "unknown setting \"speed\" (want loss, burst"},
           Case{"show me", "show: takes no arguments"},
           Case{"clear sideways", "clear: want a direction"},
           Case{"seed -1", "seed: want one whole number"},
           Case{"seed", "seed: want one whole number"},
       }) {
    SCOPED_TRACE(c.line);
    auto [cmd, err] = linkproxy::ParseCommand(c.line);
    ASSERT_TRUE(err);
    // Asserting the error first keeps Message() from being searched on a success.
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
}

TEST(SettingsJSON, GivesPercentMillisecondsAndRates) {
  // The JSON writes percentages as plain numbers (5% gives 5, 0.5% gives 0.5) and durations in
  // milliseconds with fractions (1500us gives 1.5). Rates are in bits per second (2mbit gives
  // 2000000). Settings not given appear with their defaults: burst loss 100, reorder_depth 1,
  // queue 1000.
  Settings s = applied("set a>b loss 5% burst 1% 25% delay 20ms jitter 1500us duplicate 0.5% rate 2mbit down");
  EXPECT_EQ(linkproxy::SettingsJSON(s),
            "{\"down\":true,\"loss\":5,\"burst\":{\"enter\":1,\"exit\":25,\"loss\":100},\"delay_ms\":20,"
            "\"jitter_ms\":1.5,\"jitter_reorders\":false,\"duplicate\":0.5,\"reorder\":0,\"reorder_depth\":1,"
            "\"rate_pps\":0,\"rate_bps\":2000000,\"queue\":1000}");
  // With no burst set, the burst field is written as null rather than as an object of zeros.
  EXPECT_NE(linkproxy::SettingsJSON(Settings{}).find("\"burst\":null"), std::string::npos);
}

}  // namespace
