/*
 * Tests a bounded queue and a stoppable sleep. A producer thread pushes while the main thread
 * pops, and the tests check that pushes block at the bound, that batches keep their order and that
 * stop tokens end waits early.
 */
#include "pkg/tasks/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(BoundedQueue, KeepsOrderAndMakesProducersWait) {
  tasks::BoundedQueue<int> q(4);
  std::atomic<int> pushed{0};
  std::jthread producer([&] {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(q.Push(i));
      pushed.fetch_add(1);
    }
  });
  // The producer stops at the bound until the consumer takes something.
  for (int tries = 0; tries < 200 && pushed.load() < 4; ++tries) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Once the producer reaches the bound, this extra pause gives it time to push a fifth item if
  // Push did not block, so the check below would catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pushed.load(), 4);
  EXPECT_LE(q.Size(), 4u);
  for (int i = 0; i < 100; ++i) {
    auto v = q.Pop();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, i);
  }
}

TEST(BoundedQueue, BatchesKeepOrderAcrossTheBound) {
  tasks::BoundedQueue<int> q(3);
  std::jthread producer([&] {
    std::vector<int> batch{0, 1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(q.PushAll(batch));
  });
  std::vector<int> got;
  while (got.size() < 7) ASSERT_TRUE(q.PopSome(got, 2));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(BoundedQueue, StopWakesAWaitingConsumer) {
  tasks::BoundedQueue<int> q(1);
  // The consumer waits on an empty queue; once stop is requested on its token, Pop must wake and
  // return no value.
  std::jthread consumer([&](std::stop_token st) { EXPECT_FALSE(q.Pop(st).has_value()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  consumer.request_stop();
}

TEST(SleepFor, StopsEarly) {
  std::stop_source src;
  src.request_stop();
  // A stop already requested makes SleepFor return false at once instead of sleeping an hour. A
  // default token can never be stopped, so the short sleep runs out and returns true.
  EXPECT_FALSE(tasks::SleepFor(std::chrono::hours(1), src.get_token()));
  EXPECT_TRUE(tasks::SleepFor(std::chrono::milliseconds(1), std::stop_token{}));
}

}  // namespace
