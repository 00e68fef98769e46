// Fuzz target for the link proxy's control language. The input is one command line. A refused line
// must give one line of message; the same line in capitals must be refused with the same message
// (words are read in either case), and accepted the same way when it is accepted. An accepted `set`
// applied to the settings of a fresh direction must stay in the ranges the grammar allows, and its
// description and JSON must be well formed; the description, given back as a `set`, must be
// accepted, give the same values after one rounding of probabilities and times, and the same
// values again when read back a second time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/linkproxy/control.h"

namespace {

using linkproxy::Command;
using linkproxy::Settings;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool probability(double p) { return std::isfinite(p) && p >= 0 && p <= 1; }

void checkRanges(const Settings& s, std::string_view line) {
  constexpr std::int64_t kMaxNs = 60'000'000'000;
  FUZZ_CHECK(probability(s.Loss) && probability(s.BurstEnter) && probability(s.BurstExit) &&
                 probability(s.BurstLoss) && probability(s.Duplicate) && probability(s.Reorder),
             "a probability out of 0-1 from \"{}\"", line);
  FUZZ_CHECK(s.Delay.count() >= 0 && s.Delay.count() <= kMaxNs && s.Jitter.count() >= 0 && s.Jitter.count() <= kMaxNs,
             "delay {} ns, jitter {} ns from \"{}\"", s.Delay.count(), s.Jitter.count(), line);
  FUZZ_CHECK(s.ReorderDepth >= 1 && s.ReorderDepth <= 1000 && s.QueueLimit >= 1 && s.QueueLimit <= 100000,
             "depth {}, queue {} from \"{}\"", s.ReorderDepth, s.QueueLimit, line);
  FUZZ_CHECK((s.RatePPS == 0 || s.RateBPS == 0) && s.RatePPS <= 100'000'000 && s.RateBPS <= 1'000'000'000'000 &&
                 (s.RateBPS == 0 || s.RateBPS >= 8),
             "rate {} pps, {} bit/s from \"{}\"", s.RatePPS, s.RateBPS, line);
}

// An object of one line: balanced braces outside strings, no number that is not finite.
void checkJSON(const std::string& json, std::string_view line) {
  int depth = 0;
  bool inString = false;
  for (char c : json) {
    FUZZ_CHECK(c != '\n' && c != '\r', "JSON of \"{}\" spans lines: {}", line, json);
    if (inString) {
      inString = c != '"';
    } else if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      FUZZ_CHECK(--depth >= 0, "JSON of \"{}\" closes too early: {}", line, json);
    }
  }
  FUZZ_CHECK(json.starts_with('{') && json.ends_with('}') && depth == 0 && !inString, "JSON of \"{}\": {}", line,
             json);
  for (std::string_view bad : {"nan", "inf"}) {
    FUZZ_CHECK(json.find(bad) == std::string::npos, "JSON of \"{}\" holds {}: {}", line, bad, json);
  }
}

// Relative closeness for values that went through six significant digits once.
bool close(double a, double b) { return std::fabs(a - b) <= 1e-5 * std::max(std::fabs(a), std::fabs(b)) + 1e-12; }

