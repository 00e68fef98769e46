#include "pkg/linkproxy/forwarder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/linkproxy/control.h"
#include "pkg/linkproxy/pcap.h"
#include "pkg/logger/logger.h"
#include "pkg/tasks/tasks.h"
#include "pkg/udp/udp.h"

namespace linkproxy {
namespace {

constexpr std::size_t kSlotBytes = 2048;        // a longer datagram is cut, and refused as oversize
constexpr std::size_t kBatch = 64;              // datagrams per recvmmsg
constexpr std::size_t kMaxClients = 16;
constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxReplyBacklog = 1 << 20;   // a client that reads none of its replies is cut off
constexpr std::size_t kMaxCaptureBacklog = 4 << 20; // a capture reader further behind loses records
constexpr auto kWarnEvery = std::chrono::seconds(1);

errors::Error sysError(const std::string& op, int errnum) { return errors::Plain(op + ": " + std::strerror(errnum)); }

void signalFD(int fd) {
  std::uint64_t one = 1;
  ssize_t ignored = ::write(fd, &one, sizeof one);
  (void)ignored;  // a full counter still wakes the reader
}

// Buffers for datagrams, each known by its index: a datagram stays in the slot it was received into
// until it is sent or dropped, so the forwarder never copies one. Not locked itself: the side's lock
// guards the pool, and a slot's bytes belong to the receive thread while it is reserved for a read,
// to the model's holder (under the lock) once offered.
struct slot {
  std::uint32_t len = 0;
  std::chrono::nanoseconds received{};  // since the Unix epoch, for the capture; 0: not stamped
  std::array<std::uint8_t, kSlotBytes> data;
};

class slotPool {
 public:
  std::uint32_t Take() {
    if (!free.empty()) {
      std::uint32_t id = free.back();
      free.pop_back();
      return id;
    }
    slots.push_back(std::make_unique<slot>());  // slots never move: the pointers stay put
    return static_cast<std::uint32_t>(slots.size() - 1);
  }
  void Give(std::uint32_t id) { free.push_back(id); }
  slot& At(std::uint32_t id) { return *slots[id]; }

 private:
  std::vector<std::unique_ptr<slot>> slots;  // at most kMaxHeld (the model's) + kBatch (a read's)
  std::vector<std::uint32_t> free;
};

// The pcap records of the datagrams a direction sent while a capture ran, in the order they were
// sent, waiting for the control thread to hand them to the capture connections.
struct captureChunk {
  std::string bytes;                  // records back to back
  std::vector<std::uint32_t> sizes;   // each record's length in bytes
  std::uint64_t dropped = 0;          // records not kept: the chunk was full
  bool Empty() const { return sizes.empty() && dropped == 0; }
  void Clear() {
    bytes.clear();
    sizes.clear();
    dropped = 0;
  }
};

// A log line decided under a lock and written after it.
struct pendingLog {
  logger::Logger entry;
  const char* message;
};

// One direction: datagrams from `from` arrive on `in` and leave through `out` to `to`. The fields
// above mu are set before any thread starts and only read afterwards; mu guards the rest.
struct side {
  const unsigned bit;     // kAtoB or kBtoA
  const char* facing;     // the end the receiving socket faces: "a" or "b"
  udp::Socket* in = nullptr;
  udp::Socket* out = nullptr;
  netaddr::UDPEndpoint from, to;

  tasks::RWLock mu;
  Direction model GUARDED_BY(mu);
  slotPool pool GUARDED_BY(mu);
  std::optional<Clock::time_point> planned GUARDED_BY(mu);  // the wake-up the control thread sleeps towards
  Clock::time_point lastWrongSenderWarn GUARDED_BY(mu){}, lastOversizeWarn GUARDED_BY(mu){},
      lastSendWarn GUARDED_BY(mu){};
  captureChunk captured GUARDED_BY(mu);
  // Scratch of deliver, kept between batches.
  std::vector<Release> releases GUARDED_BY(mu);
  std::vector<std::span<const std::uint8_t>> outgoing GUARDED_BY(mu);
  std::vector<netaddr::UDPEndpoint> outgoingTo GUARDED_BY(mu);
  std::vector<std::uint32_t> outgoingSlot GUARDED_BY(mu);

