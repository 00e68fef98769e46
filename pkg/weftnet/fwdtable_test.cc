/*
 * Tests FwdTable against fixed cases and against two plain references, a list scanned whole and a
 * set of networks probed at every length. The hand cases cover longest-prefix choice, keys that
 * differ only in host bits, and replacement of an equal key. The random tests mix puts, erases,
 * variants of present keys and unset addresses, then compare every key, the whole listing and many
 * lookups after each batch. The last tests check that an entry keeps its address through heavy
 * churn, that a ten-route table stays under 32 KiB, and the route-type letters.
 */
#include "pkg/weftnet/fwdtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

using netaddr::IPv4Addr;
using netaddr::IPv4Prefix;
using weftnet::FwdEntry;

IPv4Prefix pfx(const char* text) { return netaddr::ParsePrefix(text).value; }
IPv4Addr addr(const char* text) { return netaddr::ParseAddr(text).value; }

FwdEntry staticRoute(const char* prefix, const char* hop) {
  // Aggregate order is Type, Prefix, Interface, Cost, NextHopAddr: a static route with no
  // interface and cost 0.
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
  // With one of the pair gone, the other must take over that place for lookups.
  EXPECT_TRUE(t.Erase(pfx("10.0.0.0/8")));
  ASSERT_NE(t.Lookup(addr("10.9.9.9")), nullptr);
  EXPECT_EQ(t.Lookup(addr("10.9.9.9"))->Prefix.String(), "10.0.0.1/8");
  EXPECT_TRUE(t.Erase(pfx("10.0.0.1/8")));
  EXPECT_EQ(t.Lookup(addr("10.9.9.9")), nullptr);
  EXPECT_FALSE(t.Erase(pfx("10.0.0.1/8")));
}

TEST(FwdTable, PutReplacesAnEqualKey) {
  weftnet::FwdTable t;
  // A local entry, then a static one under the same key: the second replaces the first and the
  // count stays 1.
  t.Put(FwdEntry{weftnet::RouteLocal, pfx("10.1.0.0/24"), nullptr, 0, addr("0.0.0.0")});
  t.Put(staticRoute("10.1.0.0/24", "9.9.9.9"));
  EXPECT_EQ(t.Size(), 1u);
  EXPECT_EQ(t.Lookup(addr("10.1.0.5"))->Type, weftnet::RouteStatic);
}

// The reference: a plain list, scanned whole for every question.
struct Model {
  std::vector<FwdEntry> entries;

  FwdEntry* find(const IPv4Prefix& p) {
    for (auto& e : entries) {
      if (e.Prefix == p) return &e;
    }
    return nullptr;
  }
  void put(const FwdEntry& e) {
    if (FwdEntry* old = find(e.Prefix)) {
      *old = e;
    } else {
      entries.push_back(e);
    }
  }
  bool erase(const IPv4Prefix& p) {
    return std::erase_if(entries, [&](const FwdEntry& e) { return e.Prefix == p; }) > 0;
  }
  // Gives only the winning length, -1 for no match, because between keys on one network the table
  // may return either.
  int longestMatch(IPv4Addr a) const {
    int best = -1;
    for (const auto& e : entries) {
      if (e.Prefix.Contains(a) && e.Prefix.Len() > best) best = e.Prefix.Len();
    }
    return best;
  }
};

// Every field but Interface, which is null in each entry these tests build.
bool sameEntry(const FwdEntry& a, const FwdEntry& b) {
  return a.Type == b.Type && a.Prefix == b.Prefix && a.Cost == b.Cost && a.NextHopAddr == b.NextHopAddr;
}

