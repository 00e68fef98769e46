#include "pkg/weftnet/fwdtable.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <new>

namespace weftnet {

namespace {

constexpr int kPageLen = 8;   // pages hold /8-/15
constexpr int kNodeLen = 16;  // nodes hold /16-/32
constexpr int kStride = 5;

// The 5 address bits that node level 0-3 (starting at bit 16, 21, 26, 31) indexes by; bits past
// the address's 32 read as zero.
unsigned nodeChunk(std::uint32_t addr, int level) {
  return static_cast<unsigned>((std::uint64_t{addr} << 4) >> (15 - kStride * level)) & 31u;
}

// Position of a head of relative length r with the chunk's first r bits, in a direct level (8
// bits) or a node (5 bits): shorter heads first, so the highest set position is the longest.
unsigned directPos(int r, unsigned v8) { return (1u << r) - 1 + (v8 >> (8 - r)); }
unsigned nodePos(int r, unsigned v5) { return (1u << r) - 1 + (v5 >> (kStride - r)); }

// The positions of a node that match chunk v: one per relative length 0-4.
constexpr std::array<std::uint32_t, 32> kMatch = [] {
  std::array<std::uint32_t, 32> m{};
  for (unsigned v = 0; v < 32; ++v) {
    for (int r = 0; r < kStride; ++r) m[v] |= 1u << ((1u << r) - 1 + (v >> (kStride - r)));
  }
  return m;
}();

// How many of bits' set bits lie below position pos.
std::uint32_t rankBelow(std::uint32_t bits, unsigned pos) {
  return static_cast<std::uint32_t>(std::popcount(bits & ((1u << pos) - 1)));
}

bool routable(const netaddr::IPv4Prefix& p) { return p.Addr().IsSet() && p.Len() >= 0 && p.Len() <= 32; }

std::uint32_t networkOf(const netaddr::IPv4Prefix& p) { return p.Addr().Uint32() & netaddr::MaskOf(p.Len()); }

// Grows a pool by n elements, by half its size at a time: the pools hold most of a large table's
// memory, so they waste less than doubling would.
template <typename Pool>
std::uint32_t growPool(Pool& pool, std::uint32_t n) {
  std::size_t base = pool.size();
  if (base + n > pool.capacity()) pool.reserve(std::max<std::size_t>(pool.capacity() + pool.capacity() / 2, base + n + 16));
  pool.resize(base + n);
  return static_cast<std::uint32_t>(base);
}

}  // namespace

std::string RouteTypeString(RouteType t) {
  switch (t) {
    case RouteLocal: return "L";
    case RouteStatic: return "S";
    case RouteRIP: return "R";
  }
  return "?";
}

const FwdTable::Page FwdTable::kEmptyPage;

FwdTable::FwdTable() { clear(); }

FwdTable::~FwdTable() = default;

void FwdTable::clear() {
  chunks.clear();
  inUse.clear();
  freeSlots.clear();
  slotEnd = 0;
  count = 0;
  variants.clear();
  unrouted.clear();
  rootBest.fill(kNone);
  rootHeads.fill(kNone);
  for (auto& p : pages) p.reset();
  pageView.fill(&kEmptyPage);
  decltype(nodes)(1).swap(nodes);
  freeNodeBlocks.fill(kNone);
  decltype(results)(1, kNone).swap(results);
  freeResultBlocks.fill(kNone);
}

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMappedPool = std::size_t{4} << 20;  // pools this large are mapped
std::size_t roundToHugePage(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
}  // namespace

void* FwdTable::allocatePool(std::size_t bytes) {
  if (bytes < kMappedPool) return ::operator new(bytes);
  // Map one huge page more than needed and trim it, so the pool starts on a huge-page boundary.
  std::size_t size = roundToHugePage(bytes);
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(raw);
  auto aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(raw, aligned - start);
  if (std::uintptr_t end = start + size + kHugePage; end > aligned + size) {
    munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  }
  auto* p = reinterpret_cast<void*>(aligned);
  (void)madvise(p, size, MADV_HUGEPAGE);  // a hint: without huge pages it works all the same
  return p;
}

void FwdTable::freePool(void* p, std::size_t bytes) {
  if (bytes < kMappedPool) {
    ::operator delete(p);
  } else {
    munmap(p, roundToHugePage(bytes));
  }
}

// ---- entries ----

std::uint32_t FwdTable::newSlot(const FwdEntry& entry) {
  std::uint32_t i;
  if (!freeSlots.empty()) {
    i = freeSlots.back();
    freeSlots.pop_back();
  } else {
    i = slotEnd++;
    if ((i >> kChunkBits) >= chunks.size()) chunks.push_back(std::make_unique<FwdEntry[]>(std::size_t{1} << kChunkBits));
    if ((i >> 6) >= inUse.size()) inUse.push_back(0);
  }
  inUse[i >> 6] |= std::uint64_t{1} << (i & 63);
  entryAt(i) = entry;
  ++count;
  return i;
}

void FwdTable::freeSlot(std::uint32_t i) {
  entryAt(i) = FwdEntry{};
  inUse[i >> 6] &= ~(std::uint64_t{1} << (i & 63));
  freeSlots.push_back(i);
  --count;
}

std::uint32_t FwdTable::inGroup(std::uint32_t head, const netaddr::IPv4Prefix& prefix) const {
  if (entryAt(head).Prefix == prefix) return head;
  auto it = variants.find(head);
  if (it == variants.end()) return kNone;
  for (std::uint32_t i : it->second) {
    if (entryAt(i).Prefix == prefix) return i;
  }
  return kNone;
}

std::uint32_t FwdTable::findIndex(const netaddr::IPv4Prefix& prefix) const {
  if (!routable(prefix)) {
    for (std::uint32_t i : unrouted) {
      if (entryAt(i).Prefix == prefix) return i;
    }
    return kNone;
  }
  const std::uint32_t* head = headSlot(networkOf(prefix), prefix.Len());
  return head == nullptr ? kNone : inGroup(*head, prefix);
}

void FwdTable::Put(const FwdEntry& entry) {
  const netaddr::IPv4Prefix& prefix = entry.Prefix;
  if (!routable(prefix)) {
    if (std::uint32_t i = findIndex(prefix); i != kNone) {
      entryAt(i) = entry;
    } else {
      unrouted.push_back(newSlot(entry));
    }
    return;
  }
  std::uint32_t net = networkOf(prefix);
  const std::uint32_t* head = headSlot(net, prefix.Len());
  if (head == nullptr) {
    addHead(net, prefix.Len(), newSlot(entry));
    return;
  }
  std::uint32_t headIndex = *head;
  if (std::uint32_t i = inGroup(headIndex, prefix); i != kNone) {
    entryAt(i) = entry;  // same key: the trie already points at this slot
    return;
  }
  std::uint32_t i = newSlot(entry);
  variants[headIndex].push_back(i);
}

bool FwdTable::Erase(const netaddr::IPv4Prefix& prefix) {
  std::uint32_t i = kNone;
  if (!routable(prefix)) {
    auto it = std::find_if(unrouted.begin(), unrouted.end(), [&](std::uint32_t u) { return entryAt(u).Prefix == prefix; });
    if (it == unrouted.end()) return false;
    i = *it;
    unrouted.erase(it);
  } else {
    std::uint32_t net = networkOf(prefix);
    const std::uint32_t* head = headSlot(net, prefix.Len());
    if (head == nullptr) return false;
    std::uint32_t headIndex = *head;
    i = inGroup(headIndex, prefix);
    if (i == kNone) return false;
    auto group = variants.find(headIndex);
    if (i != headIndex) {
      std::erase(group->second, i);
      if (group->second.empty()) variants.erase(group);
    } else if (group != variants.end()) {
      // Another key on the same network takes the head's place.
      std::vector<std::uint32_t> rest = std::move(group->second);
      variants.erase(group);
      std::uint32_t next = rest.back();
      rest.pop_back();
      if (!rest.empty()) variants.emplace(next, std::move(rest));
      replaceHead(net, prefix.Len(), next);
    } else {
      removeHead(net, prefix.Len());
    }
  }
  freeSlot(i);
  if (count == 0) clear();  // give back what a table that was large holds
  return true;
}

FwdEntry* FwdTable::Find(const netaddr::IPv4Prefix& prefix) {
  std::uint32_t i = findIndex(prefix);
  return i == kNone ? nullptr : &entryAt(i);
}

const FwdEntry* FwdTable::Find(const netaddr::IPv4Prefix& prefix) const {
  std::uint32_t i = findIndex(prefix);
  return i == kNone ? nullptr : &entryAt(i);
}

void FwdTable::ForEach(const std::function<void(const FwdEntry&)>& fn) const {
  for (std::size_t w = 0; w < inUse.size(); ++w) {
    for (std::uint64_t bits = inUse[w]; bits != 0; bits &= bits - 1) {
      fn(entryAt(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)))));
    }
  }
}

