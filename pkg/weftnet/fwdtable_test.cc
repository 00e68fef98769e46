#include "pkg/weftnet/fwdtable.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using netaddr::IPv4Addr;
using netaddr::IPv4Prefix;
using weftnet::FwdEntry;

IPv4Prefix pfx(const char* text) { return netaddr::ParsePrefix(text).value; }
IPv4Addr addr(const char* text) { return netaddr::ParseAddr(text).value; }

FwdEntry staticRoute(const char* prefix, const char* hop) {
  return FwdEntry{weftnet::RouteStatic, pfx(prefix), nullptr, 0, addr(hop)};
}

TEST(FwdTable, LongestPrefixWins) {
  weftnet::FwdTable t;
  t.Put(staticRoute("0.0.0.0/0", "1.1.1.1"));
  t.Put(staticRoute("10.0.0.0/8", "2.2.2.2"));
  t.Put(staticRoute("10.1.0.0/16", "3.3.3.3"));
  t.Put(staticRoute("10.1.2.3/32", "4.4.4.4"));
  struct Case { const char* dst; const char* hop; };
  for (const Case& c : {Case{"10.1.2.3", "4.4.4.4"}, Case{"10.1.2.4", "3.3.3.3"}, Case{"10.2.0.1", "2.2.2.2"},
                        Case{"192.168.1.1", "1.1.1.1"}, Case{"0.0.0.0", "1.1.1.1"}}) {
    SCOPED_TRACE(c.dst);
    const FwdEntry* e = t.Lookup(addr(c.dst));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->NextHopAddr.String(), c.hop);
  }
  EXPECT_EQ(t.Lookup(IPv4Addr()), nullptr);  // the unset address is in no prefix, not even /0
}

TEST(FwdTable, KeysKeepHostBits) {
  weftnet::FwdTable t;
  t.Put(staticRoute("10.0.0.1/8", "1.1.1.1"));
  t.Put(staticRoute("10.0.0.0/8", "1.1.1.1"));
  EXPECT_EQ(t.Size(), 2u);
  ASSERT_NE(t.Lookup(addr("10.9.9.9")), nullptr);  // either may be chosen
  EXPECT_TRUE(t.Erase(pfx("10.0.0.0/8")));
  ASSERT_NE(t.Lookup(addr("10.9.9.9")), nullptr);
  EXPECT_EQ(t.Lookup(addr("10.9.9.9"))->Prefix.String(), "10.0.0.1/8");
  EXPECT_TRUE(t.Erase(pfx("10.0.0.1/8")));
  EXPECT_EQ(t.Lookup(addr("10.9.9.9")), nullptr);
  EXPECT_FALSE(t.Erase(pfx("10.0.0.1/8")));
}

TEST(FwdTable, PutReplacesAnEqualKey) {
  weftnet::FwdTable t;
  t.Put(FwdEntry{weftnet::RouteLocal, pfx("10.1.0.0/24"), nullptr, 0, addr("0.0.0.0")});
  t.Put(staticRoute("10.1.0.0/24", "9.9.9.9"));
  EXPECT_EQ(t.Size(), 1u);
  EXPECT_EQ(t.Lookup(addr("10.1.0.5"))->Type, weftnet::RouteStatic);
}

TEST(FwdTable, AgreesWithALinearScan) {
  std::mt19937 rng(7);
  weftnet::FwdTable t;
  std::vector<FwdEntry> all;
  for (int i = 0; i < 2000; ++i) {
    int len = static_cast<int>(rng() % 33);
    auto e = FwdEntry{weftnet::RouteRIP, IPv4Prefix(IPv4Addr::FromUint32(static_cast<std::uint32_t>(rng()) & netaddr::MaskOf(len)), len),
                      nullptr, 1, IPv4Addr::FromUint32(static_cast<std::uint32_t>(i))};
    if (t.Find(e.Prefix) == nullptr) all.push_back(e);
    t.Put(e);
    if (i % 5 == 0 && !all.empty()) {
      t.Erase(all.back().Prefix);
      all.pop_back();
    }
  }
  for (int i = 0; i < 5000; ++i) {
    IPv4Addr a = IPv4Addr::FromUint32(static_cast<std::uint32_t>(rng()));
    int best = -1;
    for (const auto& e : all) {
      if (e.Prefix.Contains(a) && e.Prefix.Len() > best) best = e.Prefix.Len();
    }
    const FwdEntry* got = t.Lookup(a);
    if (best < 0) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->Prefix.Len(), best);
      EXPECT_TRUE(got->Prefix.Contains(a));
    }
  }
}

TEST(RouteType, Letters) {
  EXPECT_EQ(weftnet::RouteTypeString(weftnet::RouteLocal), "L");
  EXPECT_EQ(weftnet::RouteTypeString(weftnet::RouteStatic), "S");
  EXPECT_EQ(weftnet::RouteTypeString(weftnet::RouteRIP), "R");
  EXPECT_EQ(weftnet::RouteTypeString(static_cast<weftnet::RouteType>(7)), "?");
}

}  // namespace
