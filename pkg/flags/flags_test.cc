/*
 * Runs FlagSet over a table of argument lists, each against a fresh copy of the router's two
 * flags, and checks the outcome, the error text, both final values and the leftover arguments.
 * Further tests fix the listing format, a defined help flag and redefinition.
 */
#include "pkg/flags/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The router's own two flags, defined in the order the router defines them.
struct routerFlags {
  // Members are initialized in declaration order, so fs exists before the String calls below use
  // it.
  flags::FlagSet fs{"build/router"};
  std::string* logLevel = fs.String("log-level", "warn", "Debug level");
  std::string* config = fs.String("config", "", "Configuration file");
};

TEST(FlagSet, Parse) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    flags::Outcome outcome;
    std::string err;  // empty: no error
    std::string config;
    std::string logLevel;
    std::vector<std::string> rest;
  };
  using flags::Outcome;
  // Every case gives expected values even when it fails or asks for help, because flags set before
  // that point keep their values: "missing value, two dashes" ends with config a.
  const Case cases[] = {
      {"nothing", {}, Outcome::Parsed, "", "", "warn", {}},
      {"one dash, next argument", {"-config", "r1.cfg"}, Outcome::Parsed, "", "r1.cfg", "warn", {}},
      {"two dashes, next argument", {"--config", "r1.cfg"}, Outcome::Parsed, "", "r1.cfg", "warn", {}},
      {"joined with =", {"-config=r1.cfg", "--log-level=INFO"}, Outcome::Parsed, "", "r1.cfg", "INFO", {}},
      {"value split at the first =", {"-config=a=b"}, Outcome::Parsed, "", "a=b", "warn", {}},
      {"empty joined value", {"-config=", "-log-level="}, Outcome::Parsed, "", "", "", {}},
      {"empty next argument", {"-config", ""}, Outcome::Parsed, "", "", "warn", {}},
      {"value that begins with a dash", {"-config", "-log-level"}, Outcome::Parsed, "", "-log-level", "warn", {}},
      {"last of two wins", {"-config", "a", "-config=b"}, Outcome::Parsed, "", "b", "warn", {}},
      {"plain argument stops", {"extra", "-config", "r1.cfg"}, Outcome::Parsed, "", "", "warn",
       {"extra", "-config", "r1.cfg"}},
      {"lone dash stops", {"-config", "a", "-", "-config", "b"}, Outcome::Parsed, "", "a", "warn",
       {"-", "-config", "b"}},
      {"empty argument stops", {"", "-config", "b"}, Outcome::Parsed, "", "", "warn", {"", "-config", "b"}},
      {"double dash is consumed and stops", {"-config", "a", "--", "-config", "b"}, Outcome::Parsed, "", "a",
       "warn", {"-config", "b"}},
      {"flags after a plain argument are not seen", {"-config", "a", "x", "-nope"}, Outcome::Parsed, "", "a",
       "warn", {"x", "-nope"}},
      {"-h", {"-h"}, Outcome::Help, "", "", "warn", {}},
      {"--help", {"--help"}, Outcome::Help, "", "", "warn", {}},
      {"help after a flag", {"-config", "a", "-help", "-nope"}, Outcome::Help, "", "a", "warn", {}},
      {"help with a value", {"--h=1"}, Outcome::Help, "", "", "warn", {}},
      {"undefined", {"-port", "1"}, Outcome::Parsed, "flag provided but not defined: -port", "", "warn", {}},
      {"names are case-sensitive", {"-Config", "a"}, Outcome::Parsed, "flag provided but not defined: -Config",
       "", "warn", {}},
      {"undefined, joined", {"--port=1"}, Outcome::Parsed, "flag provided but not defined: -port", "", "warn", {}},
      {"HELP is no help", {"-HELP"}, Outcome::Parsed, "flag provided but not defined: -HELP", "", "warn", {}},
      {"missing value", {"-config"}, Outcome::Parsed, "flag needs an argument: -config", "", "warn", {}},
      {"missing value, two dashes", {"-config", "a", "--log-level"}, Outcome::Parsed,
       "flag needs an argument: -log-level", "a", "warn", {}},
      {"three dashes", {"---config", "a"}, Outcome::Parsed, "bad flag syntax: ---config", "", "warn", {}},
      {"name begins with =", {"-=x"}, Outcome::Parsed, "bad flag syntax: -=x", "", "warn", {}},
      {"two dashes, name begins with =", {"--=x"}, Outcome::Parsed, "bad flag syntax: --=x", "", "warn", {}},
      {"lone =", {"-="}, Outcome::Parsed, "bad flag syntax: -=", "", "warn", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh FlagSet for each case keeps one case's values out of the next.
    routerFlags f;
    auto [outcome, err] = f.fs.Parse(c.args);
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(outcome, c.outcome);
      // Args is compared only for Parsed results. Help returns before the leftovers are stored, so
      // there is nothing to compare.
      if (outcome == Outcome::Parsed) {
        EXPECT_EQ(f.fs.Args(), c.rest);
      }
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.err);
      // The parser builds its errors with Plain, so none of them records a source.
      EXPECT_FALSE(err.Source().has_value());
    }
    // Checked on every path, including errors and help, to show that earlier assignments survive.
    EXPECT_EQ(*f.config, c.config);
    EXPECT_EQ(*f.logLevel, c.logLevel);
  }
}

TEST(FlagSet, UsageListsFlagsByName) {
  routerFlags f;
  // config comes first although it was defined second, because the map orders by name. Only
  // log-level has a non-empty default, so only its line gets the suffix.
  const std::string defaults =
      "  -config string\n"
      "    \tConfiguration file\n"
      "  -log-level string\n"
      "    \tDebug level (default \"warn\")\n";
  EXPECT_EQ(f.fs.Defaults(), defaults);
  EXPECT_EQ(f.fs.Usage(), "Usage of build/router:\n" + defaults);
}

TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
  flags::FlagSet fs("prog");
  std::string* help = fs.String("help", "", "Help topic");
  // --help consumes "flags" as its value like any defined flag, and parsing goes on to -h, which
  // misses the lookup.
  auto [outcome, err] = fs.Parse({"--help", "flags", "-h"});
  ASSERT_FALSE(err);
  EXPECT_EQ(*help, "flags");
  EXPECT_EQ(outcome, flags::Outcome::Help);  // -h is still not defined
}

TEST(FlagSet, RedefinitionKeepsThePointer) {
  flags::FlagSet fs("prog");
  // The second call overwrites usage, default and value in the same map node, so both pointers are
  // equal and both read 2.
  std::string* first = fs.String("x", "1", "old");
  std::string* second = fs.String("x", "2", "new");
  EXPECT_EQ(first, second);
  EXPECT_EQ(*first, "2");
  EXPECT_EQ(fs.Usage(), "Usage of prog:\n  -x string\n    \tnew (default \"2\")\n");
}

}  // namespace
