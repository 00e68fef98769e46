// Reading the network description file: a bounded line reader over a POSIX descriptor, the
// directive table, the five directive parsers (with the table of RIP variant lines) and the
// checks made after the last line. Nothing here touches a socket or a task.
#include "pkg/weftnet/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "pkg/scan/scan.h"
#include "pkg/strutil/strutil.h"

namespace weftnet {
namespace {

// Longest line read, in bytes, counting a carriage return but not the line feed.
constexpr std::size_t kMaxLineLen = 65535;

// Closes the descriptor on every way out; a failing close changes nothing for the caller.
struct fileCloser {
  int fd;
  ~fileCloser() { (void)::close(fd); }
};

// Reads a file line by line through one buffer of kMaxLineLen + 1 bytes, so a line and its line
// feed always fit and an overlong line is noticed without reading the rest of it into memory.
class lineReader {
 public:
  explicit lineReader(int descriptor) : fd(descriptor), buf(kMaxLineLen + 1) {}

  // Sets line to the next line without its line ending. False at the end of the file, and also on
  // a read error or a line longer than kMaxLineLen: those end the reading exactly as the end of
  // the file does, and the line in progress is dropped.
  bool Next(std::string& line) {
    while (!done) {
      std::string_view pending(buf.data() + start, end - start);
      std::size_t lf = pending.find('\n');
      if (lf != std::string_view::npos) return take(pending.substr(0, lf), lf + 1, line);
      if (eof) {
        if (pending.empty()) break;
        return take(pending, pending.size(), line);  // a last line without a line feed
      }
      if (pending.size() > kMaxLineLen) break;
      if (start > 0) {
        std::memmove(buf.data(), buf.data() + start, pending.size());
        start = 0;
        end = pending.size();
      }
      ssize_t n = ::read(fd, buf.data() + end, buf.size() - end);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;  // a directory, for one, fails here
      if (n == 0) {
        eof = true;
      } else {
        end += static_cast<std::size_t>(n);
      }
    }
    done = true;
    return false;
  }

 private:
  bool take(std::string_view raw, std::size_t consumed, std::string& line) {
    if (raw.size() > kMaxLineLen) {
      done = true;
      return false;
    }
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    line.assign(raw);
    start += consumed;
    return true;
  }

