#include "pkg/udp/udp.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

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
  for (int i = 0; i < 10; ++i) {
    r = b.Receive(buf);
    if (r.status != udp::Socket::RecvStatus::Retry) break;
  }
  ASSERT_EQ(r.status, udp::Socket::RecvStatus::Datagram);
  EXPECT_EQ(r.length, 1500u);
  EXPECT_EQ(r.sender, a.LocalEndpoint());
}

TEST(Socket, BindFailureIsAnError) {
  auto [a, errA] = udp::Socket::Bind(loopback(0));
  ASSERT_FALSE(errA);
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
  EXPECT_EQ(a.Receive(buf).status, udp::Socket::RecvStatus::Woken);
  waker.join();
}

}  // namespace
