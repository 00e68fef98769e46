// Micro-benchmarks of the router's per-packet building blocks, each on its own and without
// sockets or threads in the measured loop: forwarding-table lookups, inserts and deletes at table
// sizes from 10 to 1,000,000 routes (with the table's bytes per route),
// next-hop resolution over 1 to 3 lookups, the IPv4 header codec, the receive check and encoding
// of whole packets, and reading a full routing message. Then the routing engine: handling one full
// response (all entries new, or all confirmations) and one full update of a 10,000-route table.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "pkg/ipv4header/ipv4header.h"
#include "pkg/logger/logger.h"
#include "pkg/netaddr/netaddr.h"
#include "pkg/weftnet/checksum.h"
#include "pkg/weftnet/config.h"
#include "pkg/weftnet/fwdtable.h"
#include "pkg/udp/udp.h"
#include "pkg/weftnet/packet.h"
#include "pkg/weftnet/rip.h"
#include "pkg/weftnet/ripmessage.h"
#include "pkg/weftnet/weftnet.h"

namespace {

using netaddr::IPv4Addr;
using netaddr::IPv4Prefix;

constexpr std::size_t kProbes = 4096;  // lookup addresses per benchmark, cycled; a power of two

IPv4Addr addr(const char* text) { return netaddr::ParseAddr(text).value; }

// Prefix lengths in roughly the mix of a real table: mostly /24, some shorter aggregates, a few
// longer subnets and host routes.
int randomLength(std::mt19937& rng) {
  int pick = static_cast<int>(rng() % 100);
  if (pick < 55) return 24;
  if (pick < 65) return 16;
  if (pick < 80) return 20 + static_cast<int>(rng() % 4);   // 20..23
  if (pick < 90) return 25 + static_cast<int>(rng() % 6);   // 25..30
  if (pick < 95) return 32;
  return 8 + static_cast<int>(rng() % 8);                   // 8..15
}

// A random prefix of the realistic length mix, in network form.
IPv4Prefix randomPrefix(std::mt19937& rng) {
  int len = randomLength(rng);
  return IPv4Prefix(IPv4Addr::FromUint32(static_cast<std::uint32_t>(rng())), len).Network();
}

// The process's resident memory in bytes, to weigh a table as the process pays for it.
std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A table of n routes of mixed lengths (plus a default route, so every lookup finds an entry) and
// probe addresses: half inside a random route of the table, half anywhere. Built once per size
// and kept for the whole run (a million routes take a while to build); the insert and delete
// benchmarks leave it with the routes it had.
struct LookupFixture {
  weftnet::FwdTable table;
  std::vector<IPv4Prefix> prefixes;
  std::vector<IPv4Addr> probes;
  std::size_t residentGrowth = 0;  // what building the table added to the resident memory

  explicit LookupFixture(std::size_t n) : prefixes(n) {
    std::mt19937 rng(42);
    IPv4Addr hop = addr("10.255.0.2");
    std::size_t before = residentBytes();
    table.Put(weftnet::FwdEntry{weftnet::RouteStatic, IPv4Prefix(addr("0.0.0.0"), 0), nullptr, 0, hop});
    while (table.Size() < n + 1) {
      IPv4Prefix p = randomPrefix(rng);
      if (table.Find(p) != nullptr) continue;
      table.Put(weftnet::FwdEntry{weftnet::RouteStatic, p, nullptr, 1, hop});
      prefixes[table.Size() - 2] = p;
    }
    residentGrowth = residentBytes() - before;
    probes.reserve(kProbes);
    for (std::size_t i = 0; i < kProbes; ++i) {
      std::uint32_t random = static_cast<std::uint32_t>(rng());
      if (i % 2 == 0) {
        const IPv4Prefix& p = prefixes[rng() % prefixes.size()];
        std::uint32_t host = random & ~netaddr::MaskOf(p.Len());
        probes.push_back(IPv4Addr::FromUint32(p.Addr().Uint32() | host));
      } else {
        probes.push_back(IPv4Addr::FromUint32(random));
      }
    }
  }

