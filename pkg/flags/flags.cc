/*
 * Parses string-only flags. String registers each flag in a map ordered by name and returns the
 * address of its value. Parse walks the arguments once, writes into those values and keeps what
 * follows the flags. Usage and Defaults print the map. A flag must be defined before Parse can set
 * it.
 */
#include "pkg/flags/flags.h"

#include <string_view>
#include <utility>

namespace flags {

FlagSet::FlagSet(std::string name) : programName(std::move(name)) {}

std::string* FlagSet::String(const std::string& name, std::string defaultValue, std::string usage) {
  // operator[] creates the entry the first time and reuses it on redefinition, so the returned
  // address never changes.
  flag& f = defined[name];
  f.usage = std::move(usage);
  f.value = defaultValue;
  f.defaultValue = std::move(defaultValue);
  return &f.value;
}

errors::Result<Outcome> FlagSet::Parse(const std::vector<std::string>& args) {
  // Cleared first, so a parse that fails or asks for help leaves Args empty instead of showing an
  // earlier parse's leftovers.
  rest.clear();
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" is an argument by convention (often standard input), not a flag.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is itself consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {Outcome::Parsed, errors::Plain("bad flag syntax: " + arg)};
    }
    ++i;

    std::string_view value;
    bool hasValue = false;
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    // Help is checked only after the lookup misses, so a defined flag named h or help is parsed as
    // an ordinary flag.
    auto it = defined.find(std::string(name));
    if (it == defined.end()) {
      if (name == "h" || name == "help") return {Outcome::Help, {}};
      return {Outcome::Parsed, errors::Plain("flag provided but not defined: -" + std::string(name))};
    }
    if (!hasValue) {
      // Every flag takes a string, so the next argument is the value whatever it looks like.
      if (i == args.size()) {
        return {Outcome::Parsed, errors::Plain("flag needs an argument: -" + std::string(name))};
      }
      value = args[i];
      ++i;
    }
    it->second.value = std::string(value);
  }
  // i indexes the first argument not consumed: {"-config", "a", "x"} leaves i at 2 and rest {"x"}.
  rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {Outcome::Parsed, {}};
}

std::string FlagSet::Usage() const { return "Usage of " + programName + ":\n" + Defaults(); }

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : defined) {
    out += "  -" + name + " string\n";
    out += "    \t" + f.usage;
    if (!f.defaultValue.empty()) out += " (default \"" + f.defaultValue + "\")";
    out += '\n';
  }
  return out;
}

}  // namespace flags
