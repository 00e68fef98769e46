// Fuzz target for the network description file. The input is written to one scratch file per
// process (in memory, reopened by the parser through /proc) and parsed. An accepted file must give a
// record whose addresses are all set and whose RIP lists point back at earlier lines, with one
// entry per directive line; a refused one must name a line that holds a directive, with the line
// prefix. RIP variant options of an accepted file are in range, come with routing rip, and keep the
// maximum age no shorter than the update period. The same file with CRLF line ends and a comment line in front must give the same result,
// one line further down. The parser must write nothing: no log line, no byte on standard output.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "pkg/logger/logger.h"
#include "pkg/weftnet/config.h"

namespace {

using weftnet::IPConfig;

int configFD = -1;   // the scratch file that holds the current input
int stdoutFD = -1;   // standard output, redirected to an empty scratch file
std::string configPath;
std::size_t logLines = 0;

// The file's lines as the parser reads them: split at line feeds, one carriage return removed at
// the end, and nothing from the first line longer than 65,535 bytes on.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.size() > 65535) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string_view firstWord(std::string_view line) { return line.substr(0, line.find(' ')); }
std::string_view secondWord(std::string_view line) {
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return {};
  line.remove_prefix(sp + 1);
  return line.substr(0, line.find(' '));
}

bool isDirective(std::string_view word) {
  return word == "interface" || word == "neighbor" || word == "routing" || word == "route" || word == "rip";
}

bool isSkipped(std::string_view line) { return firstWord(line).empty() || firstWord(line).front() == '#'; }

bool validPrefix(const netaddr::IPv4Prefix& p) { return p.Addr().IsSet() && p.Len() >= 0 && p.Len() <= 32; }

void checkAccepted(const IPConfig& c, const std::vector<std::string_view>& lines) {
  std::size_t interfaces = 0, neighbors = 0, originates = 0, advertises = 0, routes = 0, variants = 0;
  weftnet::RoutingMode mode = weftnet::RoutingNone;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (isSkipped(line)) continue;
    const std::string_view word = firstWord(line);
    FUZZ_CHECK(isDirective(word), "line {} with first word \"{}\" accepted", i + 1, word);
    interfaces += word == "interface";
    neighbors += word == "neighbor";
    routes += word == "route";
    if (word == "routing") mode = secondWord(line) == "rip" ? weftnet::RoutingRIP : weftnet::RoutingStatic;
    if (word == "rip") {
      originates += secondWord(line) == "originate";
      advertises += secondWord(line) == "advertise-to";
      variants += secondWord(line) != "originate" && secondWord(line) != "advertise-to";
    }
  }
  FUZZ_CHECK(c.Interfaces.size() == interfaces && c.Neighbors.size() == neighbors &&
                 c.OriginatingPrefixes.size() == originates && c.RipNeighbors.size() == advertises &&
                 c.StaticRoutes.size() <= routes && c.RoutingMode == mode,
             "record has {} interfaces, {} neighbors, {} originates, {} advertises, {} routes, mode {}; lines say "
             "{}, {}, {}, {}, at most {}, mode {}",
             c.Interfaces.size(), c.Neighbors.size(), c.OriginatingPrefixes.size(), c.RipNeighbors.size(),
             c.StaticRoutes.size(), static_cast<int>(c.RoutingMode), interfaces, neighbors, originates, advertises,
             routes, static_cast<int>(mode));

  const weftnet::RipOptions& rip = c.Rip;
  const weftnet::RipOptions defaults;
  FUZZ_CHECK(variants == 0 ? rip.SameAs(defaults) && rip.Given.First == 0 : mode == weftnet::RoutingRIP,
             "{} rip variant lines with routing mode {}", variants, static_cast<int>(mode));
  for (auto d : {rip.UpdatePeriod, rip.SweepPeriod, rip.MaxAge}) {
    FUZZ_CHECK(d >= std::chrono::milliseconds(100) && d <= std::chrono::seconds(3600), "rip timer of {} ns",
               d.count());
  }
  FUZZ_CHECK(rip.MaxAge >= rip.UpdatePeriod, "rip max-age {} ns below the update period {} ns", rip.MaxAge.count(),
             rip.UpdatePeriod.count());

