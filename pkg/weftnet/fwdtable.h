// The forwarding table: one FwdEntry per prefix key (host bits are part of the key, so 10.0.0.1/8
// and 10.0.0.0/8 are two entries), with a longest-prefix-match lookup whose cost does not grow
// with the number of routes.
//
// The lookup walks a multibit trie over the network form of the keys: a root array indexed by the
// first byte (the longest /0-/7 route of each), then a page per first byte that has routes under
// it (bits 8-15: the /8-/15 routes and where the deeper ones go), then up to four tree-bitmap
// nodes of 5 bits for /16-/32. A node keeps two 32-bit maps (the prefixes it holds, the children
// it has) and where its children's block and its results' block start; children and results are
// kept in order, so a population count gives their place. Pages are compressed the same way over
// their 256 slots. A lookup therefore reads one page, at most four nodes and one result whatever
// the table's size; an insert or a delete rewrites one
// path of at most four nodes (and, for a /8-/15 route, its page's runs). Memory grows with the
// routes present: a table of ten routes holds a few kilobytes on top of the table object, a large
// one about 25-35 bytes per route besides its 40-byte entries.
//
// Keys that name the same network with different host bits share one place in the trie: one of
// them, the head, stands for all of them there, and the others wait beside it. Keys with an unset address (or
// a length outside 0-32) are kept and listed but contain no address, so a lookup never returns
// them. Not thread-safe: the stack guards it with its forwarding lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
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
  FwdTable();
  ~FwdTable();
  FwdTable(const FwdTable&) = delete;
  FwdTable& operator=(const FwdTable&) = delete;

  // Inserts the entry under entry.Prefix, replacing an entry with an equal key. Entries keep their
  // address until they are erased: a later Put or Erase of another key does not move them.
  void Put(const FwdEntry& entry);
  // Removes the entry with that exact key; false when there is none.
  bool Erase(const netaddr::IPv4Prefix& prefix);
  // The entry with that exact key, or null. Its Prefix must not be changed through the pointer.
  FwdEntry* Find(const netaddr::IPv4Prefix& prefix);
  const FwdEntry* Find(const netaddr::IPv4Prefix& prefix) const;
  // The entry with the longest prefix that contains addr, or null. Between keys that name the same
  // network with different host bits, either may be returned.
  const FwdEntry* Lookup(netaddr::IPv4Addr addr) const;

  std::size_t Size() const { return count; }
  // Every entry once, in no particular order.
  void ForEach(const std::function<void(const FwdEntry&)>& fn) const;
  // Bytes held on the heap by the entries (up to the highest slot ever taken) and the lookup
  // structure (its pools' capacity), not counting the table object itself (about 10 KiB).
  std::size_t MemoryBytes() const;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // Entries are stored in chunks of 4096 (160 KiB of address space each, used from the front:
  // a chunk is raw memory and an entry is made in it when its slot is first taken, so the pages
  // of a small table's only chunk that it never reaches are never touched).
  static constexpr unsigned kChunkBits = 12;
  struct ChunkFree {
    void operator()(FwdEntry* p) const { ::operator delete(p); }
  };

  // A page: bits 8-15 of the address under one first byte that has routes. Compressed like a node,
  // over 256 slots: which slots have a node under them, and where a run of slots that the same
  // /8-/15 head covers begins (the heads of the runs follow each other in the result pool, kNone
  // for a run that none covers).
  struct Page {
    std::array<std::uint64_t, 4> children{};
    std::array<std::uint64_t, 4> runs{1, 0, 0, 0};  // slot 0 always begins a run
    std::array<std::uint8_t, 4> childrenBefore{};   // set bits in the words before; at most 192
    std::array<std::uint8_t, 4> runsBefore{0, 1, 1, 1};
    std::uint32_t childBase = 0;  // popcount(children) nodes, in order of slot
    std::uint32_t runBase = 0;    // popcount(runs) heads; result 0 when no head covers the page
  };
  struct Node {                    // 5 bits of the address; 16 bytes, four to a cache line
    std::uint32_t internal = 0;    // bit (1 << r) - 1 + bits: a head of relative length r 0-4
    std::uint32_t external = 0;    // bit v: a child for the next 5 bits v
    std::uint32_t childBase = 0;   // popcount(external) nodes, in order of v
    std::uint32_t resultBase = 0;  // with one head, its entry index; with more, the first of
                                   // popcount(internal) entry indices, in order of position
  };
  using Heads = std::array<std::uint32_t, 255>;  // by position (1 << r) - 1 + bits, r = length - 8
  // Node 0 is empty and result 0 is kNone, and a first byte without routes shows an empty page,
  // so a lookup never tests for what is missing: it reads these and selects between values.
  static const Page kEmptyPage;

  // The lookup itself, compiled twice: with the processor's population-count instruction where
  // it has one (chosen once at start-up), and without.
  const FwdEntry* lookupIn(std::uint32_t a) const;
  const FwdEntry* lookupWithPopcnt(std::uint32_t a) const;
  const FwdEntry* lookupPortable(std::uint32_t a) const;

  FwdEntry& entryAt(std::uint32_t i) { return chunks[i >> kChunkBits].get()[i & ((1u << kChunkBits) - 1)]; }
  const FwdEntry& entryAt(std::uint32_t i) const { return chunks[i >> kChunkBits].get()[i & ((1u << kChunkBits) - 1)]; }
  std::uint32_t newSlot(const FwdEntry& entry);
  void freeSlot(std::uint32_t i);
  // The index of the entry with exactly that key among the head's group, or kNone.
  std::uint32_t inGroup(std::uint32_t head, const netaddr::IPv4Prefix& prefix) const;
  std::uint32_t findIndex(const netaddr::IPv4Prefix& prefix) const;

  // Where the head of network net/len is stored, or null when the network has none.
  const std::uint32_t* headSlot(std::uint32_t net, int len) const;
  void addHead(std::uint32_t net, int len, std::uint32_t i);
  void replaceHead(std::uint32_t net, int len, std::uint32_t i);
  void removeHead(std::uint32_t net, int len);
  void refreshRoot(unsigned lo, unsigned hi);
  void rebuildRuns(unsigned first);
  Page& ensurePage(unsigned first);
  void dropPageIfEmpty(unsigned first);

  std::uint32_t allocNodes(std::uint32_t n);
  void freeNodes(std::uint32_t base, std::uint32_t n);
  std::uint32_t allocResults(std::uint32_t n);
  void freeResults(std::uint32_t base, std::uint32_t n);
  template <typename T, typename Alloc, typename Release>
  static std::uint32_t insertInBlock(std::vector<T>& pool, std::uint32_t base, std::uint32_t n, std::uint32_t k,
                                     const T& value, Alloc alloc, Release release);
  template <typename T, typename Alloc, typename Release>
  static std::uint32_t removeFromBlock(std::vector<T>& pool, std::uint32_t base, std::uint32_t n, std::uint32_t k,
                                       const T& empty, Alloc alloc, Release release);
  std::uint32_t insertNode(std::uint32_t base, std::uint32_t n, std::uint32_t k);
  std::uint32_t removeNode(std::uint32_t base, std::uint32_t n, std::uint32_t k);
  void insertPageChild(Page& page, unsigned v);
  void removePageChild(Page& page, unsigned v);
  void insertChild(std::uint32_t node, unsigned v);
  void removeChild(std::uint32_t node, unsigned v);
  void insertResult(std::uint32_t node, unsigned pos, std::uint32_t i);
  void removeResult(std::uint32_t node, unsigned pos);
  void compactIfFragmented();
  void compact();
  void clear();

  // Entries, in chunks that never move; inUse has a bit per slot, freed slots are reused.
  std::vector<std::unique_ptr<FwdEntry, ChunkFree>> chunks;
  std::vector<std::uint64_t> inUse;
  std::vector<std::uint32_t> freeSlots;
  std::uint32_t slotEnd = 0;
  std::size_t count = 0;
  // head -> the other entries on the same network and length (host bits differ); usually empty.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> variants;
  std::vector<std::uint32_t> unrouted;  // entries whose key contains no address

  // The trie.
  std::array<std::uint32_t, 256> rootBest;   // the longest /0-/7 head covering each first byte
  std::array<std::uint32_t, 255> rootHeads;  // by position (1 << length) - 1 + bits
  std::array<std::unique_ptr<Page>, 256> pages;
  std::array<const Page*, 256> pageView;     // pages[i], or kEmptyPage
  std::array<std::unique_ptr<Heads>, 256> pageHeads;  // only for pages with /8-/15 heads
  // Blocks of 1-256 nodes and of 1-256 entry indices; free blocks are chained by size and reused
  // for that size, and the pools are compacted when too much of them lies free.
  std::vector<Node> nodes;
  std::vector<std::uint32_t> results;
  std::array<std::uint32_t, 257> freeNodeBlocks;
  std::array<std::uint32_t, 257> freeResultBlocks;
  std::size_t freeNodeCount = 0;
  std::size_t freeResultCount = 0;
};

}  // namespace weftnet