  side(unsigned b, const char* f, std::uint64_t seed) : bit(b), facing(f), model(seed) {}
};

// A control connection; the control thread's alone.
struct client {
  int fd = -1;
  std::string in, out;
  bool capture = false;
  unsigned captureDirs = 0;
  bool closing = false;  // close once out is written
  bool refused = false;  // said goodbye: input is read and thrown away until the client closes
  bool halfClosed = false;
  std::size_t discarded = 0;
};

std::uint64_t directionSeed(std::uint64_t seed, unsigned bit) {
  // Two independent sequences from one seed.
  return seed ^ (bit == kAtoB ? 0x6A09E667F3BCC908ull : 0xBB67AE8584CAA73Bull);
}

std::string countersJSON(const Counters& c, std::size_t queued) {
  return fmt::format(
      "{{\"received\":{},\"received_bytes\":{},\"sent\":{},\"sent_bytes\":{},\"lost\":{},\"down\":{},"
      "\"duplicated\":{},\"reordered\":{},\"queued\":{},\"rate_dropped\":{},\"overflow\":{},\"wrong_sender\":{},"
      "\"oversize\":{},\"send_failed\":{}}}",
      c.Received, c.ReceivedBytes, c.Sent, c.SentBytes, c.Lost, c.DownDropped, c.Duplicated, c.Reordered, queued,
      c.RateDropped, c.Overflow, c.WrongSender, c.Oversize, c.SendFailed);
}

void writeLogs(std::vector<pendingLog>& logs) {
  for (const pendingLog& l : logs) l.entry.Warn(l.message);
  logs.clear();
}

// True at most once per kWarnEvery for one kind of warning, so a flood of bad datagrams makes a
// line a second, not a line each.
bool due(Clock::time_point& last, Clock::time_point now) {
  if (last != Clock::time_point{} && now - last < kWarnEvery) return false;
  last = now;
  return true;
}

}  // namespace

// Who owns what: the sides are shared by their receive thread and the control thread under the
// side's lock; the control connections (clients, captureDropped, seed, spare) are the control
// thread's alone; failure is written by a receive thread that gives up and read by Run after the
// joins. Lock order: a side's mu and failMu are never held together, nor the two sides' mu.
//
// The control thread's sleep, and why it never misses a datagram's time or a capture record:
//   control thread                                receive thread
//   1. controlAsleep = true                       a. under s.mu: offer, send what is due, then
//   2. under each s.mu: planned = the side's         note news: the next event is before planned,
//      next event; records waiting?                  or capture records wait
//   3. ppoll until the earliest plan (at once     b. after unlocking: news and controlAsleep ->
//      with records waiting), a command or           write kickFD
//      kickFD; then controlAsleep = false
// If a. ran before 2., step 2 saw its change. If after, 2.'s unlock came before a.'s lock, so 1.
// happens before b.'s load, which sees true (or false because the control thread has woken since,
// and it reads the sides again before it sleeps next) and writes kickFD. An eventfd stays readable
// until read, so a write just before the ppoll still ends it at once.
struct Forwarder::impl {
  Config config;
  udp::Socket facingA, facingB;
  side aToB{kAtoB, "a", 0}, bToA{kBtoA, "b", 0};
  int stopFD = -1;   // Stop() was called
  int kickFD = -1;   // a receive thread has news for the sleeping control thread
  std::atomic<bool> controlAsleep{false};
  std::atomic<int> capturing{0};  // capture connections; receive threads keep records while > 0
  int listenFD = -1;
  bool madeControl = false;
  dev_t controlDev = 0;
  ino_t controlIno = 0;
  const Clock::time_point started = Clock::now();
  const logger::Logger& logs = logger::Default();

  // The control thread's.
  std::uint64_t seed = 1;
  std::vector<client> clients;
  std::uint64_t captureDropped = 0;
  captureChunk spare;          // swapped with a side's records, so neither allocates each time
  std::vector<pendingLog> controlLogs;

  tasks::RWLock failMu;
  errors::Error failure GUARDED_BY(failMu);  // a receive thread's lasting socket failure