  for (const auto& iface : c.Interfaces) {
    FUZZ_CHECK(!iface.Name.empty() && iface.AssignedIP.IsSet() && validPrefix(iface.AssignedPrefix) &&
                   iface.UDPAddr.Addr.IsSet(),
               "interface \"{}\" has an unset field", iface.Name);
    FUZZ_CHECK(iface.AssignedPrefix == netaddr::IPv4Prefix(iface.AssignedIP, iface.AssignedPrefix.Len()).Network(),
               "interface {}: prefix {} is not the network of {}", iface.Name, iface.AssignedPrefix.String(),
               iface.AssignedIP.String());
  }
  for (const auto& n : c.Neighbors) {
    FUZZ_CHECK(n.DestAddr.IsSet() && n.UDPAddr.Addr.IsSet() && !n.InterfaceName.empty(),
               "neighbor {} has an unset field", n.DestAddr.String());
  }
  for (const auto& p : c.OriginatingPrefixes) {
    FUZZ_CHECK(validPrefix(p) && p == p.Network(), "originating prefix {} not in network form", p.String());
    bool found = false;
    for (const auto& iface : c.Interfaces) found = found || iface.AssignedPrefix == p;
    FUZZ_CHECK(found, "originating prefix {} matches no interface", p.String());
  }
  for (const auto& a : c.RipNeighbors) {
    bool found = false;
    for (const auto& n : c.Neighbors) found = found || n.DestAddr == a;
    FUZZ_CHECK(a.IsSet() && found, "RIP neighbor {} is no neighbor", a.String());
  }
  for (const auto& [prefix, hop] : c.StaticRoutes) {
    FUZZ_CHECK(validPrefix(prefix) && hop.IsSet(), "static route {} via {}", prefix.String(), hop.String());
  }
}

void checkRefused(const std::string& msg, const std::vector<std::string_view>& lines) {
  constexpr std::string_view kPrefix = "Parse error on line ";
  FUZZ_CHECK(msg.starts_with(kPrefix), "unexpected error \"{}\"", msg);
  std::string_view rest = std::string_view(msg).substr(kPrefix.size());
  std::size_t n = 0, digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 9) {
    n = n * 10 + static_cast<std::size_t>(rest[digits] - '0');
    ++digits;
  }
  rest.remove_prefix(digits);
  FUZZ_CHECK(digits > 0 && rest.starts_with(":  ") && rest.size() > 3, "malformed error \"{}\"", msg);
  rest.remove_prefix(3);
  FUZZ_CHECK(n >= 1 && n <= lines.size(), "error names line {} of {}", n, lines.size());
  const std::string_view line = lines[n - 1];
  FUZZ_CHECK(!isSkipped(line), "error on a blank or comment line {}: {}", n, fuzz::Hex(line));
  const std::string_view word = firstWord(line);
  if (isDirective(word)) {
    FUZZ_CHECK(!rest.starts_with("Unrecognized token "), "keyword \"{}\" unrecognized", word);
  } else {
    FUZZ_CHECK(rest == fmt::format("Unrecognized token {}", word), "line {} starts with \"{}\" but error is \"{}\"", n,
               fuzz::Hex(word), msg);
  }
}