// Puts and erases random keys into the table and the model alike, and after every batch asks both
// the same questions: every key, the whole listing, and lookups of random addresses, of addresses
// inside keys and of the first and last address of keys' networks.
TEST(FwdTable, AgreesWithALinearScan) {
  struct Case {
    const char* name;
    std::uint32_t seed;
    std::uint32_t spread;  // addresses are drawn under this many /8s (0: anywhere)
    int minLen, maxLen;
  };
  for (const Case& c : {Case{"anywhere, every length", 1, 0, 0, 32}, Case{"two /8s, every length", 2, 2, 0, 32},
                        Case{"one /8, long prefixes", 3, 1, 14, 32}, Case{"one /8, deep and dense", 4, 1, 20, 32},
                        Case{"short prefixes", 5, 0, 0, 12}}) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(c.seed);
    auto randomAddr = [&] {
      std::uint32_t a = static_cast<std::uint32_t>(rng());
      // With spread 2 the first byte becomes 10 or 11, and the low 24 bits stay random.
      if (c.spread != 0) a = (a & 0x00FFFFFFu) | ((10u + static_cast<std::uint32_t>(rng() % c.spread)) << 24);
      if (c.minLen >= 20) a &= 0xFFFF0FFFu;  // crowd the keys into a few /20s
      return IPv4Addr::FromUint32(a);
    };
    weftnet::FwdTable t;
    Model m;
    for (int batch = 0; batch < 40; ++batch) {
      for (int op = 0; op < 150; ++op) {
        // kind 0 reuses a present network, 1 takes the unset address, 7-9 erase (about 30%), and
        // the rest put a fresh random key.
        std::uint32_t kind = rng() % 10;
        int len = c.minLen + static_cast<int>(rng() % static_cast<std::uint32_t>(c.maxLen - c.minLen + 1));
        IPv4Prefix key(randomAddr(), len);
        if (kind == 0 && !m.entries.empty()) {
          // The network of a present key with other host bits, or the key itself with a new value.
          const IPv4Prefix& other = m.entries[rng() % m.entries.size()].Prefix;
          // Random bits only below the mask: for a /8, the low 24 bits change and the first byte
          // stays.
          std::uint32_t host = static_cast<std::uint32_t>(rng()) & ~netaddr::MaskOf(other.Len());
          key = IPv4Prefix(IPv4Addr::FromUint32((other.Addr().Uint32() & netaddr::MaskOf(other.Len())) | host),
                           other.Len());
          // Half the time the very same key, so Put has to replace rather than add.
          if (rng() % 2 == 0) key = other;
        } else if (kind == 1) {
          key = IPv4Prefix(IPv4Addr(), len);  // unset address: listed, never matched
        }
        // An empty model cannot supply a key to erase, so the op falls through to a put.
        if (kind >= 7 && !m.entries.empty()) {
          IPv4Prefix gone = m.entries[rng() % m.entries.size()].Prefix;
          ASSERT_TRUE(t.Erase(gone));
          m.erase(gone);
          EXPECT_EQ(t.Erase(gone), false);
          continue;
        }
        auto type = static_cast<weftnet::RouteType>(rng() % 3);
        FwdEntry e{type, key, nullptr, static_cast<std::uint32_t>(rng() % 16), IPv4Addr::FromUint32(static_cast<std::uint32_t>(rng()))};
        t.Put(e);
        m.put(e);
      }
      if (batch == 30) {  // empty it, then fill it again
        // Walks a copy because m.erase shrinks m.entries while the loop runs.
        for (const auto& e : std::vector<FwdEntry>(m.entries)) {
          ASSERT_TRUE(t.Erase(e.Prefix));
          m.erase(e.Prefix);
        }
        EXPECT_EQ(t.Lookup(randomAddr()), nullptr);
      }

      ASSERT_EQ(t.Size(), m.entries.size());
      for (const auto& e : m.entries) {
        const FwdEntry* got = t.Find(e.Prefix);
        ASSERT_NE(got, nullptr) << e.Prefix.String();
        EXPECT_TRUE(sameEntry(*got, e)) << e.Prefix.String();
      }
      std::size_t listed = 0;
      t.ForEach([&](const FwdEntry& e) {
        ++listed;
        const FwdEntry* want = m.find(e.Prefix);
        ASSERT_NE(want, nullptr) << e.Prefix.String();
        EXPECT_TRUE(sameEntry(*want, e));
      });
      EXPECT_EQ(listed, m.entries.size());

      std::vector<IPv4Addr> probes;
      for (int i = 0; i < 200; ++i) probes.push_back(randomAddr());
      for (const auto& e : m.entries) {
        // Unset addresses match nothing; of the rest, about one key in four is probed.
        if (!e.Prefix.Addr().IsSet() || rng() % 4 != 0) continue;
        std::uint32_t net = e.Prefix.Addr().Uint32() & netaddr::MaskOf(e.Prefix.Len());
        std::uint32_t host = ~netaddr::MaskOf(e.Prefix.Len());
        for (std::uint32_t a : {net, net | host, net | (static_cast<std::uint32_t>(rng()) & host), net - 1, (net | host) + 1}) {
          probes.push_back(IPv4Addr::FromUint32(a));
        }
      }
      for (IPv4Addr a : probes) {
        int best = m.longestMatch(a);
        const FwdEntry* got = t.Lookup(a);
        if (best < 0) {
          // The message is built only when the check fails, that is when got is not null.
          EXPECT_EQ(got, nullptr) << a.String() << " matched " << got->Prefix.String();
          continue;
        }
        ASSERT_NE(got, nullptr) << a.String();
        EXPECT_EQ(got->Prefix.Len(), best) << a.String() << " matched " << got->Prefix.String();
        EXPECT_TRUE(got->Prefix.Contains(a)) << a.String() << " matched " << got->Prefix.String();
        // The lookup result must be the very object Find gives for its key.
        EXPECT_EQ(t.Find(got->Prefix), got);
      }
    }
  }
}

