// The forwarding table: one FwdEntry per prefix key (host bits are part of the key, so 10.0.0.1/8
// and 10.0.0.0/8 are two entries), with a longest-prefix-match lookup whose cost does not grow
// with the number of routes: an index per prefix length, probed from the longest length present.
// Not thread-safe: the stack guards it with its forwarding lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/netaddr/netaddr.h"

namespace weftnet {

class Interface;

enum RouteType : int { RouteLocal = 0, RouteStatic = 1, RouteRIP = 2 };

// "L", "S", "R", or "?" for any other value.
std::string RouteTypeString(RouteType t);

struct FwdEntry {
  RouteType Type = RouteLocal;
  netaddr::IPv4Prefix Prefix;
  ::weftnet::Interface* Interface = nullptr;  // the interface of a local entry; none for static and RIP entries
  std::uint32_t Cost = 0;          // hops; 0 for local and static entries
  netaddr::IPv4Addr NextHopAddr;   // 0.0.0.0 for local entries

  bool IsLocal() const { return Type == RouteLocal; }
};

class FwdTable {
 public:
  FwdTable() = default;
  FwdTable(const FwdTable&) = delete;
  FwdTable& operator=(const FwdTable&) = delete;

  // Inserts the entry under entry.Prefix, replacing an entry with an equal key.
  void Put(const FwdEntry& entry);
  // Removes the entry with that exact key; false when there is none.
  bool Erase(const netaddr::IPv4Prefix& prefix);
  // The entry with that exact key, or null.
  FwdEntry* Find(const netaddr::IPv4Prefix& prefix);
  const FwdEntry* Find(const netaddr::IPv4Prefix& prefix) const;
  // The entry with the longest prefix that contains addr, or null. Between keys that name the same
  // network with different host bits, either may be returned.
  const FwdEntry* Lookup(netaddr::IPv4Addr addr) const;

  std::size_t Size() const { return entries.size(); }
  void ForEach(const std::function<void(const FwdEntry&)>& fn) const;

 private:
  std::unordered_map<netaddr::IPv4Prefix, FwdEntry> entries;
  // byLength[L]: network bits (address & mask) -> the entries of length L on that network.
  // Entry addresses stay put: nodes of an unordered_map never move.
  std::array<std::unordered_map<std::uint32_t, std::vector<FwdEntry*>>, 33> byLength;
  std::uint64_t lengthsPresent = 0;  // bit L set when byLength[L] is not empty
};

}  // namespace weftnet
