#include "pkg/weftnet/bufferpool.h"

#include <malloc.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace weftnet {
namespace {

constexpr std::size_t kLocalMax = 32;    // buffers a thread keeps for itself
constexpr std::size_t kBatch = 16;       // buffers moved between a thread and the shared pool at once
constexpr std::size_t kSharedMax = 256;  // beyond this, freed buffers go back to the allocator
// After this many buffers went back to the allocator (the end of a burst that queued many packets),
// the allocator is asked to hand its free pages back to the system, so a burst does not leave a
// router's resident memory high for good.
constexpr std::size_t kTrimAfter = 256;
std::atomic<std::size_t> freedSinceTrim{0};

void release(std::uint8_t* p) {
  delete[] p;
  if (freedSinceTrim.fetch_add(1, std::memory_order_relaxed) + 1 == kTrimAfter) {
    freedSinceTrim.store(0, std::memory_order_relaxed);
    (void)malloc_trim(0);
  }
}

struct SharedPool {
  std::mutex mu;
  std::vector<std::uint8_t*> free;
};

// Never destroyed: threads may return buffers while the process ends.
SharedPool& shared() {
  static SharedPool* pool = new SharedPool();
  return *pool;
}

struct LocalCache {
  std::vector<std::uint8_t*> free;
  ~LocalCache() {
    SharedPool& s = shared();
    std::lock_guard<std::mutex> lock(s.mu);
    for (std::uint8_t* p : free) {
      if (s.free.size() < kSharedMax) {
        s.free.push_back(p);
      } else {
        release(p);
      }
    }
  }
};

LocalCache& local() {
  thread_local LocalCache cache;
  return cache;
}

}  // namespace

void ReturnToPool::operator()(std::uint8_t* p) const {
  if (p == nullptr) return;
  if (!pooled) {
    delete[] p;
    return;
  }
  LocalCache& cache = local();
  cache.free.push_back(p);
  if (cache.free.size() <= kLocalMax) return;
  SharedPool& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  for (std::size_t i = 0; i < kBatch; ++i) {
    std::uint8_t* b = cache.free.back();
    cache.free.pop_back();
    if (s.free.size() < kSharedMax) {
      s.free.push_back(b);
    } else {
      release(b);
    }
  }
}

DatagramBuffer NewDatagramBuffer() {
  LocalCache& cache = local();
  if (cache.free.empty()) {
    SharedPool& s = shared();
    std::lock_guard<std::mutex> lock(s.mu);
    for (std::size_t i = 0; i < kBatch && !s.free.empty(); ++i) {
      cache.free.push_back(s.free.back());
      s.free.pop_back();
    }
  }
  std::uint8_t* p = nullptr;
  if (cache.free.empty()) {
    p = new std::uint8_t[kDatagramBufferSize];
  } else {
    p = cache.free.back();
    cache.free.pop_back();
  }
  return DatagramBuffer(p, ReturnToPool(true));
}

}  // namespace weftnet
