#include "pkg/weftnet/rip.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "pkg/logger/logger.h"

namespace weftnet {

RIPManager::RIPManager(Weftnet& stack, const IPConfig& config)
    : ips(stack),
      originatingPrefixes(config.OriginatingPrefixes),
      ripNeighbors(config.RipNeighbors),
      options(config.Rip) {}

RIPManager::~RIPManager() {
  updater.request_stop();
  expirer.request_stop();
  if (updater.joinable()) updater.join();
  if (expirer.joinable()) expirer.join();
}

void RIPManager::Init() {
  {
    tasks::WriteGuard routing(routingLock);
    tasks::ReadGuard fwd(ips.ForwardingLock());
    routingTable.Reserve(ips.ForwardingTable().Size());
    // Our own networks: the local entries, with our address on the link as next hop, in the order
    // of the interfaces. Static routes stay out: they are the operator's, not ours to advertise.
    const auto& ifaces = ips.Interfaces();
    auto order = [&](const Interface* i) {
      return std::find_if(ifaces.begin(), ifaces.end(), [&](const auto& p) { return p.get() == i; }) - ifaces.begin();
    };
    std::vector<std::pair<std::ptrdiff_t, RoutingTable::Route>> own;
    ips.ForwardingTable().ForEach([&](const FwdEntry& e) {
      if (e.IsLocal() && e.Interface != nullptr) {
        own.emplace_back(order(e.Interface), RoutingTable::Route(e.Prefix, e.Interface->AssignedIP, 0, std::nullopt));
      }
    });
    std::stable_sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [pos, r] : own) {
      if (routingTable.Find(r.Prefix()) == RoutingTable::kNone) routingTable.Add(r);
    }
  }
  ips.RegisterHandler(kRIPProtocol, [this](Interface* iface, IPPacket& p) { return RIPPacketHandler(iface, p); });
  if (options.WithdrawOnDown) ips.OnInterfaceChange([this](Interface& iface, bool up) { interfaceChanged(iface, up); });
}

void RIPManager::Start() {
  updater = std::jthread([this](std::stop_token st) { updateTask(st); });
  expirer = std::jthread([this](std::stop_token st) { expiryTask(st); });
}

errors::Result<std::unique_ptr<RIPManager>> RIPInitialize(const IPConfig& config, Weftnet& stack) {
  auto rip = std::make_unique<RIPManager>(stack, config);
  rip->Init();
  rip->Start();
  return {std::move(rip), {}};
}

void RIPManager::updateTask(std::stop_token stop) {
  const auto period = std::chrono::duration_cast<Clock::duration>(options.UpdatePeriod);
  sendRIPRequest();
  sendRIPUpdate({});
  auto next = Clock::now() + period;
  while (tasks::SleepFor(next - Clock::now(), stop)) {
    sendRIPUpdate({});
    next += period;
    if (next < Clock::now()) next = Clock::now() + period;  // never catch up in a burst
  }
}

void RIPManager::expiryTask(std::stop_token stop) {
  const auto period = std::chrono::duration_cast<Clock::duration>(options.SweepPeriod);
  auto next = Clock::now() + period;
  while (tasks::SleepFor(next - Clock::now(), stop)) {
    checkRIPEntries(Clock::now());
    next += period;
    if (next < Clock::now()) next = Clock::now() + period;
  }
}

void RIPManager::sendRIPRequest() { sendRequests(nullptr); }

void RIPManager::sendRequests(const Interface* on) {
  SendGroup group;  // the requests leave in one write per link
  RIPMessage request{kRIPRequest, {}};
  std::vector<std::uint8_t> bytes = request.Serialize();
  for (const auto& n : ripNeighbors) {
    if (on == nullptr || on->Neighbors.contains(n)) (void)ips.Send(n, kRIPProtocol, bytes);  // failures are the stack's to log
  }
}

// What goes to one neighbor in one update, reply or triggered update: entries are poisoned towards
// it (split horizon with poisoned reverse; our own networks never are) and leave 123 to a message,
// each message sent as soon as it is full, so no copy of the table is ever built.
class RIPManager::Outgoing {
 public:
  Outgoing(RIPManager& engine, netaddr::IPv4Addr to) : m(engine), neighbor(to) { writer.Start(kRIPResponse); }

  void Add(std::uint32_t cost, netaddr::IPv4Prefix prefix, netaddr::IPv4Addr nextHop) {
    if (nextHop == neighbor && cost != 0) cost = kRIPInfinity;
    writer.Add(cost, prefix);
    if (writer.Count() == kRIPMaxEntriesPerMessage) flush();
  }
  // Sends what is left. A neighbor that got nothing at all gets one empty response.
  void Finish() {
    if (writer.Count() > 0 || !sent) flush();
  }

