#include "pkg/linkproxy/forwarder.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pkg/linkproxy/pcap.h"
#include "pkg/udp/udp.h"

namespace {

netaddr::UDPEndpoint loopback(std::uint16_t port) { return {netaddr::IPv4Addr(127, 0, 0, 1), port}; }

udp::Socket bind0() {
  auto [s, err] = udp::Socket::Bind(loopback(0));
  EXPECT_FALSE(err) << err.Message();
  return std::move(s);
}

// The next datagram within a second, or status TimedOut.
udp::Socket::Received receive(udp::Socket& s, std::vector<std::uint8_t>& buf) {
  buf.assign(2048, 0);
  udp::Socket::Received r;
  for (int i = 0; i < 100; ++i) {
    r = s.Receive(buf, 1000);
    if (r.status != udp::Socket::RecvStatus::Retry) break;
  }
  if (r.status == udp::Socket::RecvStatus::Datagram) buf.resize(r.length);
  return r;
}

// A control connection with a 5 s receive timeout.
int dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string readExactly(int fd, std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::string ask(int fd, const std::string& line) {
  std::string l = line + "\n";
  EXPECT_EQ(::send(fd, l.data(), l.size(), MSG_NOSIGNAL), static_cast<ssize_t>(l.size()));
  std::string out;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') out += c;
  return out;
}

// A control connection turned into a capture of dir ("a>b", "" for both), its pcap header read.
int startCapture(const std::string& path, const std::string& dir) {
  int fd = dial(path);
  std::string l = "capture " + dir + "\n";
  EXPECT_EQ(::send(fd, l.data(), l.size(), MSG_NOSIGNAL), static_cast<ssize_t>(l.size()));
  auto header = linkproxy::PcapHeader();
  EXPECT_EQ(readExactly(fd, header.size()), std::string(header.begin(), header.end()));
  return fd;
}

// The counter named key of direction obj ("a_to_b", "b_to_a") in a show reply.
long field(const std::string& json, const std::string& obj, const std::string& key) {
  std::size_t at = json.find("\"" + obj + "\"");
  if (at == std::string::npos) return -1;
  at = json.find("\"counters\"", at);
  if (at == std::string::npos) return -1;
  at = json.find("\"" + key + "\":", at);
  if (at == std::string::npos) return -1;
  return std::stol(json.substr(at + key.size() + 3));
}

// The counter once it reaches want: a receive thread counts a datagram after it has handled it,
// which may be a moment after the test's own send returned. Asks for at most two seconds.
long fieldWhen(int fd, const std::string& obj, const std::string& key, long want) {
  long got = -1;
  for (int i = 0; i < 200; ++i) {
    got = field(ask(fd, "show"), obj, key);
    if (got == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return got;
}

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control = ::testing::TempDir() + "weftlink-test-" + std::to_string(::getpid()) + ".sock";
    auto [r, err] = linkproxy::Forwarder::New(config());
    ASSERT_FALSE(err) << err.Message();
    forwarder = std::move(r);
    runner = std::thread([this] { runErr = forwarder->Run(); });
  }
  void TearDown() override {
    if (forwarder) forwarder->Stop();
    if (runner.joinable()) runner.join();
    EXPECT_FALSE(runErr) << runErr.Message();
    forwarder.reset();
    struct stat st{};
    EXPECT_NE(::lstat(control.c_str(), &st), 0) << "control socket left behind";
  }

  // Between a and b, sockets on any free port, control at `control`.
  linkproxy::Config config() const {
    linkproxy::Config c;
    c.A = a.LocalEndpoint();
    c.B = b.LocalEndpoint();
    c.ListenA = loopback(0);
    c.ListenB = loopback(0);
    c.ControlPath = control;
    return c;
  }

  udp::Socket a = bind0(), b = bind0(), stranger = bind0();
  std::string control;
  std::unique_ptr<linkproxy::Forwarder> forwarder;
  std::thread runner;
  errors::Error runErr;
};

TEST_F(ForwarderTest, RelaysBothWaysFromItsOwnSocketsAndRefusesOthers) {
  std::vector<std::uint8_t> buf, packet = {0x45, 0, 0, 24, 9, 9, 9, 9};
  ASSERT_FALSE(a.SendTo(packet, forwarder->FacingA()).err);
  auto r = receive(b, buf);
  ASSERT_EQ(r.status, udp::Socket::RecvStatus::Datagram);
  EXPECT_EQ(r.sender, forwarder->FacingB());
  EXPECT_EQ(buf, packet);

  ASSERT_FALSE(b.SendTo(packet, forwarder->FacingB()).err);
  r = receive(a, buf);
  ASSERT_EQ(r.status, udp::Socket::RecvStatus::Datagram);
  EXPECT_EQ(r.sender, forwarder->FacingA());

  // From a stranger, and too long: refused, counted, and the proxy carries on.
  ASSERT_FALSE(stranger.SendTo(packet, forwarder->FacingA()).err);
  ASSERT_FALSE(a.SendTo(std::vector<std::uint8_t>(1501, 0x45), forwarder->FacingA()).err);
  ASSERT_FALSE(a.SendTo(std::vector<std::uint8_t>(1500, 0x45), forwarder->FacingA()).err);
  r = receive(b, buf);
  ASSERT_EQ(r.status, udp::Socket::RecvStatus::Datagram);
  EXPECT_EQ(buf.size(), 1500u);

  int fd = dial(control);
  EXPECT_EQ(fieldWhen(fd, "b_to_a", "sent", 1), 1);
  EXPECT_EQ(fieldWhen(fd, "a_to_b", "sent", 2), 2);
  std::string show = ask(fd, "show");
  EXPECT_EQ(field(show, "a_to_b", "received"), 2) << show;
  EXPECT_EQ(field(show, "a_to_b", "sent"), 2) << show;
  EXPECT_EQ(field(show, "a_to_b", "wrong_sender"), 1) << show;
  EXPECT_EQ(field(show, "a_to_b", "oversize"), 1) << show;
  EXPECT_EQ(field(show, "b_to_a", "sent"), 1) << show;
  EXPECT_EQ(ask(fd, "set a>b lose 5%"), "error: unknown setting \"lose\" (want loss, burst, delay, jitter, duplicate, "
                                          "reorder, rate, queue, down or up)");
  EXPECT_EQ(ask(fd, "set a>b down"), "ok");
  ASSERT_FALSE(a.SendTo(packet, forwarder->FacingA()).err);
  EXPECT_EQ(fieldWhen(fd, "a_to_b", "down", 1), 1);
  ::close(fd);
}

TEST_F(ForwarderTest, ControlSocketIsPrivateAndCannotBeTakenTwice) {
  struct stat st{};
  ASSERT_EQ(::lstat(control.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto [second, err] = linkproxy::Forwarder::New(config());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("in use by a running process"), std::string::npos) << err.Message();
}

TEST_F(ForwarderTest, CaptureStreamsAPcapOfTheRelayedPackets) {
  int fd = startCapture(control, "a>b");
  std::vector<std::uint8_t> buf, packet = {0x45, 0, 0, 22, 1, 2};
  ASSERT_FALSE(b.SendTo(packet, forwarder->FacingB()).err);  // the other direction: not captured
  ASSERT_EQ(receive(a, buf).status, udp::Socket::RecvStatus::Datagram);
  ASSERT_FALSE(a.SendTo(packet, forwarder->FacingA()).err);
  ASSERT_EQ(receive(b, buf).status, udp::Socket::RecvStatus::Datagram);
  std::string rec = readExactly(fd, 16 + packet.size());
  ASSERT_EQ(rec.size(), 16 + packet.size());
  EXPECT_EQ(static_cast<std::uint8_t>(rec[8]), packet.size());
  EXPECT_EQ(rec.substr(16), std::string(packet.begin(), packet.end()));
  ::close(fd);
}

// Datagrams held for later leave at their time with no traffic to wake the proxy: the control
// thread sleeps towards them, and is woken when a receive thread makes an earlier one. They are
// captured by the thread that sends them.
TEST_F(ForwarderTest, HeldDatagramsLeaveOnTimeWithoutFurtherTraffic) {
  int fd = dial(control), cap = startCapture(control, "a>b");
  EXPECT_EQ(ask(fd, "set a>b delay 30ms jitter 20ms unordered"), "ok");
  constexpr int kN = 20;
  std::vector<std::chrono::steady_clock::time_point> sentAt;
  for (int i = 0; i < kN; ++i) {
    sentAt.push_back(std::chrono::steady_clock::now());
    std::vector<std::uint8_t> packet{0x45, 0, 0, 21, static_cast<std::uint8_t>(i)};
    ASSERT_FALSE(a.SendTo(packet, forwarder->FacingA()).err);
  }
  std::vector<bool> seen(kN);
  std::vector<std::uint8_t> buf;
  for (int i = 0; i < kN; ++i) {
    auto r = receive(b, buf);
    ASSERT_EQ(r.status, udp::Socket::RecvStatus::Datagram) << "after " << i << " datagrams";
    ASSERT_EQ(buf.size(), 5u);
    int k = buf[4];
    ASSERT_LT(k, kN);
    EXPECT_FALSE(seen[k]);
    seen[k] = true;
    EXPECT_GE(std::chrono::steady_clock::now() - sentAt[k], std::chrono::milliseconds(10)) << "datagram " << k;
  }
  EXPECT_EQ(fieldWhen(fd, "a_to_b", "sent", kN), kN);
  std::string records = readExactly(cap, kN * (16 + 5));
  EXPECT_EQ(records.size(), kN * (16 + 5u));
  ::close(cap);
  ::close(fd);
}

// Both directions busy at once, with datagrams held for later, a capture of both and commands
// changing the settings meanwhile: every thread of the proxy at work together (the sanitizer run
// of this test is what checks their locking). Whatever the proxy took in, it sends on.
TEST_F(ForwarderTest, BothDirectionsBusyWhileCommandsAndACaptureRun) {
  int fd = dial(control), cap = startCapture(control, "");
  EXPECT_EQ(ask(fd, "set both delay 1ms jitter 1ms unordered reorder 10% depth 2"), "ok");
  std::atomic<std::size_t> captured{0};
  std::thread captureReader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::recv(cap, buf, sizeof buf, 0)) > 0;) captured += static_cast<std::size_t>(n);
  });
  constexpr int kN = 1000;
  struct Way { udp::Socket* from; netaddr::UDPEndpoint to; udp::Socket* sink; const char* dir; int got = 0; };
  std::array<Way, 2> ways{Way{&a, forwarder->FacingA(), &b, "a_to_b"}, Way{&b, forwarder->FacingB(), &a, "b_to_a"}};
  std::vector<std::thread> threads;
  std::atomic<bool> sending{true};
  for (Way& w : ways) {
    threads.emplace_back([&w] {
      for (int i = 0; i < kN; ++i) {
        (void)w.from->SendTo(std::vector<std::uint8_t>{0x45, 0, 0, 22, 1, 2}, w.to);
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    threads.emplace_back([&w, &sending] {
      std::vector<std::uint8_t> buf(2048);
      // Until a second passes without a datagram once the senders are done.
      for (int quiet = 0; quiet < 10 && w.got < 2 * kN;) {
        auto r = w.sink->Receive(buf, 100);
        if (r.status == udp::Socket::RecvStatus::Datagram) {
          w.got++;
          quiet = 0;
        } else if (!sending.load()) {
          quiet++;
        }
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(ask(fd, i % 2 ? "set a>b jitter 2ms" : "set b>a jitter 500us unordered"), "ok");
    EXPECT_NE(ask(fd, "show").find("\"a_to_b\""), std::string::npos);
  }
  threads[0].join();
  threads[2].join();
  sending = false;
  for (const Way& w : ways) EXPECT_EQ(fieldWhen(fd, w.dir, "queued", 0), 0) << w.dir;
  threads[1].join();
  threads[3].join();
  std::string show = ask(fd, "show");
  std::size_t sent = 0;
  for (const Way& w : ways) {
    SCOPED_TRACE(w.dir);
    EXPECT_EQ(field(show, w.dir, "sent"), field(show, w.dir, "received")) << show;
    EXPECT_EQ(w.got, field(show, w.dir, "sent")) << show;
    EXPECT_GT(w.got, kN / 2);
    sent += static_cast<std::size_t>(field(show, w.dir, "sent"));
  }
  ::shutdown(cap, SHUT_RDWR);  // ends the reader's wait
  captureReader.join();
  EXPECT_LE(captured.load(), sent * (16 + 6));
  EXPECT_GT(captured.load(), 0u);
  ::close(cap);
  ::close(fd);
}

}  // namespace
