/*
 * Parses one control line into a Command and builds the help texts. The line is split on spaces
 * and tabs and lower-cased, then the first word selects the command kind and its arguments are
 * checked. Each return pairs the command with an error, so the caller gets What set even when the
 * arguments are rejected.
 */
#include "pkg/linkproxy/control.h"

#include <optional>
#include <span>
#include <vector>

namespace linkproxy {
namespace {

// Only ASCII A to Z change; every other byte, including those of multi-byte characters, passes
// through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Runs of spaces and tabs separate words, so leading, trailing or doubled separators give no empty
// words; "  SET\ta>b  Loss 5%" gives set, a>b, loss and 5%. Other white space, such as a carriage
// return, stays part of a word.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(lower(line.substr(start, i - start)));
  }
  return out;
}

// Compares only against lower-case spellings, so it relies on words having lower-cased the input.
std::optional<unsigned> parseDir(std::string_view s) {
  if (s == "a>b") return kAtoB;
  if (s == "b>a") return kBtoA;
  if (s == "both") return kBoth;
  return std::nullopt;
}

// An optional direction as the only argument; default both.
errors::Error optionalDir(const std::vector<std::string>& w, Command& cmd) {
  // w[0] is the verb, so more than two words means more than one argument. With the verb alone,
  // cmd.Dirs is left untouched.
  if (w.size() > 2) return errors::New(w[0] + ": want at most a direction (a>b, b>a or both)");
  if (w.size() == 2) {
    auto d = parseDir(w[1]);
    if (!d) return errors::New(w[0] + ": want a direction (a>b, b>a or both), got " + Quoted(w[1]));
    cmd.Dirs = *d;
  }
  return {};
}

}  // namespace

errors::Result<Command> ParseCommand(std::string_view line) {
  std::vector<std::string> w = words(line);
  Command cmd;
  // A blank line, or one of separators only, gives no words.
  if (w.empty()) return {cmd, errors::New("empty command; try help")};
  const std::string& verb = w[0];
  if (verb == "set") {
    // What is set before the arguments are checked, so an error result still names the command.
    cmd.What = Command::Kind::Set;
    if (w.size() < 2) return {cmd, errors::New("set: want a direction (a>b, b>a or both) and settings")};
    auto d = parseDir(w[1]);
    if (!d) return {cmd, errors::New("set: want a direction (a>b, b>a or both), got " + Quoted(w[1]))};
    cmd.Dirs = *d;
    // subspan(2) is valid because w has at least two words here; with exactly two it is empty. The
    // result of ReadSettings is passed on together with cmd.
    errors::Error err = ReadSettings(std::span<const std::string>(w).subspan(2), cmd.Changes);
    return {cmd, err};
  }
  if (verb == "clear" || verb == "capture" || verb == "reset") {
    cmd.What = verb == "clear" ? Command::Kind::Clear : verb == "capture" ? Command::Kind::Capture : Command::Kind::Reset;
    errors::Error err = optionalDir(w, cmd);
    return {cmd, err};
  }
  if (verb == "show" || verb == "help") {
    cmd.What = verb == "show" ? Command::Kind::Show : Command::Kind::Help;
    if (w.size() > 1) return {cmd, errors::New(verb + ": takes no arguments")};
    return {cmd, {}};
  }
  if (verb == "seed") {
    cmd.What = Command::Kind::Seed;
    // A word count other than two and a failed ParseWhole give the same message.
    auto n = w.size() == 2 ? ParseWhole(w[1]) : std::nullopt;
    if (!n) return {cmd, errors::New("seed: want one whole number from 0 to 18446744073709551615")};
    cmd.Seed = *n;
    return {cmd, {}};
  }
  return {cmd, errors::New("unknown command " + Quoted(verb) + " (want set, clear, show, capture, seed, reset or help)")};
}

// Any value other than kAtoB and kBtoA is named "both", including values outside the three
// constants.
const char* DirName(unsigned dir) { return dir == kAtoB ? "a>b" : dir == kBtoA ? "b>a" : "both"; }

// The settings part of the grammar comes from SettingsHelp and is placed between the DIR line and
// the explanation of P and T.
std::string Grammar() {
  return "Control commands, one per line (words separated by spaces; letters in either case):\n"
         "  set DIR SETTING [SETTING ...]   change settings of DIR; the others stay (all or nothing)\n"
         "  clear [DIR]                     every setting of DIR (default both) back to none, link up\n"
         "  show                            one JSON line: endpoints, settings and counters\n"
         "  capture [DIR]                   the connection becomes a pcap stream (link type 228, IPv4)\n"
         "                                  of the datagrams relayed in DIR (default both)\n"
         "  seed N                          restart both random sequences from N\n"
         "  reset [DIR]                     counters of DIR (default both) back to zero\n"
         "  help                            one line naming the commands\n"
         "Each command but capture gets one reply line: \"ok\", the JSON of show, or \"error: MESSAGE\".\n"
         "DIR is a>b, b>a or both. SETTING is one of:\n" +
         SettingsHelp() +
         "P is a percentage (5%, 0.25%); T a duration with its unit, us, ms or s (20ms, 1.5ms, 500us;\n"
         "at most 60s; a bare 0 is zero). Changes take effect at once and lose nothing queued.\n"
         "Examples: set a>b loss 5%   set both delay 20ms jitter 5ms   set b>a rate 1mbit queue 50\n"
         "          set a>b down   clear   show\n";
}

// A single line starting with "ok", which fits the one-reply-line rule that Grammar states for
// help.
std::string HelpLine() {
  return "ok commands: set DIR SETTING..., clear [DIR], show, capture [DIR], seed N, reset [DIR], help; "
         "DIR a>b|b>a|both; settings " + SettingNames(", ");
}

}  // namespace linkproxy
