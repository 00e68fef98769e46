#include "pkg/linkproxy/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace {

using linkproxy::Clock;
using linkproxy::Direction;
using linkproxy::Release;
using linkproxy::Settings;
using linkproxy::Verdict;
using namespace std::chrono_literals;

const Clock::time_point t0{};

// What came out of a direction: the ids in send order (each copy once), and when each first left.
struct Trace {
  std::vector<std::uint32_t> order;
  std::map<std::uint32_t, Clock::time_point> sentAt;
  std::map<std::uint32_t, std::uint32_t> copies;
};

// Collects what d has due by now into tr; gives how many came out.
std::size_t collectInto(Direction& d, Clock::time_point now, Trace& tr) {
  std::vector<Release> out;
  d.Collect(now, out);
  for (const Release& r : out) {
    tr.copies[r.ID] = r.Copies;
    if (r.Copies == 0) continue;
    tr.sentAt.emplace(r.ID, now);
    for (std::uint32_t k = 0; k < r.Copies; ++k) tr.order.push_back(r.ID);
  }
  return out.size();
}

// Offers n datagrams of `bytes`, one every `gap`, collecting every `step` from the first offer
// until `until` after the last, and records what comes out.
Trace drive(Direction& d, int n, std::chrono::nanoseconds gap, std::chrono::nanoseconds step, std::chrono::nanoseconds until,
            std::size_t bytes = 100) {
  Trace tr;
  auto record = [&](Clock::time_point now) { collectInto(d, now, tr); };
  Clock::time_point now = t0;
  Clock::time_point end = t0 + gap * (n - 1) + until;
  int next = 0;
  while (true) {
    while (next < n && t0 + gap * next <= now) {
      (void)d.Offer(t0 + gap * next, static_cast<std::uint32_t>(next), bytes);
      ++next;
    }
    record(now);
    if (now >= end) break;
    now = std::min(now + step, end);
  }
  return tr;
}

TEST(Direction, NoImpairmentPassesEverythingAtOnceInOrder) {
  Direction d(1);
  std::vector<Release> out;
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(d.Offer(t0, i, 64), Verdict::Queued);
  d.Collect(t0, out);
  EXPECT_EQ(out, (std::vector<Release>{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}));
  EXPECT_EQ(d.Queued(), 0u);
  EXPECT_FALSE(d.NextEvent());
  EXPECT_EQ(d.Count().Received, 5u);
  EXPECT_EQ(d.Count().ReceivedBytes, 320u);
}

TEST(Direction, LossRateMatchesTheSetting) {
  for (double p : {0.0, 0.01, 0.05, 0.5, 1.0}) {
    SCOPED_TRACE(p);
    Direction d(7);
    Settings s;
    s.Loss = p;
    d.Configure(s);
    constexpr int kN = 100000;
    int lost = 0;
    for (int i = 0; i < kN; ++i) lost += d.Offer(t0, static_cast<std::uint32_t>(i), 64) == Verdict::Lost;
    EXPECT_NEAR(static_cast<double>(lost) / kN, p, 0.005);
    EXPECT_EQ(d.Count().Lost, static_cast<std::uint64_t>(lost));
  }
}

// Mean length of the runs of consecutive losses.
double meanBurst(const std::vector<bool>& lost) {
  int runs = 0, inRuns = 0;
  for (std::size_t i = 0; i < lost.size(); ++i) {
    if (!lost[i]) continue;
    ++inRuns;
    if (i == 0 || !lost[i - 1]) ++runs;
  }
  return runs == 0 ? 0 : static_cast<double>(inRuns) / runs;
}

