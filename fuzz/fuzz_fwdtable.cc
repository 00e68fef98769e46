// Fuzz target for the forwarding table. The input is read as a sequence of operations (puts,
// erases, exact finds and longest-prefix lookups) on keys drawn from it: fresh ones anywhere or
// crowded under one /8, present ones, present networks with other host bits, keys with an unset
// address and lengths outside 0-32. Every operation is checked against a plain list of entries
// searched from end to end: what Put keeps, what Erase answers, what Find and Lookup return, and
// that an entry stays at its address until it is erased. At the end the whole table is compared:
// its size, its listing, every key, and lookups at the edges of every network.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "fuzz/check.h"
#include "pkg/weftnet/fwdtable.h"

namespace {

using netaddr::IPv4Addr;
using netaddr::IPv4Prefix;
using weftnet::FwdEntry;

using Key = std::tuple<std::uint32_t, bool, int>;
Key keyOf(const IPv4Prefix& p) { return {p.Addr().Uint32(), p.Addr().IsSet(), p.Len()}; }

// Only keys with an address and a length 0-32 contain addresses.
bool routable(const IPv4Prefix& p) { return p.Addr().IsSet() && p.Len() >= 0 && p.Len() <= 32; }

bool contains(const IPv4Prefix& p, IPv4Addr a) {
  if (!routable(p)) return false;
  const std::uint32_t mask = p.Len() == 0 ? 0 : 0xFFFFFFFFu << (32 - p.Len());
  return ((a.Uint32() ^ p.Addr().Uint32()) & mask) == 0;
}

bool same(const FwdEntry& a, const FwdEntry& b) {
  return a.Type == b.Type && a.Prefix == b.Prefix && a.Interface == b.Interface && a.Cost == b.Cost &&
         a.NextHopAddr == b.NextHopAddr;
}

struct Model {
  std::vector<FwdEntry> entries;

  const FwdEntry* find(const IPv4Prefix& p) const {
    for (const auto& e : entries) {
      if (e.Prefix == p) return &e;
    }
    return nullptr;
  }
  void put(const FwdEntry& e) {
    for (auto& old : entries) {
      if (old.Prefix == e.Prefix) {
        old = e;
        return;
      }
    }
    entries.push_back(e);
  }
  bool erase(const IPv4Prefix& p) {
    return std::erase_if(entries, [&](const FwdEntry& e) { return e.Prefix == p; }) > 0;
  }
  int longestMatch(IPv4Addr a) const {
    int best = -1;
    for (const auto& e : entries) {
      if (contains(e.Prefix, a) && e.Prefix.Len() > best) best = e.Prefix.Len();
    }
    return best;
  }
};

class Run {
 public:
  explicit Run(FuzzedDataProvider& in) : in(in) {}

  void Step() {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0: case 1: case 2: case 3: put(); break;
      case 4: case 5: erase(); break;
      case 6: case 7: lookup(address()); break;
      case 8: find(key()); break;
      default: checkAddresses(); break;
    }
  }

