#include "pkg/weftnet/fwdtable.h"

#include <algorithm>
#include <bit>

namespace weftnet {

std::string RouteTypeString(RouteType t) {
  switch (t) {
    case RouteLocal: return "L";
    case RouteStatic: return "S";
    case RouteRIP: return "R";
  }
  return "?";
}

void FwdTable::Put(const FwdEntry& entry) {
  auto [it, inserted] = entries.insert_or_assign(entry.Prefix, entry);
  if (!inserted) return;  // same key: the index already points at this node
  int len = entry.Prefix.Len();
  std::uint32_t net = entry.Prefix.Addr().Uint32() & netaddr::MaskOf(len);
  byLength[len][net].push_back(&it->second);
  lengthsPresent |= std::uint64_t{1} << len;
}

bool FwdTable::Erase(const netaddr::IPv4Prefix& prefix) {
  auto it = entries.find(prefix);
  if (it == entries.end()) return false;
  int len = prefix.Len();
  std::uint32_t net = prefix.Addr().Uint32() & netaddr::MaskOf(len);
  auto& bucket = byLength[len];
  auto node = bucket.find(net);
  if (node != bucket.end()) {
    std::erase(node->second, &it->second);
    if (node->second.empty()) bucket.erase(node);
  }
  if (bucket.empty()) lengthsPresent &= ~(std::uint64_t{1} << len);
  entries.erase(it);
  return true;
}

FwdEntry* FwdTable::Find(const netaddr::IPv4Prefix& prefix) {
  auto it = entries.find(prefix);
  return it == entries.end() ? nullptr : &it->second;
}

const FwdEntry* FwdTable::Find(const netaddr::IPv4Prefix& prefix) const {
  auto it = entries.find(prefix);
  return it == entries.end() ? nullptr : &it->second;
}

const FwdEntry* FwdTable::Lookup(netaddr::IPv4Addr addr) const {
  if (!addr.IsSet()) return nullptr;
  std::uint64_t lengths = lengthsPresent;
  while (lengths != 0) {
    int len = 63 - std::countl_zero(lengths);  // longest length still to try
    lengths &= ~(std::uint64_t{1} << len);
    const auto& bucket = byLength[len];
    auto it = bucket.find(addr.Uint32() & netaddr::MaskOf(len));
    if (it != bucket.end() && !it->second.empty()) return it->second.front();
  }
  return nullptr;
}

void FwdTable::ForEach(const std::function<void(const FwdEntry&)>& fn) const {
  for (const auto& [key, entry] : entries) fn(entry);
}

}  // namespace weftnet
