#include "pkg/weftnet/fwdtable.h"

#include <algorithm>
#include <bit>
#include <new>
#include <type_traits>

namespace weftnet {

namespace {

constexpr int kPageLen = 8;   // pages hold /8-/15
constexpr int kNodeLen = 16;  // nodes hold /16-/32
constexpr int kStride = 5;
constexpr int kNodeLevels = 4;  // nodes start at bits 16, 21, 26 and 31

// The 5 address bits that node level 0-3 indexes by; bits past the address's 32 read as zero.
unsigned nodeChunk(std::uint32_t addr, int level) {
  return static_cast<unsigned>((std::uint64_t{addr} << 4) >> (15 - kStride * level)) & 31u;
}

// Position of a head of relative length r with the chunk's first r bits, in a direct level (8
// bits) or a node (5 bits): shorter heads first, so the highest set position is the longest.
unsigned directPos(int r, unsigned v8) { return (1u << r) - 1 + (v8 >> (8 - r)); }
unsigned nodePos(int r, unsigned v5) { return (1u << r) - 1 + (v5 >> (kStride - r)); }

// The slots [lo, hi) of a direct level that a head of relative length r on chunk v8 covers.
std::pair<unsigned, unsigned> covered(int r, unsigned v8) {
  unsigned lo = (v8 >> (8 - r)) << (8 - r);
  return {lo, lo + (1u << (8 - r))};
}

// The positions of a node that match chunk v: one per relative length 0-4.
constexpr std::array<std::uint32_t, 32> kMatch = [] {
  std::array<std::uint32_t, 32> m{};
  for (unsigned v = 0; v < 32; ++v) {
    for (int r = 0; r < kStride; ++r) m[v] |= 1u << ((1u << r) - 1 + (v >> (kStride - r)));
  }
  return m;
}();

// The room a block of n elements takes: n up to 8, else n rounded up to a multiple of 8.
std::uint32_t blockSize(std::uint32_t n) { return n <= 8 ? n : (n + 7) & ~7u; }

// All ones when c holds, else zero.
std::uint32_t allIf(bool c) { return 0u - static_cast<std::uint32_t>(c); }

// How many of bits' set bits lie below position pos.
std::uint32_t rankBelow(std::uint32_t bits, unsigned pos) {
  return static_cast<std::uint32_t>(std::popcount(bits & ((1u << pos) - 1)));
}

// The same over a page's 256 bits, with the counts of the words before kept beside them.
std::uint32_t rankBelow(const std::array<std::uint64_t, 4>& bits, const std::array<std::uint8_t, 4>& before,
                        unsigned pos) {
  std::uint64_t below = (std::uint64_t{1} << (pos & 63)) - 1;
  return before[pos >> 6] + static_cast<std::uint32_t>(std::popcount(bits[pos >> 6] & below));
}
bool testBit(const std::array<std::uint64_t, 4>& bits, unsigned pos) { return ((bits[pos >> 6] >> (pos & 63)) & 1u) != 0; }
std::uint32_t countBits(const std::array<std::uint64_t, 4>& bits) {
  std::uint32_t n = 0;
  for (std::uint64_t w : bits) n += static_cast<std::uint32_t>(std::popcount(w));
  return n;
}
void countBefore(const std::array<std::uint64_t, 4>& bits, std::array<std::uint8_t, 4>& before) {
  std::uint32_t n = 0;
  for (std::size_t w = 0; w < 4; ++w) {
    before[w] = static_cast<std::uint8_t>(n);
    n += static_cast<std::uint32_t>(std::popcount(bits[w]));
  }
}

bool routable(const netaddr::IPv4Prefix& p) { return p.Addr().IsSet() && p.Len() >= 0 && p.Len() <= 32; }

std::uint32_t networkOf(const netaddr::IPv4Prefix& p) { return p.Addr().Uint32() & netaddr::MaskOf(p.Len()); }

// Grows a pool by n elements; its capacity grows by a quarter at a time, not double: the pools
// hold most of a large table's memory.
template <typename Pool>
std::uint32_t growPool(Pool& pool, std::uint32_t n) {
  std::size_t base = pool.size();
  if (base + n > pool.capacity()) pool.reserve(std::max<std::size_t>(pool.capacity() + pool.capacity() / 4, base + n + 16));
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

static_assert(std::is_trivially_destructible_v<FwdEntry>, "chunks are released without ending their entries");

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
  for (auto& h : pageHeads) h.reset();
  std::vector<Node>(1).swap(nodes);
  std::vector<std::uint32_t>(1, kNone).swap(results);
  freeNodeBlocks.fill(kNone);
  freeResultBlocks.fill(kNone);
  freeNodeCount = 0;
  freeResultCount = 0;
}

// ---- entries ----

std::uint32_t FwdTable::newSlot(const FwdEntry& entry) {
  std::uint32_t i;
  if (!freeSlots.empty()) {
    i = freeSlots.back();
    freeSlots.pop_back();
  } else {
    i = slotEnd++;
    if ((i >> kChunkBits) >= chunks.size()) {
      chunks.emplace_back(static_cast<FwdEntry*>(::operator new(sizeof(FwdEntry) << kChunkBits)));
    }
    if ((i >> 6) >= inUse.size()) inUse.push_back(0);
    new (&entryAt(i)) FwdEntry;  // trivially destructible: the chunk's release ends it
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
    compactIfFragmented();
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
      compactIfFragmented();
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
  // The entries up to the highest slot taken: the rest of the last chunk is address space only.
  std::size_t bytes = std::size_t{slotEnd} * sizeof(FwdEntry) + chunks.capacity() * sizeof(chunks[0]) +
                      inUse.capacity() * sizeof(std::uint64_t) + freeSlots.capacity() * sizeof(std::uint32_t) +
                      unrouted.capacity() * sizeof(std::uint32_t) + nodes.capacity() * sizeof(Node) +
                      results.capacity() * sizeof(std::uint32_t);
  for (std::size_t f = 0; f < pages.size(); ++f) {
    if (pages[f]) bytes += sizeof(Page);
    if (pageHeads[f]) bytes += sizeof(Heads);
  }
  // A node of the map per group, a bucket per element (an estimate of the library's layout).
  bytes += variants.bucket_count() * sizeof(void*);
  for (const auto& [head, rest] : variants) bytes += 4 * sizeof(void*) + rest.capacity() * sizeof(std::uint32_t);
  return bytes;
}

// ---- lookup ----

namespace {
#if defined(__x86_64__) || defined(__i386__)
// False until this file's statics are set up; a lookup before that takes the portable path.
const bool hasPopcnt = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt") != 0;
}();
#else
constexpr bool hasPopcnt = false;
#endif
}  // namespace

// A lookup goes down until a node has no child for the address (at most four nodes). On the way
// a node only notes whether it holds a head that contains the address; the last such node gives
// the result, read once at the end. The choices are selections between values already read,
// which the compiler may turn into branches: predicted, they let the next reads start early
// (written as bit masks, which forbid that, lookups measured slower).
[[gnu::always_inline]] inline const FwdEntry* FwdTable::lookupIn(std::uint32_t a) const {
  const Page& page = *pageView[a >> 24];
  unsigned v = (a >> 16) & 0xFF;
  unsigned w = v >> 6;
  std::uint64_t upTo = (std::uint64_t{2} << (v & 63)) - 1;  // the slot and those below it in its word
  std::uint32_t pageRun = page.runBase + page.runsBefore[w] + static_cast<std::uint32_t>(std::popcount(page.runs[w] & upTo)) - 1;
  std::uint64_t children = page.children[w];
  std::uint32_t idx = page.childBase + page.childrenBefore[w] + static_cast<std::uint32_t>(std::popcount(children & (upTo >> 1)));
  idx &= allIf(((children >> (v & 63)) & 1u) != 0);  // node 0 when the slot has none
  // Steps of 5 bits each, while there is a node for them.
  std::uint32_t lastIdx = 0;
  unsigned lastChunk = 0;
  for (int level = 0; level < kNodeLevels; ++level) {
    const Node& n = nodes[idx];
    unsigned c = nodeChunk(a, level);
    bool match = (n.internal & kMatch[c]) != 0;
    lastIdx = match ? idx : lastIdx;
    lastChunk = match ? c : lastChunk;
    std::uint32_t child = n.childBase + rankBelow(n.external, c);
    idx = child & allIf(((n.external >> c) & 1u) != 0);
    if (idx == 0) break;
  }
  const Node& last = nodes[lastIdx];
  std::uint32_t match = last.internal & kMatch[lastChunk];
  std::uint32_t upToLongest = match;  // every position up to the longest head that contains a
  for (unsigned s = 1; s < 32; s <<= 1) upToLongest |= upToLongest >> s;
  std::uint32_t found = last.resultBase + static_cast<std::uint32_t>(std::popcount(last.internal & upToLongest)) - 1;
  bool inNode = match != 0;
  bool single = (last.internal & (last.internal - 1)) == 0;  // the node keeps its one head itself
  // A head in the nodes is longer than one in the page, which is longer than one in the root.
  // One read of the result pool serves the node or the page (result 0 when neither needs it).
  std::uint32_t pooled = results[inNode ? (single ? 0 : found) : pageRun];
  std::uint32_t best = inNode && single ? last.resultBase : pooled;
  std::uint32_t inRoot = rootBest[a >> 24];
  best = best != kNone ? best : inRoot;
  return best == kNone ? nullptr : &entryAt(best);
}

const FwdEntry* FwdTable::Lookup(netaddr::IPv4Addr addr) const {
  if (!addr.IsSet()) return nullptr;
  return hasPopcnt ? lookupWithPopcnt(addr.Uint32()) : lookupPortable(addr.Uint32());
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("popcnt")]] const FwdEntry* FwdTable::lookupWithPopcnt(std::uint32_t a) const { return lookupIn(a); }
#else
const FwdEntry* FwdTable::lookupWithPopcnt(std::uint32_t a) const { return lookupIn(a); }
#endif
[[gnu::noinline]] const FwdEntry* FwdTable::lookupPortable(std::uint32_t a) const { return lookupIn(a); }

const std::uint32_t* FwdTable::headSlot(std::uint32_t net, int len) const {
  unsigned first = net >> 24;
  unsigned second = (net >> 16) & 0xFF;
  const std::uint32_t* h = nullptr;
  if (len < kPageLen) {
    h = &rootHeads[directPos(len, first)];
  } else if (len < kNodeLen) {
    if (pageHeads[first]) h = &(*pageHeads[first])[directPos(len - kPageLen, second)];
  } else {
    const Page& page = *pageView[first];
    if (!testBit(page.children, second)) return nullptr;
    std::uint32_t idx = page.childBase + rankBelow(page.children, page.childrenBefore, second);
    for (int level = 0;; ++level) {
      const Node& n = nodes[idx];
      unsigned c = nodeChunk(net, level);
      int r = len - kNodeLen - kStride * level;
      if (r < kStride) {
        unsigned pos = nodePos(r, c);
        if (((n.internal >> pos) & 1u) != 0) {
          h = std::has_single_bit(n.internal) ? &n.resultBase : &results[n.resultBase + rankBelow(n.internal, pos)];
        }
        break;
      }
      if (((n.external >> c) & 1u) == 0) break;
      idx = n.childBase + rankBelow(n.external, c);
    }
  }
  return h != nullptr && *h != kNone ? h : nullptr;
}

// ---- updates ----

void FwdTable::refreshRoot(unsigned lo, unsigned hi) {
  for (unsigned s = lo; s < hi; ++s) {
    std::uint32_t best = kNone;
    for (int r = kPageLen - 1; r >= 0 && best == kNone; --r) best = rootHeads[directPos(r, s)];
    rootBest[s] = best;
  }
}

void FwdTable::rebuildRuns(unsigned first) {
  Page& page = *pages[first];
  const Heads* heads = pageHeads[first].get();
  std::array<std::uint32_t, 256> best;
  best.fill(kNone);
  if (heads != nullptr) {
    for (unsigned s = 0; s < 256; ++s) {
      for (int r = kNodeLen - kPageLen - 1; r >= 0 && best[s] == kNone; --r) best[s] = (*heads)[directPos(r, s)];
    }
  }
  if (page.runBase != 0) freeResults(page.runBase, countBits(page.runs));
  page.runs = {};
  std::uint32_t n = 0;
  for (unsigned s = 0; s < 256; ++s) {
    if (s == 0 || best[s] != best[s - 1]) {
      page.runs[s >> 6] |= std::uint64_t{1} << (s & 63);
      ++n;
    }
  }
  countBefore(page.runs, page.runsBefore);
  if (n == 1 && best[0] == kNone) {
    page.runBase = 0;  // the shared kNone
    return;
  }
  page.runBase = allocResults(n);
  for (unsigned s = 0, j = 0; s < 256; ++s) {
    if (testBit(page.runs, s)) results[page.runBase + j++] = best[s];
  }
}

FwdTable::Page& FwdTable::ensurePage(unsigned first) {
  if (!pages[first]) {
    pages[first] = std::make_unique<Page>();
    pageView[first] = pages[first].get();
  }
  return *pages[first];
}

void FwdTable::dropPageIfEmpty(unsigned first) {
  const Page& page = *pages[first];
  if (pageHeads[first] || countBits(page.children) != 0) return;
  pages[first].reset();
  pageView[first] = &kEmptyPage;
}

void FwdTable::addHead(std::uint32_t net, int len, std::uint32_t i) {
  unsigned first = net >> 24;
  if (len < kPageLen) {
    rootHeads[directPos(len, first)] = i;
    auto [lo, hi] = covered(len, first);
    refreshRoot(lo, hi);
    return;
  }
  Page& page = ensurePage(first);
  unsigned second = (net >> 16) & 0xFF;
  if (len < kNodeLen) {
    if (!pageHeads[first]) {
      pageHeads[first] = std::make_unique<Heads>();
      pageHeads[first]->fill(kNone);
    }
    (*pageHeads[first])[directPos(len - kPageLen, second)] = i;
    rebuildRuns(first);
    return;
  }
  if (!testBit(page.children, second)) insertPageChild(page, second);
  std::uint32_t idx = page.childBase + rankBelow(page.children, page.childrenBefore, second);
  for (int level = 0;; ++level) {
    unsigned c = nodeChunk(net, level);
    int r = len - kNodeLen - kStride * level;
    if (r < kStride) {
      insertResult(idx, nodePos(r, c), i);
      return;
    }
    if (((nodes[idx].external >> c) & 1u) == 0) insertChild(idx, c);
    idx = nodes[idx].childBase + rankBelow(nodes[idx].external, c);
  }
}

void FwdTable::replaceHead(std::uint32_t net, int len, std::uint32_t i) {
  // The same place as the old head: only what showed it changes.
  *const_cast<std::uint32_t*>(headSlot(net, len)) = i;
  unsigned first = net >> 24;
  if (len < kPageLen) {
    auto [lo, hi] = covered(len, first);
    refreshRoot(lo, hi);
  } else if (len < kNodeLen) {
    rebuildRuns(first);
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
    Heads& heads = *pageHeads[first];
    heads[directPos(len - kPageLen, second)] = kNone;
    if (std::all_of(heads.begin(), heads.end(), [](std::uint32_t h) { return h == kNone; })) pageHeads[first].reset();
    rebuildRuns(first);
    dropPageIfEmpty(first);
    return;
  }
  // Walk down remembering the path, take the result out, then drop the nodes left empty from the
  // bottom up.
  std::array<std::uint32_t, kNodeLevels> path{};
  std::array<unsigned, kNodeLevels> chunk{};
  std::uint32_t idx = page.childBase + rankBelow(page.children, page.childrenBefore, second);
  int depth = 0;
  for (;; ++depth) {
    auto d = static_cast<std::size_t>(depth);
    path[d] = idx;
    chunk[d] = nodeChunk(net, depth);
    int r = len - kNodeLen - kStride * depth;
    if (r < kStride) {
      removeResult(idx, nodePos(r, chunk[d]));
      break;
    }
    idx = nodes[idx].childBase + rankBelow(nodes[idx].external, chunk[d]);
  }
  for (int d = depth; d >= 0; --d) {
    const Node& n = nodes[path[static_cast<std::size_t>(d)]];
    if (n.internal != 0 || n.external != 0) return;
    if (d > 0) {
      removeChild(path[static_cast<std::size_t>(d) - 1], chunk[static_cast<std::size_t>(d) - 1]);
    } else {
      removePageChild(page, second);
      dropPageIfEmpty(first);
    }
  }
}

// Blocks of both pools are recycled by size; a free block's first element links the next. A block
// of more than 8 elements is rounded up to a multiple of 8, so most insertions and removals in a
// large block (a page's children) shift it in place instead of moving it.
std::uint32_t FwdTable::allocNodes(std::uint32_t n) {
  n = blockSize(n);
  std::uint32_t& head = freeNodeBlocks[n];
  if (head == kNone) return growPool(nodes, n);
  std::uint32_t base = head;
  head = nodes[base].childBase;
  freeNodeCount -= n;
  return base;
}

void FwdTable::freeNodes(std::uint32_t base, std::uint32_t n) {
  n = blockSize(n);
  nodes[base].childBase = freeNodeBlocks[n];
  freeNodeBlocks[n] = base;
  freeNodeCount += n;
}

std::uint32_t FwdTable::allocResults(std::uint32_t n) {
  n = blockSize(n);
  std::uint32_t& head = freeResultBlocks[n];
  if (head == kNone) return growPool(results, n);
  std::uint32_t base = head;
  head = results[base];
  freeResultCount -= n;
  return base;
}

void FwdTable::freeResults(std::uint32_t base, std::uint32_t n) {
  n = blockSize(n);
  results[base] = freeResultBlocks[n];
  freeResultBlocks[n] = base;
  freeResultCount += n;
}

// Puts value at place k of the block of n elements at base, in place while the block has room,
// else in a new block (which may move the pool); returns the block's base.
template <typename T, typename Alloc, typename Release>
std::uint32_t FwdTable::insertInBlock(std::vector<T>& pool, std::uint32_t base, std::uint32_t n, std::uint32_t k,
                                      const T& value, Alloc alloc, Release release) {
  if (n > 0 && blockSize(n + 1) == blockSize(n)) {
    for (std::uint32_t j = n; j > k; --j) pool[base + j] = pool[base + j - 1];
    pool[base + k] = value;
    return base;
  }
  std::uint32_t moved = alloc(n + 1);
  for (std::uint32_t j = 0; j < k; ++j) pool[moved + j] = pool[base + j];
  pool[moved + k] = value;
  for (std::uint32_t j = k; j < n; ++j) pool[moved + j + 1] = pool[base + j];
  if (n > 0) release(base, n);
  return moved;
}

// Takes place k out of the block of n elements at base; returns the block's base (0 when none is
// left). The place that falls empty is cleared, so a block never holds stale elements.
template <typename T, typename Alloc, typename Release>
std::uint32_t FwdTable::removeFromBlock(std::vector<T>& pool, std::uint32_t base, std::uint32_t n, std::uint32_t k,
                                        const T& empty, Alloc alloc, Release release) {
  if (n == 1) {
    release(base, 1);
    return 0;
  }
  if (blockSize(n - 1) == blockSize(n)) {
    for (std::uint32_t j = k; j + 1 < n; ++j) pool[base + j] = pool[base + j + 1];
    pool[base + n - 1] = empty;
    return base;
  }
  std::uint32_t moved = alloc(n - 1);
  for (std::uint32_t j = 0; j < k; ++j) pool[moved + j] = pool[base + j];
  for (std::uint32_t j = k + 1; j < n; ++j) pool[moved + j - 1] = pool[base + j];
  release(base, n);
  return moved;
}

std::uint32_t FwdTable::insertNode(std::uint32_t base, std::uint32_t n, std::uint32_t k) {
  return insertInBlock(nodes, base, n, k, Node{}, [this](std::uint32_t m) { return allocNodes(m); },
                       [this](std::uint32_t b, std::uint32_t m) { freeNodes(b, m); });
}

std::uint32_t FwdTable::removeNode(std::uint32_t base, std::uint32_t n, std::uint32_t k) {
  return removeFromBlock(nodes, base, n, k, Node{}, [this](std::uint32_t m) { return allocNodes(m); },
                         [this](std::uint32_t b, std::uint32_t m) { freeNodes(b, m); });
}

void FwdTable::insertPageChild(Page& page, unsigned v) {
  std::uint32_t n = countBits(page.children);
  page.childBase = insertNode(page.childBase, n, rankBelow(page.children, page.childrenBefore, v));
  page.children[v >> 6] |= std::uint64_t{1} << (v & 63);
  countBefore(page.children, page.childrenBefore);
}

void FwdTable::removePageChild(Page& page, unsigned v) {
  std::uint32_t n = countBits(page.children);
  page.childBase = removeNode(page.childBase, n, rankBelow(page.children, page.childrenBefore, v));
  page.children[v >> 6] &= ~(std::uint64_t{1} << (v & 63));
  countBefore(page.children, page.childrenBefore);
}

void FwdTable::insertChild(std::uint32_t node, unsigned v) {
  std::uint32_t external = nodes[node].external;
  std::uint32_t base = insertNode(nodes[node].childBase, static_cast<std::uint32_t>(std::popcount(external)),
                                  rankBelow(external, v));  // may move the pool: index again after
  nodes[node].childBase = base;
  nodes[node].external |= 1u << v;
}

void FwdTable::removeChild(std::uint32_t node, unsigned v) {
  std::uint32_t external = nodes[node].external;
  std::uint32_t base = removeNode(nodes[node].childBase, static_cast<std::uint32_t>(std::popcount(external)),
                                  rankBelow(external, v));
  nodes[node].childBase = base;
  nodes[node].external &= ~(1u << v);
}

// A node with one head keeps its entry index in resultBase; with more, they go to a block.
void FwdTable::insertResult(std::uint32_t node, unsigned pos, std::uint32_t i) {
  std::uint32_t n = static_cast<std::uint32_t>(std::popcount(nodes[node].internal));
  std::uint32_t k = rankBelow(nodes[node].internal, pos);
  std::uint32_t old = nodes[node].resultBase;
  std::uint32_t base = i;
  if (n == 1) {
    base = allocResults(2);
    results[base + k] = i;
    results[base + 1 - k] = old;
  } else if (n > 1) {
    base = insertInBlock(results, old, n, k, i, [this](std::uint32_t m) { return allocResults(m); },
                         [this](std::uint32_t b, std::uint32_t m) { freeResults(b, m); });
  }
  nodes[node].resultBase = base;
  nodes[node].internal |= 1u << pos;
}

void FwdTable::removeResult(std::uint32_t node, unsigned pos) {
  std::uint32_t n = static_cast<std::uint32_t>(std::popcount(nodes[node].internal));
  std::uint32_t k = rankBelow(nodes[node].internal, pos);
  std::uint32_t old = nodes[node].resultBase;
  std::uint32_t base = 0;
  if (n == 2) {
    base = results[old + 1 - k];  // the one left stays in the node
    freeResults(old, 2);
  } else if (n > 2) {
    base = removeFromBlock(results, old, n, k, kNone, [this](std::uint32_t m) { return allocResults(m); },
                           [this](std::uint32_t b, std::uint32_t m) { freeResults(b, m); });
  }
  nodes[node].resultBase = base;
  nodes[node].internal &= ~(1u << pos);
}

// Blocks are reused for their own size only, so a table that changes much can leave many free
// blocks of sizes nobody asks for. Called before an update that may allocate (never in the middle
// of one, since it moves every block): when a quarter of a pool lies free, or an eighth and the
// update might make the pool grow, both pools are copied afresh.
void FwdTable::compactIfFragmented() {
  constexpr std::size_t kSlack = 4096;  // small tables never bother
  // The most one update allocates: a page's 256 children or runs and a block on each level.
  constexpr std::size_t kMostPerUpdate = 256 + 1 + 3 * 32;
  auto fragmented = [&](std::size_t freeCount, std::size_t size, std::size_t capacity) {
    std::size_t limit = capacity - size < kMostPerUpdate ? size / 8 : size / 4;
    return freeCount > limit + kSlack;
  };
  if (fragmented(freeNodeCount, nodes.size(), nodes.capacity()) ||
      fragmented(freeResultCount, results.size(), results.capacity())) {
    compact();
  }
}

void FwdTable::compact() {
  std::size_t liveNodes = nodes.size() - freeNodeCount;
  std::size_t liveResults = results.size() - freeResultCount;
  std::vector<Node> newNodes;
  newNodes.reserve(liveNodes + liveNodes / 4 + 16);
  newNodes.emplace_back();
  std::vector<std::uint32_t> newResults;
  newResults.reserve(liveResults + liveResults / 4 + 16);
  newResults.push_back(kNone);
  auto copyNodes = [&](std::uint32_t base, std::uint32_t n) {
    auto at = static_cast<std::uint32_t>(newNodes.size());
    newNodes.insert(newNodes.end(), nodes.begin() + base, nodes.begin() + base + n);
    newNodes.resize(at + blockSize(n));
    return at;
  };
  auto copyResults = [&](std::uint32_t base, std::uint32_t n) {
    auto at = static_cast<std::uint32_t>(newResults.size());
    newResults.insert(newResults.end(), results.begin() + base, results.begin() + base + n);
    newResults.resize(at + blockSize(n), kNone);
    return at;
  };
  for (auto& page : pages) {
    if (!page) continue;
    if (std::uint32_t n = countBits(page->children); n != 0) page->childBase = copyNodes(page->childBase, n);
    if (page->runBase != 0) page->runBase = copyResults(page->runBase, countBits(page->runs));
  }
  // Breadth first: every block copied is scanned in turn for the blocks it points at.
  for (std::size_t scan = 1; scan < newNodes.size(); ++scan) {
    Node n = newNodes[scan];
    if (n.external != 0) n.childBase = copyNodes(n.childBase, static_cast<std::uint32_t>(std::popcount(n.external)));
    if (std::popcount(n.internal) > 1) {
      n.resultBase = copyResults(n.resultBase, static_cast<std::uint32_t>(std::popcount(n.internal)));
    }
    newNodes[scan] = n;
  }
  nodes.swap(newNodes);
  results.swap(newResults);
  freeNodeBlocks.fill(kNone);
  freeResultBlocks.fill(kNone);
  freeNodeCount = 0;
  freeResultCount = 0;
}

}  // namespace weftnet