  void CheckWhole() {
    FUZZ_CHECK(t.Size() == m.entries.size(), "size {}, want {}", t.Size(), m.entries.size());
    std::map<Key, int> listed;
    t.ForEach([&](const FwdEntry& e) {
      const FwdEntry* want = m.find(e.Prefix);
      FUZZ_CHECK(want != nullptr && same(*want, e), "listed {} that the model does not hold so",
                 e.Prefix.String());
      FUZZ_CHECK(++listed[keyOf(e.Prefix)] == 1, "{} listed twice", e.Prefix.String());
    });
    FUZZ_CHECK(listed.size() == m.entries.size(), "listed {} of {}", listed.size(), m.entries.size());
    checkAddresses();
    std::size_t probed = 0;
    for (const auto& e : m.entries) {
      if (!routable(e.Prefix) || ++probed > 128) continue;
      const std::uint32_t host = e.Prefix.Len() == 0 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu << (32 - e.Prefix.Len()));
      const std::uint32_t net = e.Prefix.Addr().Uint32() & ~host;
      for (std::uint32_t a : {net, net | host, net - 1, (net | host) + 1, e.Prefix.Addr().Uint32()}) {
        lookup(IPv4Addr::FromUint32(a));
      }
    }
    (void)t.MemoryBytes();
  }

 private:
  // A prefix length: mostly 0-32, sometimes one the table must keep but never match.
  int length() {
    const std::uint8_t v = in.ConsumeIntegral<std::uint8_t>();
    if (v < 231) return v % 33;
    constexpr int kOdd[] = {-1, 33, 40, 64, 255, -32, INT_MIN, INT_MAX};
    return kOdd[v % std::size(kOdd)];
  }

  // An address anywhere, or crowded into a few places so that keys share nodes.
  IPv4Addr address() {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: return IPv4Addr::FromUint32(in.ConsumeIntegral<std::uint32_t>());
      case 1: return IPv4Addr::FromUint32(0x0A000000u | in.ConsumeIntegral<std::uint16_t>());
      case 2: return IPv4Addr::FromUint32(0x0A000000u | std::uint32_t{in.ConsumeIntegral<std::uint16_t>()} << 8);
      case 3: return IPv4Addr::FromUint32(std::uint32_t{in.ConsumeIntegral<std::uint8_t>()} << 24);
      default: {
        if (m.entries.empty()) return IPv4Addr::FromUint32(in.ConsumeIntegral<std::uint32_t>());
        const IPv4Prefix& p = pick().Prefix;
        return IPv4Addr::FromUint32(p.Addr().Uint32() ^ (in.ConsumeIntegral<std::uint8_t>() & 0x0Fu));
      }
    }
  }

  const FwdEntry& pick() {
    return m.entries[in.ConsumeIntegralInRange<std::size_t>(0, m.entries.size() - 1)];
  }

  IPv4Prefix key() {
    const int kind = in.ConsumeIntegralInRange<int>(0, 9);
    if (kind <= 2 && !m.entries.empty()) {
      const IPv4Prefix p = pick().Prefix;
      if (kind == 0 || !routable(p)) return p;
      // The same network with other host bits.
      const std::uint32_t host = p.Len() == 0 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu << (32 - p.Len()));
      return IPv4Prefix(IPv4Addr::FromUint32((p.Addr().Uint32() & ~host) | (in.ConsumeIntegral<std::uint32_t>() & host)),
                        p.Len());
    }
    if (kind == 3) return IPv4Prefix(IPv4Addr(), length());
    const IPv4Addr a = address();
    return IPv4Prefix(a, length());
  }

  void put() {
    FwdEntry e;
    e.Type = static_cast<weftnet::RouteType>(in.ConsumeIntegralInRange<int>(0, 2));
    e.Prefix = key();
    e.Cost = in.ConsumeIntegralInRange<std::uint32_t>(0, 16);
    e.NextHopAddr = IPv4Addr::FromUint32(in.ConsumeIntegral<std::uint32_t>());
    const bool existed = m.find(e.Prefix) != nullptr;
    t.Put(e);
    m.put(e);
    const FwdEntry* got = t.Find(e.Prefix);
    FUZZ_CHECK(got != nullptr && same(*got, e), "{} not found as put", e.Prefix.String());
    auto [it, added] = where.emplace(keyOf(e.Prefix), got);
    FUZZ_CHECK(added != existed && it->second == got, "{} moved when put again", e.Prefix.String());
  }

  void erase() {
    const IPv4Prefix p = key();
    const bool want = m.erase(p);
    FUZZ_CHECK(t.Erase(p) == want, "Erase({}) answered {}", p.String(), !want);
    FUZZ_CHECK(!t.Erase(p), "{} erased twice", p.String());
    where.erase(keyOf(p));
  }

  void find(const IPv4Prefix& p) {
    const FwdEntry* got = t.Find(p);
    const FwdEntry* want = m.find(p);
    FUZZ_CHECK((got == nullptr) == (want == nullptr) && (got == nullptr || same(*got, *want)),
               "Find({}) disagrees", p.String());
  }

  void lookup(IPv4Addr a) {
    const FwdEntry* got = t.Lookup(a);
    const int best = m.longestMatch(a);
    if (best < 0) {
      FUZZ_CHECK(got == nullptr, "{} matched {}; want no match", a.String(), got->Prefix.String());
      return;
    }
    FUZZ_CHECK(got != nullptr, "{} matched nothing; want a /{}", a.String(), best);
    FUZZ_CHECK(got->Prefix.Len() == best && contains(got->Prefix, a) && t.Find(got->Prefix) == got,
               "{} matched {}; want a /{} that contains it", a.String(), got->Prefix.String(), best);
  }

  // Every entry is still where Put first left it.
  void checkAddresses() {
    FUZZ_CHECK(where.size() == m.entries.size(), "{} addresses kept for {} entries", where.size(),
               m.entries.size());
    for (const auto& e : m.entries) {
      const FwdEntry* got = t.Find(e.Prefix);
      FUZZ_CHECK(got != nullptr && got == where.at(keyOf(e.Prefix)) && same(*got, e), "{} moved or changed",
                 e.Prefix.String());
    }
  }

  FuzzedDataProvider& in;
  weftnet::FwdTable t;
  Model m;
  std::map<Key, const FwdEntry*> where;  // where each key's entry was when first put
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Run run(in);
  for (int step = 0; step < 1500 && in.remaining_bytes() > 0; ++step) run.Step();
  run.CheckWhole();
  return 0;
}
