// What a sink makes of the packets it receives: which sequence numbers arrived, how many came twice
// or behind a later one, and the one-way delay percentiles. Single-threaded: the sink's receive
// loop owns it.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

// Tracks the sequence numbers 0..count-1 of one run.
class SeqTracker {
 public:
  explicit SeqTracker(std::uint64_t count);

  enum class Outcome {
    New,        // first arrival, in order (no later sequence number seen before it)
    Reordered,  // first arrival, behind a later sequence number
    Duplicate,  // arrived before
    OutOfRange, // not a sequence number of this run
  };
  Outcome Record(std::uint64_t seq);

  bool Seen(std::uint64_t seq) const { return seq < seen.size() && seen[seq] != 0; }
  std::uint64_t Unique() const { return unique; }          // New plus Reordered
  std::uint64_t Reordered() const { return reordered; }
  std::uint64_t Duplicates() const { return duplicates; }
  std::uint64_t OutOfRange() const { return outOfRange; }

 private:
  std::vector<std::uint8_t> seen;  // one byte per sequence number: cheaper to index than vector<bool>
  std::uint64_t unique = 0, reordered = 0, duplicates = 0, outOfRange = 0;
  std::uint64_t next = 0;          // one past the highest sequence number seen
};

// Delay percentiles in microseconds (nearest rank); all zero for no samples.
struct Percentiles {
  double P50 = 0, P90 = 0, P99 = 0, Max = 0;
};

// Reorders samples (nanoseconds) while it picks the ranks.
Percentiles DelayPercentiles(std::vector<std::uint64_t>& samplesNs);

}  // namespace bench