void checkDescribed(const Settings& s, std::string_view line) {
  const std::string text = linkproxy::Describe(s);
  FUZZ_CHECK(!text.empty() && text.find('\n') == std::string::npos, "description of \"{}\": \"{}\"", line, text);
  if (text == "none") {
    FUZZ_CHECK(s == Settings{} || (s.Loss == 0 && !s.Burst && !s.Down && s.Delay.count() == 0 &&
                                   s.Jitter.count() == 0 && s.Duplicate == 0 && s.Reorder == 0 && !s.Limited() &&
                                   s.QueueLimit == linkproxy::kDefaultQueueLimit),
               "\"{}\" described as none", line);
    return;
  }
  const std::string again = "set a>b " + text;
  auto [cmd, err] = linkproxy::ParseCommand(again);
  FUZZ_CHECK(!err, "description of \"{}\" refused: \"{}\": {}", line, again, err.Message());
  FUZZ_CHECK(cmd.What == Command::Kind::Set && cmd.Dirs == linkproxy::kAtoB, "\"{}\" read as another command",
             again);
  const Settings back = linkproxy::Apply(Settings{}, cmd.Changes);
  checkRanges(back, again);
  // Read back once more, the values stay: the text may spell them otherwise ("867000us", "867ms").
  const std::string text2 = linkproxy::Describe(back);
  auto [cmd2, err2] = linkproxy::ParseCommand("set a>b " + text2);
  FUZZ_CHECK(!err2 && linkproxy::Apply(Settings{}, cmd2.Changes) == back,
             "\"{}\" described as \"{}\", which reads back as \"{}\" and then otherwise", line, text, text2);
  // What the description keeps: flags and whole numbers exactly, the rest after one rounding.
  FUZZ_CHECK(back.Down == s.Down && back.Burst == s.Burst && back.RatePPS == s.RatePPS &&
                 back.RateBPS == s.RateBPS && back.QueueLimit == s.QueueLimit &&
                 (s.Reorder == 0 || back.ReorderDepth == s.ReorderDepth) &&
                 (s.Jitter.count() == 0 || back.JitterReorders == s.JitterReorders),
             "\"{}\" described as \"{}\" loses a setting", line, text);
  FUZZ_CHECK(close(back.Loss, s.Loss) && close(back.Duplicate, s.Duplicate) && close(back.Reorder, s.Reorder) &&
                 (!s.Burst || (close(back.BurstEnter, s.BurstEnter) && close(back.BurstExit, s.BurstExit) &&
                               close(back.BurstLoss, s.BurstLoss))) &&
                 close(static_cast<double>(back.Delay.count()), static_cast<double>(s.Delay.count())) &&
                 close(static_cast<double>(back.Jitter.count()), static_cast<double>(s.Jitter.count())),
             "\"{}\" described as \"{}\" changes a value beyond rounding", line, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;  // a control line is short; longer ones only slow the search
  const std::string line(reinterpret_cast<const char*>(data), size);  // exactly sized
  auto [cmd, err] = linkproxy::ParseCommand(line);
  auto [loud, loudErr] = linkproxy::ParseCommand(upper(line));
  FUZZ_CHECK(static_cast<bool>(err) == static_cast<bool>(loudErr) && err.Message() == loudErr.Message(),
             "\"{}\" gave \"{}\" but in capitals \"{}\"", line, err.Message(), loudErr.Message());
  if (err) {
    FUZZ_CHECK(!err.Message().empty(), "\"{}\" refused without a message", line);
    if (line.find('\n') == std::string::npos) {
      FUZZ_CHECK(err.Message().find('\n') == std::string::npos, "message of \"{}\" spans lines: {}", line,
                 err.Message());
    }
    return 0;
  }
  FUZZ_CHECK(loud.What == cmd.What && loud.Dirs == cmd.Dirs && loud.Seed == cmd.Seed &&
                 linkproxy::Apply(Settings{}, loud.Changes) == linkproxy::Apply(Settings{}, cmd.Changes),
             "\"{}\" read otherwise in capitals", line);
  FUZZ_CHECK(cmd.Dirs == linkproxy::kAtoB || cmd.Dirs == linkproxy::kBtoA || cmd.Dirs == linkproxy::kBoth,
             "\"{}\" gave directions {}", line, cmd.Dirs);
  if (cmd.What != Command::Kind::Set) return 0;

  // Applied to a fresh direction and to one with every setting already on.
  Settings busy;
  busy.Down = true;
  busy.Loss = 0.5;
  busy.Burst = true;
  busy.BurstEnter = 0.01;
  busy.BurstExit = 0.2;
  busy.BurstLoss = 0.9;
  busy.Delay = std::chrono::milliseconds(20);
  busy.Jitter = std::chrono::milliseconds(5);
  busy.JitterReorders = true;
  busy.Duplicate = 0.01;
  busy.Reorder = 0.02;
  busy.ReorderDepth = 3;
  busy.RateBPS = 1'000'000;
  busy.QueueLimit = 50;
  for (const Settings& from : {Settings{}, busy}) {
    const Settings s = linkproxy::Apply(from, cmd.Changes);
    checkRanges(s, line);
    checkJSON(linkproxy::SettingsJSON(s), line);
    checkDescribed(s, line);
  }
  return 0;
}
