// The routing engine written as plainly as possible, for the tests that run it beside the real one
// (rip_test.cc and the mirroring fuzz target): a router with if0 10.0.0.1/24 (RIP neighbor
// 10.0.0.2) and if1 10.1.0.1/24 (RIP neighbor 10.1.0.2).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/netaddr/netaddr.h"
#include "pkg/tasks/tasks.h"
#include "pkg/weftnet/rip.h"
#include "pkg/weftnet/weftnet.h"

namespace weftnet {

// What the engine did before it mirrored changes one by one, written as plainly as possible: a list
// of routes with the response rows, the whole routing table pushed into the forwarding table after
// every change, expiry deleting RIP entries by prefix, and every message built from a full list of
// copies split 123 to a message. With the opt-in rules, a withdrawn route is erased from the list
// at once and goes out at 16 with the other changes, and its RIP forwarding entry is deleted
// unless the prefix was learned again. Messages to a neighbor on an interface that is down are
// lost.
struct RIPModel {
  using Key = std::tuple<std::uint32_t, bool, int>;
  static Key key(const netaddr::IPv4Prefix& p) { return {p.Addr().Uint32(), p.Addr().IsSet(), p.Len()}; }
  struct Route {
    netaddr::IPv4Prefix prefix;
    netaddr::IPv4Addr nextHop;
    std::uint32_t cost;
    std::optional<Clock::time_point> last;
  };
  struct Fwd {
    RouteType type;
    const Interface* iface;
    std::uint32_t cost;
    netaddr::IPv4Addr nextHop;
    friend bool operator==(const Fwd&, const Fwd&) = default;
  };
  using Entries = std::vector<std::tuple<std::uint32_t, std::uint32_t, int>>;  // cost, wire address, length
  using Message = std::pair<std::uint16_t, Entries>;                           // command, entries

  std::vector<Route> table;  // in table order
  std::map<Key, Fwd> fwd;
  std::vector<netaddr::IPv4Addr> neighbors;
  std::map<std::uint32_t, std::vector<Message>> sent;  // by neighbor address, in order
  std::chrono::nanoseconds maxAge = std::chrono::seconds(12);
  bool poison = false, withdrawOnDown = false;
  bool up[2] = {true, true};  // if0 (neighbor 10.0.0.2), if1 (neighbor 10.1.0.2)

