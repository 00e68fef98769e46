/*
 * Tests the route listing against a plain rendering of each row. plainRow builds a row with
 * padding helpers and fmt, and each hand-written case must match both plainRow and RouteListing,
 * so the expected strings stand for the format and not only for the listing. A large random table
 * then checks that the listing holds each entry's plain row once, after the header, in any order.
 */
#include "pkg/weftnet/listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "pkg/strutil/strutil.h"
#include "pkg/weftnet/interface.h"

namespace {

using netaddr::IPv4Addr;
using weftnet::FwdEntry;

// The parse error is not checked, so every literal passed here must parse.
netaddr::IPv4Prefix pfx(const char* t) { return netaddr::ParsePrefix(t).value; }
IPv4Addr addr(const char* t) { return netaddr::ParseAddr(t).value; }

// Only the interface's name reaches the listing; the addresses just let the interface be built.
std::unique_ptr<weftnet::Interface> iface(const std::string& name) {
  return weftnet::newInterface(name, {IPv4Addr(127, 0, 0, 1), 0}, addr("10.0.0.1"), pfx("10.0.0.0/24")).value;
}

// The row as the format "%1s %12s %10s %4d\n" gives it, written the plain way.
std::string plainRow(const FwdEntry& e) {
  // A local entry with no interface gives a bare "LOCAL:", as Row does. For the "unset next hop"
  // case, String() must give "invalid IP", since the case's expected text is checked against this
  // function too.
  std::string hop = e.IsLocal() ? "LOCAL:" + (e.Interface ? e.Interface->Name : std::string()) : e.NextHopAddr.String();
  // PadLeft only adds spaces on the left, so a longer text stays whole, as the long-name and
  // ten-digit-cost cases require.
  return fmt::format("{} {} {} {}\n", strutil::PadLeft(weftnet::RouteTypeString(e.Type), 1),
                     strutil::PadLeft(e.Prefix.String(), 12), strutil::PadLeft(hop, 10),
                     strutil::PadLeft(std::to_string(e.Cost), 4));
}

// getline drops each "\n", so it is put back and every element compares equal to a whole row from
// plainRow.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l + "\n");
  return out;
}

TEST(RouteListing, EmptyTableIsTheHeaderAlone) {
  weftnet::FwdTable t;
  EXPECT_EQ(weftnet::RouteListing(t), "T       Prefix   Next hop Cost\n");
}

TEST(RouteListing, RowsAreRightAlignedAndNeverCut) {
  auto if0 = iface("if0");
  auto longName = iface("uplink-to-the-core");
  auto wide = iface("ü€x");  // three code points in six bytes: padded by code points
  struct Case {
    const char* name;
    FwdEntry entry;
    const char* want;
  };
  const Case cases[] = {
      {"local", {weftnet::RouteLocal, pfx("10.0.0.0/24"), if0.get(), 0, {}}, "L  10.0.0.0/24  LOCAL:if0    0\n"},
      {"static", {weftnet::RouteStatic, pfx("192.168.0.0/16"), nullptr, 0, addr("10.0.0.2")},
       "S 192.168.0.0/16   10.0.0.2    0\n"},
      {"learned, short prefix", {weftnet::RouteRIP, pfx("1.0.0.0/8"), nullptr, 3, addr("10.0.0.2")},
       "R    1.0.0.0/8   10.0.0.2    3\n"},
      {"host bits and /32", {weftnet::RouteRIP, pfx("172.16.0.1/32"), nullptr, 15, addr("10.10.10.10")},
       "R 172.16.0.1/32 10.10.10.10   15\n"},
      {"cost of five digits", {weftnet::RouteRIP, pfx("10.2.0.0/16"), nullptr, 4294967295u, addr("10.0.0.2")},
       "R  10.2.0.0/16   10.0.0.2 4294967295\n"},
      {"long interface name", {weftnet::RouteLocal, pfx("0.0.0.0/0"), longName.get(), 0, {}},
       "L    0.0.0.0/0 LOCAL:uplink-to-the-core    0\n"},
      {"interface name beyond ASCII", {weftnet::RouteLocal, pfx("10.9.0.0/24"), wide.get(), 0, {}},
       "L  10.9.0.0/24  LOCAL:ü€x    0\n"},
      {"local without interface", {weftnet::RouteLocal, pfx("10.8.0.0/24"), nullptr, 0, {}},
       "L  10.8.0.0/24     LOCAL:    0\n"},
      {"unset next hop", {weftnet::RouteRIP, pfx("10.7.0.0/24"), nullptr, 2, {}},
       "R  10.7.0.0/24 invalid IP    2\n"},
      {"unknown type", {static_cast<weftnet::RouteType>(7), pfx("10.6.0.0/24"), nullptr, 1, addr("10.0.0.2")},
       "?  10.6.0.0/24   10.0.0.2    1\n"},
  };
  // Each case gets a table of its own, so the listing holds exactly the header and that one row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    weftnet::FwdTable t;
    t.Put(c.entry);
    EXPECT_EQ(weftnet::RouteListing(t), std::string("T       Prefix   Next hop Cost\n") + c.want);
    EXPECT_EQ(plainRow(c.entry), c.want);
  }
}

// A large random table: the listing holds the plain row of every entry exactly once, and nothing
// else.
TEST(RouteListing, LargeTableMatchesThePlainRows) {
  auto if0 = iface("if0");
  weftnet::FwdTable t;
  std::mt19937 rng(7);
  std::vector<std::string> want;
  for (int i = 0; i < 20000; ++i) {
    // rng() % 33 gives 0 to 32, which covers every IPv4 prefix length.
    const int len = static_cast<int>(rng() % 33);
    // The braced initializer calls rng() left to right. The type is drawn from 0 to 2. About one
    // cost in three is a full 32-bit value, for widths beyond four digits; the rest fall in 0 to
    // 15.
    FwdEntry e{static_cast<weftnet::RouteType>(rng() % 3), netaddr::IPv4Prefix(IPv4Addr::FromUint32(rng()), len),
               nullptr, static_cast<std::uint32_t>(rng() % 3 == 0 ? rng() : rng() % 16), IPv4Addr::FromUint32(rng())};
    // Local entries get an interface so their hop reads "LOCAL:if0", as in real tables.
    if (e.IsLocal()) e.Interface = if0.get();
    // A repeated prefix is skipped, so want holds exactly one row per entry that is in the table.
    if (t.Find(e.Prefix) != nullptr) continue;
    t.Put(e);
    want.push_back(plainRow(e));
  }
  std::string text = weftnet::RouteListing(t);
  auto got = lines(text);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "T       Prefix   Next hop Cost\n");
  got.erase(got.begin());
  // Both sides are sorted because the listing follows the table's iteration order, not insertion
  // order.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

}  // namespace
