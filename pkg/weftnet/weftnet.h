// The stack: interfaces, forwarding table, own addresses, protocol handlers and the input queue.
// Receive tasks (one per interface) queue packets; one packet task takes them in order and either
// hands them to the handler of their protocol (addressed to us) or forwards them by longest-prefix
// match. Sending is synchronous on the sending thread; there is no output queue.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/netaddr/netaddr.h"
#include "pkg/tasks/tasks.h"
#include "pkg/weftnet/config.h"
#include "pkg/weftnet/fwdtable.h"
#include "pkg/weftnet/interface.h"
#include "pkg/weftnet/packet.h"

namespace weftnet {

// A protocol handler. It gets no interface (null) and the packet; it runs on the packet task, or
// on the sending thread for a packet we send to one of our own addresses, so it guards its own
// state. Its result is not examined.
using PacketHandler = std::function<errors::Error(Interface* iface, IPPacket& packet)>;

// Told of every up or down of an interface (the shell's up and down), after the interface's state
// is set and logged, on the thread that set it, with no lock of the stack held: it may take the
// routing lock and then the forwarding lock.
using InterfaceHook = std::function<void(Interface& iface, bool up)>;

// Groups the packets this thread sends: while one lives, every packet that Send, SendFrom or
// forwarding puts out on this thread is collected, in order, and written when the group ends, the
// run of each link with one system call where it can (and earlier, once 64 are waiting). A
// neighbor that gets a burst of messages (a routing update) then wakes once for it, not once per
// message. Inside a group Send gives the datagram's size and no error once the packet is routed
// and encoded; a socket failure is logged when the datagram is written ("Dropping packet"), as
// SendToNeighbor logs it. A disabled interface or an unknown next hop is reported at once, as
// without a group. Groups nest: an inner one leaves the writing to the outermost. The received
// packets of one batch are handled inside a group.
class SendGroup {
 public:
  SendGroup();
  ~SendGroup();
  SendGroup(const SendGroup&) = delete;
  SendGroup& operator=(const SendGroup&) = delete;

 private:
  bool owner = false;
};

constexpr std::size_t kInputQueueCapacity = 2048;
constexpr std::uint8_t kDefaultTTL = 32;
constexpr int kMaxLookups = 3;

class Weftnet {
 public:
  Weftnet() = default;
  ~Weftnet();  // stops and joins every task (the router itself never gets here)
  Weftnet(const Weftnet&) = delete;
  Weftnet& operator=(const Weftnet&) = delete;

  // Replaces an earlier handler of that protocol. Safe while the packet task runs.
  void RegisterHandler(std::uint8_t protocol, PacketHandler handler) EXCLUDES(handlerLock);
  bool IsLocalIP(netaddr::IPv4Addr addr) const;

  // Builds a packet here (TTL 32, source = outgoing interface's address) and routes it. Gives the
  // bytes sent and the error, if any (inside a SendGroup: see there). A packet for one of our own
  // addresses is delivered to its handler on this thread before Send returns. The payload is
  // copied into a datagram buffer, so the caller's bytes are free again when Send returns.
  errors::Result<std::size_t> Send(netaddr::IPv4Addr dst, int protocol, std::span<const std::uint8_t> payload);
  // The source argument is not used: a packet from here leaves with its interface's address.
  errors::Result<std::size_t> SendFrom(netaddr::IPv4Addr src, netaddr::IPv4Addr dst, int protocol, std::uint8_t ttl,
                                       std::span<const std::uint8_t> payload);

  // Lowers the TTL and delivers the packet locally or forwards it.
  void HandlePacket(IPPacket& packet);

  errors::Error EnableInterface(std::string_view name);
  errors::Error DisableInterface(std::string_view name);
  // Adds a hook called by EnableInterface and DisableInterface. Hooks stay for the stack's life.
  void OnInterfaceChange(InterfaceHook hook) EXCLUDES(handlerLock);
  errors::Result<Interface*> getInterfaceByName(std::string_view name) const;

  // The listings behind li, lr and ln, written to standard output.
  void PrintInterfaces() const;
  void PrintRoutes() const EXCLUDES(forwardingLock);
  void PrintNeighbors() const;
  std::string InterfacesText() const;
  std::string RoutesText() const EXCLUDES(forwardingLock);
  std::string NeighborsText() const;

  const std::vector<std::unique_ptr<Interface>>& Interfaces() const { return interfaces; }

  // The forwarding table and its lock, for the routing engine. Lock order: the engine's routing
  // lock first, then this lock or one interface's lock (never both), then the handler lock.
  tasks::RWLock& ForwardingLock() const RETURN_CAPABILITY(forwardingLock) { return forwardingLock; }
  FwdTable& ForwardingTable() REQUIRES_SHARED(forwardingLock) { return forwardingTable; }

  // Next hop of a destination: the outgoing interface and the neighbor (or our own) address.
  struct NextHop {
    Interface* iface = nullptr;
    netaddr::IPv4Addr addr;
  };
  errors::Result<NextHop> lookupRoute(netaddr::IPv4Addr dst) const EXCLUDES(forwardingLock);

  // For receive tasks: hands over a batch of received packets, in order. When nothing is queued
  // or being handled, the batch is handled at once on the calling thread (saving a thread
  // hand-off per packet); otherwise it joins the input queue behind what is there, waiting while
  // the queue is full. Either way packets are handled one at a time, in arrival order. False when
  // stopped. Empties the batch.
  bool deliver(std::vector<IPPacket>& batch, std::stop_token stop);

 private:
  friend errors::Result<std::unique_ptr<Weftnet>> Initialize(const IPConfig& config);

  errors::Result<std::size_t> sendPacket(IPPacket& packet);
  errors::Error setEnabled(std::string_view name, bool on);
  // Handles received packets in order; what they forward is written in batches at the end.
  void handleBatch(std::vector<IPPacket>& batch);
  void packetTaskBody(std::stop_token stop);

  std::vector<std::unique_ptr<Interface>> interfaces;  // configuration order; fixed before any task starts
  mutable tasks::RWLock forwardingLock;
  FwdTable forwardingTable GUARDED_BY(forwardingLock);
  tasks::BoundedQueue<IPPacket> inputQueue{kInputQueueCapacity};
  // Held by whichever thread handles received packets: the packet task while it takes a batch off
  // the queue and handles it, or a receive task handling its batch directly. So received packets
  // are handled one at a time and in queue order. Taken before any other lock.
  std::mutex handling;
  mutable tasks::RWLock handlerLock;  // guards the protocol handlers and the interface hooks
  std::unordered_map<std::uint8_t, PacketHandler> packetHandlers GUARDED_BY(handlerLock);
  std::vector<InterfaceHook> interfaceHooks GUARDED_BY(handlerLock);
  std::unordered_set<netaddr::IPv4Addr> localAddrs;  // fixed before any task starts
  std::jthread packetTask;  // declared last: stopped and joined before the members above go away
};

// Builds the stack from the configuration: binds every interface (a failure ends the process),
// fills neighbor maps and local and static forwarding entries, and starts the tasks.
errors::Result<std::unique_ptr<Weftnet>> Initialize(const IPConfig& config);

}  // namespace weftnet
