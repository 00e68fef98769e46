// The control language of the link proxy: one command per line, read from the control socket (and
// the -set flag), parsed here into values; the proxy applies them. Also the canonical text and the
// JSON form of a direction's settings. Pure text in, values out: no socket, no clock.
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
// DIR: a>b, b>a or both.
// SETTING:
//   loss P                     independent loss (in the good state when burst is on)
//   burst ENTER EXIT [BAD]     two-state bursty loss: per datagram good->bad with ENTER, bad->good
//                              with EXIT; lost with BAD in the bad state (default 100%)
//   burst off
//   delay T                    fixed delay
//   jitter T [ordered|unordered]  delay varies uniformly within +-T; ordered (the default) never
//                              lets a datagram overtake an earlier one
//   duplicate P                send a datagram twice
//   reorder P [depth N]        hold a datagram back until N later ones went out (default 1,
//                              1..1000; at most 100 ms)
//   rate R | rate off          rate limit: R is Npps, or Nbit, Nkbit, Nmbit, Ngbit per second
//   queue N                    datagrams the rate limit may queue (1..100000, default 1000)
//   down | up                  drop everything / relay again
// P: a percentage from 0% to 100% ("5%", "0.25%"). T: a duration with a unit, us, ms or s
// ("20ms", "1.5ms", "500us"), at most 60s; a bare 0 is zero. N: a decimal integer. Numbers are
// decimal with an optional fraction; no sign, no exponent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/linkproxy/model.h"

namespace linkproxy {

// Which directions a command is for.
constexpr unsigned kAtoB = 1, kBtoA = 2, kBoth = kAtoB | kBtoA;

// The settings a `set` names; the rest are left as they are.
struct Change {
  std::optional<bool> Down;
  std::optional<double> Loss;
  std::optional<bool> Burst;
  std::optional<double> BurstEnter, BurstExit, BurstLoss;
  std::optional<Duration> Delay, Jitter;
  std::optional<bool> JitterReorders;
  std::optional<double> Duplicate, Reorder;
  std::optional<std::uint32_t> ReorderDepth;
  std::optional<std::uint64_t> RatePPS, RateBPS;  // a rate sets one and clears the other
  std::optional<std::uint32_t> QueueLimit;
};

// s with the change applied.
Settings Apply(Settings s, const Change& c);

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

// The settings as the `set` words that make them from none ("loss 5% delay 20ms"), or "none".
std::string Describe(const Settings& s);

// The settings as a JSON object: probabilities in percent, times in milliseconds, rates per second.
std::string SettingsJSON(const Settings& s);

// A direction's name in commands and logs: "a>b", "b>a".
const char* DirName(unsigned dir);

// The grammar above, for -help.
extern const char* const kGrammar;

// One line for the `help` command.
extern const char* const kHelpLine;

}  // namespace linkproxy