TEST(Direction, BurstyLossHasTheTwoStateRateAndLongRuns) {
  struct Case { const char* name; double enter, exit, bad, good; };
  for (const Case& c : {Case{"all lost when bad", 0.01, 0.25, 1.0, 0.0}, Case{"partial in both", 0.05, 0.2, 0.5, 0.01}}) {
    SCOPED_TRACE(c.name);
    Direction d(3);
    Settings s;
    s.Burst = true;
    s.BurstEnter = c.enter;
    s.BurstExit = c.exit;
    s.BurstLoss = c.bad;
    s.Loss = c.good;
    d.Configure(s);
    constexpr int kN = 200000;
    std::vector<bool> lost;
    for (int i = 0; i < kN; ++i) lost.push_back(d.Offer(t0, static_cast<std::uint32_t>(i), 64) == Verdict::Lost);
    double bad = c.enter / (c.enter + c.exit);  // the long-run share of the bad state
    double want = bad * c.bad + (1 - bad) * c.good;
    double got = static_cast<double>(std::count(lost.begin(), lost.end(), true)) / kN;
    EXPECT_NEAR(got, want, 0.01);
    if (c.bad == 1.0) {
      EXPECT_NEAR(meanBurst(lost), 1 / c.exit, 0.4);  // runs last as long as the bad state
    }
  }
  // Independent loss at the same rate has runs of barely more than one.
  Direction d(3);
  Settings s;
  s.Loss = 0.01 / 0.26;
  d.Configure(s);
  std::vector<bool> lost;
  for (int i = 0; i < 200000; ++i) lost.push_back(d.Offer(t0, static_cast<std::uint32_t>(i), 64) == Verdict::Lost);
  EXPECT_LT(meanBurst(lost), 1.1);
}

TEST(Direction, DelayAndJitterStayInRangeAndKeepOrderUnlessAsked) {
  for (bool unordered : {false, true}) {
    SCOPED_TRACE(unordered ? "unordered" : "ordered");
    Direction d(11);
    Settings s;
    s.Delay = 20ms;
    s.Jitter = 5ms;
    s.JitterReorders = unordered;
    d.Configure(s);
    constexpr int kN = 2000;
    Trace tr = drive(d, kN, 1ms, 100us, 40ms);
    ASSERT_EQ(tr.order.size(), static_cast<std::size_t>(kN));
    bool inOrder = std::is_sorted(tr.order.begin(), tr.order.end());
    EXPECT_EQ(inOrder, !unordered);
    std::vector<double> delays;
    for (int i = 0; i < kN; ++i) {
      auto delay = tr.sentAt[static_cast<std::uint32_t>(i)] - (t0 + 1ms * i);
      delays.push_back(std::chrono::duration<double, std::milli>(delay).count());
    }
    std::sort(delays.begin(), delays.end());
    EXPECT_GE(delays.front(), 15.0);
    // Order is kept by holding a datagram behind an earlier one, which can only add delay; the
    // collection step adds up to 0.1 ms.
    EXPECT_LE(delays.back(), 25.1);
    if (unordered) {
      // Uniform within 20 +- 5 ms: the deciles where they belong.
      EXPECT_NEAR(delays[kN / 10], 16.0, 0.5);
      EXPECT_NEAR(delays[kN / 2], 20.0, 0.5);
      EXPECT_NEAR(delays[kN * 9 / 10], 24.0, 0.5);
    }
  }
}

// Drives a direction as the proxy does, with a made-up clock: each datagram is offered at its
// arrival and what is due collected at once (the receive thread), and between arrivals the
// direction is collected exactly at NextEvent (the control thread's wake-up). Records when each
// datagram left, and checks that every wake-up finds something due and plans a later one: a plan
// in the past would spin, one too late would hold datagrams back.
Trace driveEvents(Direction& d, const std::vector<Clock::time_point>& arrivals) {
  Trace tr;
  auto collect = [&](Clock::time_point now) {
    std::size_t n = collectInto(d, now, tr);
    auto next = d.NextEvent();
    EXPECT_TRUE(!next || *next > now) << "a wake-up planned for a time already served";
    return n;
  };
  std::size_t next = 0;
  for (int steps = 0; steps < 10'000'000; ++steps) {
    auto event = d.NextEvent();
    if (next < arrivals.size() && (!event || arrivals[next] <= *event)) {
      Clock::time_point now = arrivals[next];
      for (; next < arrivals.size() && arrivals[next] == now; ++next) {
        (void)d.Offer(now, static_cast<std::uint32_t>(next), 100);
      }
      collect(now);
    } else if (event) {
      EXPECT_GT(collect(*event), 0u) << "woken for nothing";
    } else {
      break;
    }
  }
  return tr;
}

