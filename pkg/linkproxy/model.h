// The impairment model of one direction of a proxied link: what happens to each datagram between
// its receipt and its send (loss, bursty loss, rate limit with a bounded queue, delay with jitter,
// duplication, reordering, down). It holds no bytes, reads no clock and touches no socket: the
// caller offers each datagram by an id of its own with the time of receipt, and collects, at times
// it chooses, the ids that are due to go out. So a test drives it with made-up times, and the same
// seed with the same offers and collections gives the same decisions.
//
// Stages, in the order a datagram passes them:
//   1. down: dropped on arrival (and again when it would go out while the direction is down);
//   2. loss: independent (Loss), or two-state bursty loss (Burst): before each datagram the state
//      may change (good -> bad with BurstEnter, bad -> good with BurstExit), then the datagram is
//      lost with Loss in the good state and with BurstLoss in the bad state;
//   3. rate limit (RatePPS or RateBPS): a first-in first-out queue of at most QueueLimit datagrams,
//      served one at a time; a datagram leaves when its serialisation at the rate is over;
//   4. delay: Delay plus a jitter drawn uniformly from [-Jitter, +Jitter] (never below zero). The
//      order is kept unless JitterReorders: a datagram never leaves before one that came earlier;
//   5. reordering: a datagram chosen with Reorder is held back until ReorderDepth later datagrams
//      have gone out (at most kReorderMaxHold);
//   6. duplication: a datagram chosen with Duplicate goes out twice, back to back.
// Every offer that gets past the down check draws the same five random numbers in the same order
// whatever the settings, so changing one impairment does not move the decisions of another.
//
// Settings change at once for datagrams that have not passed the stage yet; nothing queued is lost
// by a change (a rate change applies to the datagram in service too).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace linkproxy {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// Packets held by one direction at most (rate queue, delay line and held-back packets together).
constexpr std::size_t kMaxHeld = 20000;
// A packet held back for reordering leaves after this long even when fewer later packets came.
constexpr Duration kReorderMaxHold = std::chrono::milliseconds(100);
constexpr std::uint32_t kDefaultQueueLimit = 1000;

// The impairments of one direction. Probabilities are fractions from 0 to 1.
struct Settings {
  bool Down = false;
  double Loss = 0;
  bool Burst = false;       // two-state bursty loss on
  double BurstEnter = 0;    // per datagram, good -> bad
  double BurstExit = 0;     // per datagram, bad -> good
  double BurstLoss = 1;     // loss in the bad state
  Duration Delay{0};
  Duration Jitter{0};
  bool JitterReorders = false;
  double Duplicate = 0;
  double Reorder = 0;
  std::uint32_t ReorderDepth = 1;  // later datagrams that overtake a held-back one
  std::uint64_t RatePPS = 0;       // datagrams per second; 0: not limited by count
  std::uint64_t RateBPS = 0;       // bits per second of the IPv4 packets; 0: not limited by bits
  std::uint32_t QueueLimit = kDefaultQueueLimit;  // datagrams waiting for the rate limit

  bool Limited() const { return RatePPS != 0 || RateBPS != 0; }
  friend bool operator==(const Settings&, const Settings&) = default;
};

// What a direction has seen since start (or the last reset). The proxy fills in the socket-side
// counts (Sent, SentBytes, SendFailed, WrongSender, Oversize); the model the rest.
struct Counters {
  std::uint64_t Received = 0;      // datagrams from the right sender, of a size we relay
  std::uint64_t ReceivedBytes = 0;
  std::uint64_t Sent = 0;          // datagrams sent on, copies included
  std::uint64_t SentBytes = 0;
  std::uint64_t Lost = 0;          // by the loss model
  std::uint64_t DownDropped = 0;   // while the direction was down
  std::uint64_t Duplicated = 0;    // extra copies made
  std::uint64_t Reordered = 0;     // held back and overtaken by at least one later datagram
  std::uint64_t RateDropped = 0;   // the rate limit's queue was full
  std::uint64_t Overflow = 0;      // kMaxHeld packets were held already
  std::uint64_t WrongSender = 0;   // refused: not from this direction's end
  std::uint64_t Oversize = 0;      // refused: longer than a link carries
  std::uint64_t SendFailed = 0;    // the socket refused the send
};

// What became of an offered datagram.
enum class Verdict {
  Queued,       // kept: Collect will give its id back
  Lost,         // the loss model dropped it
  Down,         // the direction is down
  RateDropped,  // the rate limit's queue is full
  Overflow,     // too many packets held
};

// One datagram that is due: send it Copies times (0: it is dropped, only give its id back).
struct Release {
  std::uint32_t ID = 0;
  std::uint32_t Copies = 1;
  friend bool operator==(const Release&, const Release&) = default;
};

// The pseudo-random source: xoshiro256** seeded through splitmix64, so that a seed gives the same
// sequence on every platform and compiler.
class Random {
 public:
  explicit Random(std::uint64_t seed);
  std::uint64_t Next();
  double Uniform();  // [0, 1) with 53 bits

 private:
  std::uint64_t s[4];
};

class Direction {
 public:
  explicit Direction(std::uint64_t seed);

  const Settings& GetSettings() const { return settings; }
  void Configure(const Settings& s) { settings = s; }
  // Starts the random sequence again from seed, and the bursty loss in its good state.
  void Reseed(std::uint64_t seed);

  // A datagram of the given size (bytes) arrived at now. Ids are the caller's: a queued id comes
  // back from Collect exactly once.
  Verdict Offer(Clock::time_point now, std::uint32_t id, std::size_t bytes);

  // Appends the datagrams due by now, in the order they are to be sent. now must not go back.
  void Collect(Clock::time_point now, std::vector<Release>& out);

  // When Collect next has something to give, if anything is held.
  std::optional<Clock::time_point> NextEvent() const;

  // Datagrams held now (rate queue, delay line and held back).
  std::size_t Queued() const { return rateQueue.size() + delayLine.size() + heldBack.size(); }

  Counters& Count() { return counters; }
  const Counters& Count() const { return counters; }

 private:
  struct packet {
    std::uint32_t id;
    std::uint32_t bytes;
    Clock::time_point arrival;
    Duration jitter;
    bool duplicate;
    bool reorder;
  };
  struct inFlight {
    Clock::time_point release;
    std::uint64_t seq;  // ties at the same release time go out in arrival order
    std::uint32_t id;
    bool duplicate;
    bool reorder;
  };
  struct held {
    std::uint32_t id;
    bool duplicate;
    std::uint32_t left;  // later datagrams still to overtake it
    bool overtaken;
    Clock::time_point deadline;
  };
  static bool laterRelease(const inFlight& a, const inFlight& b) {
    return a.release != b.release ? a.release > b.release : a.seq > b.seq;
  }

  Duration serviceTime(std::uint32_t bytes) const;
  void enterDelay(const packet& p, Clock::time_point t);
  void leaveDelay(const inFlight& f, std::vector<Release>& out);
  void emit(std::uint32_t id, bool duplicate, std::vector<Release>& out);
  void releaseHeldUntil(Clock::time_point t, bool inclusive, std::vector<Release>& out);

  Settings settings;
  Counters counters;
  Random random;
  bool burstBad = false;

  std::deque<packet> rateQueue;
  Clock::time_point linkFree{};      // when the rate limit finished the last datagram it served
  std::vector<inFlight> delayLine;   // a heap: earliest release first
  std::uint64_t nextSeq = 0;
  Clock::time_point lastRelease{};   // latest release time given out, for keeping the order
  std::deque<held> heldBack;         // deadlines never decrease from front to back
};

}  // namespace linkproxy