std::size_t FwdTable::MemoryBytes() const {
  std::size_t bytes = chunks.size() * (sizeof(FwdEntry) << kChunkBits) + chunks.capacity() * sizeof(chunks[0]) +
                      inUse.capacity() * sizeof(std::uint64_t) + freeSlots.capacity() * sizeof(std::uint32_t) +
                      unrouted.capacity() * sizeof(std::uint32_t) + nodes.capacity() * sizeof(Node) +
                      results.capacity() * sizeof(std::uint32_t);
  for (const auto& p : pages) {
    if (p) bytes += sizeof(Page);
  }
  // A node of the map per group, a bucket per element (an estimate of the library's layout).
  bytes += variants.bucket_count() * sizeof(void*);
  for (const auto& [head, rest] : variants) bytes += 4 * sizeof(void*) + rest.capacity() * sizeof(std::uint32_t);
  return bytes;
}

// ---- lookup ----

const FwdEntry* FwdTable::Lookup(netaddr::IPv4Addr addr) const {
  if (!addr.IsSet()) return nullptr;
  std::uint32_t a = addr.Uint32();
  const Slot& slot = pageView[a >> 24]->slots[(a >> 16) & 0xFF];
  std::uint32_t idx = slot.child;
  std::uint32_t bestResult = 0;
  // Four steps of 5 bits each; past the last node on the way they read the empty node 0.
  for (int level = 0; level < 4; ++level) {
    const Node& n = nodes[idx];
    unsigned v = nodeChunk(a, level);
    std::uint32_t match = n.internal & kMatch[v];
    std::uint32_t longest = std::bit_floor(match);  // the longest head here that contains a
    std::uint32_t found = n.resultBase + static_cast<std::uint32_t>(std::popcount(n.internal & (longest - 1)));
    bestResult = match != 0 ? found : bestResult;
    std::uint32_t next = n.childBase + rankBelow(n.external, v);
    idx = ((n.external >> v) & 1u) != 0 ? next : 0;
  }
  std::uint32_t best = results[bestResult];
  if (best == kNone) best = slot.best;
  if (best == kNone) best = rootBest[a >> 24];
  return best == kNone ? nullptr : &entryAt(best);
}