bool sameRecord(const IPConfig& a, const IPConfig& b) {
  auto sameIface = [](const weftnet::InterfaceConfig& x, const weftnet::InterfaceConfig& y) {
    return x.Name == y.Name && x.AssignedIP == y.AssignedIP && x.AssignedPrefix == y.AssignedPrefix &&
           x.UDPAddr == y.UDPAddr;
  };
  auto sameNeighbor = [](const weftnet::NeighborConfig& x, const weftnet::NeighborConfig& y) {
    return x.DestAddr == y.DestAddr && x.UDPAddr == y.UDPAddr && x.InterfaceName == y.InterfaceName;
  };
  return std::equal(a.Interfaces.begin(), a.Interfaces.end(), b.Interfaces.begin(), b.Interfaces.end(), sameIface) &&
         std::equal(a.Neighbors.begin(), a.Neighbors.end(), b.Neighbors.begin(), b.Neighbors.end(), sameNeighbor) &&
         a.OriginatingPrefixes == b.OriginatingPrefixes && a.RoutingMode == b.RoutingMode &&
         a.RipNeighbors == b.RipNeighbors && a.StaticRoutes == b.StaticRoutes && a.Rip.SameAs(b.Rip);
}

void writeInput(std::string_view text) {
  FUZZ_CHECK(::ftruncate(configFD, 0) == 0, "cannot truncate the scratch file");
  FUZZ_CHECK(text.empty() || ::pwrite(configFD, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()),
             "cannot write the scratch file");
}

// The text with a comment line in front and every line feed turned into CRLF.
std::string withCommentAndCRLF(std::string_view text) {
  std::string out = "# shifted\r\n";
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  writeInput(text);
  const std::vector<std::string_view> lines = linesOf(text);

  auto [config, err] = weftnet::ParseConfig(configPath);
  if (err) {
    checkRefused(err.Message(), lines);
  } else {
    checkAccepted(config, lines);
  }

  // Only for text without carriage returns of its own (an added one would then be taken as part of
  // the line), and short enough that no added byte can push a line past the length limit.
  if (text.find('\r') == std::string_view::npos && size < 32768) {
    const std::string shifted = withCommentAndCRLF(text);
    writeInput(shifted);
    auto [config2, err2] = weftnet::ParseConfig(configPath);
    if (err) {
      // "Parse error on line <n>:  <message>" with n one larger and the same message.
      // checkRefused has made sure of the form.
      const std::string& m = err.Message();
      const std::size_t colon = m.find(':');
      int n = 0;
      std::from_chars(m.data() + 20, m.data() + colon, n);
      const std::string want = fmt::format("Parse error on line {}{}", n + 1, m.substr(colon));
      FUZZ_CHECK(err2 && err2.Message() == want, "with CRLF and a comment line: \"{}\", want \"{}\"",
                 err2.Message(), want);
    } else {
      FUZZ_CHECK(!err2 && sameRecord(config, config2), "with CRLF and a comment line: \"{}\" or another record",
                 err2.Message());
    }
  }
  struct stat st{};
  FUZZ_CHECK(::fstat(stdoutFD, &st) == 0 && st.st_size == 0, "the parser wrote {} bytes to standard output",
             st.st_size);
  FUZZ_CHECK(logLines == 0, "the parser wrote {} log lines", logLines);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  configFD = fuzz::ScratchFile();
  configPath = "/proc/self/fd/" + std::to_string(configFD);
  stdoutFD = fuzz::ScratchFile();
  FUZZ_CHECK(::dup2(stdoutFD, STDOUT_FILENO) == STDOUT_FILENO, "cannot redirect standard output");
  logger::SetCapture([](std::string_view) { ++logLines; });

  // Paths that cannot be opened, and one that opens but cannot be read.
  for (const std::string& path : {std::string("/nonexistent/weft.cfg"), std::string("a\0b", 3)}) {
    auto [c, err] = weftnet::ParseConfig(path);
    FUZZ_CHECK(err && err.Message() == "Unable to open file", "path {} gave \"{}\"", fuzz::Hex(path), err.Message());
  }
  auto [dir, dirErr] = weftnet::ParseConfig("/");
  FUZZ_CHECK(!dirErr && dir.Interfaces.empty(), "a directory gave \"{}\"", dirErr.Message());
  return 0;
}
