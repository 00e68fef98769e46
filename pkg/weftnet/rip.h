// The routing engine: a distance-vector protocol carried in IP protocol 200. It keeps a table of
// every known network with its cost (hops; 0 = one of ours, 16 = unreachable) and next hop, learns
// from neighbors' responses, advertises its whole table at start and every 5 s and changes at once,
// with split horizon and poisoned reverse, answers requests, expires routes unconfirmed for 12 s,
// and mirrors its table into the stack's forwarding table as RIP entries.
//
// Variants, each off unless the configuration turns it on (RipOptions): other timers; a route
// withdrawn at once when its own next hop advertises it unreachable; the routes learned through an
// interface withdrawn when it goes down, and its neighbors asked for their tables when it comes
// up. A withdrawn route leaves both tables and goes out at cost 16 in a triggered update.
//
// Threads: the packet task (the protocol handler), the update task and the expiry task. Lock order:
// routingLock first, then the stack's forwarding lock or an interface's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/netaddr/netaddr.h"
#include "pkg/tasks/tasks.h"
#include "pkg/weftnet/config.h"
#include "pkg/weftnet/ripmessage.h"
#include "pkg/weftnet/weftnet.h"

namespace weftnet {

constexpr std::uint8_t kRIPProtocol = 200;
constexpr std::uint32_t kRIPInfinity = 16;
constexpr std::uint32_t kRIPCostStep = 1;
// A message carries at most this many entries, so that it fits a 1500-byte datagram after the
// 20-byte IPv4 header: 4 + 12 * 123 = 1480.
constexpr std::size_t kRIPMaxEntriesPerMessage = 123;

using Clock = std::chrono::steady_clock;

// One route as the engine reports it (Snapshot) and as expiry hands it on.
struct RoutingTableEntry {
  netaddr::IPv4Prefix Prefix;
  netaddr::IPv4Addr NextHop;  // the neighbor it was learned from; our own address for our networks
  std::uint32_t Cost = 0;     // hops: 0 ours, 1-15 learned, 16 only on an entry that just expired
  std::optional<Clock::time_point> LastUpdate;  // empty for our own networks: they never expire

  RIPEntry AsRIPEntry() const { return RIPEntry{Cost, Prefix, NextHop}; }
};

// The routing table: one route per prefix key (address and length; host bits are part of the key,
// so 10.1.0.5/24 and 10.1.0.0/24 are two routes). Built for tables of hundreds of thousands of
// routes: 20 bytes per route in one array, plus an open-addressing index of 4-byte slots kept at
// most three quarters full. Routes stay in the order they were added (our own networks first, then
// learned routes in the order they were first learned); removing routes keeps the order of the
// rest. Every message that lists the table lists it in this order. Not thread-safe: the engine
// guards it with its routing lock.
class RoutingTable {
 public:
  // One route, stored compactly. A learned route's time stamp is kept at the clock's full
  // precision, so "more than 12 s" is decided exactly.
  class Route {
   public:
    Route() = default;
    Route(netaddr::IPv4Prefix prefix, netaddr::IPv4Addr nextHop, std::uint32_t cost,
          std::optional<Clock::time_point> lastUpdate);

    netaddr::IPv4Prefix Prefix() const;
    netaddr::IPv4Addr NextHop() const;
    std::uint32_t Cost() const { return cost; }
    bool Expires() const { return (flags & kExpires) != 0; }  // false for our own networks
    Clock::time_point LastUpdate() const;                      // only when Expires()

    void SetCost(std::uint32_t c) { cost = static_cast<std::uint8_t>(c); }  // 0-16
    void SetNextHop(netaddr::IPv4Addr a);
    void SetLastUpdate(Clock::time_point t);

    RIPEntry AsRIPEntry() const { return RIPEntry{Cost(), Prefix(), NextHop()}; }
    RoutingTableEntry AsEntry() const;
    bool HasKey(const netaddr::IPv4Prefix& p) const;

   private:
    static constexpr std::uint8_t kAddrSet = 1, kNextHopSet = 2, kExpires = 4;
    std::uint32_t addr = 0;        // the prefix's address as received, host bits kept
    std::uint32_t nextHop = 0;
    std::uint32_t stamp[2] = {};   // LastUpdate in clock ticks, as two halves: keeps the record at 20 bytes
    std::uint8_t len = 0;          // prefix length 0-32
    std::uint8_t cost = 0;         // hops, 0-16
    std::uint8_t flags = 0;
  };

  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  std::size_t Size() const { return routes.size(); }
  void Reserve(std::size_t n);
  // The position of the route with that key, or kNone.
  std::uint32_t Find(const netaddr::IPv4Prefix& key) const;
  Route& At(std::uint32_t pos) { return routes[pos]; }
  const Route& At(std::uint32_t pos) const { return routes[pos]; }
  // Adds a route whose key is not in the table yet, at the end; gives its position.
  std::uint32_t Add(const Route& r);
  // Removes every route for which remove(route) is true, keeping the order of the others.
  // Positions change.
  template <typename Pred>
  void RemoveIf(Pred remove) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < routes.size(); ++i) {
      if (!remove(routes[i])) routes[kept++] = routes[i];
    }
    if (kept == routes.size()) return;
    routes.resize(kept);
    shrink();
  }

  std::vector<Route>::const_iterator begin() const { return routes.begin(); }
  std::vector<Route>::const_iterator end() const { return routes.end(); }

 private:
  std::size_t slotOf(const netaddr::IPv4Prefix& key) const;
  void reindex(std::size_t slots);  // an index of that many slots (a power of two) for the routes present
  void shrink();                    // after removals: gives unused memory back

  std::vector<Route> routes;
  std::vector<std::uint32_t> index;  // 0 = empty, otherwise position + 1; size a power of two
};