  ~impl() {
    for (client& c : clients) ::close(c.fd);
    if (listenFD >= 0) ::close(listenFD);
    if (stopFD >= 0) ::close(stopFD);
    if (kickFD >= 0) ::close(kickFD);
    // Only the socket this proxy made: not one that replaced it meanwhile.
    struct stat st{};
    if (madeControl && ::lstat(config.ControlPath.c_str(), &st) == 0 && st.st_dev == controlDev &&
        st.st_ino == controlIno) {
      ::unlink(config.ControlPath.c_str());
    }
  }

  errors::Error openControl();
  void receiveLoop(side& s);
  void deliver(side& s, Clock::time_point now, std::vector<pendingLog>& later) REQUIRES(s.mu);
  void keepRecord(side& s, const slot& sl) REQUIRES(s.mu);
  static bool newsFor(side& s) REQUIRES(s.mu);
  void serveSide(side& s);
  void handOut(unsigned bit, captureChunk& chunk);
  void acceptClients();
  void serve(client& c, short revents);
  void flush(client& c);
  std::string execute(std::string_view line, client* from);
  std::string show();
};

errors::Error Forwarder::impl::openControl() {
  const std::string& path = config.ControlPath;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    return errors::New(fmt::format("control socket path is too long ({} bytes, at most {}): {}", path.size(),
                                   sizeof sa.sun_path - 1, path));
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return errors::New("control path exists and is not a socket: " + path);
    // A socket nobody answers on is what a killed proxy leaves behind; a live one is in use.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return sysError("socket", errno);
    int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    int e = errno;
    ::close(probe);
    if (rc == 0) return errors::New("control socket is in use by a running process: " + path);
    if (e != ECONNREFUSED) return errors::New("control socket " + path + ": " + std::strerror(e));
    if (::unlink(path.c_str()) < 0) return sysError("remove stale control socket " + path, errno);
  }
  listenFD = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFD < 0) return sysError("socket", errno);
  // Owner only, from the moment it exists: the umask covers the bind, chmod makes sure.
  mode_t old = ::umask(0177);
  int rc = ::bind(listenFD, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  int e = errno;
  ::umask(old);
  if (rc < 0) return errors::Plain("bind control socket " + path + ": " + std::strerror(e));
  madeControl = true;
  if (::lstat(path.c_str(), &st) == 0) {
    controlDev = st.st_dev;
    controlIno = st.st_ino;
  }
  if (::chmod(path.c_str(), 0600) < 0) return sysError("chmod " + path, errno);
  if (::listen(listenFD, 16) < 0) return sysError("listen " + path, errno);
  return {};
}

void Forwarder::impl::receiveLoop(side& s) {
  // A batch of slots stays reserved for the next read; those the model keeps are replaced.
  std::array<std::uint32_t, kBatch> ids;
  std::array<std::span<std::uint8_t>, kBatch> bufs;
  std::array<udp::Socket::Received, kBatch> got;
  std::vector<pendingLog> later;
  {
    tasks::WriteGuard lock(s.mu);
    for (std::size_t i = 0; i < kBatch; ++i) {
      ids[i] = s.pool.Take();
      bufs[i] = std::span<std::uint8_t>(s.pool.At(ids[i]).data);
    }
  }
  while (true) {
    std::size_t n = s.in->ReceiveMany(bufs, got);  // waits in the read: one system call
    if (n == 0) {
      if (got[0].status == udp::Socket::RecvStatus::Woken) return;
      if (got[0].status == udp::Socket::RecvStatus::Failed) {
        {
          tasks::WriteGuard lock(failMu);
          failure = got[0].err;
        }
        signalFD(stopFD);
        return;
      }
      continue;
    }
    std::chrono::nanoseconds wall{};
    if (capturing.load(std::memory_order_relaxed) > 0) {
      wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    }
    bool news = false;
    {
      tasks::WriteGuard lock(s.mu);
      // Read under the lock, so the times the model is given never go back: the control thread
      // may have collected at a later time while this thread waited for the lock.
      Clock::time_point now = Clock::now();
      Counters& c = s.model.Count();
      for (std::size_t i = 0; i < n; ++i) {
        const udp::Socket::Received& r = got[i];
        if (r.sender != s.from) {
          c.WrongSender++;
          if (due(s.lastWrongSenderWarn, now)) {
            later.push_back({logs.With("facing", s.facing).With("sender", r.sender).With("refused", c.WrongSender),
                             "Refusing datagram from unknown sender"});
          }
          continue;  // the slot stays in the batch
        }
        if (r.length > kMaxDatagram) {
          c.Oversize++;
          if (due(s.lastOversizeWarn, now)) {
            later.push_back({logs.With("facing", s.facing).With("sender", r.sender).With("bytes", r.length)
                                 .With("limit", kMaxDatagram).With("refused", c.Oversize),
                             "Refusing oversize datagram"});
          }
          continue;
        }
        slot& sl = s.pool.At(ids[i]);
        sl.len = static_cast<std::uint32_t>(r.length);
        sl.received = wall;
        if (s.model.Offer(now, ids[i], r.length) == Verdict::Queued) {
          // The model holds at most kMaxHeld, so the pool always has a batch to spare.
          ids[i] = s.pool.Take();
          bufs[i] = std::span<std::uint8_t>(s.pool.At(ids[i]).data);
        }
      }
      deliver(s, now, later);
      news = newsFor(s);
    }
    if (news && controlAsleep.load()) signalFD(kickFD);
    writeLogs(later);
  }
}

