// The load generator: sends stamped test packets from one UDP endpoint (a router's configured
// neighbor) to a target (a router interface, a relay, or the sink itself) and receives them at a
// sink endpoint in the same process, then prints one JSON line with what arrived: counts, loss,
// duplicates, reordering, rates and one-way delay percentiles.
//
// Modes:
//   flood     send as fast as the socket takes them (batches of 32), sink on a second thread
//   paced     send at -rate packets per second on an absolute schedule, sink on a second thread
//   window    closed loop: at most -window packets in flight; one thread waits for the sink
//   pingpong  closed loop with one packet in flight: the unloaded one-way delay
// In the closed-loop modes a packet that has not arrived within -loss-timeout-ms of the last
// arrival is given up as lost, so a lossy path slows the run down but never stalls it.
//
// Every run is bounded by -count packets and -max-seconds of wall time. Exit status 0 after a run
// (whatever it measured), 2 on a usage or socket error.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/options.h"
#include "bench/sockets.h"
#include "bench/stats.h"
#include "bench/testpacket.h"
#include "pkg/flags/flags.h"
#include "pkg/udp/udp.h"

namespace {

constexpr std::size_t kBatch = 32;          // datagrams per sendmmsg in flood mode
constexpr std::size_t kRecvBatch = 64;      // datagrams per recvmmsg at the sink
constexpr int kSinkWaitMs = 20;             // how long the sink thread blocks before it looks at the clock
constexpr int kSinkBufferBytes = 8 << 20;   // the sink must not be the bottleneck
constexpr std::uint64_t kMaxCount = 100'000'000;
constexpr int kWarmupWaitMs = 50;           // per warm-up packet at most
constexpr std::uint64_t kPaceTickNs = 100'000;  // the paced sender wakes at most every 100 us
constexpr std::uint64_t kSinkNapNs = 1'000'000; // the open-loop sink reads at most every 1 ms

void sleepUntilNs(std::uint64_t t) {
  timespec ts{static_cast<time_t>(t / 1'000'000'000), static_cast<long>(t % 1'000'000'000)};
  ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

void sleepNs(std::uint64_t ns) { sleepUntilNs(bench::NowNs() + ns); }

struct Options {
  std::string mode;
  netaddr::UDPEndpoint bind, to, sink;
  netaddr::IPv4Addr src, dst;
  std::uint64_t count = 0, window = 0, run = 0;
  std::size_t size = 0;
  double rate = 0, maxSeconds = 0;
  int lossTimeoutMs = 0, drainMs = 0;
  std::uint64_t warmup = 0;
  std::uint8_t ttl = 64;
};

std::uint32_t warmupTag(const Options& o) { return static_cast<std::uint32_t>(o.run) ^ 0x80000000u; }

errors::Result<Options> parseOptions(int argc, char** argv) {
  flags::FlagSet fs(argc > 0 ? argv[0] : "loadgen");
  const std::string* mode = fs.String("mode", "window", "flood, paced, window or pingpong");
  const std::string* bind = fs.String("bind", "127.0.0.1:0", "endpoint the packets are sent from (the router's neighbor)");
  const std::string* to = fs.String("to", "", "endpoint the packets are sent to (router, relay or the sink)");
  const std::string* sink = fs.String("sink", "", "endpoint where the packets are received");
  const std::string* src = fs.String("src", "10.0.1.2", "source address in the IPv4 header");
  const std::string* dst = fs.String("dst", "10.0.2.2", "destination address in the IPv4 header");
  const std::string* count = fs.String("count", "10000", "packets to send");
  const std::string* size = fs.String("size", "64", "payload bytes after the 20-byte header");
  const std::string* rate = fs.String("rate", "10000", "packets per second (paced)");
  const std::string* window = fs.String("window", "32", "packets in flight (window)");
  const std::string* maxSeconds = fs.String("max-seconds", "30", "wall-time bound of the run");
  const std::string* lossTimeout = fs.String("loss-timeout-ms", "50", "closed loop: silence that gives up in-flight packets");
  const std::string* drain = fs.String("drain-ms", "300", "flood/paced: silence after the last send that ends the run");
  const std::string* ttl = fs.String("ttl", "64", "TTL of the packets");
  const std::string* run = fs.String("run", "0", "run tag (0: derived from the process id and clock)");
  const std::string* warmup = fs.String("warmup", "200", "ping-pong packets before the measurement, not counted");

  std::vector<std::string> args(argv + 1, argv + argc);
  auto [outcome, err] = fs.Parse(args);
  if (err) return {{}, errors::Plain(err.Message() + "\n" + fs.Usage())};
  if (outcome == flags::Outcome::Help) return {{}, errors::Plain(fs.Usage())};

  Options o;
  o.mode = *mode;
  if (o.mode != "flood" && o.mode != "paced" && o.mode != "window" && o.mode != "pingpong") {
    return {{}, errors::New("-mode: want flood, paced, window or pingpong, got \"" + o.mode + "\"")};
  }
  for (auto [flag, text, out] : {std::tuple{"bind", bind, &o.bind}, std::tuple{"to", to, &o.to},
                                 std::tuple{"sink", sink, &o.sink}}) {
    auto [ep, perr] = bench::ParseEndpoint(flag, *text);
    if (perr) return {{}, perr};
    *out = ep;
  }
  struct AddrFlag { const char* name; const std::string* text; netaddr::IPv4Addr* out; };
  for (const AddrFlag& f : {AddrFlag{"src", src, &o.src}, AddrFlag{"dst", dst, &o.dst}}) {
    auto [a, perr] = netaddr::ParseAddr(*f.text);
    if (perr) return {{}, errors::New(fmt::format("-{}: {}", f.name, perr.Message()))};
    *f.out = a;
  }
  struct UintFlag { const char* name; const std::string* text; std::uint64_t min, max; std::uint64_t* out; };
  std::uint64_t sizeV = 0, lossV = 0, drainV = 0, ttlV = 0;
  for (const UintFlag& f : {UintFlag{"count", count, 1, kMaxCount, &o.count},
                            UintFlag{"size", size, bench::kStampLen, bench::kMaxPayload, &sizeV},
                            UintFlag{"window", window, 1, 1'000'000, &o.window},
                            UintFlag{"loss-timeout-ms", lossTimeout, 1, 60'000, &lossV},
                            UintFlag{"drain-ms", drain, 1, 60'000, &drainV},
                            UintFlag{"ttl", ttl, 1, 255, &ttlV},
                            UintFlag{"warmup", warmup, 0, 100'000, &o.warmup},
                            UintFlag{"run", run, 0, 0xFFFFFFFF, &o.run}}) {
    auto [v, perr] = bench::ParseUint(f.name, *f.text, f.min, f.max);
    if (perr) return {{}, perr};
    *f.out = v;
  }
  o.size = sizeV;
  o.lossTimeoutMs = static_cast<int>(lossV);
  o.drainMs = static_cast<int>(drainV);
  o.ttl = static_cast<std::uint8_t>(ttlV);
  auto [r, rerr] = bench::ParseNumber("rate", *rate, 1, 1e8);
  if (rerr) return {{}, rerr};
  o.rate = r;
  auto [ms, merr] = bench::ParseNumber("max-seconds", *maxSeconds, 0.01, 3600);
  if (merr) return {{}, merr};
  o.maxSeconds = ms;
  if (o.mode == "pingpong") o.window = 1;
  if (o.run == 0) o.run = static_cast<std::uint32_t>(bench::NowNs() ^ (static_cast<std::uint64_t>(::getpid()) << 16)) | 1;
  return {o, {}};
}

// The sending side: a socket bound to the neighbor endpoint and one template per batch slot.
class Sender {
 public:
  Sender(udp::Socket sock, const netaddr::UDPEndpoint& to, const std::vector<std::uint8_t>& packet)
      : socket(std::move(sock)), target(bench::ToSockaddr(to)) {
    for (auto& slot : slots) slot = packet;
  }

  // Sends sequence number seq stamped with the current time. False when the socket had no room
  // (the caller may try again); an error for anything lasting.
  errors::Result<bool> SendOne(std::uint64_t seq) { return SendStamped(slots[0], seq); }

  // The same with a packet of the caller's (the warm-up packets carry a tag of their own).
  errors::Result<bool> SendStamped(std::vector<std::uint8_t>& p, std::uint64_t seq) {
    bench::StampPacket(p, seq, bench::NowNs());
    ssize_t n = ::sendto(socket.FD(), p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (n >= 0) return {true, {}};
    if (transient(errno)) return {false, {}};
    return {false, bench::SysError("sendto", errno)};
  }

  // Sends sequence numbers first..first+n-1 (n at most kBatch) with one time stamp; gives how many
  // the socket took.
  errors::Result<std::size_t> SendBatch(std::uint64_t first, std::size_t n) {
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    std::uint64_t now = bench::NowNs();
    for (std::size_t i = 0; i < n; ++i) {
      bench::StampPacket(slots[i], first + i, now);
      iov[i] = {slots[i].data(), slots[i].size()};
      msgs[i].msg_hdr.msg_name = &target;
      msgs[i].msg_hdr.msg_namelen = sizeof target;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = ::sendmmsg(socket.FD(), msgs.data(), static_cast<unsigned>(n), 0);
    if (sent >= 0) return {static_cast<std::size_t>(sent), {}};
    if (transient(errno)) return {0, {}};
    return {0, bench::SysError("sendmmsg", errno)};
  }

 private:
  static bool transient(int e) { return e == EINTR || e == EAGAIN || e == ENOBUFS; }

  udp::Socket socket;
  sockaddr_in target;
  std::array<std::vector<std::uint8_t>, kBatch> slots;
};

// The receiving side: reads batches of datagrams and books this run's packets.
class Sink {
 public:
  // Packets tagged ignoreTag (the warm-up) are read and dropped without a trace.
  Sink(udp::Socket sock, std::uint32_t runTag, std::uint32_t ignoreTag, std::uint64_t count)
      : socket(std::move(sock)), run(runTag), ignored(ignoreTag), tracker(count), buffers(kRecvBatch),
        controls(kRecvBatch), realtimeOffsetNs(bench::RealtimeOffsetNs()) {
    delays.reserve(static_cast<std::size_t>(count));
  }

  int FD() const { return socket.FD(); }

  // Reads what is waiting, up to one batch. With wait, blocks for the first datagram as long as
  // the socket's receive timeout allows. Calls onNew(seq) for every first arrival of this run.
  // Gives the number of datagrams read.
  template <typename F>
  errors::Result<std::size_t> ReceiveBatch(bool wait, F&& onNew) {
    std::array<mmsghdr, kRecvBatch> msgs{};
    std::array<iovec, kRecvBatch> iov{};
    for (std::size_t i = 0; i < kRecvBatch; ++i) {
      iov[i] = {buffers[i].data(), buffers[i].size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controls[i].data();
      msgs[i].msg_hdr.msg_controllen = controls[i].size();
    }
    int n = ::recvmmsg(socket.FD(), msgs.data(), kRecvBatch, wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return {0, {}};
      return {0, bench::SysError("recvmmsg", errno)};
    }
    // Without a kernel time stamp, the time the batch was read stands in for each datagram's.
    const std::uint64_t readNs = bench::NowNs();
    for (int i = 0; i < n; ++i) {
      std::uint64_t now = arrivalNs(msgs[i].msg_hdr, readNs);
      auto stamp = bench::ReadStamp(std::span<const std::uint8_t>(buffers[i].data(), msgs[i].msg_len));
      if (stamp && stamp->Run == ignored) continue;
      if (!stamp || stamp->Run != run) {
        ++foreign;
        continue;
      }
      auto outcome = tracker.Record(stamp->Seq);
      if (outcome != bench::SeqTracker::Outcome::New && outcome != bench::SeqTracker::Outcome::Reordered) continue;
      delays.push_back(now >= stamp->SentNs ? now - stamp->SentNs : 0);
      if (firstRxNs == 0) firstRxNs = now;
      lastRxNs = now;
      onNew(stamp->Seq);
    }
    return {static_cast<std::size_t>(n), {}};
  }

  bench::SeqTracker& Tracker() { return tracker; }
  std::vector<std::uint64_t>& Delays() { return delays; }
  std::uint64_t Foreign() const { return foreign; }
  std::uint64_t FirstRxNs() const { return firstRxNs; }
  std::uint64_t LastRxNs() const { return lastRxNs; }

 private:
  udp::Socket socket;
  std::uint32_t run, ignored;
  bench::SeqTracker tracker;
  // When the kernel queued the datagram on the socket (its receive time stamp, taken on the
  // real-time clock, moved onto the monotonic one), so that the sink's own wake-up and reading time
  // does not count as delay; readNs when the datagram carries no stamp.
  std::uint64_t arrivalNs(msghdr& hdr, std::uint64_t readNs) const {
    for (cmsghdr* c = CMSG_FIRSTHDR(&hdr); c != nullptr; c = CMSG_NXTHDR(&hdr, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      std::int64_t real = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
      std::int64_t mono = real - realtimeOffsetNs;
      // A clock step during the run must not make a delay negative or put arrivals in the future.
      if (mono <= 0 || static_cast<std::uint64_t>(mono) > readNs) return readNs;
      return static_cast<std::uint64_t>(mono);
    }
    return readNs;
  }

  std::vector<std::array<std::uint8_t, 2048>> buffers;
  struct alignas(cmsghdr) Control : std::array<char, 64> {};
  std::vector<Control> controls;
  std::int64_t realtimeOffsetNs;
  std::vector<std::uint64_t> delays;
  std::uint64_t foreign = 0, firstRxNs = 0, lastRxNs = 0;
};

// Ping-pong with packets of their own tag before the measurement, so that the first measured
// packets do not pay for cold caches, page faults and sleeping threads along the path.
errors::Error warmUp(const Options& o, Sender& sender, Sink& sink, std::uint64_t deadline) {
  bench::TestPacketSpec spec{o.src, o.dst, o.ttl, o.size, warmupTag(o)};
  auto [packet, err] = bench::BuildTestPacket(spec);
  if (err) return err;
  for (std::uint64_t i = 0; i < o.warmup && bench::NowNs() < deadline; ++i) {
    auto [ok, serr] = sender.SendStamped(packet, i);
    if (serr) return serr;
    pollfd pfd{sink.FD(), POLLIN, 0};
    if (::poll(&pfd, 1, kWarmupWaitMs) > 0) {
      if (auto [n, rerr] = sink.ReceiveBatch(false, [](std::uint64_t) {}); rerr) return rerr;
    }
  }
  return {};
}

struct Outcome {
  std::uint64_t sent = 0;
  std::uint64_t firstTxNs = 0, lastTxNs = 0;
  errors::Error err;
};

// Flood and paced: the sink drains on a thread of its own while this thread sends.
Outcome runOpenLoop(const Options& o, Sender& sender, Sink& sink, std::uint64_t deadline) {
  Outcome out;
  std::atomic<std::uint64_t> sentSoFar{0};
  std::atomic<std::uint64_t> sendEndNs{0};  // 0 while sending
  errors::Error sinkErr;
  std::jthread receiver([&] {
    const std::uint64_t drainNs = static_cast<std::uint64_t>(o.drainMs) * 1'000'000;
    while (bench::NowNs() < deadline) {
      std::uint64_t end = sendEndNs.load(std::memory_order_acquire);
      if (end != 0) {
        if (sink.Tracker().Unique() >= sentSoFar.load()) break;
        std::uint64_t quietSince = std::max(end, sink.LastRxNs());
        if (bench::NowNs() > quietSince + drainNs) break;
      }
      auto [n, err] = sink.ReceiveBatch(true, [](std::uint64_t) {});
      if (err) {
        sinkErr = err;
        break;
      }
      // The socket is drained: let datagrams gather for a while instead of waking for each one.
      // Their delays come from the kernel's time stamps, so waiting here does not add to them.
      if (n < kRecvBatch) sleepNs(kSinkNapNs);
    }
  });

  out.firstTxNs = bench::NowNs();
  std::uint64_t seq = 0;
  const double intervalNs = 1e9 / o.rate;
  while (seq < o.count) {
    std::uint64_t now = bench::NowNs();
    if (now >= deadline) break;
    if (o.mode == "flood") {
      auto [n, err] = sender.SendBatch(seq, static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, o.count - seq)));
      if (err) {
        out.err = err;
        break;
      }
      seq += n;
    } else {
      // Absolute schedule in ticks: each wake-up sends the packets that fell due since the last
      // one (a late wake-up catches up, so the average rate holds), then sleeps at least one tick
      // or until the next packet falls due.
      auto due = static_cast<std::uint64_t>(static_cast<double>(now - out.firstTxNs) / intervalNs) + 1;
      due = std::min(due, o.count);
      while (seq < due) {
        auto [n, err] = sender.SendBatch(seq, static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, due - seq)));
        if (err) {
          out.err = err;
          break;
        }
        if (n == 0) break;  // no room in the socket: try again after the sleep
        seq += n;
      }
      if (out.err) break;
      auto next = out.firstTxNs + static_cast<std::uint64_t>(static_cast<double>(seq) * intervalNs);
      sleepUntilNs(std::max(next, now + kPaceTickNs));
    }
    sentSoFar.store(seq, std::memory_order_release);
  }
  out.sent = seq;
  out.lastTxNs = bench::NowNs();
  sentSoFar.store(seq);
  sendEndNs.store(out.lastTxNs, std::memory_order_release);
  receiver.join();
  if (!out.err) out.err = sinkErr;
  return out;
}

// Window and ping-pong: one thread keeps the window full and waits for the sink in between.
Outcome runClosedLoop(const Options& o, Sender& sender, Sink& sink, std::uint64_t deadline) {
  Outcome out;
  std::vector<std::uint8_t> givenUp(static_cast<std::size_t>(o.count), 0);
  std::uint64_t seq = 0, outstanding = 0, oldest = 0;
  out.firstTxNs = bench::NowNs();
  while ((seq < o.count || outstanding > 0) && bench::NowNs() < deadline) {
    bool socketFull = false;
    while (seq < o.count && outstanding < o.window) {
      auto [ok, err] = sender.SendOne(seq);
      if (err) {
        out.err = err;
        out.sent = seq;
        return out;
      }
      if (!ok) {
        socketFull = true;
        break;
      }
      ++seq;
      ++outstanding;
    }
    pollfd pfd{sink.FD(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, socketFull ? 1 : o.lossTimeoutMs);
    if (ready < 0 && errno != EINTR) {
      out.err = bench::SysError("poll", errno);
      break;
    }
    if (ready > 0) {
      auto [n, err] = sink.ReceiveBatch(false, [&](std::uint64_t s) {
        if (givenUp[s] == 0 && outstanding > 0) --outstanding;
      });
      if (err) {
        out.err = err;
        break;
      }
    } else if (ready == 0 && !socketFull) {
      // Nothing for a whole loss timeout: whatever is still out is lost. Each sequence number is
      // given up at most once, so this scan is bounded by the count over the whole run.
      for (; oldest < seq; ++oldest) {
        if (!sink.Tracker().Seen(oldest)) givenUp[oldest] = 1;
      }
      outstanding = 0;
    }
  }
  out.sent = seq;
  out.lastTxNs = bench::NowNs();
  return out;
}

int run(int argc, char** argv) {
  auto [o, err] = parseOptions(argc, argv);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 2;
  }
  // Sleeps of the paced sender end on time instead of within the default 50 us of slack.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  auto [packet, perr] = bench::BuildTestPacket(
      {o.src, o.dst, o.ttl, o.size, static_cast<std::uint32_t>(o.run)});
  if (perr) {
    std::fprintf(stderr, "%s\n", perr.Message().c_str());
    return 2;
  }
  auto [sinkSock, serr] = udp::Socket::Bind(o.sink);
  if (serr) {
    std::fprintf(stderr, "sink: %s\n", serr.Message().c_str());
    return 2;
  }
  (void)bench::SetReceiveBuffer(sinkSock, kSinkBufferBytes);  // best effort: a smaller buffer still works
  (void)bench::EnableTimestamps(sinkSock);                    // best effort: the read time stands in
  if (auto terr = bench::SetReceiveTimeout(sinkSock, kSinkWaitMs); terr) {
    std::fprintf(stderr, "sink: %s\n", terr.Message().c_str());
    return 2;
  }
  auto [sendSock, berr] = udp::Socket::Bind(o.bind);
  if (berr) {
    std::fprintf(stderr, "sender: %s\n", berr.Message().c_str());
    return 2;
  }

  Sender sender(std::move(sendSock), o.to, packet);
  Sink sink(std::move(sinkSock), static_cast<std::uint32_t>(o.run), warmupTag(o), o.count);
  const std::uint64_t deadline = bench::NowNs() + static_cast<std::uint64_t>(o.maxSeconds * 1e9);
  if (auto werr = warmUp(o, sender, sink, deadline); werr) {
    std::fprintf(stderr, "%s\n", werr.Message().c_str());
    return 2;
  }
  Outcome out = (o.mode == "flood" || o.mode == "paced") ? runOpenLoop(o, sender, sink, deadline)
                                                          : runClosedLoop(o, sender, sink, deadline);
  if (out.err) {
    std::fprintf(stderr, "%s\n", out.err.Message().c_str());
    return 2;
  }

  bench::SeqTracker& t = sink.Tracker();
  std::uint64_t received = t.Unique();
  double txSeconds = static_cast<double>(out.lastTxNs - out.firstTxNs) / 1e9;
  // The receive rate runs from the first arrival to the last: n packets, n - 1 gaps. Timed from the
  // first send instead, a path's delay would count as time without packets, and a delayed link
  // would look slower than it is.
  double rxSeconds = static_cast<double>(sink.LastRxNs() - sink.FirstRxNs()) / 1e9;
  double rxPPS = received > 1 && rxSeconds > 0 ? static_cast<double>(received - 1) / rxSeconds : 0;
  bench::Percentiles p = bench::DelayPercentiles(sink.Delays());
  std::string line = fmt::format(
      "{{\"mode\":\"{}\",\"size\":{},\"sent\":{},\"received\":{},\"lost\":{},\"duplicates\":{},\"reordered\":{},"
      "\"foreign\":{},\"tx_seconds\":{:.6f},\"rx_seconds\":{:.6f},\"tx_pps\":{:.1f},\"rx_pps\":{:.1f},"
      "\"rx_mbps\":{:.2f},\"p50_us\":{:.2f},\"p90_us\":{:.2f},\"p99_us\":{:.2f},\"max_us\":{:.2f},"
      "\"timed_out\":{}}}\n",
      o.mode, o.size, out.sent, received, out.sent - std::min(out.sent, received), t.Duplicates(), t.Reordered(),
      sink.Foreign(), txSeconds, rxSeconds, txSeconds > 0 ? static_cast<double>(out.sent) / txSeconds : 0, rxPPS,
      rxPPS * static_cast<double>(bench::kIPHeaderLen + o.size) * 8 / 1e6, p.P50, p.P90, p.P99, p.Max,
      bench::NowNs() >= deadline ? "true" : "false");
  std::fputs(line.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