// Arrival times: n datagrams at `rate` per second on average, in bursts of up to `burst` at one
// instant, from a fixed seed.
std::vector<Clock::time_point> arrivalsAt(int n, double rate, int burst, std::uint64_t seed) {
  linkproxy::Random r(seed);
  std::vector<Clock::time_point> at;
  Clock::time_point t = t0;
  while (static_cast<int>(at.size()) < n) {
    int k = 1 + static_cast<int>(r.Uniform() * burst);
    for (int i = 0; i < k && static_cast<int>(at.size()) < n; ++i) at.push_back(t);
    t += std::chrono::nanoseconds(static_cast<std::int64_t>(2 * r.Uniform() * k * 1e9 / rate));
  }
  return at;
}

TEST(Direction, DelayIsExactAndOrderedJitterNeverOvertakes) {
  struct Case { const char* name; std::chrono::nanoseconds delay, jitter; bool unordered; double rate; int burst; };
  for (const Case& c : {Case{"delay 20ms at 20000/s", 20ms, 0ms, false, 20000, 1},
                        Case{"delay 20ms, bursts", 20ms, 0ms, false, 20000, 8},
                        Case{"jitter 5ms ordered at 20000/s", 20ms, 5ms, false, 20000, 1},
                        Case{"jitter 5ms ordered, bursts", 20ms, 5ms, false, 2000, 16},
                        Case{"jitter 5ms ordered, no delay", 0ms, 5ms, false, 10000, 4},
                        Case{"jitter 5ms unordered at 10000/s", 20ms, 5ms, true, 10000, 1},
                        Case{"jitter 30ms unordered, bursts", 1ms, 30ms, true, 10000, 8}}) {
    SCOPED_TRACE(c.name);
    Direction d(21);
    Settings s;
    s.Delay = c.delay;
    s.Jitter = c.jitter;
    s.JitterReorders = c.unordered;
    d.Configure(s);
    constexpr int kN = 20000;
    std::vector<Clock::time_point> arrivals = arrivalsAt(kN, c.rate, c.burst, 4);
    Trace tr = driveEvents(d, arrivals);
    ASSERT_EQ(tr.order.size(), static_cast<std::size_t>(kN));
    EXPECT_EQ(d.Queued(), 0u);
    EXPECT_EQ(std::is_sorted(tr.order.begin(), tr.order.end()), !c.unordered);
    Clock::time_point previous = t0;
    for (int i = 0; i < kN; ++i) {
      Clock::time_point sent = tr.sentAt[static_cast<std::uint32_t>(i)];
      ASSERT_GE(sent, arrivals[i] + std::max(0ns, c.delay - c.jitter)) << "datagram " << i;
      // Never later than its own draw allows: an earlier datagram it waits behind arrived no later,
      // so its latest time is no later either.
      ASSERT_LE(sent, arrivals[i] + c.delay + c.jitter) << "datagram " << i;
      if (c.jitter == 0ns) {
        ASSERT_EQ(sent, arrivals[i] + c.delay) << "datagram " << i;
      }
      if (!c.unordered) {
        ASSERT_GE(sent, previous) << "datagram " << i << " overtook an earlier one";
      }
      previous = sent;
    }
  }
}

TEST(Direction, ReorderedDatagramsAreOvertakenByExactlyDepthLaterOnes) {
  for (std::uint32_t depth : {1u, 3u, 10u}) {
    SCOPED_TRACE(depth);
    Direction d(5);
    Settings s;
    s.Reorder = 0.05;
    s.ReorderDepth = depth;
    d.Configure(s);
    constexpr int kN = 20000;
    Trace tr = drive(d, kN, 10us, 10us, 200ms);
    ASSERT_EQ(tr.order.size(), static_cast<std::size_t>(kN));
    // A datagram was overtaken by as many later ones as went out before it: those that went out
    // before it less the earlier ones among them (counted with a Fenwick tree over the ids).
    std::vector<int> tree(kN + 1);
    auto earlierOut = [&](std::uint32_t id) {
      int sum = 0;
      for (std::uint32_t i = id; i > 0; i -= i & -i) sum += tree[i];
      return sum;
    };
    int reordered = 0;
    for (std::size_t at = 0; at < tr.order.size(); ++at) {
      std::uint32_t id = tr.order[at];
      int overtakers = static_cast<int>(at) - earlierOut(id);
      for (std::uint32_t i = id + 1; i <= static_cast<std::uint32_t>(kN); i += i & -i) tree[i]++;
      if (overtakers == 0 || id >= kN - depth * 4) continue;  // the last ones may leave by the clock
      ++reordered;
      ASSERT_EQ(overtakers, static_cast<int>(depth)) << "datagram " << id;
    }
    EXPECT_NEAR(static_cast<double>(reordered) / kN, 0.05, 0.01);
    EXPECT_NEAR(static_cast<double>(d.Count().Reordered), reordered, depth * 4.0);
  }
}

