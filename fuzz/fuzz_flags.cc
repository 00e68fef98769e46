// Fuzz target for the command-line flags. The input is an argument list, split at NUL bytes, parsed
// with the router's two flags. The outcome (help, an error with its exact message, or the values
// and the arguments left over) is compared with a reading of the flag conventions written out
// here; the defaults listing and the usage text never change.
#include <cstddef>
#include <cstdint>
#include <optional>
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

// What parsing should give, from the flag conventions: one or two dashes, the value joined with
// "=" or in the next argument (whatever it looks like), parsing stopped by a plain argument, a
// lone "-" or a lone "--" (consumed), "-h" and "-help" asking for help.
struct Expected {
  flags::Outcome outcome = flags::Outcome::Parsed;
  std::string error;  // empty when none
  std::string config;
  std::string level = "warn";
  std::size_t restFrom = 0;  // index of the first argument left over
};

Expected model(const std::vector<std::string>& args) {
  Expected e;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      e.error = "bad flag syntax: " + arg;
      return e;
    }
    ++i;
    std::optional<std::string> value;
    if (std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "config" && name != "log-level") {
      if (name == "h" || name == "help") {
        e.outcome = flags::Outcome::Help;
      } else {
        e.error = "flag provided but not defined: -" + name;
      }
      return e;
    }
    if (!value) {
      if (i == args.size()) {
        e.error = "flag needs an argument: -" + name;
        return e;
      }
      value = args[i++];
    }
    (name == "config" ? e.config : e.level) = *value;
  }
  e.restFrom = i;
  return e;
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

  const Expected want = model(args);
  auto input = [&] { return fuzz::Hex(std::string_view(reinterpret_cast<const char*>(data), size)); };
  FUZZ_CHECK(err.Message() == want.error, "error \"{}\", want \"{}\" for {}", err.Message(),
             want.error, input());
  FUZZ_CHECK(outcome == want.outcome, "outcome {} for {}", static_cast<int>(outcome), input());
  if (err || outcome == flags::Outcome::Help) return 0;

  FUZZ_CHECK(*config == want.config && *level == want.level, "config {} and level {} for {}", fuzz::Hex(*config),
             fuzz::Hex(*level), input());
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(want.restFrom), args.end());
  FUZZ_CHECK(set.Args() == rest, "{} arguments left, want {}", set.Args().size(), rest.size());
  (void)logger::ParseLevel(*level);  // what start-up does next with the value

  // The same arguments give the same result again.
  auto [again, againErr] = set.Parse(args);
  FUZZ_CHECK(!againErr && again == outcome && set.Args() == rest && *config == want.config,
             "a second parse differs");
  return 0;
}