const std::uint32_t* FwdTable::headSlot(std::uint32_t net, int len) const {
  unsigned first = net >> 24;
  if (len < kPageLen) {
    const std::uint32_t* h = &rootHeads[directPos(len, first)];
    return *h == kNone ? nullptr : h;
  }
  const Page* page = pageView[first];
  unsigned second = (net >> 16) & 0xFF;
  if (len < kNodeLen) {
    const std::uint32_t* h = &page->heads[directPos(len - kPageLen, second)];
    return *h == kNone ? nullptr : h;
  }
  std::uint32_t idx = page->slots[second].child;
  for (int level = 0; idx != 0; ++level) {
    const Node& n = nodes[idx];
    unsigned v = nodeChunk(net, level);
    int r = len - kNodeLen - kStride * level;
    if (r < kStride) {
      unsigned pos = nodePos(r, v);
      if (((n.internal >> pos) & 1u) == 0) return nullptr;
      return &results[n.resultBase + rankBelow(n.internal, pos)];
    }
    if (((n.external >> v) & 1u) == 0) return nullptr;
    idx = n.childBase + rankBelow(n.external, v);
  }
  return nullptr;
}

// ---- updates ----

void FwdTable::refreshRoot(unsigned lo, unsigned hi) {
  for (unsigned s = lo; s < hi; ++s) {
    std::uint32_t best = kNone;
    for (int r = kPageLen - 1; r >= 0 && best == kNone; --r) best = rootHeads[directPos(r, s)];
    rootBest[s] = best;
  }
}

