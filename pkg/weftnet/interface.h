// A virtual interface: the router's end of one emulated link, one UDP socket bound to the
// interface's endpoint. Its receive task turns datagrams from the link's configured neighbors into
// packets on the stack's input queue; SendToNeighbor writes one packet as one datagram to a
// neighbor's endpoint on whichever thread calls it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/netaddr/netaddr.h"
#include "pkg/tasks/tasks.h"
#include "pkg/udp/udp.h"
#include "pkg/weftnet/bufferpool.h"

namespace weftnet {

class Weftnet;

// Datagrams are read into buffers of this size; a longer one is cut to it.
constexpr std::size_t kReceiveBufferSize = kDatagramBufferSize;
// Datagrams read with one system call at most, and at first (the batch doubles when a read fills
// it).
constexpr std::size_t kReceiveBatch = 32;
constexpr std::size_t kReceiveBatchFirst = 4;

class Interface {
 public:
  // Guards Enabled. Taken after the routing lock, never together with the forwarding lock or
  // another interface's lock; held only to read or write the flag.
  mutable tasks::RWLock Lock;
  std::string Name;
  udp::Socket Conn;
  netaddr::IPv4Addr AssignedIP;
  netaddr::IPv4Prefix AssignedPrefix;  // the link's network
  // Virtual address -> UDP endpoint of each neighbor on the link; filled before Start, fixed after.
  std::unordered_map<netaddr::IPv4Addr, netaddr::UDPEndpoint> Neighbors;
  logger::Logger Logger;  // the process-wide logger with interface=Name

  bool IsEnabled() const;
  void SetEnabled(bool on) EXCLUDES(Lock);
  std::string StateString() const;  // "up" or "down"

  // Starts the receive task, which puts packets on the stack's input queue.
  void Start(Weftnet& stack);
  // Stops and joins the receive task (tests build and destroy stacks; the router never stops).
  void Stop();

  // Sends the bytes of one packet to the neighbor with that virtual address. Gives the bytes sent:
  // 0 and no error when the interface is down; 0 and an error when nextHop is not a neighbor here;
  // the socket's count and error when the send fails.
  errors::Result<std::size_t> SendToNeighbor(netaddr::IPv4Addr nextHop, std::span<const std::uint8_t> bytes);

  // The endpoint of neighbor nextHop, ready to send to: null and no error when the interface is
  // down, null and an error when nextHop is no neighbor here (both logged as SendToNeighbor does).
  errors::Result<const netaddr::UDPEndpoint*> resolveNeighbor(netaddr::IPv4Addr nextHop) const;
  // The socket send of SendToNeighbor: one datagram, a failure logged.
  errors::Result<std::size_t> sendTo(std::span<const std::uint8_t> bytes, const netaddr::UDPEndpoint& to);

  ~Interface();

 private:
  friend errors::Result<std::unique_ptr<Interface>> newInterface(const std::string&, const netaddr::UDPEndpoint&,
                                                                  netaddr::IPv4Addr, netaddr::IPv4Prefix);
  void inputHandler(std::stop_token stop, Weftnet& stack);
  bool fromNeighbor(const netaddr::UDPEndpoint& sender) const;

  bool Enabled GUARDED_BY(Lock) = true;
  // The same flag for readers: written only under Lock (for writing) together with Enabled, read
  // without it, so the data path pays no lock per packet.
  std::atomic<bool> enabledNow{true};
  std::vector<netaddr::UDPEndpoint> neighborEndpoints;  // the senders taken on this link; set by Start
  std::jthread receiveTask;
};

// Binds the interface's socket. A failure ends the process with a fatal log line.
std::unique_ptr<Interface> NewInterface(const std::string& name, const netaddr::UDPEndpoint& bind,
                                        netaddr::IPv4Addr addr, netaddr::IPv4Prefix prefix);
// The same, giving the failure back instead (for tests).
errors::Result<std::unique_ptr<Interface>> newInterface(const std::string& name, const netaddr::UDPEndpoint& bind,
                                                         netaddr::IPv4Addr addr, netaddr::IPv4Prefix prefix);

}  // namespace weftnet