 private:
  void flush() {
    (void)m.ips.Send(neighbor, kRIPProtocol, writer.Bytes());  // failures are the stack's to log
    sent = true;
    writer.Start(kRIPResponse);
  }

  RIPManager& m;
  netaddr::IPv4Addr neighbor;
  RIPMessageWriter writer;
  bool sent = false;
};

void RIPManager::sendTableTo(netaddr::IPv4Addr neighbor, const std::vector<RoutingTableEntry>& extra) {
  Outgoing out(*this, neighbor);
  for (const RoutingTable::Route& r : routingTable) out.Add(r.Cost(), r.Prefix(), r.NextHop());
  for (const RoutingTableEntry& e : extra) out.Add(e.Cost, e.Prefix, e.NextHop);
  out.Finish();
}

void RIPManager::sendUpdateTo(netaddr::IPv4Addr neighbor, const std::vector<RIPEntry>& entries) {
  Outgoing out(*this, neighbor);
  for (const RIPEntry& e : entries) out.Add(e.Cost, e.Prefix, e.NextHop);
  out.Finish();
}

void RIPManager::sendRIPUpdate(const std::vector<RoutingTableEntry>& extra) {
  // Declared before the lock, so the messages of the whole update leave in one write per link
  // (64 at most a write) once the lock is released.
  SendGroup group;
  tasks::ReadGuard routing(routingLock);
  for (const auto& n : ripNeighbors) sendTableTo(n, extra);
}

void RIPManager::checkRIPEntries(Clock::time_point now) {
  std::vector<RoutingTableEntry> expired;
  {
    tasks::WriteGuard routing(routingLock);
    routingTable.RemoveIf([&](const RoutingTable::Route& r) {
      if (!r.Expires() || now - r.LastUpdate() <= options.MaxAge) return false;
      expired.push_back(r.AsEntry());
      expired.back().Cost = kRIPInfinity;
      return true;
    });
  }
  if (expired.empty()) return;
  sendRIPUpdate(expired);
  deleteFromForwardingTable(expired);
}

void RIPManager::mirrorToForwardingTable(const std::vector<RIPEntry>& changed) {
  tasks::WriteGuard fwd(ips.ForwardingLock());
  FwdTable& table = ips.ForwardingTable();
  for (const RIPEntry& e : changed) {
    FwdEntry* existing = table.Find(e.Prefix);
    if (e.Cost == kRIPInfinity) {
      // Withdrawn: only what the engine put there goes; a static or local entry stays.
      if (existing != nullptr && existing->Type == RouteRIP) table.Erase(e.Prefix);
      continue;
    }
    // Local and static entries are the configuration's: a learned route never replaces them.
    if (existing != nullptr) {
      if (existing->Type == RouteRIP) {
        existing->NextHopAddr = e.NextHop;
        existing->Cost = e.Cost;
      }
      continue;
    }
    table.Put(FwdEntry{RouteRIP, e.Prefix, nullptr, e.Cost, e.NextHop});
  }
}

void RIPManager::deleteFromForwardingTable(const std::vector<RoutingTableEntry>& entries) {
  tasks::ReadGuard routing(routingLock);
  tasks::WriteGuard fwd(ips.ForwardingLock());
  FwdTable& table = ips.ForwardingTable();
  for (const auto& e : entries) {
    // A prefix learned again since the sweep keeps the forwarding entry that learning gave it.
    if (routingTable.Find(e.Prefix) != RoutingTable::kNone) continue;
    // Only what the engine put there: an expired prefix that equals a static or local entry's
    // leaves that entry alone.
    const FwdEntry* existing = table.Find(e.Prefix);
    if (existing != nullptr && existing->Type == RouteRIP) table.Erase(e.Prefix);
  }
}

bool RIPManager::fromNeighbor(const Interface* iface, netaddr::IPv4Addr src) const {
  return iface != nullptr && iface->Neighbors.contains(src);
}

errors::Error RIPManager::RIPPacketHandler(Interface*, IPPacket& packet) {
  // Only messages that came in on a link from one of its configured neighbors count. This also
  // keeps a message we send to one of our own addresses (delivered on the sending thread, which
  // may hold the routing lock) from ever waiting for that lock.
  if (packet.FromHere || !fromNeighbor(packet.FromInterface, packet.Header.Src)) return {};
  auto [msg, err] = ParseRIPMessage(packet.Header.Src, packet.Payload);
  if (err) {
    logger::Default().WithError(err).Info("Unable to parse RIP message");
    return {};
  }
  handleMessage(msg, packet.Header.Src, Clock::now());
  return {};
}