bool Forwarder::impl::newsFor(side& s) {
  bool news = !s.captured.Empty();
  std::optional<Clock::time_point> next = s.model.NextEvent();
  if (next && (!s.planned || *next < *s.planned)) {
    s.planned = next;  // its wait would end too late
    news = true;
  }
  return news;
}

void Forwarder::impl::keepRecord(side& s, const slot& sl) {
  std::size_t size = kPcapRecordHeaderLen + sl.len;
  if (s.captured.bytes.size() + size > kMaxCaptureBacklog) {
    s.captured.dropped++;
    return;
  }
  auto stamp = sl.received.count() != 0 ? sl.received
                                        : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch());
  AppendPcapRecord(s.captured.bytes, stamp, std::span<const std::uint8_t>(sl.data.data(), sl.len));
  s.captured.sizes.push_back(static_cast<std::uint32_t>(size));
}

void Forwarder::impl::deliver(side& s, Clock::time_point now, std::vector<pendingLog>& later) {
  s.releases.clear();
  s.model.Collect(now, s.releases);
  if (s.releases.empty()) return;
  s.outgoing.clear();
  s.outgoingTo.clear();
  s.outgoingSlot.clear();
  for (const Release& r : s.releases) {
    const slot& sl = s.pool.At(r.ID);
    for (std::uint32_t k = 0; k < r.Copies; ++k) {
      s.outgoing.emplace_back(sl.data.data(), sl.len);
      s.outgoingTo.push_back(s.to);
      s.outgoingSlot.push_back(r.ID);
    }
  }
  Counters& c = s.model.Count();
  bool recording = capturing.load(std::memory_order_relaxed) > 0;
  auto sent = [&](std::size_t i) REQUIRES(s.mu) {
    c.Sent++;
    c.SentBytes += s.outgoing[i].size();
    if (recording) keepRecord(s, s.pool.At(s.outgoingSlot[i]));
  };
  std::size_t i = 0;
  while (i < s.outgoing.size()) {
    std::size_t done = s.out->SendMany(std::span(s.outgoing).subspan(i), std::span(s.outgoingTo).subspan(i));
    for (std::size_t k = 0; k < done; ++k) sent(i + k);
    i += done;
    if (i >= s.outgoing.size()) break;
    // The first datagram the batch could not send goes alone, to learn its error.
    auto [n, err] = s.out->SendTo(s.outgoing[i], s.outgoingTo[i]);
    if (err) {
      c.SendFailed++;
      if (due(s.lastSendWarn, now)) {
        later.push_back({logs.With("direction", DirName(s.bit)).With("failed", c.SendFailed).WithError(err),
                         "Send failed, datagram dropped"});
      }
    } else {
      sent(i);
    }
    ++i;
  }
  for (const Release& r : s.releases) s.pool.Give(r.ID);
}