  int fd;
  std::vector<char> buf;
  std::size_t start = 0;  // first unread byte in buf
  std::size_t end = 0;    // one past the last byte read into buf
  bool eof = false;
  bool done = false;
};

// The error of a line: "Parse error on line <n>:  " and the directive's message.
errors::Error newErr(int lineNum, const errors::Error& err) {
  return errors::New(fmt::format("Parse error on line {}:  {}", lineNum, err.Message()));
}

template <typename... Args>
errors::Error newErrString(int lineNum, fmt::format_string<Args...> format, Args&&... args) {
  return errors::New(
      fmt::format("Parse error on line {}:  {}", lineNum, fmt::format(format, std::forward<Args>(args)...)));
}

errors::Error addOriginatingPrefix(IPConfig& config, const netaddr::IPv4Prefix& prefix) {
  for (const InterfaceConfig& iface : config.Interfaces) {
    if (iface.AssignedPrefix == prefix) {
      config.OriginatingPrefixes.push_back(prefix);
      return {};
    }
  }
  return errors::New(fmt::format("No matching prefix {} in config", prefix.String()));
}

errors::Error addRipNeighbor(IPConfig& config, const netaddr::IPv4Addr& addr) {
  for (const NeighborConfig& neighbor : config.Neighbors) {
    if (neighbor.DestAddr == addr) {
      config.RipNeighbors.push_back(addr);
      return {};
    }
  }
  return errors::New(fmt::format("RIP neighbor {} is not a neighbor IP", addr.String()));
}

errors::Error parseInterface(int, std::string_view line, IPConfig& config) {
  auto [words, err] = scan::Scan(line, "interface %s %s %s");
  if (err) return err;
  auto [prefix, prefixErr] = netaddr::ParsePrefix(words[1]);
  if (prefixErr) return prefixErr;
  auto [endpoint, endpointErr] = netaddr::ParseEndpoint(words[2]);
  if (endpointErr) return endpointErr;
  config.Interfaces.push_back(InterfaceConfig{
      .Name = words[0], .AssignedIP = prefix.Addr(), .AssignedPrefix = prefix.Network(), .UDPAddr = endpoint});
  return {};
}

errors::Error parseNeighbor(int, std::string_view line, IPConfig& config) {
  auto [words, err] = scan::Scan(line, "neighbor %s at %s via %s");
  if (err) return err;
  auto [addr, addrErr] = netaddr::ParseAddr(words[0]);
  if (addrErr) return addrErr;
  auto [endpoint, endpointErr] = netaddr::ParseEndpoint(words[1]);
  if (endpointErr) return endpointErr;
  // The interface may come later in the file, or never: the stack attaches neighbors by name.
  config.Neighbors.push_back(NeighborConfig{.DestAddr = addr, .UDPAddr = endpoint, .InterfaceName = words[2]});
  return {};
}

errors::Error parseRouting(int, std::string_view line, IPConfig& config) {
  std::vector<std::string> words = strutil::Split(line, ' ');
  if (words.size() < 2) return errors::New("routing directive must have format:  routing <type>");
  if (words[1] == "rip") {
    config.RoutingMode = RoutingRIP;
  } else if (words[1] == "static") {
    config.RoutingMode = RoutingStatic;
  } else {
    return errors::New(fmt::format("Invalid routing type:  {}", words[1]));
  }
  return {};
}

errors::Error parseRoute(int, std::string_view line, IPConfig& config) {
  auto [words, err] = scan::Scan(line, "route %s via %s");
  if (err) return err;
  // Kept as written: 10.0.0.1/8 and 10.0.0.0/8 are two routes.
  auto [prefix, prefixErr] = netaddr::ParsePrefix(words[0]);
  if (prefixErr) return prefixErr;
  auto [nextHop, hopErr] = netaddr::ParseAddr(words[1]);
  if (hopErr) return hopErr;
  config.StaticRoutes[prefix] = nextHop;
  return {};
}

// ---- RIP variant lines: "rip update-period 2.5", "rip poison-from-next-hop", ...

constexpr std::chrono::nanoseconds kMinSeconds = std::chrono::milliseconds(100);
constexpr std::chrono::nanoseconds kMaxSeconds = std::chrono::seconds(3600);

// One RIP variant line: a timer (seconds set) or a switch (flag set).
struct ripVariant {
  std::string_view name;
  std::chrono::nanoseconds RipOptions::*seconds;
  bool RipOptions::*flag;
};

constexpr ripVariant kRipVariants[] = {
    {"update-period", &RipOptions::UpdatePeriod, nullptr},
    {"sweep-period", &RipOptions::SweepPeriod, nullptr},
    {"max-age", &RipOptions::MaxAge, nullptr},
    {"poison-from-next-hop", nullptr, &RipOptions::PoisonFromNextHop},
    {"withdraw-on-down", nullptr, &RipOptions::WithdrawOnDown},
};

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Seconds as the file writes them: digits, optionally a point and more digits ("1", "0.5",
// "2.25"), from 0.1 to 3600 inclusive; nothing else (no sign, exponent, blank or unit). Exact to
// the nanosecond; digits beyond the ninth after the point only count for the range check.
std::optional<std::chrono::nanoseconds> parseSeconds(std::string_view text) {
  const std::size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view frac = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (!allDigits(whole) || (point != std::string_view::npos && !allDigits(frac))) return std::nullopt;
  whole.remove_prefix(std::min(whole.find_first_not_of('0'), whole.size()));
  if (whole.size() > 4) return std::nullopt;  // 10000 s or more
  std::int64_t ns = 0;
  for (char c : whole) ns = ns * 10 + (c - '0');
  bool beyondNanos = false;  // a non-zero digit past the ninth place
  for (std::size_t i = 0; i < 9; ++i) ns = ns * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  for (std::size_t i = 9; i < frac.size(); ++i) beyondNanos = beyondNanos || frac[i] != '0';
  const std::chrono::nanoseconds d(ns);
  if (d < kMinSeconds || d > kMaxSeconds || (d == kMaxSeconds && beyondNanos)) return std::nullopt;
  return d;
}

// Seconds written back the short way: 5, 0.5, 2.25.
std::string secondsText(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  std::string out = std::to_string(ns / 1000000000);
  if (std::int64_t frac = ns % 1000000000; frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out;
}

errors::Error parseRipVariant(int lineNum, const ripVariant& v, const std::vector<std::string>& words,
                              IPConfig& config) {
  RipOptions& rip = config.Rip;
  if (v.seconds != nullptr) {
    if (words.size() != 3) return errors::New(fmt::format("Usage:  rip {} <seconds>", v.name));
    std::optional<std::chrono::nanoseconds> d = parseSeconds(words[2]);
    if (!d) {
      return errors::New(fmt::format("rip {}: want seconds from 0.1 to 3600, got \"{}\"", v.name, words[2]));
    }
    rip.*v.seconds = *d;
    if (v.seconds == &RipOptions::UpdatePeriod) rip.Given.UpdatePeriod = lineNum;
    if (v.seconds == &RipOptions::MaxAge) rip.Given.MaxAge = lineNum;
  } else {
    if (words.size() != 2) return errors::New(fmt::format("Usage:  rip {}", v.name));
    rip.*v.flag = true;
  }
  if (rip.Given.First == 0) {
    rip.Given.First = lineNum;
    rip.Given.FirstName = v.name;
  }
  return {};
}

// The checks on the RIP variant lines that need the whole file: a later routing line may still
// change the mode, and the two timers may stand in either order.
errors::Error checkRipVariants(const IPConfig& config) {
  const RipOptions& rip = config.Rip;
  if (rip.Given.First == 0) return {};
  if (config.RoutingMode != RoutingRIP) {
    return newErrString(rip.Given.First, "rip {} needs routing rip", rip.Given.FirstName);
  }
  if (rip.MaxAge < rip.UpdatePeriod) {
    return newErrString(std::max(rip.Given.UpdatePeriod, rip.Given.MaxAge),
                        "rip max-age {} is shorter than the update period {}", secondsText(rip.MaxAge),
                        secondsText(rip.UpdatePeriod));
  }
  return {};
}

errors::Error parseRip(int lineNum, std::string_view line, IPConfig& config) {
  std::vector<std::string> words = strutil::Split(line, ' ');
  if (words.size() < 2) return errors::New("Usage:  rip [cmd] ...");
  for (const ripVariant& v : kRipVariants) {
    if (words[1] == v.name) return parseRipVariant(lineNum, v, words, config);
  }
  if (words[1] == "originate") {
    if (words.size() < 4 || words[2] != "prefix") return errors::New("Usage:  rip originate prefix <prefix>");
    auto [prefix, err] = netaddr::ParsePrefix(words[3]);
    if (err) return err;
    return addOriginatingPrefix(config, prefix.Network());
  }
  if (words[1] == "advertise-to") {
    // "rip advertise-to " has an empty third word, which the address parser then refuses.
    if (words.size() == 2) return errors::New("Usage:  rip advertise-to <neighbor IP>");
    auto [addr, err] = netaddr::ParseAddr(words[2]);
    if (err) return err;
    return addRipNeighbor(config, addr);
  }
  return errors::New(fmt::format("Unrecognized RIP command {}", words[1]));
}

// Keyword to parser; built on first use and only read afterwards. Keys compare byte for byte.
const std::unordered_map<std::string, ParseFunc>& directives() {
  static const std::unordered_map<std::string, ParseFunc> table{
      {"interface", parseInterface}, {"neighbor", parseNeighbor}, {"routing", parseRouting},
      {"route", parseRoute},         {"rip", parseRip},
  };
  return table;
}

}  // namespace

errors::Result<IPConfig> ParseConfig(const std::string& path) {
  // A path with a NUL byte would name a different file to the system.
  if (path.find('\0') != std::string::npos) return {{}, errors::New("Unable to open file")};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, errors::New("Unable to open file")};
  fileCloser closer{fd};

  IPConfig config;
  config.Interfaces.reserve(1);
  config.Neighbors.reserve(1);
  config.OriginatingPrefixes.reserve(1);

  lineReader reader(fd);
  std::string line;
  // Blank and comment lines count too. The bound keeps the count from overflowing on an absurd file.
  for (int lineNum = 1; lineNum < INT_MAX && reader.Next(line); ++lineNum) {
    // Words are split at single spaces, so a leading space gives an empty first word and a tab
    // stays part of the word it touches.
    std::string_view first = std::string_view(line).substr(0, line.find(' '));
    if (first.empty() || first.front() == '#') continue;
    auto it = directives().find(std::string(first));
    if (it == directives().end()) return {{}, newErrString(lineNum, "Unrecognized token {}", first)};
    if (errors::Error err = it->second(lineNum, line, config)) return {{}, newErr(lineNum, err)};
  }
  if (errors::Error err = checkRipVariants(config)) return {{}, err};
  return {std::move(config), {}};
}

}  // namespace weftnet