void RIPManager::handleMessage(const RIPMessage& msg, netaddr::IPv4Addr source, Clock::time_point now) {
  tasks::WriteGuard routing(routingLock);
  if (msg.Command == kRIPRequest) {
    if (!msg.Entries.empty()) return;
    sendTableTo(source, {});
    return;
  }
  if (msg.Command != kRIPResponse) return;

  // Copies of the routes as each change left them: the triggered update, and what the forwarding
  // table has to follow. Every change is in it, so it is empty exactly when nothing changed.
  std::vector<RIPEntry> triggered;
  triggered.reserve(msg.Entries.size());
  bool withdrew = false;
  for (const RIPEntry& in : msg.Entries) {
    // Advertised costs of 15 and more are unreachable for us, however large. By default such an
    // entry is skipped and the route it names ages out; with poison-from-next-hop, coming from the
    // route's own next hop it withdraws the route now.
    if (in.Cost >= kRIPInfinity - kRIPCostStep) {
      if (options.PoisonFromNextHop) withdrew |= poison(in.Prefix, source, triggered);
      continue;
    }
    std::uint32_t cost = in.Cost + kRIPCostStep;
    std::uint32_t pos = routingTable.Find(in.Prefix);
    if (pos != RoutingTable::kNone && routingTable.At(pos).Cost() == kRIPInfinity) {
      // Withdrawn earlier in this message and learned anew: a new route, at the end of the table.
      dropWithdrawn();
      withdrew = false;
      pos = RoutingTable::kNone;
    }
    if (pos == RoutingTable::kNone) {
      pos = routingTable.Add(RoutingTable::Route(in.Prefix, source, cost, now));
      triggered.push_back(routingTable.At(pos).AsRIPEntry());
      continue;
    }
    RoutingTable::Route& e = routingTable.At(pos);
    if (e.Cost() == 0) continue;  // our own network
    if (e.Cost() > cost) {
      e.SetCost(cost);
      e.SetNextHop(source);
      e.SetLastUpdate(now);
    } else if (e.NextHop() != source) {
      continue;  // equal or worse through another router: not even a refresh
    } else if (e.Cost() < cost) {
      e.SetCost(cost);  // worse through its own next hop
      e.SetLastUpdate(now);
    } else {
      e.SetLastUpdate(now);  // confirmed
      continue;
    }
    triggered.push_back(e.AsRIPEntry());
  }
  if (withdrew) dropWithdrawn();
  if (triggered.empty()) return;
  announce(triggered);
}

bool RIPManager::poison(const netaddr::IPv4Prefix& prefix, netaddr::IPv4Addr source, std::vector<RIPEntry>& triggered) {
  const std::uint32_t pos = routingTable.Find(prefix);
  if (pos == RoutingTable::kNone) return false;
  RoutingTable::Route& e = routingTable.At(pos);
  // Our own networks never go, nor does a route on the word of a router that is not its next hop.
  if (e.Cost() == 0 || e.Cost() == kRIPInfinity || e.NextHop() != source) return false;
  e.SetCost(kRIPInfinity);  // marked; it leaves the table at the end of the message
  triggered.push_back(e.AsRIPEntry());
  return true;
}

void RIPManager::dropWithdrawn() {
  routingTable.RemoveIf([](const RoutingTable::Route& r) { return r.Cost() == kRIPInfinity; });
}

void RIPManager::announce(const std::vector<RIPEntry>& changed) {
  mirrorToForwardingTable(changed);
  for (const auto& n : ripNeighbors) sendUpdateTo(n, changed);
}

void RIPManager::interfaceChanged(Interface& iface, bool up) {
  if (up) {
    sendRequests(&iface);
    return;
  }
  // Declared before the lock, so the triggered update leaves once the lock is released; what would
  // go out on the interface that just went down is dropped by the stack.
  SendGroup group;
  tasks::WriteGuard routing(routingLock);
  std::vector<RIPEntry> withdrawn;
  routingTable.RemoveIf([&](const RoutingTable::Route& r) {
    if (!r.Expires() || !iface.Neighbors.contains(r.NextHop())) return false;
    withdrawn.push_back(RIPEntry{kRIPInfinity, r.Prefix(), r.NextHop()});
    return true;
  });
  if (!withdrawn.empty()) announce(withdrawn);
}

std::vector<RoutingTableEntry> RIPManager::Snapshot() const {
  tasks::ReadGuard routing(routingLock);
  std::vector<RoutingTableEntry> out;
  out.reserve(routingTable.Size());
  for (const auto& r : routingTable) out.push_back(r.AsEntry());
  return out;
}

// ---- RoutingTable

