// Datagram buffers for the receive path. Every received datagram still gets a buffer of its own,
// which its packet owns; a buffer the packet no longer needs goes back to a pool instead of to the
// allocator, so that the steady state of forwarding allocates nothing. Each thread keeps a small
// cache and trades buffers with the shared pool in batches, so the pool's lock is taken once per
// batch, not once per packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace weftnet {

// Every pooled buffer holds this many bytes: the largest datagram read whole.
constexpr std::size_t kDatagramBufferSize = 1500;

// Deleter of a datagram buffer: pooled buffers go back to the pool, others are deleted. Made
// implicitly from the default deleter, so a buffer from std::make_unique<std::uint8_t[]>(n) can be
// handed over as well.
struct ReturnToPool {
  bool pooled = false;
  ReturnToPool() = default;
  explicit ReturnToPool(bool fromPool) : pooled(fromPool) {}
  ReturnToPool(std::default_delete<std::uint8_t[]>) {}  // NOLINT: implicit on purpose
  void operator()(std::uint8_t* p) const;
};

using DatagramBuffer = std::unique_ptr<std::uint8_t[], ReturnToPool>;

// A buffer of kDatagramBufferSize bytes (contents unspecified).
DatagramBuffer NewDatagramBuffer();

}  // namespace weftnet