TEST(Direction, AHeldBackDatagramLeavesAfterTheLongestHoldWithoutTraffic) {
  Direction d(5);
  Settings s;
  s.Reorder = 1.0;
  s.ReorderDepth = 3;
  d.Configure(s);
  std::vector<Release> out;
  EXPECT_EQ(d.Offer(t0, 42, 64), Verdict::Queued);
  d.Collect(t0, out);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(d.NextEvent());
  EXPECT_EQ(*d.NextEvent(), t0 + linkproxy::kReorderMaxHold);
  d.Collect(t0 + linkproxy::kReorderMaxHold, out);
  EXPECT_EQ(out, (std::vector<Release>{{42, 1}}));
  EXPECT_EQ(d.Count().Reordered, 0u);  // nothing overtook it
}

TEST(Direction, DuplicationRateMatchesTheSetting) {
  Direction d(9);
  Settings s;
  s.Duplicate = 0.1;
  d.Configure(s);
  constexpr int kN = 100000;
  Trace tr = drive(d, kN, 1us, 1ms, 0ms);
  int twice = 0;
  for (const auto& [id, copies] : tr.copies) twice += copies == 2;
  EXPECT_EQ(tr.copies.size(), static_cast<std::size_t>(kN));
  EXPECT_NEAR(static_cast<double>(twice) / kN, 0.1, 0.005);
  EXPECT_EQ(d.Count().Duplicated, static_cast<std::uint64_t>(twice));
  EXPECT_EQ(tr.order.size(), static_cast<std::size_t>(kN + twice));
}

TEST(Direction, RateLimitServesAtTheRateAndBoundsItsQueue) {
  struct Case { const char* name; std::uint64_t pps, bps; std::size_t bytes; std::chrono::nanoseconds each; };
  for (const Case& c : {Case{"1000 pps", 1000, 0, 100, 1ms}, Case{"8 kbit of 100 B", 0, 8000, 100, 100ms},
                        Case{"1 mbit of 1250 B", 0, 1'000'000, 1250, 10ms}}) {
    SCOPED_TRACE(c.name);
    Direction d(1);
    Settings s;
    s.RatePPS = c.pps;
    s.RateBPS = c.bps;
    s.QueueLimit = 10;
    d.Configure(s);
    int queued = 0;
    for (std::uint32_t i = 0; i < 100; ++i) queued += d.Offer(t0, i, c.bytes) == Verdict::Queued;
    EXPECT_EQ(queued, 10);
    EXPECT_EQ(d.Count().RateDropped, 90u);
    EXPECT_EQ(d.Queued(), 10u);
    std::vector<Release> out;
    for (int k = 1; k <= 10; ++k) {
      ASSERT_TRUE(d.NextEvent());
      EXPECT_EQ(*d.NextEvent(), t0 + c.each * k);
      d.Collect(t0 + c.each * k - 1ns, out);
      EXPECT_EQ(out.size(), static_cast<std::size_t>(k - 1));
      d.Collect(t0 + c.each * k, out);
      EXPECT_EQ(out.size(), static_cast<std::size_t>(k));
    }
    EXPECT_EQ(d.Queued(), 0u);
  }
}

