/*
 * Runs sockets bound to free loopback ports against each other: a send and a receive cut to the
 * buffer, a failing bind, and how Wake ends a receive, both while it waits and after queued
 * datagrams.
 */
#include "pkg/udp/udp.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Port 0 asks Bind for a free port.
netaddr::UDPEndpoint loopback(std::uint16_t port) { return {netaddr::IPv4Addr(127, 0, 0, 1), port}; }

TEST(Socket, SendsAndReceivesOneDatagramCutToTheBuffer) {
  auto [a, errA] = udp::Socket::Bind(loopback(0));
  auto [b, errB] = udp::Socket::Bind(loopback(0));
  ASSERT_FALSE(errA) << errA.Message();
  ASSERT_FALSE(errB) << errB.Message();
  std::vector<std::uint8_t> big(2000, 0xAB);
  auto [n, err] = a.SendTo(big, b.LocalEndpoint());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n, 2000u);
  std::vector<std::uint8_t> buf(1500);
  udp::Socket::Received r;
  // Receive may report Retry after an interrupted read or a passing shortage, so a few tries are
  // allowed before the datagram is expected.
  for (int i = 0; i < 10; ++i) {
    r = b.Receive(buf);
    if (r.status != udp::Socket::RecvStatus::Retry) break;
  }
  ASSERT_EQ(r.status, udp::Socket::RecvStatus::Datagram);
  // The 2000-byte datagram is cut to the 1500-byte buffer.
  EXPECT_EQ(r.length, 1500u);
  EXPECT_EQ(r.sender, a.LocalEndpoint());
}

TEST(Socket, BindFailureIsAnError) {
  auto [a, errA] = udp::Socket::Bind(loopback(0));
  ASSERT_FALSE(errA);
  // Binding to the endpoint a already holds fails, and the message carries the system's text for
  // that error.
  auto [b, errB] = udp::Socket::Bind(a.LocalEndpoint());
  ASSERT_TRUE(errB);
  EXPECT_NE(errB.Message().find("Address already in use"), std::string::npos) << errB.Message();
}

TEST(Socket, WakeEndsAWaitingReceive) {
  auto bound = udp::Socket::Bind(loopback(0));
  ASSERT_FALSE(bound.err);
  udp::Socket& a = bound.value;
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a.Wake();
  });
  std::vector<std::uint8_t> buf(16);
  // With no timeout the read itself waits, and only the Wake from the other thread after about 20
  // ms ends it.
  EXPECT_EQ(a.Receive(buf).status, udp::Socket::RecvStatus::Woken);
  waker.join();
}

TEST(Socket, WakeGivesWhatWasQueuedFirstThenWokenForGood) {
  auto [a, errA] = udp::Socket::Bind(loopback(0));
  auto [b, errB] = udp::Socket::Bind(loopback(0));
  ASSERT_FALSE(errA);
  ASSERT_FALSE(errB);
  std::vector<std::uint8_t> one{1, 2, 3};
  ASSERT_FALSE(a.SendTo(one, b.LocalEndpoint()).err);
  ASSERT_FALSE(a.SendTo({}, b.LocalEndpoint()).err);  // an empty datagram is a datagram, not the end
  // Wake comes after both datagrams are queued, so they are read first.
  b.Wake();
  std::vector<std::uint8_t> buf(16);
  struct Want { udp::Socket::RecvStatus status; std::size_t length; };
  // After the 3-byte and the empty datagram, every further read reports Woken, not just the first.
  for (const Want& w : {Want{udp::Socket::RecvStatus::Datagram, 3}, Want{udp::Socket::RecvStatus::Datagram, 0},
                        Want{udp::Socket::RecvStatus::Woken, 0}, Want{udp::Socket::RecvStatus::Woken, 0}}) {
    auto r = b.Receive(buf);
    EXPECT_EQ(r.status, w.status);
    EXPECT_EQ(r.length, w.length);
  }
  // Sending still works after the input has ended.
  EXPECT_FALSE(b.SendTo(one, a.LocalEndpoint()).err);
  // A 5 s timeout keeps a lost reply from blocking the test.
  EXPECT_EQ(a.Receive(buf, 5000).length, 3u);
}

TEST(Socket, ReceiveManyTakesEverythingWaitingInOneCallAndStopsAtTheWake) {
  auto [a, errA] = udp::Socket::Bind(loopback(0));
  auto [b, errB] = udp::Socket::Bind(loopback(0));
  ASSERT_FALSE(errA);
  ASSERT_FALSE(errB);
  // Datagram i holds i bytes, so the lengths 1, 2 and 3 show the order they arrive in.
  for (std::uint8_t i = 1; i <= 3; ++i) {
    std::vector<std::uint8_t> d(i, i);
    ASSERT_FALSE(a.SendTo(d, b.LocalEndpoint()).err);
  }
  std::vector<std::vector<std::uint8_t>> store(8, std::vector<std::uint8_t>(16));
  std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
  std::vector<udp::Socket::Received> got(8);
  // With all three already queued, one call with no timeout returns them together.
  std::size_t n = b.ReceiveMany(bufs, got);
  ASSERT_EQ(n, 3u);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(got[i].length, i + 1);
    EXPECT_EQ(got[i].sender, a.LocalEndpoint());
  }
  udp::Socket& reader = b;  // a structured binding cannot be captured under clang 14
  std::thread waker([&reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reader.Wake();
  });
  EXPECT_EQ(b.ReceiveMany(bufs, got), 0u);  // waits in the read until the wake
  EXPECT_EQ(got[0].status, udp::Socket::RecvStatus::Woken);
  waker.join();
  // With a timeout of 0, poll sees the ended input at once and the empty read gives Woken.
  EXPECT_EQ(b.ReceiveMany(bufs, got, 0), 0u);
  EXPECT_EQ(got[0].status, udp::Socket::RecvStatus::Woken);
}

}  // namespace
