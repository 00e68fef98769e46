/*
 * Records which sequence numbers of a run arrived and how, and computes nearest-rank delay
 * percentiles in microseconds.
 */
#include "bench/stats.h"

#include <algorithm>
#include <cmath>

namespace bench {

SeqTracker::SeqTracker(std::uint64_t count) : seen(count, 0) {}

SeqTracker::Outcome SeqTracker::Record(std::uint64_t seq) {
  if (seq >= seen.size()) {
    ++outOfRange;
    return Outcome::OutOfRange;
  }
  // Duplicates are checked before order, so a repeat never counts as reordered. Only a first
  // arrival below next does.
  if (seen[seq] != 0) {
    ++duplicates;
    return Outcome::Duplicate;
  }
  seen[seq] = 1;
  ++unique;
  if (seq < next) {
    ++reordered;
    return Outcome::Reordered;
  }
  next = seq + 1;
  return Outcome::New;
}

Percentiles DelayPercentiles(std::vector<std::uint64_t>& samplesNs) {
  Percentiles p;
  if (samplesNs.empty()) return p;
  const std::size_t n = samplesNs.size();
  auto rank = [&](double q) {
    // Nearest rank: the smallest sample with at least q of all samples at or below it.
    auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(n)));
    // For n=10 and q=0.99, ceil(9.9)=10 gives index 9. The clamp turns a rank of 0 into index 0.
    k = std::clamp<std::size_t>(k, 1, n) - 1;
    // nth_element orders the vector only partly, so each call reorders samplesNs.
    std::nth_element(samplesNs.begin(), samplesNs.begin() + static_cast<std::ptrdiff_t>(k), samplesNs.end());
    return static_cast<double>(samplesNs[k]) / 1000.0;
  };
  p.P50 = rank(0.50);
  p.P90 = rank(0.90);
  p.P99 = rank(0.99);
  p.Max = static_cast<double>(*std::max_element(samplesNs.begin(), samplesNs.end())) / 1000.0;
  return p;
}

}  // namespace bench
