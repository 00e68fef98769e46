#include "pkg/linkproxy/control.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

namespace linkproxy {

const char* const kGrammar =
    "Control commands, one per line (words separated by spaces; letters in either case):\n"
    "  set DIR SETTING [SETTING ...]   change settings of DIR; the others stay (all or nothing)\n"
    "  clear [DIR]                     every setting of DIR (default both) back to none, link up\n"
    "  show                            one JSON line: endpoints, settings and counters\n"
    "  capture [DIR]                   the connection becomes a pcap stream (link type 228, IPv4)\n"
    "                                  of the datagrams relayed in DIR (default both)\n"
    "  seed N                          restart both random sequences from N\n"
    "  reset [DIR]                     counters of DIR (default both) back to zero\n"
    "  help                            one line naming the commands\n"
    "Each command but capture gets one reply line: \"ok\", the JSON of show, or \"error: MESSAGE\".\n"
    "DIR is a>b, b>a or both. SETTING is one of:\n"
    "  loss P                      independent loss (in the good state when burst is on)\n"
    "  burst ENTER EXIT [BAD]      bursty loss, two states: per datagram good->bad with ENTER,\n"
    "                              bad->good with EXIT, lost with BAD in the bad state (default 100%)\n"
    "  burst off\n"
    "  delay T                     fixed delay\n"
    "  jitter T [ordered|unordered]  delay varies uniformly within +-T; ordered (the default)\n"
    "                              never lets a datagram overtake an earlier one\n"
    "  duplicate P                 send a datagram twice\n"
    "  reorder P [depth N]         hold a datagram back until N later ones went out (N 1..1000,\n"
    "                              default 1; at most 100 ms)\n"
    "  rate R | rate off           rate limit, R = Npps, Nbit, Nkbit, Nmbit or Ngbit (per second,\n"
    "                              bits of the IPv4 packets)\n"
    "  queue N                     datagrams the rate limit queues (1..100000, default 1000)\n"
    "  down | up                   drop everything / relay again\n"
    "P is a percentage (5%, 0.25%); T a duration with its unit, us, ms or s (20ms, 1.5ms, 500us;\n"
    "at most 60s; a bare 0 is zero). Changes take effect at once and lose nothing queued.\n"
    "Examples: set a>b loss 5%   set both delay 20ms jitter 5ms   set b>a rate 1mbit queue 50\n"
    "          set a>b down   clear   show\n";

const char* const kHelpLine =
    "ok commands: set DIR SETTING..., clear [DIR], show, capture [DIR], seed N, reset [DIR], help; "
    "DIR a>b|b>a|both; settings loss, burst, delay, jitter, duplicate, reorder, rate, queue, down, up";

namespace {

constexpr std::int64_t kMaxDurationNs = 60'000'000'000;
constexpr double kMaxRatePPS = 100e6;
constexpr double kMaxRateBPS = 1e12;
constexpr std::uint32_t kMaxQueue = 100000;
constexpr std::uint32_t kMaxDepth = 1000;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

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

// A plain decimal number: digits with at most one '.', at least one digit, nothing else.
std::optional<double> parseDecimal(std::string_view s) {
  bool digit = false, dot = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parseUint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "5%" -> 0.05
std::optional<double> parsePercent(std::string_view s) {
  if (!endsWith(s, "%")) return std::nullopt;
  auto v = parseDecimal(s.substr(0, s.size() - 1));
  if (!v || *v > 100) return std::nullopt;
  return *v / 100;
}

std::optional<Duration> parseDuration(std::string_view s) {
  if (s == "0") return Duration(0);
  struct Unit { const char* suffix; double ns; };
  // "ms" and "us" before "s", which ends them both.
  for (const Unit& u : {Unit{"ms", 1e6}, Unit{"us", 1e3}, Unit{"s", 1e9}}) {
    if (!endsWith(s, u.suffix)) continue;
    auto v = parseDecimal(s.substr(0, s.size() - std::string_view(u.suffix).size()));
    if (!v) return std::nullopt;
    double ns = std::round(*v * u.ns);
    if (ns > static_cast<double>(kMaxDurationNs)) return std::nullopt;
    return Duration(static_cast<std::int64_t>(ns));
  }
  return std::nullopt;
}

struct Rate {
  std::uint64_t pps = 0, bps = 0;
};

std::optional<Rate> parseRate(std::string_view s) {
  if (s == "off" || s == "0") return Rate{};
  if (endsWith(s, "pps")) {
    auto v = parseDecimal(s.substr(0, s.size() - 3));
    if (!v || *v < 1 || *v > kMaxRatePPS) return std::nullopt;
    return Rate{static_cast<std::uint64_t>(std::llround(*v)), 0};
  }
  struct Unit { const char* suffix; double bits; };
  for (const Unit& u : {Unit{"kbit", 1e3}, Unit{"mbit", 1e6}, Unit{"gbit", 1e9}, Unit{"bit", 1}}) {
    if (!endsWith(s, u.suffix)) continue;
    auto v = parseDecimal(s.substr(0, s.size() - std::string_view(u.suffix).size()));
    if (!v) return std::nullopt;
    double bps = std::round(*v * u.bits);
    if (bps < 8 || bps > kMaxRateBPS) return std::nullopt;
    return Rate{0, static_cast<std::uint64_t>(bps)};
  }
  return std::nullopt;
}

std::optional<unsigned> parseDir(std::string_view s) {
  if (s == "a>b") return kAtoB;
  if (s == "b>a") return kBtoA;
  if (s == "both") return kBoth;
  return std::nullopt;
}

std::string quoted(std::string_view s) {
  // Built piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about "\"" + std::string(s).
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

// Reads the settings words of a `set` into a Change.
class settingsReader {
 public:
  explicit settingsReader(const std::vector<std::string>& words, std::size_t from) : w(words), i(from) {}

  errors::Error Read(Change& c) {
    if (i >= w.size()) return errors::New("set: want at least one setting after the direction");
    while (i < w.size()) {
      std::string name = w[i++];
      // down and up set the same thing: one of them, once.
      if (!seen.insert(name == "up" ? "down" : name)) {
        return errors::New(name == "up" || name == "down" ? "down or up: give one, once" : name + ": given twice");
      }
      errors::Error err = one(name, c);
      if (err) return err;
    }
    return {};
  }

 private:
  struct nameSet {
    std::vector<std::string> names;
    bool insert(const std::string& n) {
      for (const auto& x : names) {
        if (x == n) return false;
      }
      names.push_back(n);
      return true;
    }
  };

  std::optional<std::string_view> next() {
    if (i >= w.size()) return std::nullopt;
    return std::string_view(w[i++]);
  }
  std::optional<std::string_view> peek() const {
    if (i >= w.size()) return std::nullopt;
    return std::string_view(w[i]);
  }

  errors::Error percent(const std::string& name, std::optional<double>& out) {
    auto v = next();
    if (!v) return errors::New(name + ": want a percentage such as 5%, got nothing");
    auto p = parsePercent(*v);
    if (!p) return errors::New(name + ": want a percentage from 0% to 100% such as 5%, got " + quoted(*v));
    out = *p;
    return {};
  }

  errors::Error duration(const std::string& name, std::optional<Duration>& out) {
    auto v = next();
    if (!v) return errors::New(name + ": want a duration such as 20ms, got nothing");
    auto d = parseDuration(*v);
    if (!d) return errors::New(name + ": want a duration with its unit (us, ms, s) up to 60s such as 20ms, got " + quoted(*v));
    out = *d;
    return {};
  }

  errors::Error one(const std::string& name, Change& c) {
    if (name == "down" || name == "up") {
      c.Down = name == "down";
      return {};
    }
    if (name == "loss") return percent(name, c.Loss);
    if (name == "duplicate") return percent(name, c.Duplicate);
    if (name == "delay") return duration(name, c.Delay);
    if (name == "jitter") {
      errors::Error err = duration(name, c.Jitter);
      if (err) return err;
      if (auto p = peek(); p && (*p == "ordered" || *p == "unordered")) {
        c.JitterReorders = *p == "unordered";
        ++i;
      }
      return {};
    }
    if (name == "burst") {
      if (auto p = peek(); p && *p == "off") {
        ++i;
        c.Burst = false;
        return {};
      }
      errors::Error err = percent("burst (enter)", c.BurstEnter);
      if (!err) err = percent("burst (exit)", c.BurstExit);
      if (err) return errors::New(err.Message() + "; burst wants ENTER EXIT [BAD] or off");
      c.BurstLoss = 1.0;
      if (auto p = peek(); p && endsWith(*p, "%")) {
        err = percent("burst (bad-state loss)", c.BurstLoss);
        if (err) return err;
      }
      c.Burst = true;
      return {};
    }
    if (name == "reorder") {
      errors::Error err = percent(name, c.Reorder);
      if (err) return err;
      if (auto p = peek(); p && *p == "depth") {
        ++i;
        auto v = next();
        auto n = v ? parseUint(*v) : std::nullopt;
        if (!n || *n < 1 || *n > kMaxDepth) {
          return errors::New("reorder depth: want a whole number from 1 to 1000, got " + (v ? quoted(*v) : "nothing"));
        }
        c.ReorderDepth = static_cast<std::uint32_t>(*n);
      }
      return {};
    }
    if (name == "rate") {
      auto v = next();
      auto r = v ? parseRate(*v) : std::nullopt;
      if (!r) {
        return errors::New("rate: want off or a rate such as 1000pps, 512kbit, 10mbit (at least 1pps or 8bit), got " +
                           (v ? quoted(*v) : "nothing"));
      }
      c.RatePPS = r->pps;
      c.RateBPS = r->bps;
      return {};
    }
    if (name == "queue") {
      auto v = next();
      auto n = v ? parseUint(*v) : std::nullopt;
      if (!n || *n < 1 || *n > kMaxQueue) {
        return errors::New("queue: want a number of datagrams from 1 to 100000, got " + (v ? quoted(*v) : "nothing"));
      }
      c.QueueLimit = static_cast<std::uint32_t>(*n);
      return {};
    }
    return errors::New("unknown setting " + quoted(name) +
                       " (want loss, burst, delay, jitter, duplicate, reorder, rate, queue, down or up)");
  }

  const std::vector<std::string>& w;
  std::size_t i;
  nameSet seen;
};

// An optional direction as the only argument; default both.
errors::Error optionalDir(const std::vector<std::string>& w, Command& cmd) {
  if (w.size() > 2) return errors::New(w[0] + ": want at most a direction (a>b, b>a or both)");
  if (w.size() == 2) {
    auto d = parseDir(w[1]);
    if (!d) return errors::New(w[0] + ": want a direction (a>b, b>a or both), got " + quoted(w[1]));
    cmd.Dirs = *d;
  }
  return {};
}

std::string num(double v) { return fmt::format("{:g}", v); }

std::string durationText(Duration d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0";
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  if (ns % 1'000 == 0) return fmt::format("{}us", ns / 1'000);
  return fmt::format("{:g}us", static_cast<double>(ns) / 1e3);
}

std::string rateText(const Settings& s) {
  if (s.RatePPS != 0) return fmt::format("{}pps", s.RatePPS);
  std::uint64_t b = s.RateBPS;
  if (b % 1'000'000'000 == 0) return fmt::format("{}gbit", b / 1'000'000'000);
  if (b % 1'000'000 == 0) return fmt::format("{}mbit", b / 1'000'000);
  if (b % 1'000 == 0) return fmt::format("{}kbit", b / 1'000);
  return fmt::format("{}bit", b);
}

std::string pct(double fraction) { return num(fraction * 100) + "%"; }

double ms(Duration d) { return static_cast<double>(d.count()) / 1e6; }

}  // namespace

Settings Apply(Settings s, const Change& c) {
  if (c.Down) s.Down = *c.Down;
  if (c.Loss) s.Loss = *c.Loss;
  if (c.Burst) s.Burst = *c.Burst;
  if (c.BurstEnter) s.BurstEnter = *c.BurstEnter;
  if (c.BurstExit) s.BurstExit = *c.BurstExit;
  if (c.BurstLoss) s.BurstLoss = *c.BurstLoss;
  if (c.Delay) s.Delay = *c.Delay;
  if (c.Jitter) s.Jitter = *c.Jitter;
  if (c.JitterReorders) s.JitterReorders = *c.JitterReorders;
  if (c.Duplicate) s.Duplicate = *c.Duplicate;
  if (c.Reorder) s.Reorder = *c.Reorder;
  if (c.ReorderDepth) s.ReorderDepth = *c.ReorderDepth;
  if (c.RatePPS) s.RatePPS = *c.RatePPS;
  if (c.RateBPS) s.RateBPS = *c.RateBPS;
  if (c.QueueLimit) s.QueueLimit = *c.QueueLimit;
  return s;
}

errors::Result<Command> ParseCommand(std::string_view line) {
  std::vector<std::string> w = words(line);
  Command cmd;
  if (w.empty()) return {cmd, errors::New("empty command; try help")};
  const std::string& verb = w[0];
  if (verb == "set") {
    cmd.What = Command::Kind::Set;
    if (w.size() < 2) return {cmd, errors::New("set: want a direction (a>b, b>a or both) and settings")};
    auto d = parseDir(w[1]);
    if (!d) return {cmd, errors::New("set: want a direction (a>b, b>a or both), got " + quoted(w[1]))};
    cmd.Dirs = *d;
    errors::Error err = settingsReader(w, 2).Read(cmd.Changes);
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
    auto n = w.size() == 2 ? parseUint(w[1]) : std::nullopt;
    if (!n) return {cmd, errors::New("seed: want one whole number from 0 to 18446744073709551615")};
    cmd.Seed = *n;
    return {cmd, {}};
  }
  return {cmd, errors::New("unknown command " + quoted(verb) + " (want set, clear, show, capture, seed, reset or help)")};
}

std::string Describe(const Settings& s) {
  std::vector<std::string> parts;
  if (s.Down) parts.push_back("down");
  if (s.Loss != 0) parts.push_back("loss " + pct(s.Loss));
  if (s.Burst) parts.push_back("burst " + pct(s.BurstEnter) + " " + pct(s.BurstExit) + " " + pct(s.BurstLoss));
  if (s.Delay.count() != 0) parts.push_back("delay " + durationText(s.Delay));
  if (s.Jitter.count() != 0) parts.push_back("jitter " + durationText(s.Jitter) + (s.JitterReorders ? " unordered" : ""));
  if (s.Duplicate != 0) parts.push_back("duplicate " + pct(s.Duplicate));
  if (s.Reorder != 0) parts.push_back("reorder " + pct(s.Reorder) + fmt::format(" depth {}", s.ReorderDepth));
  if (s.Limited()) parts.push_back("rate " + rateText(s));
  if (s.QueueLimit != kDefaultQueueLimit) parts.push_back(fmt::format("queue {}", s.QueueLimit));
  if (parts.empty()) return "none";
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::string SettingsJSON(const Settings& s) {
  std::string burst = s.Burst ? fmt::format("{{\"enter\":{},\"exit\":{},\"loss\":{}}}", num(s.BurstEnter * 100),
                                            num(s.BurstExit * 100), num(s.BurstLoss * 100))
                              : "null";
  return fmt::format(
      "{{\"down\":{},\"loss\":{},\"burst\":{},\"delay_ms\":{},\"jitter_ms\":{},\"jitter_reorders\":{},"
      "\"duplicate\":{},\"reorder\":{},\"reorder_depth\":{},\"rate_pps\":{},\"rate_bps\":{},\"queue\":{}}}",
      s.Down ? "true" : "false", num(s.Loss * 100), burst, num(ms(s.Delay)), num(ms(s.Jitter)),
      s.JitterReorders ? "true" : "false", num(s.Duplicate * 100), num(s.Reorder * 100), s.ReorderDepth, s.RatePPS,
      s.RateBPS, s.QueueLimit);
}

const char* DirName(unsigned dir) { return dir == kAtoB ? "a>b" : dir == kBtoA ? "b>a" : "both"; }

}  // namespace linkproxy
