/*
 * Checks the benchmark's sequence tracker and delay percentiles through their public calls. Table
 * cases feed arrival orders into a tracker built with 4 and compare its four counters. A second
 * test checks the outcome each Record call reports and what Seen keeps afterwards. The percentile
 * test expects nearest-rank results converted from nanoseconds to microseconds, for 100 samples,
 * one sample and none.
 */
#include "bench/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace {

using Outcome = bench::SeqTracker::Outcome;

TEST(SeqTracker, CountsLossDuplicatesAndReordering) {
  struct Case { const char* name; std::vector<std::uint64_t> arrivals; std::uint64_t unique, reordered, duplicates, outOfRange; };
  // In "late after a gap", 3 arrives first, so 0, 1 and 2 each arrive after a higher number and
  // count as reordered (3). In "beyond the run", 4 and 99 lie outside 0..3 and count only as out
  // of range.
  for (const Case& c : {Case{"in order", {0, 1, 2, 3}, 4, 0, 0, 0},
                        Case{"one overtaken", {0, 2, 1, 3}, 4, 1, 0, 0},
                        Case{"gap is not reordering", {0, 3}, 2, 0, 0, 0},
                        Case{"late after a gap", {3, 0, 1, 2}, 4, 3, 0, 0},
                        Case{"duplicate", {0, 1, 1, 2}, 3, 0, 1, 0},
                        Case{"beyond the run", {0, 4, 99}, 1, 0, 0, 2}}) {
    SCOPED_TRACE(c.name);
    bench::SeqTracker t(4);
    for (std::uint64_t s : c.arrivals) (void)t.Record(s);
    EXPECT_EQ(t.Unique(), c.unique);
    EXPECT_EQ(t.Reordered(), c.reordered);
    EXPECT_EQ(t.Duplicates(), c.duplicates);
    EXPECT_EQ(t.OutOfRange(), c.outOfRange);
  }
}

TEST(SeqTracker, ReportsEachArrival) {
  bench::SeqTracker t(3);
  EXPECT_EQ(t.Record(1), Outcome::New);
  EXPECT_EQ(t.Record(0), Outcome::Reordered);
  EXPECT_EQ(t.Record(1), Outcome::Duplicate);
  // With 3 the valid numbers are 0..2, so 3 is refused, and Seen(3) below stays false because it
  // was never recorded.
  EXPECT_EQ(t.Record(3), Outcome::OutOfRange);
  EXPECT_TRUE(t.Seen(0));
  EXPECT_FALSE(t.Seen(2));
  EXPECT_FALSE(t.Seen(3));
}

TEST(DelayPercentiles, NearestRankInMicroseconds) {
  std::vector<std::uint64_t> ns(100);
  std::iota(ns.begin(), ns.end(), 1);
  std::reverse(ns.begin(), ns.end());  // the ranks must not depend on the order
  // Sorted, the samples are 1..100 us; nearest rank for p of 100 picks the p-th, so P50 is 50 and
  // Max is 100.
  for (auto& v : ns) v *= 1000;        // 100..1 us
  bench::Percentiles p = bench::DelayPercentiles(ns);
  EXPECT_DOUBLE_EQ(p.P50, 50);
  EXPECT_DOUBLE_EQ(p.P90, 90);
  EXPECT_DOUBLE_EQ(p.P99, 99);
  EXPECT_DOUBLE_EQ(p.Max, 100);

  std::vector<std::uint64_t> one = {2500};
  bench::Percentiles q = bench::DelayPercentiles(one);
  // A single sample of 2500 ns gives 2.5 us at every rank.
  EXPECT_DOUBLE_EQ(q.P50, 2.5);
  EXPECT_DOUBLE_EQ(q.P99, 2.5);

  std::vector<std::uint64_t> none;
  bench::Percentiles z = bench::DelayPercentiles(none);
  EXPECT_EQ(z.P50, 0);
  EXPECT_EQ(z.Max, 0);
}

}  // namespace