void FwdTable::refreshPage(Page& page, unsigned lo, unsigned hi) {
  for (unsigned s = lo; s < hi; ++s) {
    std::uint32_t best = kNone;
    for (int r = kNodeLen - kPageLen - 1; r >= 0 && best == kNone; --r) best = page.heads[directPos(r, s)];
    page.slots[s].best = best;
  }
}

namespace {
// The slots [lo, hi) of a direct level that a head of relative length r on chunk v covers.
std::pair<unsigned, unsigned> covered(int r, unsigned v8) {
  unsigned lo = (v8 >> (8 - r)) << (8 - r);
  return {lo, lo + (1u << (8 - r))};
}
}  // namespace

void FwdTable::addHead(std::uint32_t net, int len, std::uint32_t i) {
  unsigned first = net >> 24;
  if (len < kPageLen) {
    rootHeads[directPos(len, first)] = i;
    auto [lo, hi] = covered(len, first);
    refreshRoot(lo, hi);
    return;
  }
  if (!pages[first]) {
    pages[first] = std::make_unique<Page>();
    pageView[first] = pages[first].get();
  }
  Page& page = *pages[first];
  unsigned second = (net >> 16) & 0xFF;
  if (len < kNodeLen) {
    page.heads[directPos(len - kPageLen, second)] = i;
    ++page.used;
    auto [lo, hi] = covered(len - kPageLen, second);
    refreshPage(page, lo, hi);
    return;
  }
  Slot& slot = page.slots[second];
  if (slot.child == 0) {
    slot.child = allocNodes(1);
    nodes[slot.child] = Node{};
    ++page.used;
  }
  std::uint32_t idx = slot.child;
  for (int level = 0;; ++level) {
    unsigned v = nodeChunk(net, level);
    int r = len - kNodeLen - kStride * level;
    if (r < kStride) {
      insertResult(idx, nodePos(r, v), i);
      return;
    }
    if (((nodes[idx].external >> v) & 1u) == 0) insertChild(idx, v);
    idx = nodes[idx].childBase + rankBelow(nodes[idx].external, v);
  }
}

void FwdTable::replaceHead(std::uint32_t net, int len, std::uint32_t i) {
  // The same place as the old head: only the slots that showed it change.
  *const_cast<std::uint32_t*>(headSlot(net, len)) = i;
  unsigned first = net >> 24;
  if (len < kPageLen) {
    auto [lo, hi] = covered(len, first);
    refreshRoot(lo, hi);
  } else if (len < kNodeLen) {
    unsigned second = (net >> 16) & 0xFF;
    auto [lo, hi] = covered(len - kPageLen, second);
    refreshPage(*pages[first], lo, hi);
  }
}

void FwdTable::removeHead(std::uint32_t net, int len) {
  unsigned first = net >> 24;
  if (len < kPageLen) {
    rootHeads[directPos(len, first)] = kNone;
    auto [lo, hi] = covered(len, first);
    refreshRoot(lo, hi);
    return;
  }
  Page& page = *pages[first];
  unsigned second = (net >> 16) & 0xFF;
  if (len < kNodeLen) {
    page.heads[directPos(len - kPageLen, second)] = kNone;
    auto [lo, hi] = covered(len - kPageLen, second);
    refreshPage(page, lo, hi);
  } else {
    // Walk down remembering the path, take the result out, then drop the nodes left empty from
    // the bottom up.
    std::array<std::uint32_t, 4> path{};
    std::array<unsigned, 4> chunk{};
    Slot& slot = page.slots[second];
    std::uint32_t idx = slot.child;
    int depth = 0;
    for (;; ++depth) {
      path[static_cast<std::size_t>(depth)] = idx;
      unsigned v = nodeChunk(net, depth);
      chunk[static_cast<std::size_t>(depth)] = v;
      int r = len - kNodeLen - kStride * depth;
      if (r < kStride) {
        removeResult(idx, nodePos(r, v));
        break;
      }
      idx = nodes[idx].childBase + rankBelow(nodes[idx].external, v);
    }
    for (int d = depth; d >= 0; --d) {
      const Node& n = nodes[path[static_cast<std::size_t>(d)]];
      if (n.internal != 0 || n.external != 0) return;
      if (d > 0) {
        removeChild(path[static_cast<std::size_t>(d) - 1], chunk[static_cast<std::size_t>(d) - 1]);
      } else {
        freeNodes(slot.child, 1);
        slot.child = 0;
      }
    }
  }
  if (--page.used == 0) {
    pages[first].reset();
    pageView[first] = &kEmptyPage;
  }
}