RoutingTable::Route::Route(netaddr::IPv4Prefix prefix, netaddr::IPv4Addr hop, std::uint32_t c,
                           std::optional<Clock::time_point> lastUpdate)
    : addr(prefix.Addr().Uint32()),
      len(static_cast<std::uint8_t>(prefix.Len())),
      cost(static_cast<std::uint8_t>(c)),
      flags(prefix.Addr().IsSet() ? kAddrSet : 0) {
  SetNextHop(hop);
  if (lastUpdate) SetLastUpdate(*lastUpdate);
}

netaddr::IPv4Prefix RoutingTable::Route::Prefix() const {
  return {(flags & kAddrSet) != 0 ? netaddr::IPv4Addr::FromUint32(addr) : netaddr::IPv4Addr(), len};
}

netaddr::IPv4Addr RoutingTable::Route::NextHop() const {
  return (flags & kNextHopSet) != 0 ? netaddr::IPv4Addr::FromUint32(nextHop) : netaddr::IPv4Addr();
}

void RoutingTable::Route::SetNextHop(netaddr::IPv4Addr a) {
  nextHop = a.Uint32();
  flags = static_cast<std::uint8_t>(a.IsSet() ? flags | kNextHopSet : flags & ~kNextHopSet);
}

Clock::time_point RoutingTable::Route::LastUpdate() const {
  Clock::rep ticks;
  static_assert(sizeof ticks == sizeof stamp);
  std::memcpy(&ticks, stamp, sizeof ticks);
  return Clock::time_point(Clock::duration(ticks));
}

void RoutingTable::Route::SetLastUpdate(Clock::time_point t) {
  const Clock::rep ticks = t.time_since_epoch().count();
  std::memcpy(stamp, &ticks, sizeof ticks);
  flags |= kExpires;
}

RoutingTableEntry RoutingTable::Route::AsEntry() const {
  return {Prefix(), NextHop(), Cost(), Expires() ? std::optional(LastUpdate()) : std::nullopt};
}

bool RoutingTable::Route::HasKey(const netaddr::IPv4Prefix& p) const {
  return addr == p.Addr().Uint32() && len == p.Len() && ((flags & kAddrSet) != 0) == p.Addr().IsSet();
}

namespace {

// Index slots for n routes: a power of two, at most three quarters full.
std::size_t slotsFor(std::size_t n) {
  std::size_t slots = 16;
  while (n * 4 > slots * 3) slots *= 2;
  return slots;
}

}  // namespace

std::size_t RoutingTable::slotOf(const netaddr::IPv4Prefix& key) const {
  // Fibonacci hashing of address and length: neighboring networks land far apart.
  const std::uint64_t k = (std::uint64_t{key.Addr().Uint32()} << 8) | static_cast<std::uint8_t>(key.Len());
  return static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> (64 - std::countr_zero(index.size())));
}

void RoutingTable::Reserve(std::size_t n) {
  routes.reserve(n);
  if (slotsFor(n) > index.size()) reindex(slotsFor(n));
}

std::uint32_t RoutingTable::Find(const netaddr::IPv4Prefix& key) const {
  if (index.empty()) return kNone;
  const std::size_t mask = index.size() - 1;
  for (std::size_t s = slotOf(key);; s = (s + 1) & mask) {
    const std::uint32_t v = index[s];
    if (v == 0) return kNone;
    if (routes[v - 1].HasKey(key)) return v - 1;
  }
}

std::uint32_t RoutingTable::Add(const Route& r) {
  if (slotsFor(routes.size() + 1) > index.size()) reindex(std::max(slotsFor(routes.size() + 1), index.size() * 2));
  routes.push_back(r);
  const auto pos = static_cast<std::uint32_t>(routes.size() - 1);
  const std::size_t mask = index.size() - 1;
  std::size_t s = slotOf(r.Prefix());
  while (index[s] != 0) s = (s + 1) & mask;
  index[s] = pos + 1;
  return pos;
}

void RoutingTable::shrink() {
  // A large table that expired gives its memory back: the index shrinks with the table, and so
  // does the array once most of it is unused.
  if (routes.capacity() > 4 * routes.size() && routes.capacity() > 1024) routes.shrink_to_fit();
  const std::size_t want = slotsFor(routes.size());
  reindex(index.size() > 4 * want ? want : index.size());
}

void RoutingTable::reindex(std::size_t slots) {
  index.assign(slots, 0);
  const std::size_t mask = slots - 1;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    std::size_t s = slotOf(routes[i].Prefix());
    while (index[s] != 0) s = (s + 1) & mask;
    index[s] = static_cast<std::uint32_t>(i + 1);
  }
}

}  // namespace weftnet
