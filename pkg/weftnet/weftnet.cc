#include "pkg/weftnet/weftnet.h"

#include <fmt/format.h>

#include <cstring>

#include "pkg/console/console.h"
#include "pkg/logger/logger.h"
#include "pkg/strutil/strutil.h"
#include "pkg/weftnet/listing.h"

namespace weftnet {
namespace {

// How many queued packets the packet task takes per wake-up.
constexpr std::size_t kPacketBatch = 64;
// Datagrams collected before they are written even though the batch or group goes on, so that a
// large update does not hold many buffers.
constexpr std::size_t kMaxPendingSends = 64;

// A datagram waiting to go out with the others of its batch or group. It owns the packet's
// buffer, which holds the datagram.
struct PendingSend {
  Interface* iface;
  const netaddr::UDPEndpoint* to;
  DatagramBuffer buffer;
  std::span<const std::uint8_t> wire;
  netaddr::IPv4Addr dst;
  bool fromHere;  // built here: a failure is the socket's to log, nothing was forwarded
};

// Set while this thread handles a batch of received packets or holds a SendGroup: what it sends
// is collected here and written with as few system calls as possible when the batch or group ends.
thread_local std::vector<PendingSend>* pendingSends = nullptr;

// Writes the collected datagrams, each interface's run with one call where it can. Order on each
// link is kept.
void flushSends(std::vector<PendingSend>& sends) {
  if (sends.empty()) return;
  thread_local std::vector<std::span<const std::uint8_t>> wires;
  thread_local std::vector<netaddr::UDPEndpoint> to;
  for (std::size_t i = 0; i < sends.size();) {
    std::size_t j = i;
    wires.clear();
    to.clear();
    while (j < sends.size() && sends[j].iface == sends[i].iface) {
      wires.push_back(sends[j].wire);
      to.push_back(*sends[j].to);
      ++j;
    }
    std::size_t sent = sends[i].iface->Conn.SendMany(wires, to);
    // What did not go out is sent alone, so that each failure is seen and logged as it would be.
    for (std::size_t k = i + sent; k < j; ++k) {
      auto [n, err] = sends[k].iface->sendTo(sends[k].wire, *sends[k].to);
      if (err && !sends[k].fromHere) {
        logger::Default().Info(fmt::format("Dropping packet, could not forward to {}, reason: {}\n",
                                           sends[k].dst.String(), err.Message()));
      }
    }
    i = j;
  }
  sends.clear();
}

// Sends what this thread collected so far, before something else of ours goes out on a link.
void flushPending() {
  if (pendingSends != nullptr && !pendingSends->empty()) flushSends(*pendingSends);
}

// Gives a packet built here a datagram buffer of its own holding its payload after the room for
// the header, so that it is encoded in place, can wait in a batch after its caller's bytes are
// gone, and costs no allocation. False when it does not fit one buffer.
bool adoptPayload(IPPacket& packet) {
  if (packet.Buffer) return true;
  const std::size_t headerLen = kHeaderLen + packet.Header.Options.size();
  if (headerLen + packet.Payload.size() > kDatagramBufferSize) return false;
  DatagramBuffer buffer = NewDatagramBuffer();
  std::uint8_t* payload = buffer.get() + headerLen;
  if (!packet.Payload.empty()) std::memcpy(payload, packet.Payload.data(), packet.Payload.size());
  packet.Payload = std::span<const std::uint8_t>(payload, packet.Payload.size());
  packet.Buffer = std::move(buffer);
  return true;
}

std::string row(std::initializer_list<std::pair<std::string_view, std::size_t>> fields) {
  std::string line;
  for (const auto& [text, width] : fields) {
    if (!line.empty()) line += ' ';
    line += strutil::PadLeft(text, width);
  }
  line += '\n';
  return line;
}

}  // namespace

SendGroup::SendGroup() {
  if (pendingSends != nullptr) return;  // inside a batch or another group: that one writes
  thread_local std::vector<PendingSend> sends;
  pendingSends = &sends;
  owner = true;
}

SendGroup::~SendGroup() {
  if (!owner) return;
  std::vector<PendingSend>* sends = pendingSends;
  pendingSends = nullptr;
  flushSends(*sends);
}

errors::Result<std::unique_ptr<Weftnet>> Initialize(const IPConfig& config) {
  auto stack = std::make_unique<Weftnet>();
  // No task runs yet, but the table is annotated as guarded: take the lock to say so.
  tasks::WriteGuard guard(stack->forwardingLock);
  for (const auto& ic : config.Interfaces) {
    auto iface = NewInterface(ic.Name, ic.UDPAddr, ic.AssignedIP, ic.AssignedPrefix);
    for (const auto& n : config.Neighbors) {
      if (n.InterfaceName == iface->Name) iface->Neighbors[n.DestAddr] = n.UDPAddr;
    }
    stack->forwardingTable.Put(FwdEntry{RouteLocal, ic.AssignedPrefix, iface.get(), 0, netaddr::IPv4Addr(0, 0, 0, 0)});
    stack->localAddrs.insert(ic.AssignedIP);
    stack->interfaces.push_back(std::move(iface));
  }
  for (const auto& [prefix, nextHop] : config.StaticRoutes) {
    stack->forwardingTable.Put(FwdEntry{RouteStatic, prefix, nullptr, 0, nextHop});
  }
  for (auto& iface : stack->interfaces) iface->Start(*stack);
  Weftnet* self = stack.get();
  stack->packetTask = std::jthread([self](std::stop_token stop) { self->packetTaskBody(stop); });
  return {std::move(stack), {}};
}

Weftnet::~Weftnet() {
  // Receive tasks first: they feed the queue that the packet task drains.
  for (auto& iface : interfaces) iface->Stop();
  if (packetTask.joinable()) {
    packetTask.request_stop();
    packetTask.join();
  }
}

void Weftnet::RegisterHandler(std::uint8_t protocol, PacketHandler handler) {
  tasks::WriteGuard guard(handlerLock);
  packetHandlers[protocol] = std::move(handler);
}

bool Weftnet::IsLocalIP(netaddr::IPv4Addr addr) const { return localAddrs.contains(addr); }

bool Weftnet::deliver(std::vector<IPPacket>& batch, std::stop_token stop) {
  if (handling.try_lock()) {
    // The packet task takes packets off the queue only while it holds the lock, so with the queue
    // empty nothing received earlier is still waiting: handling these now keeps the order.
    if (inputQueue.Empty()) {
      handleBatch(batch);
      handling.unlock();
      batch.clear();
      return true;
    }
    handling.unlock();
  }
  return inputQueue.PushAll(batch, stop);
}

void Weftnet::packetTaskBody(std::stop_token stop) {
  logger::Default().Info("Started packet handler");
  std::vector<IPPacket> batch;
  batch.reserve(kPacketBatch);
  while (inputQueue.WaitNotEmpty(stop)) {
    std::lock_guard<std::mutex> lock(handling);
    inputQueue.TryPopSome(batch, kPacketBatch);
    handleBatch(batch);
    batch.clear();
  }
}

void Weftnet::handleBatch(std::vector<IPPacket>& batch) {
  SendGroup group;  // what the batch forwards, and what its handlers send, goes out at its end
  for (IPPacket& p : batch) HandlePacket(p);
}

errors::Result<Weftnet::NextHop> Weftnet::lookupRoute(netaddr::IPv4Addr dst) const {
  tasks::ReadGuard guard(forwardingLock);
  netaddr::IPv4Addr current = dst;
  for (int i = 0; i < kMaxLookups; ++i) {
    const FwdEntry* entry = forwardingTable.Lookup(current);
    if (entry == nullptr) return {{}, errors::New("No match found in forwarding table")};
    if (entry->IsLocal()) return {NextHop{entry->Interface, current}, {}};
    current = entry->NextHopAddr;
  }
  return {{}, errors::New("Maximum recursion depth exceeded in lookup")};
}

errors::Result<std::size_t> Weftnet::Send(netaddr::IPv4Addr dst, int protocol, std::span<const std::uint8_t> payload) {
  return SendFrom(netaddr::IPv4Addr(0, 0, 0, 0), dst, protocol, kDefaultTTL, payload);
}

errors::Result<std::size_t> Weftnet::SendFrom(netaddr::IPv4Addr, netaddr::IPv4Addr dst, int protocol,
                                              std::uint8_t ttl, std::span<const std::uint8_t> payload) {
  IPPacket packet = NewPacket(dst, protocol, ttl, payload);
  return sendPacket(packet);
}

errors::Result<std::size_t> Weftnet::sendPacket(IPPacket& packet) {
  auto [hop, err] = lookupRoute(packet.Header.Dst);
  if (err) return {0, err};
  Interface* out = hop.iface;
  if (packet.FromHere) packet.Header.Src = out->AssignedIP;
  if (hop.addr == out->AssignedIP) {
    flushPending();
    if (!out->IsEnabled()) {
      return {0, errors::New(fmt::format("Could not send packet to local IP {}:  interface {} is down",
                                         out->AssignedIP.String(), out->Name))};
    }
    std::size_t size = packet.TotalSize();
    HandlePacket(packet);
    return {size, {}};
  }
  // The datagram is written over the packet's own buffer: a received packet's, or for one built
  // here a pool buffer that takes a copy of the payload.
  if (packet.FromHere) adoptPayload(packet);
  auto [wire, merr] = packet.MarshalInPlace();
  if (merr) {
    logger::Default().With("error", merr.Message()).Warn("Error creating packet");
    return {0, merr};
  }
  if (!wire.empty()) {
    if (pendingSends != nullptr) {
      // Inside a batch or group: the datagram joins the others and goes out when it ends.
      auto [to, rerr] = out->resolveNeighbor(hop.addr);
      if (to == nullptr) return {0, rerr};
      pendingSends->push_back(
          PendingSend{out, to, std::move(packet.Buffer), wire, packet.Header.Dst, packet.FromHere});
      if (pendingSends->size() >= kMaxPendingSends) flushSends(*pendingSends);
      return {wire.size(), {}};
    }
    return out->SendToNeighbor(hop.addr, wire);
  }
  flushPending();
  auto [bytes, berr] = packet.Marshal();
  if (berr) {
    logger::Default().With("error", berr.Message()).Warn("Error creating packet");
    return {0, berr};
  }
  return out->SendToNeighbor(hop.addr, bytes);
}

void Weftnet::HandlePacket(IPPacket& packet) {
  netaddr::IPv4Addr dst = packet.Header.Dst;
  // Tested before the local check, so TTL 1 is dropped even for us.
  packet.Header.TTL -= 1;
  if (packet.Header.TTL <= 0) {
    logger::Default().Warn("Dropping packet with 0 TTL");
    return;
  }
  if (IsLocalIP(dst)) {
    // What the handler sends joins the same batch as what was forwarded before, so it cannot
    // overtake it.
    PacketHandler handler;
    {
      tasks::ReadGuard guard(handlerLock);
      auto it = packetHandlers.find(static_cast<std::uint8_t>(packet.Header.Protocol));
      if (it != packetHandlers.end()) handler = it->second;
    }
    if (!handler) {
      logger::Default().Warn(fmt::format("No handler found for protocol {}", packet.Header.Protocol));
      return;
    }
    (void)handler(nullptr, packet);  // a handler's result is not examined
    return;
  }
  auto [n, err] = sendPacket(packet);
  if (err) {
    logger::Default().Info(
        fmt::format("Dropping packet, could not forward to {}, reason: {}\n", dst.String(), err.Message()));
  }
}

errors::Result<Interface*> Weftnet::getInterfaceByName(std::string_view name) const {
  for (const auto& iface : interfaces) {
    if (iface->Name == name) return {iface.get(), {}};
  }
  return {nullptr, errors::New(fmt::format("Interface {} not found", name))};
}

errors::Error Weftnet::setEnabled(std::string_view name, bool on) {
  auto [iface, err] = getInterfaceByName(name);
  if (err) return err;
  // The state is set (and logged) again even when it already is what was asked.
  iface->SetEnabled(on);
  iface->Logger.Info(on ? "Enabling interface" : "Disabling interface");
  std::vector<InterfaceHook> hooks;
  {
    tasks::ReadGuard guard(handlerLock);
    hooks = interfaceHooks;
  }
  for (const InterfaceHook& hook : hooks) hook(*iface, on);  // no lock held: a hook may take the routing lock
  return {};
}

void Weftnet::OnInterfaceChange(InterfaceHook hook) {
  tasks::WriteGuard guard(handlerLock);
  interfaceHooks.push_back(std::move(hook));
}

errors::Error Weftnet::EnableInterface(std::string_view name) { return setEnabled(name, true); }
errors::Error Weftnet::DisableInterface(std::string_view name) { return setEnabled(name, false); }

std::string Weftnet::InterfacesText() const {
  std::string out = row({{"Name", 4}, {"Addr/Prefix", 12}, {"State", 4}});
  for (const auto& iface : interfaces) {
    std::string addr = fmt::format("{}/{}", iface->AssignedIP.String(), iface->AssignedPrefix.Len());
    out += row({{iface->Name, 4}, {addr, 12}, {iface->StateString(), 4}});
  }
  return out;
}

std::string Weftnet::RoutesText() const {
  // One consistent state of the table: the text is built under one read lock and written after it
  // is released.
  tasks::ReadGuard guard(forwardingLock);
  return RouteListing(forwardingTable);
}

std::string Weftnet::NeighborsText() const {
  std::string out = row({{"Iface", 4}, {"VIP", 12}, {"UDPAddr", 16}});
  for (const auto& iface : interfaces) {
    if (!iface->IsEnabled()) continue;  // a disabled interface's neighbors are not listed
    for (const auto& [vip, ep] : iface->Neighbors) {
      out += row({{iface->Name, 4}, {vip.String(), 12}, {ep.String(), 16}});
    }
  }
  return out;
}

void Weftnet::PrintInterfaces() const { console::Write(InterfacesText()); }
void Weftnet::PrintRoutes() const { console::Write(RoutesText()); }
void Weftnet::PrintNeighbors() const { console::Write(NeighborsText()); }

}  // namespace weftnet