// Blocks of both pools are recycled by exact size; a free block's first element links the next.
std::uint32_t FwdTable::allocNodes(std::uint32_t n) {
  std::uint32_t& head = freeNodeBlocks[n];
  if (head != kNone) {
    std::uint32_t base = head;
    head = nodes[base].childBase;
    return base;
  }
  return growPool(nodes, n);
}

void FwdTable::freeNodes(std::uint32_t base, std::uint32_t n) {
  nodes[base].childBase = freeNodeBlocks[n];
  freeNodeBlocks[n] = base;
}

std::uint32_t FwdTable::allocResults(std::uint32_t n) {
  std::uint32_t& head = freeResultBlocks[n];
  if (head != kNone) {
    std::uint32_t base = head;
    head = results[base];
    return base;
  }
  return growPool(results, n);
}

void FwdTable::freeResults(std::uint32_t base, std::uint32_t n) {
  results[base] = freeResultBlocks[n];
  freeResultBlocks[n] = base;
}

void FwdTable::insertChild(std::uint32_t node, unsigned v) {
  std::uint32_t n = static_cast<std::uint32_t>(std::popcount(nodes[node].external));
  std::uint32_t k = rankBelow(nodes[node].external, v);
  std::uint32_t old = nodes[node].childBase;
  std::uint32_t base = allocNodes(n + 1);  // may move the pool: indices only from here on
  for (std::uint32_t j = 0; j < k; ++j) nodes[base + j] = nodes[old + j];
  nodes[base + k] = Node{};
  for (std::uint32_t j = k; j < n; ++j) nodes[base + j + 1] = nodes[old + j];
  if (n > 0) freeNodes(old, n);
  nodes[node].childBase = base;
  nodes[node].external |= 1u << v;
}

void FwdTable::removeChild(std::uint32_t node, unsigned v) {
  std::uint32_t n = static_cast<std::uint32_t>(std::popcount(nodes[node].external));
  std::uint32_t k = rankBelow(nodes[node].external, v);
  std::uint32_t old = nodes[node].childBase;
  std::uint32_t base = 0;
  if (n > 1) {
    base = allocNodes(n - 1);
    for (std::uint32_t j = 0; j < k; ++j) nodes[base + j] = nodes[old + j];
    for (std::uint32_t j = k + 1; j < n; ++j) nodes[base + j - 1] = nodes[old + j];
  }
  freeNodes(old, n);
  nodes[node].childBase = base;
  nodes[node].external &= ~(1u << v);
}

void FwdTable::insertResult(std::uint32_t node, unsigned pos, std::uint32_t i) {
  std::uint32_t n = static_cast<std::uint32_t>(std::popcount(nodes[node].internal));
  std::uint32_t k = rankBelow(nodes[node].internal, pos);
  std::uint32_t old = nodes[node].resultBase;
  std::uint32_t base = allocResults(n + 1);
  for (std::uint32_t j = 0; j < k; ++j) results[base + j] = results[old + j];
  results[base + k] = i;
  for (std::uint32_t j = k; j < n; ++j) results[base + j + 1] = results[old + j];
  if (n > 0) freeResults(old, n);
  nodes[node].resultBase = base;
  nodes[node].internal |= 1u << pos;
}

void FwdTable::removeResult(std::uint32_t node, unsigned pos) {
  std::uint32_t n = static_cast<std::uint32_t>(std::popcount(nodes[node].internal));
  std::uint32_t k = rankBelow(nodes[node].internal, pos);
  std::uint32_t old = nodes[node].resultBase;
  std::uint32_t base = 0;
  if (n > 1) {
    base = allocResults(n - 1);
    for (std::uint32_t j = 0; j < k; ++j) results[base + j] = results[old + j];
    for (std::uint32_t j = k + 1; j < n; ++j) results[base + j - 1] = results[old + j];
  }
  freeResults(old, n);
  nodes[node].resultBase = base;
  nodes[node].internal &= ~(1u << pos);
}

}  // namespace weftnet
