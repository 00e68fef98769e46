/*
 * Runs a real Relay on loopback between two test UDP sockets, with Run on its own thread, and
 * checks it end to end through those sockets and the control socket. The RelayTest fixture binds
 * a, b and stranger before SetUp builds the relay, because the relay's config needs a's and b's
 * bound endpoints. TearDown stops and joins the run thread before destroying the relay, then
 * checks that the control socket file is gone. The helpers dial the control socket, send one
 * command line, read one reply line, and pull a counter out of show's JSON by plain text search.
 */
#include "pkg/linkproxy/relay.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pkg/linkproxy/pcap.h"
#include "pkg/udp/udp.h"

namespace {

netaddr::UDPEndpoint loopback(std::uint16_t port) { return {netaddr::IPv4Addr(127, 0, 0, 1), port}; }

// Port 0 lets the kernel pick a free port; a failed bind only marks the test failed and still
// returns the socket.
udp::Socket bind0() {
  auto [s, err] = udp::Socket::Bind(loopback(0));
  EXPECT_FALSE(err) << err.Message();
  return std::move(s);
}

// The next datagram within a second, or status TimedOut.
udp::Socket::Received receive(udp::Socket& s, std::vector<std::uint8_t>& buf) {
  buf.assign(2048, 0);
  udp::Socket::Received r;
  // Retry results are tried again, up to 100 times, so a spurious wake-up does not end the wait;
  // buf is cut to the datagram's length only when a datagram came.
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
  // This timeout bounds every recv in ask and readExactly, so a reply that never comes fails the
  // test after 5 s instead of hanging it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string readExactly(int fd, std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    // Never asks for more than is still missing, so bytes past n stay in the socket for the next
    // read; on timeout or close it returns what it has, shorter than n.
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

// The counter named key of direction obj ("a_to_b", "b_to_a") in a show reply.
long field(const std::string& json, const std::string& obj, const std::string& key) {
  // Each search starts from the previous hit, going from the direction's name to its "counters"
  // object and then to the key, so the same key under the other direction is not matched.
  std::size_t at = json.find("\"" + obj + "\"");
  if (at == std::string::npos) return -1;
  at = json.find("\"counters\"", at);
  if (at == std::string::npos) return -1;
  at = json.find("\"" + key + "\":", at);
  if (at == std::string::npos) return -1;
  // The offset skips the key, its two quotes and the colon; stol then reads the number. Any
  // missing piece gives -1 instead.
  return std::stol(json.substr(at + key.size() + 3));
}

// The counter once it reaches want: a receive thread counts a datagram after it has handled it,
// which may be a moment after the test's own send returned. Asks for at most two seconds.
long fieldWhen(int fd, const std::string& obj, const std::string& key, long want) {
  long got = -1;
  // Polls show every 10 ms, up to 200 times, and returns the last value seen even if it never
  // equals want, so the caller's check can print it.
  for (int i = 0; i < 200; ++i) {
    got = field(ask(fd, "show"), obj, key);
    if (got == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return got;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Putting the process id in the name keeps test processes that run at once from sharing one
    // control path.
    control = ::testing::TempDir() + "weftlink-test-" + std::to_string(::getpid()) + ".sock";
    linkproxy::Config c;
    c.A = a.LocalEndpoint();
    c.B = b.LocalEndpoint();
    c.ListenA = loopback(0);
    c.ListenB = loopback(0);
    c.ControlPath = control;
    auto [r, err] = linkproxy::Relay::New(c);
    ASSERT_FALSE(err) << err.Message();
    relay = std::move(r);
    // Run's result is kept for TearDown to check; since Execute may not be used while Run runs,
    // the tests speak through the control socket instead.
    runner = std::thread([this] { runErr = relay->Run(); });
  }
  void TearDown() override {
    // Stop comes first so that Run returns and the join can finish; the relay is reset only after
    // the join, because Run still uses it until then.
    if (relay) relay->Stop();
    if (runner.joinable()) runner.join();
    EXPECT_FALSE(runErr) << runErr.Message();
    relay.reset();
    struct stat st{};
    // lstat failing means the relay's destructor removed the socket file it made.
    EXPECT_NE(::lstat(control.c_str(), &st), 0) << "control socket left behind";
  }

  // Members are initialised before SetUp runs, so a and b are already bound when their endpoints
  // go into the config.
  udp::Socket a = bind0(), b = bind0(), stranger = bind0();
  std::string control;
  std::unique_ptr<linkproxy::Relay> relay;
  std::thread runner;
  errors::Error runErr;
};

TEST_F(RelayTest, RelaysBothWaysFromItsOwnSocketsAndRefusesOthers) {
  std::vector<std::uint8_t> buf, packet = {0x45, 0, 0, 24, 9, 9, 9, 9};
  ASSERT_FALSE(a.SendTo(packet, relay->FacingA()).err);
  auto r = receive(b, buf);
  ASSERT_EQ(r.status, udp::Socket::RecvStatus::Datagram);
  EXPECT_EQ(r.sender, relay->FacingB());
  EXPECT_EQ(buf, packet);

  ASSERT_FALSE(b.SendTo(packet, relay->FacingB()).err);
  r = receive(a, buf);
  ASSERT_EQ(r.status, udp::Socket::RecvStatus::Datagram);
  EXPECT_EQ(r.sender, relay->FacingA());

  // From a stranger, and too long: refused, counted, and the proxy carries on.
  ASSERT_FALSE(stranger.SendTo(packet, relay->FacingA()).err);
  // 1501 bytes is over kMaxDatagram and is refused, while 1500, exactly the limit, is relayed; it
  // is the next thing b receives, which shows the stranger's datagram and the oversized one were
  // not relayed.
  ASSERT_FALSE(a.SendTo(std::vector<std::uint8_t>(1501, 0x45), relay->FacingA()).err);
  ASSERT_FALSE(a.SendTo(std::vector<std::uint8_t>(1500, 0x45), relay->FacingA()).err);
  r = receive(b, buf);
  ASSERT_EQ(r.status, udp::Socket::RecvStatus::Datagram);
  EXPECT_EQ(buf.size(), 1500u);

  int fd = dial(control);
  // Waits until both directions have counted their sends before reading the other counters from a
  // single show, since the counts may lag behind the receives.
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
  // Once the direction is down, a's next datagram is counted under down instead of being sent.
  EXPECT_EQ(ask(fd, "set a>b down"), "ok");
  ASSERT_FALSE(a.SendTo(packet, relay->FacingA()).err);
  EXPECT_EQ(fieldWhen(fd, "a_to_b", "down", 1), 1);
  ::close(fd);
}

TEST_F(RelayTest, ControlSocketIsPrivateAndCannotBeTakenTwice) {
  struct stat st{};
  ASSERT_EQ(::lstat(control.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may read or write the control socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  linkproxy::Config c;
  c.A = a.LocalEndpoint();
  c.B = b.LocalEndpoint();
  c.ListenA = loopback(0);
  c.ListenB = loopback(0);
  c.ControlPath = control;
  // A second relay on the same path must be refused while the first still listens, rather than
  // take the path over.
  auto [second, err] = linkproxy::Relay::New(c);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("in use by a running process"), std::string::npos) << err.Message();
}

TEST_F(RelayTest, CaptureStreamsAPcapOfTheRelayedPackets) {
  int fd = dial(control);
  std::string l = "capture a>b\n";
  ASSERT_EQ(::send(fd, l.data(), l.size(), MSG_NOSIGNAL), static_cast<ssize_t>(l.size()));
  auto header = linkproxy::PcapHeader();
  // The global header comes first, right after the capture command, before any record.
  EXPECT_EQ(readExactly(fd, header.size()), std::string(header.begin(), header.end()));
  std::vector<std::uint8_t> buf, packet = {0x45, 0, 0, 22, 1, 2};
  ASSERT_FALSE(b.SendTo(packet, relay->FacingB()).err);  // the other direction: not captured
  ASSERT_EQ(receive(a, buf).status, udp::Socket::RecvStatus::Datagram);
  ASSERT_FALSE(a.SendTo(packet, relay->FacingA()).err);
  ASSERT_EQ(receive(b, buf).status, udp::Socket::RecvStatus::Datagram);
  std::string rec = readExactly(fd, 16 + packet.size());
  ASSERT_EQ(rec.size(), 16 + packet.size());
  // Byte 8 is the low byte of the captured length, which is enough for a six-byte packet; the
  // record's time stamp is not checked.
  EXPECT_EQ(static_cast<std::uint8_t>(rec[8]), packet.size());
  EXPECT_EQ(rec.substr(16), std::string(packet.begin(), packet.end()));
  ::close(fd);
}

}  // namespace
