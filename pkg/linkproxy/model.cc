#include "pkg/linkproxy/model.h"

#include <algorithm>

namespace linkproxy {
namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

Random::Random(std::uint64_t seed) {
  for (std::uint64_t& w : s) w = splitmix64(seed);
}

std::uint64_t Random::Next() {
  std::uint64_t result = rotl(s[1] * 5, 7) * 9;
  std::uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

double Random::Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

Direction::Direction(std::uint64_t seed) : random(seed) {}

void Direction::Reseed(std::uint64_t seed) {
  random = Random(seed);
  burstBad = false;
}

Verdict Direction::Offer(Clock::time_point now, std::uint32_t id, std::size_t bytes) {
  counters.Received++;
  counters.ReceivedBytes += bytes;
  if (settings.Down) {
    counters.DownDropped++;
    return Verdict::Down;
  }
  // Always five draws, in this order, whatever is switched on.
  double uState = random.Uniform(), uLoss = random.Uniform(), uDup = random.Uniform(),
         uReorder = random.Uniform(), uJitter = random.Uniform();

  double loss = settings.Loss;
  if (settings.Burst) {
    burstBad = burstBad ? !(uState < settings.BurstExit) : uState < settings.BurstEnter;
    if (burstBad) loss = settings.BurstLoss;
  }
  if (uLoss < loss) {
    counters.Lost++;
    return Verdict::Lost;
  }
  if (Queued() >= kMaxHeld) {
    counters.Overflow++;
    return Verdict::Overflow;
  }
  // A jitter drawn uniformly from [-Jitter, +Jitter].
  auto jitter = Duration(static_cast<std::int64_t>((2 * uJitter - 1) * static_cast<double>(settings.Jitter.count())));
  packet p{id, static_cast<std::uint32_t>(bytes), now, jitter, uDup < settings.Duplicate, uReorder < settings.Reorder};
  if (settings.Limited()) {
    if (rateQueue.size() >= settings.QueueLimit) {
      counters.RateDropped++;
      return Verdict::RateDropped;
    }
    rateQueue.push_back(p);
  } else if (!rateQueue.empty()) {
    rateQueue.push_back(p);  // the limit was lifted: what is still queued goes first
  } else {
    enterDelay(p, now);
  }
  return Verdict::Queued;
}

Duration Direction::serviceTime(std::uint32_t bytes) const {
  // Bits are those of the IPv4 packet (the datagram's payload); a packet-rate limit serves each
  // datagram in the same time whatever its size. With both set, the slower one rules.
  std::int64_t ns = 0;
  if (settings.RatePPS != 0) ns = static_cast<std::int64_t>(1'000'000'000ull / settings.RatePPS);
  if (settings.RateBPS != 0) {
    ns = std::max(ns, static_cast<std::int64_t>(std::uint64_t{bytes} * 8 * 1'000'000'000ull / settings.RateBPS));
  }
  return Duration(ns);
}

void Direction::enterDelay(const packet& p, Clock::time_point t) {
  Duration d = settings.Delay;
  if (settings.Jitter.count() != 0) d = std::max(Duration(0), d + p.jitter);
  Clock::time_point release = t + d;
  if (!settings.JitterReorders) release = std::max(release, lastRelease);
  lastRelease = std::max(lastRelease, release);
  delayLine.push_back(inFlight{release, nextSeq++, p.id, p.duplicate, p.reorder});
  std::push_heap(delayLine.begin(), delayLine.end(), laterRelease);
}

void Direction::emit(std::uint32_t id, bool duplicate, std::vector<Release>& out) {
  // A direction that went down drops what it still held when that falls due.
  if (settings.Down) {
    counters.DownDropped++;
    out.push_back(Release{id, 0});
    return;
  }
  if (duplicate) counters.Duplicated++;
  out.push_back(Release{id, duplicate ? 2u : 1u});
}

void Direction::leaveDelay(const inFlight& f, std::vector<Release>& out) {
  if (f.reorder) {
    heldBack.push_back(held{f.id, f.duplicate, std::max<std::uint32_t>(1, settings.ReorderDepth), false,
                            f.release + kReorderMaxHold});
    return;
  }
  emit(f.id, f.duplicate, out);
  // Every datagram that goes out overtakes those held back; one that has been overtaken often
  // enough follows it at once.
  for (held& h : heldBack) {
    h.overtaken = true;
    h.left--;
  }
  while (true) {
    auto it = std::find_if(heldBack.begin(), heldBack.end(), [](const held& h) { return h.left == 0; });
    if (it == heldBack.end()) break;
    counters.Reordered++;
    emit(it->id, it->duplicate, out);
    heldBack.erase(it);
  }
}

void Direction::releaseHeldUntil(Clock::time_point t, bool inclusive, std::vector<Release>& out) {
  while (!heldBack.empty() && (heldBack.front().deadline < t || (inclusive && heldBack.front().deadline == t))) {
    const held& h = heldBack.front();
    if (h.overtaken) counters.Reordered++;
    emit(h.id, h.duplicate, out);
    heldBack.pop_front();
  }
}

void Direction::Collect(Clock::time_point now, std::vector<Release>& out) {
  // The rate limit hands on every datagram whose service ended by now.
  while (!rateQueue.empty()) {
    const packet& head = rateQueue.front();
    Clock::time_point done = std::max(linkFree, head.arrival) + serviceTime(head.bytes);
    if (done > now) break;
    linkFree = done;
    enterDelay(head, done);
    rateQueue.pop_front();
  }
  // The delay line in release order, with held-back datagrams whose time ran out in between.
  while (!delayLine.empty() && delayLine.front().release <= now) {
    std::pop_heap(delayLine.begin(), delayLine.end(), laterRelease);
    inFlight f = delayLine.back();
    delayLine.pop_back();
    releaseHeldUntil(f.release, false, out);
    leaveDelay(f, out);
  }
  releaseHeldUntil(now, true, out);
}

std::optional<Clock::time_point> Direction::NextEvent() const {
  std::optional<Clock::time_point> next;
  auto consider = [&next](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  if (!rateQueue.empty()) {
    const packet& head = rateQueue.front();
    consider(std::max(linkFree, head.arrival) + serviceTime(head.bytes));
  }
  if (!delayLine.empty()) consider(delayLine.front().release);
  if (!heldBack.empty()) consider(heldBack.front().deadline);
  return next;
}

}  // namespace linkproxy