class RIPManager {
 public:
  RIPManager(Weftnet& stack, const IPConfig& config);
  ~RIPManager();  // stops and joins the tasks (the router itself never gets here)
  RIPManager(const RIPManager&) = delete;
  RIPManager& operator=(const RIPManager&) = delete;

  // Fills the table with our own networks, in the order of the interfaces, and registers the
  // protocol handler. Start() then also starts the update and expiry tasks.
  void Init();
  void Start();

  // The protocol-200 handler; runs on the packet task. Always returns no error.
  errors::Error RIPPacketHandler(Interface* iface, IPPacket& packet);

  // One step of each task, with the time passed in (tests call them directly).
  void sendRIPRequest();
  void sendRIPUpdate(const std::vector<RoutingTableEntry>& extra) EXCLUDES(routingLock);
  void checkRIPEntries(Clock::time_point now) EXCLUDES(routingLock);
  void handleMessage(const RIPMessage& msg, netaddr::IPv4Addr source, Clock::time_point now) EXCLUDES(routingLock);
  // The stack's interface hook, subscribed by Init with withdraw-on-down on; runs on the thread
  // that brought the interface up or down (the shell's). Down: every route learned from a
  // neighbor of that interface is withdrawn. Up: a request to each RIP neighbor on it.
  void interfaceChanged(Interface& iface, bool up) EXCLUDES(routingLock);

  // A copy of the routing table in table order, for tests and listings.
  std::vector<RoutingTableEntry> Snapshot() const EXCLUDES(routingLock);

  const std::vector<netaddr::IPv4Prefix>& OriginatingPrefixes() const { return originatingPrefixes; }

 private:
  class Outgoing;

  // Sends the whole table, then the extra entries, to one neighbor (split horizon with poisoned
  // reverse, 123 entries a message).
  void sendTableTo(netaddr::IPv4Addr neighbor, const std::vector<RoutingTableEntry>& extra)
      REQUIRES_SHARED(routingLock);
  void sendUpdateTo(netaddr::IPv4Addr neighbor, const std::vector<RIPEntry>& entries);
  // Requests to every RIP neighbor, or (on set) only to those that are neighbors on that interface.
  void sendRequests(const Interface* on);
  // Withdraws the learned route for prefix if source is its next hop: marks it (cost 16, until
  // dropWithdrawn) and adds it to triggered. True when it did.
  bool poison(const netaddr::IPv4Prefix& prefix, netaddr::IPv4Addr source, std::vector<RIPEntry>& triggered)
      REQUIRES(routingLock);
  void dropWithdrawn() REQUIRES(routingLock);  // removes the marked routes, keeping the others' order
  // Brings the forwarding table in line with the routes that changed, in the order given (a prefix
  // named twice ends with its last state): exactly what pushing the whole table would do, but
  // touching only these prefixes. An entry at cost 16 is a withdrawn route: its forwarding entry
  // goes if the engine put it there.
  void mirrorToForwardingTable(const std::vector<RIPEntry>& changed) REQUIRES_SHARED(routingLock);
  // Tells the forwarding table and every RIP neighbor of the changes (triggered update).
  void announce(const std::vector<RIPEntry>& changed) REQUIRES_SHARED(routingLock);
  void deleteFromForwardingTable(const std::vector<RoutingTableEntry>& entries) EXCLUDES(routingLock);
  bool fromNeighbor(const Interface* iface, netaddr::IPv4Addr src) const;
  void updateTask(std::stop_token stop);
  void expiryTask(std::stop_token stop);

  Weftnet& ips;
  // Kept from the configuration; every network of our interfaces is advertised whether or not an
  // originate line names it.
  std::vector<netaddr::IPv4Prefix> originatingPrefixes;
  std::vector<netaddr::IPv4Addr> ripNeighbors;  // where requests and updates go, in config order
  RipOptions options;                           // fixed after construction
  mutable tasks::RWLock routingLock;
  RoutingTable routingTable GUARDED_BY(routingLock);
  std::jthread updater;
  std::jthread expirer;
};

// Builds and starts the engine: own networks in the table, handler registered for protocol 200,
// update and expiry tasks running. Never fails.
errors::Result<std::unique_ptr<RIPManager>> RIPInitialize(const IPConfig& config, Weftnet& stack);

}  // namespace weftnet
