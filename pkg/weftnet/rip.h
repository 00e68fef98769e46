// The routing engine: a distance-vector protocol carried in IP protocol 200. It keeps a table of
// every known network with its cost (hops; 0 = one of ours, 16 = unreachable) and next hop, learns
// from neighbors' responses, advertises its whole table at start and every 5 s and changes at once,
// with split horizon and poisoned reverse, answers requests, expires routes unconfirmed for 12 s,
// and mirrors its table into the stack's forwarding table as RIP entries.
//
// Threads: the packet task (the protocol handler), the update task and the expiry task. Lock order:
// routingLock first, then the stack's forwarding lock or an interface's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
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
constexpr std::chrono::seconds kRIPUpdatePeriod{5};
constexpr std::chrono::seconds kRIPExpiryPeriod{12};
constexpr std::chrono::seconds kRIPMaxAge{12};

using Clock = std::chrono::steady_clock;

struct RoutingTableEntry {
  netaddr::IPv4Prefix Prefix;
  netaddr::IPv4Addr NextHop;  // the neighbor it was learned from; our own address for our networks
  std::uint32_t Cost = 0;     // hops: 0 ours, 1-15 learned, 16 only on an entry that just expired
  std::optional<Clock::time_point> LastUpdate;  // empty for our own networks: they never expire

  RIPEntry AsRIPEntry() const { return RIPEntry{Cost, Prefix, NextHop}; }
};

class RIPManager {
 public:
  RIPManager(Weftnet& stack, const IPConfig& config);
  ~RIPManager();  // stops and joins the tasks (the router itself never gets here)
  RIPManager(const RIPManager&) = delete;
  RIPManager& operator=(const RIPManager&) = delete;

  // Fills the table with our own networks and registers the protocol handler. Start() then also
  // starts the update and expiry tasks.
  void Init();
  void Start();

  // The protocol-200 handler; runs on the packet task. Always returns no error.
  errors::Error RIPPacketHandler(Interface* iface, IPPacket& packet);

  // One step of each task, with the time passed in (tests call them directly).
  void sendRIPRequest();
  void sendRIPUpdate(const std::vector<RoutingTableEntry>& extra) EXCLUDES(routingLock);
  void checkRIPEntries(Clock::time_point now) EXCLUDES(routingLock);
  void handleMessage(const RIPMessage& msg, netaddr::IPv4Addr source, Clock::time_point now) EXCLUDES(routingLock);

  // A copy of the routing table, for tests and listings.
  std::vector<RoutingTableEntry> Snapshot() const EXCLUDES(routingLock);

  const std::vector<netaddr::IPv4Prefix>& OriginatingPrefixes() const { return originatingPrefixes; }

 private:
  void sendUpdateTo(netaddr::IPv4Addr neighbor, std::vector<RIPEntry> entries);
  void pushToForwardingTable() REQUIRES_SHARED(routingLock);
  void deleteFromForwardingTable(const std::vector<RoutingTableEntry>& entries);
  std::vector<RIPEntry> buildResponse() const REQUIRES_SHARED(routingLock);
  bool fromNeighbor(const Interface* iface, netaddr::IPv4Addr src) const;
  void updateTask(std::stop_token stop);
  void expiryTask(std::stop_token stop);

  Weftnet& ips;
  // Kept from the configuration; every network of our interfaces is advertised whether or not an
  // originate line names it.
  std::vector<netaddr::IPv4Prefix> originatingPrefixes;
  std::vector<netaddr::IPv4Addr> ripNeighbors;  // where requests and updates go, in config order
  mutable tasks::RWLock routingLock;
  std::unordered_map<netaddr::IPv4Prefix, RoutingTableEntry> routingTable GUARDED_BY(routingLock);
  std::jthread updater;
  std::jthread expirer;
};

// Builds and starts the engine: own networks in the table, handler registered for protocol 200,
// update and expiry tasks running. Never fails.
errors::Result<std::unique_ptr<RIPManager>> RIPInitialize(const IPConfig& config, Weftnet& stack);

}  // namespace weftnet
