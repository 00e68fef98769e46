#include "pkg/weftnet/listing.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "pkg/strutil/strutil.h"
#include "pkg/weftnet/interface.h"

namespace weftnet {
namespace {

constexpr std::size_t kTypeWidth = 1, kPrefixWidth = 12, kNextHopWidth = 10, kCostWidth = 4;

// A short text built in place: an address, a prefix or a number.
struct Text {
  std::array<char, 32> buf;
  std::size_t len = 0;
  std::string_view View() const { return {buf.data(), len}; }
  void Put(std::string_view s) {
    std::copy(s.begin(), s.end(), buf.begin() + static_cast<std::ptrdiff_t>(len));
    len += s.size();
  }
  template <typename Int>
  void PutNumber(Int v) {
    len = static_cast<std::size_t>(std::to_chars(buf.data() + len, buf.data() + buf.size(), v).ptr - buf.data());
  }
  void PutAddr(netaddr::IPv4Addr a) {
    if (!a.IsSet()) return Put("invalid IP");
    const auto b = a.Bytes();
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i > 0) Put(".");
      PutNumber(unsigned{b[i]});
    }
  }
};

// One row's fields, before padding. The next hop of a local entry is "LOCAL:" and the interface's
// name, which may hold any text, so it stays a view of the name.
struct Row {
  std::string type;
  Text prefix, hop, cost;
  std::string_view ifname;
  bool local = false;

  explicit Row(const FwdEntry& e) : type(RouteTypeString(e.Type)), local(e.IsLocal()) {
    prefix.PutAddr(e.Prefix.Addr());
    prefix.Put("/");
    prefix.PutNumber(e.Prefix.Len());
    if (local) {
      hop.Put("LOCAL:");
      if (e.Interface != nullptr) ifname = e.Interface->Name;
    } else {
      hop.PutAddr(e.NextHopAddr);
    }
    cost.PutNumber(e.Cost);
  }
};

// Spaces that right-align a text of that many code points in a field of width w.
std::size_t padding(std::size_t codePoints, std::size_t w) { return codePoints < w ? w - codePoints : 0; }

std::size_t hopCodePoints(const Row& r) {
  return r.hop.len + (r.ifname.empty() ? 0 : strutil::CodePoints(r.ifname));
}

std::size_t rowBytes(const Row& r) {
  return padding(strutil::CodePoints(r.type), kTypeWidth) + r.type.size() + 1 +
         padding(r.prefix.len, kPrefixWidth) + r.prefix.len + 1 + padding(hopCodePoints(r), kNextHopWidth) +
         r.hop.len + r.ifname.size() + 1 + padding(r.cost.len, kCostWidth) + r.cost.len + 1;
}

void appendRow(std::string& out, const Row& r) {
  out.append(padding(strutil::CodePoints(r.type), kTypeWidth), ' ').append(r.type).push_back(' ');
  out.append(padding(r.prefix.len, kPrefixWidth), ' ').append(r.prefix.View()).push_back(' ');
  out.append(padding(hopCodePoints(r), kNextHopWidth), ' ').append(r.hop.View()).append(r.ifname).push_back(' ');
  out.append(padding(r.cost.len, kCostWidth), ' ').append(r.cost.View()).push_back('\n');
}

}  // namespace

std::string RouteListingHeader() { return "T       Prefix   Next hop Cost\n"; }

std::string RouteListing(const FwdTable& table) {
  std::string out = RouteListingHeader();
  std::size_t total = out.size();
  table.ForEach([&](const FwdEntry& e) { total += rowBytes(Row(e)); });
  out.reserve(total);
  table.ForEach([&](const FwdEntry& e) { appendRow(out, Row(e)); });
  return out;
}

}  // namespace weftnet
