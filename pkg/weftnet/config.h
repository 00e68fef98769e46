// The network description file: one router's interfaces, neighbors, routing mode, static routes
// and RIP settings, read once at start-up into an IPConfig. Each line is checked on its own, in
// file order; the file is not validated as a whole (interface names need not be unique, and a
// neighbor may name an interface that no line declares). Binding sockets, building the forwarding
// table and running RIP are left to the stack and the RIP engine. The few checks that need the
// whole file (the RIP variant lines against the final routing mode and against each other) run
// once after the last line.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/netaddr/netaddr.h"

namespace weftnet {

enum RoutingMode : int { RoutingNone = 0, RoutingStatic = 1, RoutingRIP = 2 };

// One "interface <name> <prefix> <bindAddr>" line.
struct InterfaceConfig {
  std::string Name;                     // as written
  netaddr::IPv4Addr AssignedIP;         // the address part of the prefix word: the interface's own address
  netaddr::IPv4Prefix AssignedPrefix;   // the prefix word with its host bits cleared: the connected network
  netaddr::UDPEndpoint UDPAddr;         // the local UDP endpoint the interface binds
};

// One "neighbor <vip> at <bindAddr> via <interface name>" line.
struct NeighborConfig {
  netaddr::IPv4Addr DestAddr;           // the neighbor's virtual address
  netaddr::UDPEndpoint UDPAddr;         // where datagrams for the neighbor are sent
  std::string InterfaceName;            // as written; not checked against the interface lines
};

// The routing engine's timers as the protocol defines them.
constexpr std::chrono::seconds kRIPUpdatePeriod{5};   // a full update to every RIP neighbor
constexpr std::chrono::seconds kRIPExpiryPeriod{12};  // an expiry sweep
constexpr std::chrono::seconds kRIPMaxAge{12};        // a learned route older than this expires

// Opt-in variants of the routing engine, one per "rip" line below; only meaningful with routing
// rip. Without those lines every field keeps its default, which is the protocol as it always ran.
//   rip update-period SECONDS     rip sweep-period SECONDS     rip max-age SECONDS
//   rip poison-from-next-hop      rip withdraw-on-down
// SECONDS is a decimal with an optional fraction, from 0.1 to 3600.
struct RipOptions {
  std::chrono::nanoseconds UpdatePeriod = kRIPUpdatePeriod;
  std::chrono::nanoseconds SweepPeriod = kRIPExpiryPeriod;
  std::chrono::nanoseconds MaxAge = kRIPMaxAge;
  // An unreachable cost (15 or more advertised) from a route's own next hop withdraws the route at
  // once instead of leaving it to age out.
  bool PoisonFromNextHop = false;
  // Bringing an interface down withdraws every route learned through it at once; bringing it up
  // asks its RIP neighbors for their tables.
  bool WithdrawOnDown = false;

  // Where the lines stood (0: not given), for the checks made after the last line. Not options.
  struct Lines {
    int First = 0;               // the first of the five lines
    std::string_view FirstName;  // its sub-command, as in "update-period"
    int UpdatePeriod = 0;        // the last line that set each
    int MaxAge = 0;
  } Given;

  // True when the options themselves are equal, wherever they were set.
  bool SameAs(const RipOptions& o) const {
    return UpdatePeriod == o.UpdatePeriod && SweepPeriod == o.SweepPeriod && MaxAge == o.MaxAge &&
           PoisonFromNextHop == o.PoisonFromNextHop && WithdrawOnDown == o.WithdrawOnDown;
  }
};

// The parsed file. Every address, prefix and endpoint in it is set.
struct IPConfig {
  std::vector<InterfaceConfig> Interfaces;             // file order
  std::vector<NeighborConfig> Neighbors;               // file order
  std::vector<netaddr::IPv4Prefix> OriginatingPrefixes;  // network form, file order, duplicates kept
  ::weftnet::RoutingMode RoutingMode = RoutingNone;    // the last routing line's type
  std::vector<netaddr::IPv4Addr> RipNeighbors;         // file order, duplicates kept
  // Prefix as written (host bits kept) to next hop; a later line with an equal prefix replaces it.
  std::unordered_map<netaddr::IPv4Prefix, netaddr::IPv4Addr> StaticRoutes;
  RipOptions Rip;                                      // the defaults unless rip variant lines say otherwise
};

// A directive parser: gets the line number (first line is 1), the whole line without its line
// ending and the record being built, which it changes in place. It returns the directive's own
// message; the caller adds the line prefix.
using ParseFunc = std::function<errors::Error(int lineNum, std::string_view line, IPConfig& config)>;

// Reads the file at path on the calling thread (start-up, before any task exists). Fails with
// "Unable to open file" when it cannot be opened, and with "Parse error on line <n>:  <message>"
// at the first bad line, returning no record then (a RIP variant line that the rest of the file
// makes invalid is named after the last line is read). Lines longer than 65,535 bytes (counting a
// carriage return, not the line feed) and read errors end the reading silently, as the end of the
// file does; a directory thus gives an empty record. The caller owns the returned record.
errors::Result<IPConfig> ParseConfig(const std::string& path);

}  // namespace weftnet
