// Command-line flags: string flags with defaults and usage texts, and the usage listing.
//
// A flag is written with one or two leading dashes; its value follows as the next argument (taken
// even when it begins with "-") or is joined to the name with "=". Parsing stops at the first
// argument that is not a flag (no leading dash, or a lone "-") or after a lone "--", which is
// consumed; nothing after that point is looked at. A flag given twice keeps its last value, and
// names are case-sensitive. "-h" and "-help" (one or two dashes) ask for help unless a flag of that
// name is defined.
//
// The parser writes nothing and never ends the process: it reports what happened and leaves the
// output and the exit status to its caller.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace flags {

// What a parse that did not fail found: the flags were read, or help was asked for.
enum class Outcome { Parsed, Help };

class FlagSet {
 public:
  // programName is the name as invoked; it appears in the usage text's first line.
  explicit FlagSet(std::string programName);

  // Defines a string flag and returns where its value lives: defaultValue until a parse sets it.
  // The pointer stays valid as long as the FlagSet. Defining a name twice replaces the earlier
  // definition and resets its value; the pointer stays the same.
  std::string* String(const std::string& name, std::string defaultValue, std::string usage);

  // Parses the arguments that follow the program name. On failure the error's message is the line
  // to show ("flag provided but not defined: -x", "flag needs an argument: -x" or
  // "bad flag syntax: ---x"); flags set before the failing argument keep their new values.
  errors::Result<Outcome> Parse(const std::vector<std::string>& args);

  // The arguments left after the flags (the first non-flag argument on), as of the last parse.
  const std::vector<std::string>& Args() const { return rest; }

  // "Usage of <programName>:\n" followed by Defaults().
  std::string Usage() const;

  // The defaults listing: per flag in name order, "  -name string\n" then "    \t" and the usage
  // text, with " (default \"value\")" for a non-empty default, and a line end.
  std::string Defaults() const;

 private:
  struct flag {
    std::string usage;
    std::string defaultValue;
    std::string value;  // map nodes never move, so String can hand out its address
  };

  std::string programName;
  std::map<std::string, flag> defined;  // ordered by name, as the listing wants
  std::vector<std::string> rest;
};

}  // namespace flags
