#include "pkg/weftnet/interface.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "pkg/weftnet/packet.h"
#include "pkg/weftnet/weftnet.h"

namespace weftnet {

errors::Result<std::unique_ptr<Interface>> newInterface(const std::string& name, const netaddr::UDPEndpoint& bind,
                                                         netaddr::IPv4Addr addr, netaddr::IPv4Prefix prefix) {
  auto [sock, err] = udp::Socket::Bind(bind);
  if (err) return {nullptr, err};
  auto iface = std::make_unique<Interface>();
  iface->Name = name;
  iface->Conn = std::move(sock);
  iface->AssignedIP = addr;
  iface->AssignedPrefix = prefix;
  iface->Logger = logger::Default().With("interface", name);
  return {std::move(iface), {}};
}

std::unique_ptr<Interface> NewInterface(const std::string& name, const netaddr::UDPEndpoint& bind,
                                        netaddr::IPv4Addr addr, netaddr::IPv4Prefix prefix) {
  // The endpoint was parsed as an IPv4 address and port, so resolving it cannot fail; binding can.
  auto [iface, err] = newInterface(name, bind, addr, prefix);
  if (err) logger::Default().With("error", err.Message()).With("bindAddr", bind.String()).Fatal("Could not bind to address");
  return std::move(iface);
}

Interface::~Interface() { Stop(); }

bool Interface::IsEnabled() const { return enabledNow.load(std::memory_order_acquire); }

void Interface::SetEnabled(bool on) {
  tasks::WriteGuard guard(Lock);
  Enabled = on;
  enabledNow.store(on, std::memory_order_release);
}

std::string Interface::StateString() const { return IsEnabled() ? "up" : "down"; }

void Interface::Start(Weftnet& stack) {
  neighborEndpoints.clear();
  for (const auto& [vip, ep] : Neighbors) neighborEndpoints.push_back(ep);
  receiveTask = std::jthread([this, &stack](std::stop_token stop) { inputHandler(stop, stack); });
}

void Interface::Stop() {
  if (!receiveTask.joinable()) return;
  receiveTask.request_stop();
  Conn.Wake();
  receiveTask.join();
}

bool Interface::fromNeighbor(const netaddr::UDPEndpoint& sender) const {
  return std::find(neighborEndpoints.begin(), neighborEndpoints.end(), sender) != neighborEndpoints.end();
}

void Interface::inputHandler(std::stop_token stop, Weftnet& stack) {
  Logger.Info("Started interface");
  // Datagrams are read in batches when several are waiting; each still gets a buffer of its own,
  // which the packet made from it owns. The batch starts small and grows each time a read fills
  // it, so a quiet link holds a few buffers and a busy one the whole batch.
  std::array<DatagramBuffer, kReceiveBatch> buffers;
  std::array<std::span<std::uint8_t>, kReceiveBatch> views;
  std::array<udp::Socket::Received, kReceiveBatch> got;
  std::vector<IPPacket> packets;
  packets.reserve(kReceiveBatchFirst);
  std::size_t width = kReceiveBatchFirst;  // slots read into at a time
  std::size_t refill = width;  // slots that may have lost their buffer since they were filled
  while (!stop.stop_requested()) {
    for (std::size_t i = 0; i < refill; ++i) {
      if (!buffers[i]) {
        buffers[i] = NewDatagramBuffer();
        views[i] = std::span<std::uint8_t>(buffers[i].get(), kReceiveBufferSize);
      }
    }
    std::size_t n = Conn.ReceiveMany(std::span(views).first(width), got);
    if (stop.stop_requested()) return;  // woken to stop: what was still queued is left
    refill = n;
    if (n == width && width < kReceiveBatch) refill = width = std::min(2 * width, kReceiveBatch);
    if (n == 0) {
      switch (got[0].status) {
        case udp::Socket::RecvStatus::Woken:
          return;
        case udp::Socket::RecvStatus::Failed:
          Logger.With("error", got[0].err.Message()).Info("Read failed");
          return;
        default:
          continue;  // interrupted or a passing shortage: read again
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      // Only the configured peers of the link may put packets on it.
      if (!fromNeighbor(got[i].sender)) {
        Logger.With("sender", got[i].sender.String()).Info("Dropping packet from unknown sender");
        continue;
      }
      if (!IsEnabled()) {
        Logger.Info("Dropping packet on disabled link");
        continue;
      }
      IPPacket& packet = packets.emplace_back();
      if (auto err = ParsePacketInto(packet, this, std::move(buffers[i]), got[i].length)) {
        packets.pop_back();
        Logger.With("error", err.Message()).Warn("Dropping packet with malformed header");
      }
    }
    if (!packets.empty() && !stack.deliver(packets, stop)) return;
    packets.clear();
  }
}

errors::Result<const netaddr::UDPEndpoint*> Interface::resolveNeighbor(netaddr::IPv4Addr nextHop) const {
  if (!IsEnabled()) {
    Logger.Info("Interface is down, dropping packet");
    return {nullptr, {}};
  }
  auto it = Neighbors.find(nextHop);
  if (it == Neighbors.end()) {
    auto err = errors::New(
        fmt::format("Destination VIP {} is not a known neighbor, cannot find UDP address", nextHop.String()));
    Logger.With("error", err.Message()).Warn("Dropping packet");
    return {nullptr, err};
  }
  return {&it->second, {}};
}

errors::Result<std::size_t> Interface::SendToNeighbor(netaddr::IPv4Addr nextHop, std::span<const std::uint8_t> bytes) {
  auto [to, rerr] = resolveNeighbor(nextHop);
  if (to == nullptr) return {0, rerr};
  return sendTo(bytes, *to);
}

errors::Result<std::size_t> Interface::sendTo(std::span<const std::uint8_t> bytes, const netaddr::UDPEndpoint& to) {
  auto [n, err] = Conn.SendTo(bytes, to);
  if (err) {
    Logger.With("error", err.Message()).Warn("Dropping packet");
    return {n, err};
  }
  return {n, {}};
}

}  // namespace weftnet