// The control thread's turn at a side: what fell due, then the capture records it kept.
void Forwarder::impl::serveSide(side& s) {
  {
    tasks::WriteGuard lock(s.mu);
    deliver(s, Clock::now(), controlLogs);
    std::swap(spare, s.captured);
  }
  writeLogs(controlLogs);
  handOut(s.bit, spare);
}

// Appends a side's records to the capture connections of its direction and writes what the
// connections take; on the control thread, with no lock held.
void Forwarder::impl::handOut(unsigned bit, captureChunk& chunk) {
  captureDropped += chunk.dropped;
  for (client& c : chunk.sizes.empty() ? std::span<client>() : std::span<client>(clients)) {
    if (!c.capture || (c.captureDirs & bit) == 0 || c.closing) continue;
    std::size_t at = 0;
    for (std::uint32_t size : chunk.sizes) {
      if (c.out.size() + size > kMaxCaptureBacklog) {
        captureDropped++;
      } else {
        c.out.append(chunk.bytes, at, size);
      }
      at += size;
    }
    flush(c);
  }
  chunk.Clear();
}

void Forwarder::impl::acceptClients() {
  while (true) {
    int fd = ::accept4(listenFD, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
        logs.WithError(sysError("accept", errno)).Warn("Control connection failed");
      }
      return;
    }
    // The socket's mode keeps other users out already; the peer's credentials make sure.
    ucred cred{};
    socklen_t credLen = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) < 0 || cred.uid != ::geteuid()) {
      static constexpr char kOther[] = "error: control connections only from the proxy's own user\n";
      ssize_t ignored = ::write(fd, kOther, sizeof kOther - 1);
      (void)ignored;
      logs.With("uid", static_cast<long>(cred.uid)).Warn("Refusing control connection of another user");
      ::close(fd);
      continue;
    }
    if (clients.size() >= kMaxClients) {
      static constexpr char kBusy[] = "error: too many control connections\n";
      ssize_t ignored = ::write(fd, kBusy, sizeof kBusy - 1);
      (void)ignored;  // best effort: the connection closes either way
      ::close(fd);
      continue;
    }
    client c;
    c.fd = fd;
    clients.push_back(std::move(c));
  }
}

// Writes what it can of c.out without waiting.
void Forwarder::impl::flush(client& c) {
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      c.out.clear();
      c.closing = true;  // the reader went away
      return;
    }
    c.out.erase(0, static_cast<std::size_t>(n));
  }
}

// Reads a connection's commands and answers them.
void Forwarder::impl::serve(client& c, short revents) {
  auto closeNow = [&] {
    c.out.clear();
    c.closing = true;
  };
  if (revents & (POLLERR | POLLNVAL)) return closeNow();
  if (revents & (POLLIN | POLLHUP)) {
    char buf[4096];
    while (!c.closing) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) closeNow();
        break;
      }
      if (n == 0) {
        c.closing = true;  // end of the commands; the replies still go out
        break;
      }
      if (c.capture || c.refused) {
        // A capture reader has nothing more to say; a refused client is read to its end, so that
        // closing does not reset the connection before it has read why.
        c.discarded += static_cast<std::size_t>(n);
        if (c.refused && c.discarded > kMaxReplyBacklog) closeNow();
        continue;
      }
      c.in.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      while (!c.capture) {
        std::size_t nl = c.in.find('\n', start);
        if (nl == std::string::npos) break;
        std::string_view line(c.in.data() + start, nl - start);
        start = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string reply = execute(line, &c);
        if (!reply.empty()) {
          c.out += reply;
          c.out += '\n';
        }
      }
      c.in.erase(0, start);
      if (c.capture) c.in.clear();
      if (c.in.size() > kMaxLine) {
        c.out += fmt::format("error: line longer than {} bytes\n", kMaxLine);
        c.in.clear();
        c.refused = true;
      }
      if (!c.capture && c.out.size() > kMaxReplyBacklog) {
        c.out.clear();
        c.closing = true;
      }
    }
  }
  flush(c);
  if (c.refused && c.out.empty() && !c.halfClosed) {
    ::shutdown(c.fd, SHUT_WR);  // the client reads the error, then the end
    c.halfClosed = true;
  }
}