  static LookupFixture& Of(std::size_t n) {
    static std::map<std::size_t, std::unique_ptr<LookupFixture>> built;
    auto& f = built[n];
    if (!f) f = std::make_unique<LookupFixture>(n);
    return *f;
  }
};

// Lookups of random destinations; the counters give the table's weight per route: as the table
// counts its own allocations, and as the resident memory grew while it was built (in whole pages,
// so only telling for the large tables).
void BM_FwdTableLookup(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  LookupFixture& f = LookupFixture::Of(n);
  std::size_t i = 0;
  for (auto _ : state) {
    const weftnet::FwdEntry* e = f.table.Lookup(f.probes[i++ & (kProbes - 1)]);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rss_bytes_per_route"] = static_cast<double>(f.residentGrowth) / static_cast<double>(n + 1);
  state.counters["table_bytes_per_route"] = static_cast<double>(f.table.MemoryBytes()) / static_cast<double>(n + 1);
}
BENCHMARK(BM_FwdTableLookup)->Arg(10)->Arg(1000)->Arg(100000)->Arg(1000000);

// Prefixes of the realistic mix that the table of n routes does not hold, for insert and delete.
std::vector<IPv4Prefix> freshPrefixes(const LookupFixture& f, std::size_t count) {
  std::mt19937 rng(7);
  std::vector<IPv4Prefix> out;
  while (out.size() < count) {
    IPv4Prefix p = randomPrefix(rng);
    if (f.table.Find(p) == nullptr && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

// Inserting routes into a table of n: each timed step puts one new route; after a batch the
// timer stops while the batch is erased again. Small tables get small batches, so they stay small.
void BM_FwdTableInsert(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  LookupFixture& f = LookupFixture::Of(n);
  std::vector<IPv4Prefix> batch = freshPrefixes(f, std::clamp<std::size_t>(n / 10, 64, 1024));
  IPv4Addr hop = addr("10.255.0.3");
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == batch.size()) {
      state.PauseTiming();
      for (const auto& p : batch) f.table.Erase(p);
      i = 0;
      state.ResumeTiming();
    }
    f.table.Put(weftnet::FwdEntry{weftnet::RouteRIP, batch[i++], nullptr, 2, hop});
  }
  for (std::size_t j = 0; j < i; ++j) f.table.Erase(batch[j]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FwdTableInsert)->Arg(10)->Arg(1000)->Arg(100000)->Arg(1000000);

// Deleting routes from a table of n: the batch is put in with the timer stopped, then each timed
// step erases one of them.
void BM_FwdTableDelete(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  LookupFixture& f = LookupFixture::Of(n);
  std::vector<IPv4Prefix> batch = freshPrefixes(f, std::clamp<std::size_t>(n / 10, 64, 1024));
  IPv4Addr hop = addr("10.255.0.3");
  std::size_t i = batch.size();
  for (auto _ : state) {
    if (i == batch.size()) {
      state.PauseTiming();
      for (const auto& p : batch) f.table.Put(weftnet::FwdEntry{weftnet::RouteRIP, p, nullptr, 2, hop});
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(f.table.Erase(batch[i++]));
  }
  for (std::size_t j = i; j < batch.size(); ++j) f.table.Erase(batch[j]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FwdTableDelete)->Arg(10)->Arg(1000)->Arg(100000)->Arg(1000000);

// Next-hop resolution through the stack, with its read lock, over a router's usual small table:
// a directly connected destination takes 1 lookup, one behind a static route 2, one behind a route
// whose next hop is itself behind a static route 3. The stack binds one socket on 127.0.0.1 and
// runs its (idle) tasks while the benchmark runs.
void BM_LookupRoute(benchmark::State& state) {
  weftnet::IPConfig config;
  config.Interfaces.push_back(weftnet::InterfaceConfig{"if0", addr("10.0.0.1"),
                                                      IPv4Prefix(addr("10.0.0.0"), 24), {addr("127.0.0.1"), 0}});
  config.Neighbors.push_back(weftnet::NeighborConfig{addr("10.0.0.2"), {addr("127.0.0.1"), 9}, "if0"});
  config.RoutingMode = weftnet::RoutingStatic;
  config.StaticRoutes[IPv4Prefix(addr("10.1.0.0"), 16)] = addr("10.0.0.2");
  config.StaticRoutes[IPv4Prefix(addr("10.2.0.0"), 16)] = addr("10.1.0.7");
  auto [stack, err] = weftnet::Initialize(config);
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const std::array<IPv4Addr, 3> destinations = {addr("10.0.0.2"), addr("10.1.2.3"), addr("10.2.3.4")};
  IPv4Addr dst = destinations[static_cast<std::size_t>(state.range(0)) - 1];
  for (auto _ : state) {
    auto hop = stack->lookupRoute(dst);
    benchmark::DoNotOptimize(hop);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupRoute)->ArgName("steps")->DenseRange(1, 3);

// A marshalled 20-byte header with a valid checksum followed by a payload of the given size.
std::vector<std::uint8_t> wirePacket(std::size_t payload) {
  std::vector<std::uint8_t> payloadBytes(payload, 0xAB);
  weftnet::IPPacket p = weftnet::NewPacket(addr("10.0.2.2"), 0, 64, payloadBytes);
  p.Header.Src = addr("10.0.1.2");
  auto [bytes, err] = p.Marshal();
  (void)err;  // a header built by NewPacket always encodes
  return bytes;
}

void BM_HeaderParse(benchmark::State& state) {
  std::vector<std::uint8_t> bytes = wirePacket(64);
  for (auto _ : state) {
    auto h = ipv4header::ParseHeader(bytes);
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeaderParse);

void BM_HeaderParseInPlace(benchmark::State& state) {
  std::vector<std::uint8_t> bytes = wirePacket(64);
  ipv4header::IPv4Header h;
  for (auto _ : state) {
    auto err = h.Parse(bytes);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeaderParseInPlace);

void BM_HeaderMarshal(benchmark::State& state) {
  auto h = ipv4header::ParseHeader(wirePacket(64)).value;
  for (auto _ : state) {
    auto bytes = h.Marshal();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeaderMarshal);

void BM_HeaderMarshalInto(benchmark::State& state) {
  auto h = ipv4header::ParseHeader(wirePacket(64)).value;
  std::array<std::uint8_t, ipv4header::kMaxHeaderLen> out{};
  for (auto _ : state) {
    auto n = h.MarshalInto(out);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeaderMarshalInto);

void BM_HeaderChecksum(benchmark::State& state) {
  std::vector<std::uint8_t> bytes = wirePacket(64);
  std::span<const std::uint8_t> header(bytes.data(), weftnet::kHeaderLen);
  for (auto _ : state) {
    std::uint16_t sum = weftnet::OnesComplementSum(header, 0);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeaderChecksum);

// The receive check of a whole datagram: header decode, checksum test, total length cut.
void BM_ParsePacket(benchmark::State& state) {
  std::vector<std::uint8_t> bytes = wirePacket(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto p = weftnet::ParsePacket(nullptr, bytes);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ParsePacket)->ArgName("payload")->Arg(64)->Arg(1400);

// Encoding a forwarded packet: new total length and checksum, header and payload into one buffer.
void BM_PacketMarshal(benchmark::State& state) {
  std::vector<std::uint8_t> bytes = wirePacket(static_cast<std::size_t>(state.range(0)));
  auto [p, err] = weftnet::ParsePacket(nullptr, bytes);
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto out = p.Marshal();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_PacketMarshal)->ArgName("payload")->Arg(64)->Arg(1400);

// The largest message that fits one datagram: 4 + 123 x 12 = 1480 bytes after the IPv4 header.
constexpr std::size_t kFullRIPEntries = 123;

std::vector<std::uint8_t> fullRIPMessage() {
  weftnet::RIPMessage m;
  m.Command = weftnet::kRIPResponse;
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < kFullRIPEntries; ++i) {
    int len = randomLength(rng);
    IPv4Prefix p = IPv4Prefix(IPv4Addr::FromUint32(static_cast<std::uint32_t>(rng())), len).Network();
    m.Entries.push_back(weftnet::RIPEntry{static_cast<std::uint32_t>(1 + i % 15), p, {}});
  }
  return m.Serialize();
}

void BM_RIPParseFull(benchmark::State& state) {
  std::vector<std::uint8_t> bytes = fullRIPMessage();
  IPv4Addr source = addr("10.0.0.2");
  for (auto _ : state) {
    auto m = weftnet::ParseRIPMessage(source, bytes);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFullRIPEntries));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_RIPParseFull);

void BM_RIPSerializeFull(benchmark::State& state) {
  auto [m, err] = weftnet::ParseRIPMessage(addr("10.0.0.2"), fullRIPMessage());
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto bytes = m.Serialize();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFullRIPEntries));
}
BENCHMARK(BM_RIPSerializeFull);

// ---- The routing engine ----------------------------------------------------------------------

using weftnet::Clock;

// Where the engine's messages end up. SendsFail: both interfaces are down, so every send still
// looks up its route and encodes its packet, then stops short of the system call; the figures are
// the router's own work. SendsReachSockets: every message is written to a neighbor socket on
// 127.0.0.1 that nobody reads (the kernel drops what no longer fits its buffer), so the figures
// include one sendto per message.
enum class Sends { Fail, ReachSockets };

const netaddr::UDPEndpoint kLoopbackAnyPort{IPv4Addr(127, 0, 0, 1), 0};
const IPv4Addr kN1 = IPv4Addr(10, 0, 0, 2);
const IPv4Addr kN2 = IPv4Addr(10, 1, 0, 2);

// A router with two links, if0 10.0.0.1/24 to n1 = 10.0.0.2 and if1 10.1.0.1/24 to n2 = 10.1.0.2,
// and its routing engine, initialised without its update and expiry tasks: each step runs when
// the benchmark calls it, with the time it passes. Updates go to ripNeighbors.
struct RIPRouter {
  udp::Socket n1, n2;
  std::unique_ptr<weftnet::Weftnet> stack;
  std::unique_ptr<weftnet::RIPManager> rip;
  errors::Error err;

  RIPRouter(std::vector<IPv4Addr> ripNeighbors, Sends sends) {
    auto [s1, err1] = udp::Socket::Bind(kLoopbackAnyPort);
    auto [s2, err2] = udp::Socket::Bind(kLoopbackAnyPort);
    if (err1 || err2) {
      err = err1 ? err1 : err2;
      return;
    }
    n1 = std::move(s1);
    n2 = std::move(s2);
    weftnet::IPConfig cfg;
    cfg.Interfaces.push_back({"if0", addr("10.0.0.1"), IPv4Prefix(addr("10.0.0.0"), 24), kLoopbackAnyPort});
    cfg.Interfaces.push_back({"if1", addr("10.1.0.1"), IPv4Prefix(addr("10.1.0.0"), 24), kLoopbackAnyPort});
    cfg.Neighbors.push_back({kN1, n1.LocalEndpoint(), "if0"});
    cfg.Neighbors.push_back({kN2, n2.LocalEndpoint(), "if1"});
    cfg.RipNeighbors = std::move(ripNeighbors);
    cfg.RoutingMode = weftnet::RoutingRIP;
    auto [s, serr] = weftnet::Initialize(cfg);
    if (serr) {
      err = serr;
      return;
    }
    stack = std::move(s);
    if (sends == Sends::Fail) {
      (void)stack->DisableInterface("if0");  // both names exist
      (void)stack->DisableInterface("if1");
    }
    rip = std::make_unique<weftnet::RIPManager>(*stack, cfg);
    rip->Init();
  }
};

// A response of count /24 networks numbered from first upwards inside base/8, every one at cost.
// Consecutive numbers make distinct keys that cannot collide with other blocks.
weftnet::RIPMessage responseOf(IPv4Addr base, std::size_t first, std::size_t count, std::uint32_t cost) {
  weftnet::RIPMessage m{weftnet::kRIPResponse, {}};
  m.Entries.reserve(count);
  for (std::size_t i = first; i < first + count; ++i) {
    IPv4Addr a = IPv4Addr::FromUint32(base.Uint32() + static_cast<std::uint32_t>(i << 8));
    m.Entries.push_back(weftnet::RIPEntry{cost, IPv4Prefix(a, 24), {}});
  }
  return m;
}

const IPv4Addr kFillBase = IPv4Addr(20, 0, 0, 0);      // routes already in the table
const IPv4Addr kMeasuredBase = IPv4Addr(30, 0, 0, 0);  // the routes of the measured message

// Routes already in the table, learned from n2 in one message (the engine takes any length from
// memory; on the wire it would be several). They are stamped far in the future, so no sweep
// the benchmark runs ever expires them, however many iterations it takes.
constexpr auto kFarFuture = std::chrono::hours(24 * 365 * 10);

void fill(RIPRouter& r, std::size_t routes, Clock::time_point now) {
  if (routes > 0) r.rip->handleMessage(responseOf(kFillBase, 0, routes, 1), kN2, now + kFarFuture);
}

// One full response (123 entries, the most a datagram carries) from n1 whose networks are all new
// (row 1): 123 inserts into the routing table and 123 into the forwarding table, and a triggered
// update of 123 entries to each of the two RIP neighbors. Between iterations, untimed, a sweep 13 s
// later expires the 123 again, so every iteration starts from the same table: the table-size
// routes from n2 plus our own two networks. Only the changed prefixes reach the forwarding table,
// so the cost should not grow with the table size.
void BM_RIPResponseNew(benchmark::State& state, Sends sends) {
  RIPRouter r({kN1, kN2}, sends);
  if (r.err) {
    state.SkipWithError(r.err.Message().c_str());
    return;
  }
  const auto routes = static_cast<std::size_t>(state.range(0));
  Clock::time_point now = Clock::now();
  fill(r, routes, now);
  const weftnet::RIPMessage msg = responseOf(kMeasuredBase, 0, kFullRIPEntries, 2);
  const auto expireAll = weftnet::kRIPMaxAge + std::chrono::seconds(1);
  // One untimed round first, to check that the reset really restores the table.
  r.rip->handleMessage(msg, kN1, now);
  std::size_t learned = r.rip->Snapshot().size();
  now += expireAll;
  r.rip->checkRIPEntries(now);
  std::size_t reset = r.rip->Snapshot().size();
  if (learned != routes + 2 + kFullRIPEntries || reset != routes + 2) {
    state.SkipWithError("the engine did not learn or expire the measured routes");
    return;
  }
  for (auto _ : state) {
    r.rip->handleMessage(msg, kN1, now);
    state.PauseTiming();
    now += expireAll;
    r.rip->checkRIPEntries(now);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFullRIPEntries));
}
BENCHMARK_CAPTURE(BM_RIPResponseNew, sends_fail, Sends::Fail)->ArgName("table")->Arg(0)->Arg(10000);
BENCHMARK_CAPTURE(BM_RIPResponseNew, sends_reach_sockets, Sends::ReachSockets)->ArgName("table")->Arg(0);

// The steady state: the same full response again from the same neighbor at the same costs, so
// every entry is a confirmation (row 6): a lookup and a new time stamp each, no push, no send.
void BM_RIPResponseConfirm(benchmark::State& state) {
  RIPRouter r({kN1, kN2}, Sends::Fail);
  if (r.err) {
    state.SkipWithError(r.err.Message().c_str());
    return;
  }
  const auto routes = static_cast<std::size_t>(state.range(0));
  Clock::time_point now = Clock::now();
  fill(r, routes, now);
  const weftnet::RIPMessage msg = responseOf(kMeasuredBase, 0, kFullRIPEntries, 2);
  r.rip->handleMessage(msg, kN1, now);
  if (r.rip->Snapshot().size() != routes + 2 + kFullRIPEntries) {
    state.SkipWithError("the engine did not learn the measured routes");
    return;
  }
  for (auto _ : state) r.rip->handleMessage(msg, kN1, now);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFullRIPEntries));
}
BENCHMARK(BM_RIPResponseConfirm)->ArgName("table")->Arg(0)->Arg(10000)->Arg(100000);

// One full update (the 5-second periodic one) to one RIP neighbor, n1, of a table of routes
// learned from n2 plus our own two networks: poisoned reverse, and ceil(entries / 123) messages,
// each encoded straight from the table and sent. Items are table entries, so items/s gives
// the cost per route.
void BM_RIPFullUpdate(benchmark::State& state, Sends sends) {
  RIPRouter r({kN1}, sends);
  if (r.err) {
    state.SkipWithError(r.err.Message().c_str());
    return;
  }
  const auto routes = static_cast<std::size_t>(state.range(0));
  fill(r, routes, Clock::now());
  const std::size_t entries = r.rip->Snapshot().size();
  if (entries != routes + 2) {
    state.SkipWithError("the engine did not learn the table");
    return;
  }
  for (auto _ : state) r.rip->sendRIPUpdate({});
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entries));
  state.counters["messages"] = static_cast<double>((entries + weftnet::kRIPMaxEntriesPerMessage - 1) /
                                                   weftnet::kRIPMaxEntriesPerMessage);
}
BENCHMARK_CAPTURE(BM_RIPFullUpdate, sends_fail, Sends::Fail)->ArgName("routes")->Arg(10000)->Arg(100000);
BENCHMARK_CAPTURE(BM_RIPFullUpdate, sends_reach_sockets, Sends::ReachSockets)->ArgName("routes")->Arg(10000);

}  // namespace

int main(int argc, char** argv) {
  // The stack benchmark starts interface and packet tasks, which log their start at info level.
  logger::SetLevel(logger::Level::Warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