// Large tables that change much: many routes come and go in rounds, so the trie's blocks are
// freed and reused and its pools compacted. The reference is a set of networks probed at every
// length, longest first.
TEST(FwdTable, AgreesWithASetOfNetworksThroughChurn) {
  std::mt19937 rng(11);
  weftnet::FwdTable t;
  std::set<std::pair<int, std::uint32_t>> networks;  // (length, network bits)
  std::vector<IPv4Prefix> present;
  auto randomKey = [&] {
    int len = 8 + static_cast<int>(rng() % 25);
    std::uint32_t a = (static_cast<std::uint32_t>(rng()) & 0x03FFFFFFu) | 0x0C000000u;  // 12.0.0.0/6
    return IPv4Prefix(IPv4Addr::FromUint32(a & netaddr::MaskOf(len)), len);
  };
  for (int round = 0; round < 6; ++round) {
    while (present.size() < 40000) {
      IPv4Prefix p = randomKey();
      // The set rejects a network already present, so each key is put once.
      if (!networks.emplace(p.Len(), p.Addr().Uint32()).second) continue;
      t.Put(FwdEntry{weftnet::RouteRIP, p, nullptr, 1, addr("1.1.1.1")});
      present.push_back(p);
    }
    std::shuffle(present.begin(), present.end(), rng);
    // A quarter stays: 40000 keys leave 10000 after the erases, and the next round fills back to
    // 40000.
    std::size_t keep = present.size() / 4;
    for (std::size_t i = keep; i < present.size(); ++i) {
      ASSERT_TRUE(t.Erase(present[i]));
      networks.erase({present[i].Len(), present[i].Addr().Uint32()});
    }
    present.resize(keep);
    ASSERT_EQ(t.Size(), present.size());
    for (const auto& p : present) ASSERT_NE(t.Find(p), nullptr) << p.String();
    for (int i = 0; i < 20000; ++i) {
      // Probes cover 8-15.x.x.x, so about half fall where no key can match and must miss.
      IPv4Addr a = IPv4Addr::FromUint32((static_cast<std::uint32_t>(rng()) & 0x07FFFFFFu) | 0x08000000u);
      int want = -1;
      // Longest first, stopping at the first length whose network is present.
      for (int len = 32; len >= 0 && want < 0; --len) {
        if (networks.contains({len, a.Uint32() & netaddr::MaskOf(len)})) want = len;
      }
      const FwdEntry* got = t.Lookup(a);
      ASSERT_EQ(got == nullptr ? -1 : got->Prefix.Len(), want) << a.String();
      if (got != nullptr) {
        EXPECT_TRUE(got->Prefix.Contains(a));
      }
    }
  }
}

TEST(FwdTable, EntriesStayWhereTheyAre) {
  weftnet::FwdTable t;
  t.Put(staticRoute("10.1.0.0/16", "1.1.1.1"));
  // Taken before 5000 puts and erases; chunked storage must leave this pointer valid and
  // unchanged.
  const FwdEntry* kept = t.Find(pfx("10.1.0.0/16"));
  std::mt19937 rng(3);
  std::vector<IPv4Prefix> others;
  for (int i = 0; i < 5000; ++i) {
    IPv4Prefix p(IPv4Addr::FromUint32(static_cast<std::uint32_t>(rng())), 16 + static_cast<int>(rng() % 17));
    t.Put(FwdEntry{weftnet::RouteRIP, p, nullptr, 1, addr("2.2.2.2")});
    others.push_back(p);
  }
  // Results are ignored: two equal random keys make the second erase find nothing.
  for (const auto& p : others) t.Erase(p);
  EXPECT_EQ(t.Find(pfx("10.1.0.0/16")), kept);
  EXPECT_EQ(kept->NextHopAddr.String(), "1.1.1.1");
  EXPECT_EQ(t.Lookup(addr("10.1.200.1")), kept);
}

TEST(FwdTable, ATableOfTenRoutesIsSmall) {
  weftnet::FwdTable t;
  for (const char* p : {"0.0.0.0/0", "10.0.1.0/24", "10.0.2.0/24", "10.5.0.0/16", "172.16.0.0/12", "192.168.0.0/24",
                        "10.7.7.7/32", "10.8.0.0/20", "100.64.0.0/10", "10.9.0.0/24"}) {
    t.Put(staticRoute(p, "1.1.1.1"));
  }
  // Ten routes should cost only a few kilobytes, so the bound leaves room.
  EXPECT_LT(t.MemoryBytes(), 32u * 1024);
}

TEST(RouteType, Letters) {
  EXPECT_EQ(weftnet::RouteTypeString(weftnet::RouteLocal), "L");
  EXPECT_EQ(weftnet::RouteTypeString(weftnet::RouteStatic), "S");
  EXPECT_EQ(weftnet::RouteTypeString(weftnet::RouteRIP), "R");
  // A value outside the three kinds gives "?".
  EXPECT_EQ(weftnet::RouteTypeString(static_cast<weftnet::RouteType>(7)), "?");
}

}  // namespace