std::string Forwarder::impl::show() {
  std::uint64_t dropped = captureDropped;
  auto dir = [&dropped](side& s) {
    tasks::ReadGuard lock(s.mu);
    const Settings& st = s.model.GetSettings();
    dropped += s.captured.dropped;  // not handed out yet
    return fmt::format("{{\"settings\":{},\"text\":\"{}\",\"counters\":{}}}", SettingsJSON(st), Describe(st),
                       countersJSON(s.model.Count(), s.model.Queued()));
  };
  std::string a = dir(aToB), b = dir(bToA);
  auto captures = std::count_if(clients.begin(), clients.end(),
                                [](const client& c) { return c.capture && !c.closing; });
  double uptime = std::chrono::duration<double>(Clock::now() - started).count();
  return fmt::format(
      "{{\"a\":\"{}\",\"b\":\"{}\",\"facing_a\":\"{}\",\"facing_b\":\"{}\",\"seed\":{},\"uptime_s\":{:.3f},"
      "\"captures\":{},\"capture_dropped\":{},\"a_to_b\":{},\"b_to_a\":{}}}",
      config.A.String(), config.B.String(), facingA.LocalEndpoint().String(), facingB.LocalEndpoint().String(),
      seed, uptime, captures, dropped, a, b);
}

std::string Forwarder::impl::execute(std::string_view line, client* from) {
  // Blank lines are skipped, so a client may keep its connection alive with them.
  if (line.find_first_not_of(" \t") == std::string_view::npos) return "";
  auto [cmd, err] = ParseCommand(line);
  if (err) return "error: " + err.Message();
  std::vector<side*> named;
  for (side* s : {&aToB, &bToA}) {
    if ((cmd.Dirs & s->bit) != 0) named.push_back(s);
  }
  switch (cmd.What) {
    case Command::Kind::Set:
    case Command::Kind::Clear:
      for (side* s : named) {
        Settings next;
        {
          tasks::WriteGuard lock(s->mu);
          next = cmd.What == Command::Kind::Set ? Apply(s->model.GetSettings(), cmd.Changes) : Settings{};
          s->model.Configure(next);
        }
        // The control thread plans its next wake-up afresh before it sleeps again.
        logs.With("direction", DirName(s->bit)).With("settings", Describe(next)).Info("Settings changed");
      }
      return "ok";
    case Command::Kind::Show:
      return show();
    case Command::Kind::Capture: {
      if (from == nullptr) return "error: capture needs a control connection";
      from->capture = true;
      from->captureDirs = cmd.Dirs;
      auto h = PcapHeader();
      from->out.append(reinterpret_cast<const char*>(h.data()), h.size());
      capturing.fetch_add(1);
      logs.With("direction", DirName(cmd.Dirs)).Info("Capture started");
      return "";
    }
    case Command::Kind::Seed:
      seed = cmd.Seed;
      for (side* s : {&aToB, &bToA}) {
        tasks::WriteGuard lock(s->mu);
        s->model.Reseed(directionSeed(cmd.Seed, s->bit));
      }
      return "ok";
    case Command::Kind::Reset:
      for (side* s : named) {
        tasks::WriteGuard lock(s->mu);
        s->model.Count() = Counters{};
      }
      return "ok";
    case Command::Kind::Help:
      return HelpLine();
  }
  return "error: unknown command";
}

Forwarder::Forwarder(std::unique_ptr<impl> state) : p(std::move(state)) {}
Forwarder::~Forwarder() = default;

errors::Result<std::unique_ptr<Forwarder>> Forwarder::New(const Config& config) {
  auto p = std::make_unique<impl>();
  p->config = config;
  if (config.A == config.B) return {nullptr, errors::New("the two ends must differ, both are " + config.A.String())};
  auto [fa, errA] = udp::Socket::Bind(config.ListenA);
  if (errA) return {nullptr, errors::Plain("socket facing a: " + errA.Message())};
  p->facingA = std::move(fa);
  auto [fb, errB] = udp::Socket::Bind(config.ListenB);
  if (errB) return {nullptr, errors::Plain("socket facing b: " + errB.Message())};
  p->facingB = std::move(fb);

  p->seed = config.Seed;
  struct End { side& s; udp::Socket& in; udp::Socket& out; netaddr::UDPEndpoint from, to; const Settings& settings; };
  for (const End& e : {End{p->aToB, p->facingA, p->facingB, config.A, config.B, config.AtoB},
                       End{p->bToA, p->facingB, p->facingA, config.B, config.A, config.BtoA}}) {
    e.s.in = &e.in;
    e.s.out = &e.out;
    e.s.from = e.from;
    e.s.to = e.to;
    tasks::WriteGuard lock(e.s.mu);  // no other thread yet; taken all the same, as everywhere
    e.s.model.Reseed(directionSeed(config.Seed, e.s.bit));
    e.s.model.Configure(e.settings);
  }

  p->stopFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  p->kickFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->stopFD < 0 || p->kickFD < 0) return {nullptr, sysError("eventfd", errno)};
  if (!config.ControlPath.empty()) {
    errors::Error err = p->openControl();
    if (err) return {nullptr, err};
  }
  return {std::unique_ptr<Forwarder>(new Forwarder(std::move(p))), {}};
}

