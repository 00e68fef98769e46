/*
 * Tests ParseConfig end to end by writing real files into a fresh temporary directory for each
 * test and parsing them from disk. Most tests loop over a table of cases under SCOPED_TRACE, so a
 * failing case names itself. Whole records are compared through dump, a canonical text of every
 * IPConfig field, and the RIP options through ripDump. The cases cover the example file with one
 * line changed, accepted and refused files, the RIP variant lines, the checks made after the last
 * line, the line length limit, a directory and paths that cannot be opened.
 */
#include "pkg/weftnet/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>  // mkdtemp

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class ConfigFile : public testing::Test {
 protected:
  // mkdtemp rewrites the trailing XXXXXX of the template in place, so the string must be writable,
  // which tmpl.data() gives. A failing ASSERT here stops the test before any case runs, and dir
  // then takes the name that was actually created.
  void SetUp() override {
    std::string tmpl = (fs::path(testing::TempDir()) / "weftnet-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  // The error_code overload keeps a failed removal from throwing out of teardown. A leftover
  // directory is then ignored.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Binary mode writes "\r\n" and a lone "\r" byte for byte, which the line-ending cases depend
  // on. Truncation lets each loop iteration overwrite the same router.cfg. The temporary stream is
  // closed at the end of the statement, so the content is on disk before ParseConfig opens the
  // path.
  std::string write(const std::string& content, const std::string& name = "router.cfg") {
    std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  fs::path dir;
};

// Every field in one canonical text, so whole records compare and print readably.
std::string dump(const weftnet::IPConfig& c) {
  // Interfaces, neighbors, originating prefixes and RIP neighbors print in vector order, which the
  // parser keeps as file order. The routing mode is always printed as its integer (0 none, 1
  // static, 2 rip), so an empty record dumps as "mode 0\n".
  std::string out;
  for (const auto& i : c.Interfaces) {
    out += fmt::format("interface {} {} {} {}\n", i.Name, i.AssignedIP.String(), i.AssignedPrefix.String(),
                       i.UDPAddr.String());
  }
  for (const auto& n : c.Neighbors) {
    out += fmt::format("neighbor {} {} {}\n", n.DestAddr.String(), n.UDPAddr.String(), n.InterfaceName);
  }
  for (const auto& p : c.OriginatingPrefixes) out += fmt::format("originate {}\n", p.String());
  out += fmt::format("mode {}\n", static_cast<int>(c.RoutingMode));
  for (const auto& a : c.RipNeighbors) out += fmt::format("advertise-to {}\n", a.String());
  // StaticRoutes is an unordered_map with no defined iteration order, so its lines are sorted as
  // text to make two dumps comparable.
  std::vector<std::string> routes;
  for (const auto& [prefix, hop] : c.StaticRoutes) routes.push_back(fmt::format("route {} {}\n", prefix.String(), hop.String()));
  std::sort(routes.begin(), routes.end());
  for (const auto& r : routes) out += r;
  return out;
}

const std::vector<std::string> kExample = {
    "#router with two networks, RIP towards 10.10.1.2",
    "interface if0 10.1.0.1/24 127.0.0.1:5000",
    "interface if1 10.10.1.1/24 127.0.0.1:5001",
    "",
    "neighbor 10.1.0.10 at 127.0.0.1:6001 via if0",
    "neighbor 10.10.1.2 at 127.0.0.1:5100 via if1",
    "",
    "routing rip",
    "rip originate prefix 10.1.0.0/24",
    "rip originate prefix 10.10.1.1/24",
    "rip advertise-to 10.10.1.2",
    "route 192.168.0.0/16 via 10.1.0.10",
};

const char* kExampleDump =
    "interface if0 10.1.0.1 10.1.0.0/24 127.0.0.1:5000\n"
    "interface if1 10.10.1.1 10.10.1.0/24 127.0.0.1:5001\n"
    "neighbor 10.1.0.10 127.0.0.1:6001 if0\n"
    "neighbor 10.10.1.2 127.0.0.1:5100 if1\n"
    "originate 10.1.0.0/24\n"
    "originate 10.10.1.0/24\n"
    "mode 2\n"
    "advertise-to 10.10.1.2\n"
    "route 192.168.0.0/16 10.1.0.10\n";

// The ending goes after every line, the last one included, so the file always ends with a line
// ending.
std::string joinLines(const std::vector<std::string>& lines, const char* end) {
  std::string out;
  for (const auto& l : lines) out += l + end;
  return out;
}

TEST_F(ConfigFile, ReadsTheExample) {
  // Both endings must give the same record, which checks that a carriage return before the line
  // feed is stripped.
  for (const char* end : {"\n", "\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(end)));
    auto [config, err] = weftnet::ParseConfig(write(joinLines(kExample, end)));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(dump(config), kExampleDump);
    EXPECT_EQ(config.RoutingMode, weftnet::RoutingRIP);
    ASSERT_EQ(config.Interfaces.size(), 2u);
    EXPECT_EQ(config.Interfaces[0].AssignedIP, netaddr::IPv4Addr(10, 1, 0, 1));
    EXPECT_EQ(config.Interfaces[0].AssignedPrefix, netaddr::IPv4Prefix(netaddr::IPv4Addr(10, 1, 0, 0), 24));
  }
}

TEST_F(ConfigFile, ExampleWithOneLineChanged) {
  struct Case { int line; const char* changed; const char* want; };
  for (const Case& c : {
           // The messages EOF, unexpected EOF and input does not match format are passed through
           // unchanged from scan::Scan by the directive parsers. Only the "Parse error on line
           // <n>:  " prefix comes from ParseConfig.
           Case{3, "interface if1 10.10.1.1/24", "Parse error on line 3:  EOF"},
           Case{4, "gateway 10.1.0.254", "Parse error on line 4:  Unrecognized token gateway"},
           Case{5, "neighbor 10.1.0.10 at 127.0.0.1:6001", "Parse error on line 5:  unexpected EOF"},
           Case{5, "neighbor 10.1.0.10 to 127.0.0.1:6001 via if0", "Parse error on line 5:  input does not match format"},
           Case{8, "routing ospf", "Parse error on line 8:  Invalid routing type:  ospf"},
           Case{9, "rip originate prefix 10.2.0.0/24", "Parse error on line 9:  No matching prefix 10.2.0.0/24 in config"},
           Case{9, "rip originate 10.1.0.0/24", "Parse error on line 9:  Usage:  rip originate prefix <prefix>"},
           Case{11, "rip advertise-to 10.10.1.9",
                "Parse error on line 11:  RIP neighbor 10.10.1.9 is not a neighbor IP"},
       }) {
    SCOPED_TRACE(c.changed);
    std::vector<std::string> lines = kExample;
    lines[static_cast<std::size_t>(c.line - 1)] = c.changed;
    auto [config, err] = weftnet::ParseConfig(write(joinLines(lines, "\n")));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(err.Source().has_value());
    EXPECT_TRUE(config.Interfaces.empty());  // no partly filled record
  }
}

TEST_F(ConfigFile, AcceptsTheseFiles) {
  const std::string if0 = "interface if0 10.1.0.1/24 127.0.0.1:5000\n";
  const std::string nb = "neighbor 10.1.0.10 at 127.0.0.1:6001 via if0\n";
  const std::string if0Dump = "interface if0 10.1.0.1 10.1.0.0/24 127.0.0.1:5000\n";
  const std::string nbDump = "neighbor 10.1.0.10 127.0.0.1:6001 if0\n";
  struct Case { const char* name; std::string content; std::string want; };
  for (const Case& c : {
           // Words split at single spaces, so a line with a leading space has an empty first word
           // and is skipped whatever follows. Trailing notes are accepted because routing reads
           // only words[1]. The two route lines that differ only in host bits stay separate keys.
           Case{"empty file", "", "mode 0\n"},
           Case{"blank and comment lines only", "\n# one\n\n#two\n\r\n", "mode 0\n"},
           Case{"leading space skips a line", " interface if0 bad\n routing rip\n", "mode 0\n"},
           Case{"hash before the keyword", "#interface if0 10.1.0.1/24 127.0.0.1:5000\n", "mode 0\n"},
           Case{"notes after the last word", "interface if0 10.1.0.1/24 127.0.0.1:5000 # note\nrouting rip # note\n",
                if0Dump + "mode 2\n"},
           Case{"runs of spaces and tabs after the keyword", "interface if0  \t 10.1.0.1/24\t127.0.0.1:5000\n",
                if0Dump + "mode 0\n"},
           Case{"last line without a line feed", "routing static", "mode 1\n"},
           Case{"last line with a lone carriage return", "routing static\r", "mode 1\n"},
           Case{"last routing line wins", "routing rip\nrouting static\n", "mode 1\n"},
           Case{"later route replaces the next hop",
                "route 10.0.0.0/8 via 1.1.1.1\nroute 10.0.0.0/8 via 2.2.2.2\n", "mode 0\nroute 10.0.0.0/8 2.2.2.2\n"},
           Case{"route keeps host bits", "route 10.0.0.1/8 via 1.1.1.1\nroute 10.0.0.0/8 via 1.1.1.1\n",
                "mode 0\nroute 10.0.0.0/8 1.1.1.1\nroute 10.0.0.1/8 1.1.1.1\n"},
           Case{"neighbor before its interface, names repeated or unknown",
                nb + if0 + if0 + "neighbor 10.9.9.9 at 127.0.0.1:7000 via nowhere\n",
                if0Dump + if0Dump + nbDump + "neighbor 10.9.9.9 127.0.0.1:7000 nowhere\nmode 0\n"},
           Case{"rip lines after their interface and neighbor, duplicates kept",
                if0 + nb + "rip originate prefix 10.1.0.77/24\nrip originate prefix 10.1.0.0/24 extra\n" +
                    "rip advertise-to 10.1.0.10\nrip advertise-to 10.1.0.10 extra\n",
                if0Dump + nbDump + "originate 10.1.0.0/24\noriginate 10.1.0.0/24\nmode 0\n" +
                    "advertise-to 10.1.0.10\nadvertise-to 10.1.0.10\n"},
       }) {
    SCOPED_TRACE(c.name);
    auto [config, err] = weftnet::ParseConfig(write(c.content));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(dump(config), c.want);
  }
}

TEST_F(ConfigFile, RefusesTheseFiles) {
  const std::string if0 = "interface if0 10.1.0.1/24 127.0.0.1:5000\n";
  const std::string nb = "neighbor 10.1.0.10 at 127.0.0.1:6001 via if0\n";
  struct Case { const char* name; std::string content; const char* want; };
  for (const Case& c : {
           Case{"line count includes blank and comment lines", "\n# c\n\n routing bad\nrouting bad\n",
                "Parse error on line 5:  Invalid routing type:  bad"},
           Case{"leading tab", "\tinterface if0 10.1.0.1/24 127.0.0.1:5000\n",
                "Parse error on line 1:  Unrecognized token \tinterface"},
           Case{"tab right after the keyword", "routing\trip\n", "Parse error on line 1:  Unrecognized token routing\trip"},
           Case{"capital keyword", "Interface if0 10.1.0.1/24 127.0.0.1:5000\n",
                "Parse error on line 1:  Unrecognized token Interface"},
           Case{"two spaces before the routing type", "routing  rip\n", "Parse error on line 1:  Invalid routing type:  "},
           Case{"routing without a type", "routing\n",
                "Parse error on line 1:  routing directive must have format:  routing <type>"},
           Case{"carriage return inside a line", "routing rip\r\r\n", "Parse error on line 1:  Invalid routing type:  rip\r"},
           Case{"bad prefix", "interface if0 10.1.0.1/33 127.0.0.1:5000\n",
                "Parse error on line 1:  invalid prefix \"10.1.0.1/33\": invalid prefix length \"33\""},
           Case{"IPv6 endpoint", "interface if0 10.1.0.1/24 [::1]:5000\n",
                "Parse error on line 1:  invalid UDP endpoint \"[::1]:5000\": IPv6 addresses are not supported"},
           Case{"bad neighbor address", "neighbor 10.1.0.010 at 127.0.0.1:6001 via if0\n",
                "Parse error on line 1:  invalid IPv4 address \"10.1.0.010\": field with a leading zero"},
           Case{"route without next hop word", "route 10.0.0.0/8 via\n", "Parse error on line 1:  EOF"},
           Case{"route glued to via", "route 10.0.0.0/8 via1.1.1.1\n",
                "Parse error on line 1:  expected space in input to match format"},
           Case{"rip alone", "rip\n", "Parse error on line 1:  Usage:  rip [cmd] ..."},
           Case{"rip with an empty command", "rip \n", "Parse error on line 1:  Unrecognized RIP command "},
           Case{"rip with another command", "rip redistribute\n", "Parse error on line 1:  Unrecognized RIP command redistribute"},
           Case{"originate alone", if0 + "rip originate\n", "Parse error on line 2:  Usage:  rip originate prefix <prefix>"},
           Case{"originate prefix without prefix", if0 + "rip originate prefix\n",
                "Parse error on line 2:  Usage:  rip originate prefix <prefix>"},
           Case{"originate other word", if0 + "rip originate net 10.1.0.0/24\n",
                "Parse error on line 2:  Usage:  rip originate prefix <prefix>"},
           Case{"originate before the interface", "rip originate prefix 10.1.0.0/24\n" + if0,
                "Parse error on line 1:  No matching prefix 10.1.0.0/24 in config"},
           Case{"originate with another length", if0 + "rip originate prefix 10.1.0.0/16\n",
                "Parse error on line 2:  No matching prefix 10.1.0.0/16 in config"},
           Case{"advertise-to alone", nb + "rip advertise-to\n",
                "Parse error on line 2:  Usage:  rip advertise-to <neighbor IP>"},
           Case{"advertise-to with an empty word", nb + "rip advertise-to \n",
                "Parse error on line 2:  invalid IPv4 address \"\": empty text"},
           Case{"advertise-to before the neighbor", "rip advertise-to 10.1.0.10\n" + nb,
                "Parse error on line 1:  RIP neighbor 10.1.0.10 is not a neighbor IP"},
       }) {
    SCOPED_TRACE(c.name);
    auto [config, err] = weftnet::ParseConfig(write(c.content));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

// The routing engine's variant options in one line of text.
std::string ripDump(const weftnet::RipOptions& o) {
  // Prints the raw nanosecond count with an "ns" suffix, so durations compare exactly.
  auto ms = [](std::chrono::nanoseconds d) { return fmt::format("{}ns", d.count()); };
  return fmt::format("update {} sweep {} age {} poison {} withdraw {}", ms(o.UpdatePeriod), ms(o.SweepPeriod),
                     ms(o.MaxAge), o.PoisonFromNextHop, o.WithdrawOnDown);
}

TEST_F(ConfigFile, RipVariantLines) {
  // These are the header's 5 s, 12 s and 12 s protocol timers in nanoseconds.
  const std::string defaults = "update 5000000000ns sweep 12000000000ns age 12000000000ns poison false withdraw false";
  struct Case { const char* name; std::string content; std::string want; };
  for (const Case& c : {
           // In "0012.1234567891" the leading zeros are dropped, and the first nine fraction
           // digits give 12.123456789 s, that is 12123456789 ns. The tenth digit only counts for
           // the range check. "3600.000" is accepted because it equals the upper bound and has no
           // non-zero digit past the ninth place.
           Case{"none: the defaults", "routing rip\n", defaults},
           Case{"none with static routing", "routing static\n", defaults},
           Case{"every line",
                "routing rip\nrip update-period 1\nrip sweep-period 0.5\nrip max-age 2.25\n"
                "rip poison-from-next-hop\nrip withdraw-on-down\n",
                "update 1000000000ns sweep 500000000ns age 2250000000ns poison true withdraw true"},
           Case{"the defaults written out", "routing rip\nrip update-period 5\nrip sweep-period 12\nrip max-age 12\n",
                defaults},
           Case{"bounds, leading zeros, nine places and more",
                "routing rip\nrip update-period 0.1\nrip sweep-period 3600.000\nrip max-age 0012.1234567891\n",
                "update 100000000ns sweep 3600000000000ns age 12123456789ns poison false withdraw false"},
           Case{"max-age equal to the update period", "routing rip\nrip update-period 7\nrip max-age 7\n",
                "update 7000000000ns sweep 12000000000ns age 7000000000ns poison false withdraw false"},
           Case{"later line wins; routing rip may come last",
                "rip update-period 3\nrip update-period 4\nrip withdraw-on-down\nrouting static\nrouting rip\n",
                "update 4000000000ns sweep 12000000000ns age 12000000000ns poison false withdraw true"},
           Case{"CRLF line ends", "routing rip\r\nrip max-age 30\r\nrip poison-from-next-hop\r\n",
                "update 5000000000ns sweep 12000000000ns age 30000000000ns poison true withdraw false"},
       }) {
    SCOPED_TRACE(c.name);
    auto [config, err] = weftnet::ParseConfig(write(c.content));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ripDump(config.Rip), c.want);
  }
}

TEST_F(ConfigFile, RefusesRipVariantLines) {
  // The expected line is always 2 because every file below starts with "routing rip\n".
  auto seconds = [](const char* directive, const char* got) {
    return fmt::format("Parse error on line 2:  rip {}: want seconds from 0.1 to 3600, got \"{}\"", directive, got);
  };
  struct Case { std::string content; std::string want; };
  std::vector<Case> cases = {
      {"rip update-period", "Parse error on line 2:  Usage:  rip update-period <seconds>"},
      {"rip sweep-period 1 2", "Parse error on line 2:  Usage:  rip sweep-period <seconds>"},
      {"rip max-age 3 # note", "Parse error on line 2:  Usage:  rip max-age <seconds>"},
      {"rip max-age  3", "Parse error on line 2:  Usage:  rip max-age <seconds>"},
      {"rip poison-from-next-hop yes", "Parse error on line 2:  Usage:  rip poison-from-next-hop"},
      {"rip withdraw-on-down ", "Parse error on line 2:  Usage:  rip withdraw-on-down"},
      {"rip Max-age 3", "Parse error on line 2:  Unrecognized RIP command Max-age"},
      {"rip max-age\t3", "Parse error on line 2:  Unrecognized RIP command max-age\t3"},
      {"rip max-age ", seconds("max-age", "")},
  };
  // "0.0999999999" truncates to 99999999 ns, under the 100 ms minimum. "3600.0000000001" reads as
  // exactly 3600 s but has a non-zero digit past the ninth place, so it is refused.
  // "99999999999999999999" has more than four whole digits. ".5" and "5." each leave one side of
  // the point empty, and allDigits refuses empty text.
  for (const char* bad : {"abc", "-1", "+1", "1e3", "0", "0.05", "0.0999999999", "3600.0000000001", "3601",
                          "99999999999999999999", ".5", "5.", "1.2.3", "1,5", "1s", "0x10", "\t1", "\xd9\xa3"}) {
    cases.push_back({fmt::format("rip sweep-period {}", bad), seconds("sweep-period", bad)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto [config, err] = weftnet::ParseConfig(write("routing rip\n" + c.content + "\n"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST_F(ConfigFile, RipVariantLinesCheckedAgainstTheWholeFile) {
  struct Case { const char* name; const char* content; const char* want; };
  for (const Case& c : {
           Case{"no routing line", "rip max-age 20\n", "Parse error on line 1:  rip max-age needs routing rip"},
           Case{"routing static", "routing static\n\nrip poison-from-next-hop\nrip max-age 20\n",
                "Parse error on line 3:  rip poison-from-next-hop needs routing rip"},
           Case{"a later routing line", "routing rip\nrip withdraw-on-down\nrip sweep-period 1\nrouting static\n",
                "Parse error on line 2:  rip withdraw-on-down needs routing rip"},
           Case{"that before the timers", "rip update-period 20\n",
                "Parse error on line 1:  rip update-period needs routing rip"},
           Case{"max-age given", "routing rip\nrip max-age 3\n",
                "Parse error on line 2:  rip max-age 3 is shorter than the update period 5"},
           Case{"update period given", "routing rip\n#\nrip update-period 20\n",
                "Parse error on line 3:  rip max-age 12 is shorter than the update period 20"},
           Case{"both: the later line", "routing rip\nrip update-period 0.5\nrip max-age 0.25\nrip sweep-period 1\n",
                "Parse error on line 3:  rip max-age 0.25 is shorter than the update period 0.5"},
           Case{"both, update period last", "rip max-age 3\nrip update-period 3.5\nrouting rip\n",
                "Parse error on line 2:  rip max-age 3 is shorter than the update period 3.5"},
           Case{"a bad line still comes first", "routing rip\nrip max-age 3\nbogus\n",
                "Parse error on line 3:  Unrecognized token bogus"},
       }) {
    SCOPED_TRACE(c.name);
    auto [config, err] = weftnet::ParseConfig(write(c.content));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST_F(ConfigFile, LongLines) {
  // A comment line padded to n bytes (before its line ending).
  auto comment = [](std::size_t n) { return "#" + std::string(n - 1, 'x'); };
  struct Case { const char* name; std::string content; int wantMode; };
  for (const Case& c : {
           // wantMode 2 means the reader reached the final "routing rip". 1 means reading stopped
           // silently after "routing static", with no error.
           Case{"65,535 bytes are read", "routing static\n" + comment(65535) + "\nrouting rip\n", 2},
           Case{"65,535 bytes with the carriage return are read",
                "routing static\r\n" + comment(65534) + "\r\nrouting rip\r\n", 2},
           Case{"65,535 bytes as the last line", "routing static\nrouting rip" + std::string(65535 - 11, ' '), 2},
           Case{"65,536 bytes end the reading", "routing static\n" + comment(65536) + "\nrouting rip\n", 1},
           Case{"65,535 bytes and a carriage return end the reading",
                "routing static\r\n" + comment(65535) + "\r\nrouting rip\r\n", 1},
           Case{"a bad line after the overlong one is never read",
                "routing static\n" + comment(70000) + "\nbogus\n" + std::string(200000, 'y'), 1},
           Case{"65,536 bytes as the last line", "routing static\nrouting rip" + std::string(65536 - 11, ' '), 1},
       }) {
    SCOPED_TRACE(c.name);
    auto [config, err] = weftnet::ParseConfig(write(c.content));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(config.RoutingMode, c.wantMode);
  }
}

TEST_F(ConfigFile, ReadingADirectoryGivesAnEmptyRecord) {
  // Opening a directory read-only succeeds on POSIX systems, but the read then fails. The reader
  // treats that as the end of the file, so the result is an empty record and no error.
  auto [config, err] = weftnet::ParseConfig(dir.string());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(dump(config), "mode 0\n");
}

TEST_F(ConfigFile, MissingFile) {
  // The three paths are a missing file, an empty path and a real file's path followed by a NUL
  // byte. ParseConfig refuses the last before calling open, even though the file itself exists.
  for (const std::string& path : {(dir / "absent.cfg").string(), std::string(), write("routing rip\n") + std::string(1, '\0')}) {
    SCOPED_TRACE(path);
    auto [config, err] = weftnet::ParseConfig(path);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "Unable to open file");
  }
}

}  // namespace
