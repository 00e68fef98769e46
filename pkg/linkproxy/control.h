// The control language of the link proxy: one command per line, read from the control socket (and
// the -set flag), parsed here into values; the proxy applies them. The settings a `set` takes, their
// text and their JSON are the table's (settings.h). Pure text in, values out: no socket, no clock.
//
// Commands (words are separated by spaces or tabs; letters may be in either case):
//   set DIR SETTING [SETTING ...]   change some settings of DIR; the others stay. All or nothing:
//                                   one bad setting and nothing changes.
//   clear [DIR]                     every setting of DIR (default both) back to none, link up
//   show                            one JSON line: endpoints, settings and counters
//   capture [DIR]                   the connection turns into a pcap stream of DIR (default both)
//   seed N                          restart both random sequences from N (0 to 2^64-1)
//   reset [DIR]                     counters of DIR (default both) back to zero
//   help                            one line naming the commands
// DIR: a>b, b>a or both. SETTING: a row of the settings table (settings.h), e.g. "loss 5%",
// "delay 20ms", "jitter 5ms unordered", "rate 1mbit", "down"; `weftlink -help` lists them all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/linkproxy/settings.h"

namespace linkproxy {

// Which directions a command is for.
constexpr unsigned kAtoB = 1, kBtoA = 2, kBoth = kAtoB | kBtoA;

struct Command {
  enum class Kind { Set, Clear, Show, Capture, Seed, Reset, Help };
  Kind What = Kind::Show;
  unsigned Dirs = kBoth;
  Change Changes;          // Set
  std::uint64_t Seed = 0;  // Seed
};

// Parses one command line (without its line end). The error message says what was wrong and what
// was expected, e.g. `loss: want a percentage such as 5%, got "5"`.
errors::Result<Command> ParseCommand(std::string_view line);

// A direction's name in commands and logs: "a>b", "b>a".
const char* DirName(unsigned dir);

// The commands and the settings, for -help.
std::string Grammar();

// The reply to the `help` command: one line naming the commands and the settings.
std::string HelpLine();

}  // namespace linkproxy