  static int ifaceOf(netaddr::IPv4Addr neighbor) {
    return neighbor == netaddr::IPv4Addr(10, 0, 0, 2) ? 0 : neighbor == netaddr::IPv4Addr(10, 1, 0, 2) ? 1 : -1;
  }
  Route* find(const netaddr::IPv4Prefix& p) {
    for (auto& r : table) {
      if (r.prefix == p) return &r;
    }
    return nullptr;
  }
  void send(netaddr::IPv4Addr to, std::vector<Route> entries) {
    if (ifaceOf(to) >= 0 && !up[ifaceOf(to)]) return;
    Entries all;
    for (auto& e : entries) {
      std::uint32_t cost = e.nextHop == to && e.cost != 0 ? kRIPInfinity : e.cost;
      all.emplace_back(cost, e.prefix.Network().Addr().Uint32(), e.prefix.Len());
    }
    std::size_t at = 0;
    do {
      std::size_t n = std::min<std::size_t>(123, all.size() - at);
      sent[to.Uint32()].emplace_back(kRIPResponse,
                                     Entries(all.begin() + static_cast<std::ptrdiff_t>(at),
                                             all.begin() + static_cast<std::ptrdiff_t>(at + n)));
      at += n;
    } while (at < all.size());
  }
  void push(const std::vector<Route>& withdrawn) {
    for (const auto& w : withdrawn) {
      auto it = fwd.find(key(w.prefix));
      if (find(w.prefix) == nullptr && it != fwd.end() && it->second.type == RouteRIP) fwd.erase(it);
    }
    for (const auto& r : table) {
      auto it = fwd.find(key(r.prefix));
      if (it == fwd.end()) {
        fwd[key(r.prefix)] = Fwd{RouteRIP, nullptr, r.cost, r.nextHop};
      } else if (it->second.type == RouteRIP) {
        it->second.cost = r.cost;
        it->second.nextHop = r.nextHop;
      }
    }
  }
  Route withdraw(std::vector<Route>::iterator it) {
    Route w = *it;
    w.cost = kRIPInfinity;
    table.erase(it);
    return w;
  }
  void response(const RIPMessage& m, netaddr::IPv4Addr src, Clock::time_point now) {
    std::vector<Route> triggered, withdrawn;
    for (const auto& in : m.Entries) {
      if (in.Cost >= 15) {
        if (!poison) continue;
        auto it = std::find_if(table.begin(), table.end(), [&](const Route& r) { return r.prefix == in.Prefix; });
        if (it == table.end() || it->cost == 0 || it->nextHop != src) continue;
        withdrawn.push_back(withdraw(it));
        triggered.push_back(withdrawn.back());
        continue;
      }
      std::uint32_t c = in.Cost + 1;
      Route* r = find(in.Prefix);
      if (r == nullptr) {
        table.push_back({in.Prefix, src, c, now});
        triggered.push_back(table.back());
        continue;
      }
      if (r->cost == 0) continue;
      if (r->cost > c) {
        *r = {in.Prefix, src, c, now};
      } else if (r->nextHop != src) {
        continue;
      } else if (r->cost < c) {
        r->cost = c;
        r->last = now;
      } else {
        r->last = now;
        continue;
      }
      triggered.push_back(*r);
    }
    if (triggered.empty()) return;
    push(withdrawn);
    for (auto n : neighbors) send(n, triggered);
  }
  void request(netaddr::IPv4Addr src) { send(src, table); }
  // A message as the engine takes it: a response, a request for the whole table, or (a request
  // with entries, another command) nothing.
  void message(const RIPMessage& m, netaddr::IPv4Addr src, Clock::time_point now) {
    if (m.Command == kRIPRequest) {
      if (m.Entries.empty()) request(src);
    } else if (m.Command == kRIPResponse) {
      response(m, src, now);
    }
  }
  void update(const std::vector<Route>& extra) {
    for (auto n : neighbors) {
      auto all = table;
      all.insert(all.end(), extra.begin(), extra.end());
      send(n, all);
    }
  }
  void sweep(Clock::time_point now) {
    std::vector<Route> expired, kept;
    for (auto& r : table) {
      if (r.last && now - *r.last > maxAge) {
        expired.push_back(r);
        expired.back().cost = kRIPInfinity;
      } else {
        kept.push_back(r);
      }
    }
    table = kept;
    if (expired.empty()) return;
    update(expired);
    for (const auto& r : expired) {
      auto it = fwd.find(key(r.prefix));
      if (it != fwd.end() && it->second.type == RouteRIP) fwd.erase(it);
    }
  }
  void setInterface(int iface, bool on) {
    up[iface] = on;
    if (!withdrawOnDown) return;
    if (on) {
      for (auto n : neighbors) {
        if (ifaceOf(n) == iface) sent[n.Uint32()].emplace_back(kRIPRequest, Entries{});
      }
      return;
    }
    std::vector<Route> withdrawn;
    for (auto it = table.begin(); it != table.end();) {
      if (it->last && ifaceOf(it->nextHop) == iface) {
        withdrawn.push_back(withdraw(it));
      } else {
        ++it;
      }
    }
    if (withdrawn.empty()) return;
    push(withdrawn);
    for (auto n : neighbors) send(n, withdrawn);
  }

  // The engine's forwarding table as the model keeps it.
  static std::map<Key, Fwd> forwardingOf(Weftnet& stack) {
    std::map<Key, Fwd> out;
    tasks::ReadGuard g(stack.ForwardingLock());
    stack.ForwardingTable().ForEach(
        [&](const FwdEntry& f) { out[key(f.Prefix)] = Fwd{f.Type, f.Interface, f.Cost, f.NextHopAddr}; });
    return out;
  }
  // A received message as the model records what it sends.
  static Message messageOf(const RIPMessage& msg) {
    Message m{msg.Command, {}};
    for (const auto& e : msg.Entries) m.second.emplace_back(e.Cost, e.Prefix.Addr().Uint32(), e.Prefix.Len());
    return m;
  }
};

}  // namespace weftnet