TEST(Direction, LiveChangesKeepWhatIsQueued) {
  Direction d(1);
  Settings s;
  s.Delay = 100ms;
  s.RatePPS = 10;  // one every 100 ms
  d.Configure(s);
  std::vector<Release> out;
  for (std::uint32_t i = 0; i < 5; ++i) ASSERT_EQ(d.Offer(t0, i, 64), Verdict::Queued);
  EXPECT_EQ(d.Queued(), 5u);
  // Off with the rate, the delay and on with total loss: the five still go out, none is lost.
  d.Collect(t0 + 100ms, out);  // the first has been served and is on its way, due at 200 ms
  EXPECT_TRUE(out.empty());
  Settings none;
  none.Loss = 1.0;
  d.Configure(none);
  EXPECT_EQ(d.Offer(t0 + 100ms, 99, 64), Verdict::Lost);
  // The four left at the rate limit are served at once; with no delay they would overtake the
  // first, so they follow it instead.
  d.Collect(t0 + 199ms, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(d.Queued(), 5u);
  d.Collect(t0 + 200ms, out);
  EXPECT_EQ(out, (std::vector<Release>{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}));
  EXPECT_EQ(d.Queued(), 0u);
  EXPECT_EQ(d.Count().Lost, 1u);
}

TEST(Direction, DownDropsArrivalsAndWhatFallsDueWhileDown) {
  Direction d(1);
  Settings s;
  s.Delay = 10ms;
  d.Configure(s);
  std::vector<Release> out;
  ASSERT_EQ(d.Offer(t0, 1, 64), Verdict::Queued);
  s.Down = true;
  d.Configure(s);
  EXPECT_EQ(d.Offer(t0, 2, 64), Verdict::Down);
  d.Collect(t0 + 10ms, out);
  EXPECT_EQ(out, (std::vector<Release>{{1, 0}}));  // given back to be freed, not sent
  EXPECT_EQ(d.Count().DownDropped, 2u);
  s.Down = false;
  d.Configure(s);
  EXPECT_EQ(d.Offer(t0 + 10ms, 3, 64), Verdict::Queued);
}

TEST(Direction, HoldsAtMostMaxHeld) {
  Direction d(1);
  Settings s;
  s.Delay = 1s;
  d.Configure(s);
  for (std::uint32_t i = 0; i < linkproxy::kMaxHeld; ++i) ASSERT_EQ(d.Offer(t0, i, 64), Verdict::Queued);
  EXPECT_EQ(d.Offer(t0, 0, 64), Verdict::Overflow);
  EXPECT_EQ(d.Count().Overflow, 1u);
}

Trace run(std::uint64_t seed, const Settings& s) {
  Direction d(seed);
  d.Configure(s);
  return drive(d, 5000, 100us, 50us, 200ms);
}

TEST(Direction, SameSeedSameDecisions) {
  Settings s;
  s.Loss = 0.2;
  s.Duplicate = 0.1;
  s.Reorder = 0.1;
  s.ReorderDepth = 2;
  s.Delay = 5ms;
  s.Jitter = 2ms;
  s.JitterReorders = true;
  Trace a = run(42, s), b = run(42, s), c = run(43, s);
  EXPECT_EQ(a.order, b.order);
  EXPECT_EQ(a.sentAt, b.sentAt);
  EXPECT_NE(a.order, c.order);

  // One impairment more does not move the decisions of the others: the same datagrams are lost.
  Settings lossOnly;
  lossOnly.Loss = 0.2;
  Settings lossAndMore = lossOnly;
  lossAndMore.Duplicate = 0.3;
  lossAndMore.Delay = 1ms;
  auto delivered = [](const Trace& t) {
    std::vector<std::uint32_t> ids;
    for (const auto& [id, copies] : t.copies) ids.push_back(id);
    return ids;
  };
  EXPECT_EQ(delivered(run(7, lossOnly)), delivered(run(7, lossAndMore)));

  // Reseeding starts the same sequence again.
  Direction d(5);
  d.Configure(lossOnly);
  std::vector<Verdict> first, again;
  for (std::uint32_t i = 0; i < 100; ++i) first.push_back(d.Offer(t0, i, 64));
  d.Reseed(5);
  for (std::uint32_t i = 0; i < 100; ++i) again.push_back(d.Offer(t0, i, 64));
  EXPECT_EQ(first, again);
}

}  // namespace
