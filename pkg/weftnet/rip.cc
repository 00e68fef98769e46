#include "pkg/weftnet/rip.h"

#include <algorithm>

#include "pkg/logger/logger.h"

namespace weftnet {

RIPManager::RIPManager(Weftnet& stack, const IPConfig& config)
    : ips(stack), originatingPrefixes(config.OriginatingPrefixes), ripNeighbors(config.RipNeighbors) {}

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
    routingTable.reserve(ips.ForwardingTable().Size());
    // Our own networks: the local entries, with our address on the link as next hop. Static
    // routes stay out: they are the operator's, not ours to advertise.
    std::vector<RoutingTableEntry> own;
    ips.ForwardingTable().ForEach([&](const FwdEntry& e) {
      if (e.IsLocal() && e.Interface != nullptr) own.push_back({e.Prefix, e.Interface->AssignedIP, 0, std::nullopt});
    });
    for (auto& e : own) routingTable[e.Prefix] = e;
  }
  ips.RegisterHandler(kRIPProtocol, [this](Interface* iface, IPPacket& p) { return RIPPacketHandler(iface, p); });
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
  sendRIPRequest();
  sendRIPUpdate({});
  auto next = Clock::now() + kRIPUpdatePeriod;
  while (tasks::SleepFor(next - Clock::now(), stop)) {
    sendRIPUpdate({});
    next += kRIPUpdatePeriod;
    if (next < Clock::now()) next = Clock::now() + kRIPUpdatePeriod;  // never catch up in a burst
  }
}

void RIPManager::expiryTask(std::stop_token stop) {
  auto next = Clock::now() + kRIPExpiryPeriod;
  while (tasks::SleepFor(next - Clock::now(), stop)) {
    checkRIPEntries(Clock::now());
    next += kRIPExpiryPeriod;
    if (next < Clock::now()) next = Clock::now() + kRIPExpiryPeriod;
  }
}

void RIPManager::sendRIPRequest() {
  RIPMessage request{kRIPRequest, {}};
  std::vector<std::uint8_t> bytes = request.Serialize();
  for (const auto& n : ripNeighbors) (void)ips.Send(n, kRIPProtocol, bytes);  // failures are the stack's to log
}

std::vector<RIPEntry> RIPManager::buildResponse() const {
  std::vector<RIPEntry> out;
  out.reserve(routingTable.size());
  for (const auto& [prefix, entry] : routingTable) out.push_back(entry.AsRIPEntry());
  return out;
}

void RIPManager::sendUpdateTo(netaddr::IPv4Addr neighbor, std::vector<RIPEntry> entries) {
  // Split horizon with poisoned reverse: what we learned from this neighbor goes back at infinity.
  for (auto& e : entries) {
    if (e.NextHop == neighbor && e.Cost != 0) e.Cost = kRIPInfinity;
  }
  // A message must fit one datagram: larger tables go out as several messages, in table order.
  // An empty table still sends one (empty) response.
  std::size_t at = 0;
  do {
    std::size_t n = std::min(kRIPMaxEntriesPerMessage, entries.size() - at);
    RIPMessage msg{kRIPResponse, {}};
    msg.Entries.assign(entries.begin() + static_cast<std::ptrdiff_t>(at),
                       entries.begin() + static_cast<std::ptrdiff_t>(at + n));
    (void)ips.Send(neighbor, kRIPProtocol, msg.Serialize());
    at += n;
  } while (at < entries.size());
}

void RIPManager::sendRIPUpdate(const std::vector<RoutingTableEntry>& extra) {
  tasks::ReadGuard routing(routingLock);
  for (const auto& n : ripNeighbors) {
    std::vector<RIPEntry> entries = buildResponse();
    for (const auto& e : extra) entries.push_back(e.AsRIPEntry());
    sendUpdateTo(n, std::move(entries));
  }
}

void RIPManager::checkRIPEntries(Clock::time_point now) {
  std::vector<RoutingTableEntry> expired;
  {
    tasks::WriteGuard routing(routingLock);
    for (auto it = routingTable.begin(); it != routingTable.end();) {
      const auto& e = it->second;
      if (e.LastUpdate && now - *e.LastUpdate > kRIPMaxAge) {
        expired.push_back(e);
        expired.back().Cost = kRIPInfinity;
        it = routingTable.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (expired.empty()) return;
  sendRIPUpdate(expired);
  deleteFromForwardingTable(expired);
}

void RIPManager::pushToForwardingTable() {
  tasks::WriteGuard fwd(ips.ForwardingLock());
  FwdTable& table = ips.ForwardingTable();
  for (const auto& [prefix, e] : routingTable) {
    if (FwdEntry* existing = table.Find(prefix)) {
      // Local and static entries are the configuration's: a learned route never replaces them.
      if (existing->Type == RouteRIP) {
        existing->NextHopAddr = e.NextHop;
        existing->Cost = e.Cost;
      }
      continue;
    }
    table.Put(FwdEntry{RouteRIP, prefix, nullptr, e.Cost, e.NextHop});
  }
}

void RIPManager::deleteFromForwardingTable(const std::vector<RoutingTableEntry>& entries) {
  tasks::ReadGuard routing(routingLock);
  tasks::WriteGuard fwd(ips.ForwardingLock());
  FwdTable& table = ips.ForwardingTable();
  for (const auto& e : entries) {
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
    sendUpdateTo(source, buildResponse());
    return;
  }
  if (msg.Command != kRIPResponse) return;

  std::vector<RIPEntry> triggered;
  bool changed = false;
  for (const RIPEntry& in : msg.Entries) {
    // Advertised costs of 15 and more are unreachable for us, however large.
    if (in.Cost >= kRIPInfinity - kRIPCostStep) continue;
    std::uint32_t cost = in.Cost + kRIPCostStep;
    auto it = routingTable.find(in.Prefix);
    if (it == routingTable.end()) {
      auto [ins, ok] = routingTable.emplace(in.Prefix, RoutingTableEntry{in.Prefix, source, cost, now});
      triggered.push_back(ins->second.AsRIPEntry());
      changed = true;
      continue;
    }
    RoutingTableEntry& e = it->second;
    if (e.Cost == 0) continue;  // our own network
    if (e.Cost > cost) {
      e.Cost = cost;
      e.NextHop = source;
      e.LastUpdate = now;
    } else if (e.NextHop != source) {
      continue;  // equal or worse through another router: not even a refresh
    } else if (e.Cost < cost) {
      e.Cost = cost;  // worse through its own next hop
      e.LastUpdate = now;
    } else {
      e.LastUpdate = now;  // confirmed
      continue;
    }
    triggered.push_back(e.AsRIPEntry());
    changed = true;
  }
  if (!changed) return;
  pushToForwardingTable();
  if (triggered.empty()) return;
  for (const auto& n : ripNeighbors) sendUpdateTo(n, triggered);
}

std::vector<RoutingTableEntry> RIPManager::Snapshot() const {
  tasks::ReadGuard routing(routingLock);
  std::vector<RoutingTableEntry> out;
  out.reserve(routingTable.size());
  for (const auto& [p, e] : routingTable) out.push_back(e);
  return out;
}

}  // namespace weftnet