netaddr::UDPEndpoint Forwarder::FacingA() const { return p->facingA.LocalEndpoint(); }
netaddr::UDPEndpoint Forwarder::FacingB() const { return p->facingB.LocalEndpoint(); }

void Forwarder::Stop() { signalFD(p->stopFD); }

std::string Forwarder::Execute(std::string_view line) { return p->execute(line, nullptr); }

errors::Error Forwarder::Run() {
  impl& r = *p;
  std::thread receiveA([&r] { r.receiveLoop(r.aToB); });
  std::thread receiveB([&r] { r.receiveLoop(r.bToA); });
  std::vector<pollfd> fds;
  errors::Error waitErr;
  while (true) {
    // Wait for a command, for the next datagram due later or for a receive thread's news,
    // whichever comes first (the handshake is written down at impl).
    r.controlAsleep.store(true);
    std::optional<Clock::time_point> next;
    for (side* s : {&r.aToB, &r.bToA}) {
      tasks::WriteGuard lock(s->mu);
      s->planned = s->model.NextEvent();
      if (!s->captured.Empty()) s->planned = Clock::time_point{};  // records to hand out: no sleep
      if (s->planned && (!next || *s->planned < *next)) next = s->planned;
    }
    fds.clear();
    fds.push_back({r.stopFD, POLLIN, 0});
    fds.push_back({r.kickFD, POLLIN, 0});
    fds.push_back({r.listenFD, POLLIN, 0});  // -1 when there is no control socket: poll skips it
    for (const client& c : r.clients) {
      fds.push_back({c.fd, static_cast<short>((c.closing ? 0 : POLLIN) | (c.out.empty() ? 0 : POLLOUT)), 0});
    }
    timespec ts{};
    timespec* timeout = nullptr;
    if (next) {
      auto left = std::max(Duration(0), std::chrono::duration_cast<Duration>(*next - Clock::now()));
      ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
      timeout = &ts;
    }
    int n = ::ppoll(fds.data(), fds.size(), timeout, nullptr);
    r.controlAsleep.store(false);
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != ENOMEM) {
      waitErr = sysError("poll", errno);
      break;
    }
    if (n < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      ssize_t ignored = ::read(r.kickFD, &count, sizeof count);
      (void)ignored;  // only the wake-up matters
    }
    // What fell due meanwhile, and the capture records kept.
    r.serveSide(r.aToB);
    r.serveSide(r.bToA);
    // Commands; fds holds the clients known before the wait, in order.
    std::size_t known = fds.size() - 3;
    for (std::size_t i = 0; i < known; ++i) {
      short ev = fds[3 + i].revents;
      if (ev != 0) r.serve(r.clients[i], ev);
    }
    if (fds[2].revents != 0) r.acceptClients();
    std::erase_if(r.clients, [&r](const client& c) {
      if (!c.closing || !c.out.empty()) return false;
      if (c.capture) r.capturing.fetch_sub(1);
      ::close(c.fd);
      return true;
    });
  }
  // Ends both reads; sending is not affected, so a receive thread still busy finishes its batch.
  r.facingA.Wake();
  r.facingB.Wake();
  receiveA.join();
  receiveB.join();
  if (waitErr) return waitErr;
  tasks::ReadGuard lock(r.failMu);
  return r.failure;
}

}  // namespace linkproxy
