// Fuzz target for the command-line flags. The input is an argument list, split at NUL bytes, parsed
// with the router's two flags. Whatever the arguments, the outcome must be one of: help asked for,
// flags parsed (the rest being a tail of the arguments), or an error with one of the three message
// forms that names an argument actually given; the defaults listing never changes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "pkg/flags/flags.h"
#include "pkg/logger/logger.h"

namespace {

constexpr std::string_view kDefaults =
    "  -config string\n"
    "    \tConfiguration file\n"
    "  -log-level string\n"
    "    \tDebug level (default \"warn\")\n";

std::vector<std::string> splitArgs(std::string_view in) {
  std::vector<std::string> args;
  if (in.empty()) return args;
  while (true) {
    std::size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) return args;
    in.remove_prefix(nul + 1);
  }
}

// The flag name an argument spells: dashes and any "=value" removed.
std::string_view nameOf(std::string_view arg) {
  arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
  return arg.substr(0, arg.find('='));
}

bool isFlagArg(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-'; }

// True when args holds, before any argument that ends flag parsing, an argument naming the flag.
bool namedBeforeEnd(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!isFlagArg(args[i]) || args[i] == "--") return false;
    if (nameOf(args[i]) == name) return true;
    // A defined flag without "=" takes the next argument as its value, whatever it is.
    std::string_view n = nameOf(args[i]);
    if ((n == "config" || n == "log-level") && args[i].find('=') == std::string::npos) ++i;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = splitArgs(std::string_view(reinterpret_cast<const char*>(data), size));

  flags::FlagSet set("router");
  std::string* level = set.String("log-level", "warn", "Debug level");
  std::string* config = set.String("config", "", "Configuration file");
  auto [outcome, err] = set.Parse(args);

  FUZZ_CHECK(set.Defaults() == kDefaults, "defaults listing changed:\n{}", set.Defaults());
  FUZZ_CHECK(set.Usage() == "Usage of router:\n" + std::string(kDefaults), "usage text changed");

  if (err) {
    const std::string& msg = err.Message();
    FUZZ_CHECK(outcome == flags::Outcome::Parsed, "an error with the help outcome: {}", msg);
    constexpr std::string_view kUndefined = "flag provided but not defined: -";
    constexpr std::string_view kNoValue = "flag needs an argument: -";
    constexpr std::string_view kSyntax = "bad flag syntax: ";
    if (msg.starts_with(kUndefined)) {
      const std::string_view name = std::string_view(msg).substr(kUndefined.size());
      FUZZ_CHECK(name != "config" && name != "log-level" && name != "h" && name != "help",
                 "\"{}\" reported as not defined", name);
      FUZZ_CHECK(namedBeforeEnd(args, name), "\"{}\" is in no flag argument", fuzz::Hex(name));
    } else if (msg.starts_with(kNoValue)) {
      const std::string_view name = std::string_view(msg).substr(kNoValue.size());
      FUZZ_CHECK((name == "config" || name == "log-level") && !args.empty() && nameOf(args.back()) == name &&
                     args.back().find('=') == std::string::npos,
                 "\"{}\" missing its value, last argument {}", name, args.empty() ? "none" : fuzz::Hex(args.back()));
    } else {
      FUZZ_CHECK(msg.starts_with(kSyntax), "unexpected error \"{}\"", fuzz::Hex(msg));
      const std::string_view arg = std::string_view(msg).substr(kSyntax.size());
      FUZZ_CHECK(std::find(args.begin(), args.end(), arg) != args.end(), "bad syntax names {}, not an argument",
                 fuzz::Hex(arg));
      FUZZ_CHECK(arg.starts_with("---") || arg.starts_with("-=") || arg.starts_with("--="),
                 "{} called bad syntax", fuzz::Hex(arg));
    }
    return 0;
  }

  if (outcome == flags::Outcome::Help) {
    FUZZ_CHECK(namedBeforeEnd(args, "h") || namedBeforeEnd(args, "help"), "help without -h or -help in {}",
               fuzz::Hex(std::string_view(reinterpret_cast<const char*>(data), size)));
    return 0;
  }

  // Parsed: the rest is a tail of the arguments that starts where flags end.
  const std::vector<std::string>& rest = set.Args();
  FUZZ_CHECK(rest.size() <= args.size() && std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size())),
             "rest is not a tail of the arguments");
  const std::size_t used = args.size() - rest.size();
  if (!rest.empty()) {
    FUZZ_CHECK(!isFlagArg(rest.front()) || (used > 0 && args[used - 1] == "--"), "rest begins with flag {}",
               fuzz::Hex(rest.front()));
  }
  // A value that was never set keeps its default.
  if (!namedBeforeEnd(args, "config")) FUZZ_CHECK(config->empty(), "config set to {}", fuzz::Hex(*config));
  if (!namedBeforeEnd(args, "log-level")) FUZZ_CHECK(*level == "warn", "log level set to {}", fuzz::Hex(*level));
  (void)logger::ParseLevel(*level);  // what start-up does next with the value

  // The same arguments give the same result again.
  auto [again, againErr] = set.Parse(args);
  FUZZ_CHECK(!againErr && again == outcome && set.Args() == rest, "a second parse differs");
  return 0;
}
