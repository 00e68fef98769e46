// Concurrency building blocks: an annotated reader-writer lock with scoped guards, a bounded
// blocking FIFO queue, and a ticker that runs a function at a fixed period on a thread of its own.
// Clang checks the annotations with -Wthread-safety; other compilers ignore them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#if defined(__clang__)
#define WEFT_TSA(x) __attribute__((x))
#else
#define WEFT_TSA(x)
#endif
#define CAPABILITY(x) WEFT_TSA(capability(x))
#define SCOPED_CAPABILITY WEFT_TSA(scoped_lockable)
#define GUARDED_BY(x) WEFT_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) WEFT_TSA(pt_guarded_by(x))
#define ACQUIRE(...) WEFT_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) WEFT_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) WEFT_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) WEFT_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) WEFT_TSA(release_generic_capability(__VA_ARGS__))
#define REQUIRES(...) WEFT_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) WEFT_TSA(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) WEFT_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) WEFT_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS WEFT_TSA(no_thread_safety_analysis)

namespace tasks {

class CAPABILITY("mutex") RWLock {
 public:
  void Lock() ACQUIRE() { mu.lock(); }
  void Unlock() RELEASE() { mu.unlock(); }
  void RLock() ACQUIRE_SHARED() { mu.lock_shared(); }
  void RUnlock() RELEASE_SHARED() { mu.unlock_shared(); }

 private:
  std::shared_mutex mu;
};

// Holds the lock for writing for the guard's lifetime.
class SCOPED_CAPABILITY WriteGuard {
 public:
  explicit WriteGuard(RWLock& l) ACQUIRE(l) : lock(l) { lock.Lock(); }
  ~WriteGuard() RELEASE() { lock.Unlock(); }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  RWLock& lock;
};

// Holds the lock for reading for the guard's lifetime.
class SCOPED_CAPABILITY ReadGuard {
 public:
  explicit ReadGuard(RWLock& l) ACQUIRE_SHARED(l) : lock(l) { lock.RLock(); }
  ~ReadGuard() RELEASE_GENERIC() { lock.RUnlock(); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  RWLock& lock;
};

// A bounded first-in first-out queue: Push waits while it is full, Pop while it is empty. Both
// give up when the stop token is triggered (Push then returns false, Pop an empty optional).
// Items live in a ring that grows up to the capacity and is then reused, so a busy queue does not
// allocate per item.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : cap(capacity) {}

  bool Push(T item, std::stop_token stop = {}) {
    std::unique_lock<std::mutex> lock(mu);
    if (!notFull.wait(lock, stop, [&] { return count < cap; })) return false;
    put(std::move(item));
    lock.unlock();
    notEmpty.notify_one();
    return true;
  }

  // Moves every item of batch in, in order, waiting for room as needed; false if stopped first.
  bool PushAll(std::vector<T>& batch, std::stop_token stop = {}) {
    std::size_t next = 0;
    while (next < batch.size()) {
      std::unique_lock<std::mutex> lock(mu);
      if (!notFull.wait(lock, stop, [&] { return count < cap; })) return false;
      while (next < batch.size() && count < cap) put(std::move(batch[next++]));
      lock.unlock();
      notEmpty.notify_one();
    }
    batch.clear();
    return true;
  }

  std::optional<T> Pop(std::stop_token stop = {}) {
    std::unique_lock<std::mutex> lock(mu);
    if (!notEmpty.wait(lock, stop, [&] { return count > 0; })) return std::nullopt;
    T item = take();
    lock.unlock();
    notFull.notify_one();
    return item;
  }

  // Appends up to max items to out at once (at least one; waits while empty).
  bool PopSome(std::vector<T>& out, std::size_t max, std::stop_token stop = {}) {
    std::unique_lock<std::mutex> lock(mu);
    if (!notEmpty.wait(lock, stop, [&] { return count > 0; })) return false;
    for (std::size_t n = 0; n < max && count > 0; ++n) out.push_back(take());
    lock.unlock();
    notFull.notify_all();
    return true;
  }

  // Appends up to max items without waiting; gives how many.
  std::size_t TryPopSome(std::vector<T>& out, std::size_t max) {
    std::unique_lock<std::mutex> lock(mu);
    std::size_t n = 0;
    for (; n < max && count > 0; ++n) out.push_back(take());
    lock.unlock();
    if (n > 0) notFull.notify_all();
    return n;
  }

  // Waits until the queue holds something; false if stopped first.
  bool WaitNotEmpty(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mu);
    return notEmpty.wait(lock, stop, [&] { return count > 0; });
  }

  bool Empty() const {
    std::lock_guard<std::mutex> lock(mu);
    return count == 0;
  }
  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mu);
    return count;
  }
  std::size_t Capacity() const { return cap; }

 private:
  // Both with mu held.
  void put(T item) {
    if (count == ring.size()) {
      // Full ring below the capacity: grow it, with the oldest item first again.
      std::rotate(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(head), ring.end());
      head = 0;
      ring.push_back(std::move(item));
    } else {
      ring[(head + count) % ring.size()] = std::move(item);
    }
    ++count;
  }
  T take() {
    T item = std::move(ring[head]);
    head = (head + 1) % ring.size();
    --count;
    return item;
  }

  const std::size_t cap;
  mutable std::mutex mu;
  std::condition_variable_any notFull;
  std::condition_variable_any notEmpty;
  std::vector<T> ring;
  std::size_t head = 0;   // index of the oldest item
  std::size_t count = 0;  // items held
};

// Sleeps for d unless the stop token is triggered first; false when stopped.
bool SleepFor(std::chrono::steady_clock::duration d, std::stop_token stop);

}  // namespace tasks
